"""Speed of the Python package beside what a user would otherwise run.

  /usr/bin/python3 bench/python/bench_python.py --cloops LIB [--quick]

with the built package on PYTHONPATH (make bench does both).  Three tables:

1. each kavu function over 10^6 elements against a C loop calling the same
   library function on the same arrays (libkavu_bench_cloops, through one
   ctypes call), in ns per element, target <= 1.25x;
2. four functions against their pyerfa counterparts on the same arrays,
   target <= 1.0x where the C function is at least as fast as ERFA's;
3. kavu.calibrate on a 960-line granule (8 bands x 1044 pixels) against the
   NumPy expression of the same arithmetic (>= 25x faster) and the C loop
   (<= 1.2x).

Contenders are timed in interleaved repetitions; the tables give medians,
the spread (interquartile range / median) and the ratio of the medians.
"""
import argparse
import ctypes
import os
import statistics
import sys
import tempfile
import time
import warnings

import numpy as np

import kavu

N = 10**6


def ptr(a):
    return a.ctypes.data_as(ctypes.c_void_p)


def timed(fn):
    t0 = time.perf_counter_ns()
    fn()
    return time.perf_counter_ns() - t0


def race(contenders, reps):
    """Medians and spreads (IQR / median) of interleaved repetitions."""
    for fn in contenders.values():
        fn()  # warm caches, page in outputs
    samples = {name: [] for name in contenders}
    for _ in range(reps):
        for name, fn in contenders.items():
            samples[name].append(timed(fn))
    result = {}
    for name, s in samples.items():
        q = statistics.quantiles(s, n=4)
        med = statistics.median(s)
        result[name] = (med, (q[2] - q[0]) / med)
    return result


def verdict(ratio, target, at_most=True):
    ok = ratio <= target if at_most else ratio >= target
    return f"{'<=' if at_most else '>='} {target}x  {'met' if ok else 'NOT met'}"


class Inputs:
    def __init__(self, n):
        r = np.random.default_rng(20240607)
        self.year = r.integers(1900, 2100, n).astype(np.intc)
        self.month = r.integers(1, 13, n).astype(np.intc)
        self.mday = r.integers(1, 29, n).astype(np.intc)
        self.yday = r.integers(1, 366, n).astype(np.intc)
        self.jd = r.integers(2415021, 2488070, n).astype(np.intc)
        self.date = (r.integers(0, 100, n) * 10000 + self.month * 100 + self.mday).astype(np.intc)
        self.time = r.integers(0, 235959999, n).astype(np.intc)
        self.rjd = r.uniform(15020.0, 88069.0, n)
        self.seconds = r.integers(-2208988800, 4102444800, n)
        self.datetime = self.seconds.astype("datetime64[s]")
        self.mean_anomaly = r.uniform(-7, 7, n)
        self.ecc = r.uniform(0, 0.9, n)
        d = r.normal(size=(n, 3))
        d /= np.linalg.norm(d, axis=1)[:, None]
        self.pos = d * r.uniform(6.373e6, 4.2e7, n)[:, None]
        self.gha = r.uniform(0, 2 * np.pi, n)
        self.station = np.stack([r.uniform(-1.5, 1.5, n), r.uniform(-3, 3, n),
                                 r.uniform(0, 3000, n)], axis=1)
        radius = r.uniform(6.9e6, 7.2e6, n)
        a = r.uniform(0, 2 * np.pi, n)
        self.state = np.stack([radius * np.cos(a), radius * np.sin(a), r.normal(0, 1e5, n),
                               -np.sin(a) * 7e3, np.cos(a) * 7e3, r.normal(0, 10, n)], axis=1)
        self.attitude = r.normal(0, 0.01, (n, 3))
        self.look = np.stack([r.normal(0, 0.01, n), r.uniform(-0.9, 0.9, n)], axis=1)


def ufunc_table(c, x, reps, n):
    """(name, kavu call, C loop) for every function.  The C loops take the
    count as int64, then pointers (and tconv's spec)."""
    i, d = np.intc, np.float64
    o = {k: np.empty(n, t) for k, t in (("i1", i), ("i2", i), ("i3", i), ("d1", d), ("d2", d),
                                        ("q", np.int64))}
    v3, m9 = np.empty((n, 3)), np.empty((n, 3, 3))
    st = np.empty(n, i)
    tdt = b"utc:tdt"
    cn = ctypes.c_int64(n)
    return [
        ("daysInYear", lambda: kavu.daysInYear(x.year, out=o["i1"]),
         lambda: c.c_daysInYear(cn, ptr(x.year), ptr(o["i1"]))),
        ("daysInMonth", lambda: kavu.daysInMonth(x.year, x.month, out=o["i1"]),
         lambda: c.c_daysInMonth(cn, ptr(x.year), ptr(x.month), ptr(o["i1"]))),
        ("getCalDay", lambda: kavu.getCalDay(x.year, x.yday, out=(o["i1"], o["i2"])),
         lambda: c.c_getCalDay(cn, ptr(x.year), ptr(x.yday), ptr(o["i1"]), ptr(o["i2"]))),
        ("getJulianDay", lambda: kavu.getJulianDay(x.year, x.month, x.mday, out=o["i1"]),
         lambda: c.c_getJulianDay(cn, ptr(x.year), ptr(x.month), ptr(x.mday), ptr(o["i1"]))),
        ("julday", lambda: kavu.julday(x.year, x.month, x.mday, out=o["i1"]),
         lambda: c.c_julday(cn, ptr(x.year), ptr(x.month), ptr(x.mday), ptr(o["i1"]))),
        ("caldat", lambda: kavu.caldat(x.jd, out=(o["i1"], o["i2"], o["i3"])),
         lambda: c.c_caldat(cn, ptr(x.jd), ptr(o["i1"]), ptr(o["i2"]), ptr(o["i3"]))),
        ("itojul", lambda: kavu.itojul(x.date, x.time, out=o["d1"]),
         lambda: c.c_itojul(cn, ptr(x.date), ptr(x.time), ptr(o["d1"]))),
        ("jultoi", lambda: kavu.jultoi(x.rjd, out=(o["i1"], o["i2"])),
         lambda: c.c_jultoi(cn, ptr(x.rjd), ptr(o["i1"]), ptr(o["i2"]))),
        ("tmtojul (C: gmtime_r + tmtojul)", lambda: kavu.tmtojul(x.datetime, out=o["d1"]),
         lambda: c.c_tmtojul(cn, ptr(x.seconds), ptr(o["d1"]))),
        ("jultotm (C: jultotm + timegm)",
         lambda: kavu.jultotm(x.rjd, out=o["q"].view("datetime64[s]")),
         lambda: c.c_jultotm(cn, ptr(x.rjd), ptr(o["q"]))),
        ("tconv utc:tdt", lambda: kavu.tconv("utc:tdt", x.rjd, out=o["d1"]),
         lambda: c.c_tconv(cn, tdt, ptr(x.rjd), ptr(o["d1"]))),
        ("obliq", lambda: kavu.obliq(x.rjd, out=(o["d1"], o["d2"])),
         lambda: c.c_obliq(cn, ptr(x.rjd), ptr(o["d1"]), ptr(o["d2"]))),
        ("gmha", lambda: kavu.gmha(x.rjd, out=o["d1"]),
         lambda: c.c_gmha(cn, ptr(x.rjd), ptr(o["d1"]))),
        ("gmhadot", lambda: kavu.gmhadot(x.rjd, out=o["d1"]),
         lambda: c.c_gmhadot(cn, ptr(x.rjd), ptr(o["d1"]))),
        ("sunpos", lambda: kavu.sunpos(x.rjd, out=v3),
         lambda: c.c_sunpos(cn, ptr(x.rjd), ptr(v3))),
        ("eanom", lambda: kavu.eanom(x.mean_anomaly, x.ecc, out=o["d1"]),
         lambda: c.c_eanom(cn, ptr(x.mean_anomaly), ptr(x.ecc), ptr(o["d1"]))),
        ("ctogd", lambda: kavu.ctogd(x.pos, x.gha, out=v3),
         lambda: c.c_ctogd(cn, ptr(x.pos), ptr(x.gha), ptr(v3))),
        ("ctogd_partials", lambda: kavu.ctogd_partials(x.pos, x.gha, out=(v3, m9)),
         lambda: c.c_ctogd_partials(cn, ptr(x.pos), ptr(x.gha), ptr(v3), ptr(m9))),
        ("ctotc", lambda: kavu.ctotc(x.pos, x.station, x.gha, out=v3),
         lambda: c.c_ctotc(cn, ptr(x.pos), ptr(x.station), ptr(x.gha), ptr(v3))),
        ("ctotc_partials", lambda: kavu.ctotc_partials(x.pos, x.station, x.gha, out=(v3, m9)),
         lambda: c.c_ctotc_partials(cn, ptr(x.pos), ptr(x.station), ptr(x.gha), ptr(v3),
                                    ptr(m9))),
        ("locate", lambda: kavu.locate(x.state, x.attitude, x.look, out=(v3, st)),
         lambda: c.c_locate(cn, ptr(x.state), ptr(x.attitude), ptr(x.look), ptr(v3), ptr(st))),
        # A shared gha, station, target or sensor: the ufuncs call the array
        # forms.
        ("ctogd, one gha (C: ctogd_n)", lambda: kavu.ctogd(x.pos, 0.5, out=v3),
         lambda: c.c_ctogd_n(cn, ptr(x.pos), ctypes.c_double(0.5), ptr(v3))),
        ("ctotc, one station (C: ctotc_n)", lambda: kavu.ctotc(x.pos, x.station[0], 0.5, out=v3),
         lambda: c.c_ctotc_n(cn, ptr(x.pos), ptr(x.station[0]), ctypes.c_double(0.5), ptr(v3))),
        ("ctotc, one target (ctotc_stations_n)", lambda: kavu.ctotc(x.pos[0], x.station, 0.5, out=v3),
         lambda: c.c_ctotc_stations_n(cn, ptr(x.pos[0]), ptr(x.station), ctypes.c_double(0.5),
                                      ptr(v3))),
        ("locate, one sensor (C: locate_n)",
         lambda: kavu.locate(x.state[0], x.attitude[0], x.look, out=(v3, st)),
         lambda: c.c_locate_n(cn, ptr(x.state[0]), ptr(x.attitude[0]), ptr(x.look), ptr(v3),
                              ptr(st))),
    ]


def erfa_table(x):
    import erfa
    a = 6378136.3
    f = 1.0 - np.sqrt(1.0 - 0.00669438499958795)
    jd_float = x.jd.astype(np.float64)
    return [
        ("julday vs erfa.cal2jd", lambda: kavu.julday(x.year, x.month, x.mday),
         lambda: erfa.cal2jd(x.year, x.month, x.mday), 1.0),
        ("caldat vs erfa.jd2cal", lambda: kavu.caldat(x.jd), lambda: erfa.jd2cal(jd_float, 0.0),
         1.0),
        ("gmha vs erfa.gmst82", lambda: kavu.gmha(x.rjd), lambda: erfa.gmst82(2400000.0, x.rjd),
         1.0),
        ("ctogd vs erfa.gc2gde", lambda: kavu.ctogd(x.pos), lambda: erfa.gc2gde(a, f, x.pos),
         None),
        ("ctogd, gha per element vs gc2gde", lambda: kavu.ctogd(x.pos, x.gha),
         lambda: erfa.gc2gde(a, f, x.pos), None),
    ]


def print_rows(title, header, rows):
    print(title)
    print(header)
    for row in rows:
        print(row)
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cloops", required=True, help="path of libkavu_bench_cloops.so")
    ap.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = ap.parse_args()
    reps = 5 if args.quick else 15
    c = ctypes.CDLL(os.path.abspath(args.cloops))
    print(f"kavu {kavu.__version__}, NumPy {np.__version__}, Python {sys.version.split()[0]}; "
          f"{N} elements per call; medians of {reps} interleaved repetitions\n")

    x = Inputs(N)
    rows = []
    for name, py, cl in ufunc_table(c, x, reps, N):
        r = race({"kavu": py, "C": cl}, reps)
        (pm, ps), (cm, cs) = r["kavu"], r["C"]
        ratio = pm / cm
        rows.append(f"{name:34s} {pm / N:8.2f} {ps:7.1%}  {cm / N:8.2f} {cs:7.1%}  {ratio:6.3f}  "
                    f"{verdict(ratio, 1.25)}")
    print_rows("Universal functions against a C loop over the same arrays (ns per element)",
               f"{'function':34s} {'kavu':>8s} {'spread':>7s}  {'C loop':>8s} {'spread':>7s}  "
               f"{'ratio':>6s}  target", rows)

    rows = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, py, er, target in erfa_table(x):
            r = race({"kavu": py, "erfa": er}, reps)
            (pm, ps), (em, es) = r["kavu"], r["erfa"]
            ratio = pm / em
            note = verdict(ratio, target) if target else "(ERFA's closed form; no target)"
            rows.append(f"{name:34s} {pm / N:8.2f} {ps:7.1%}  {em / N:8.2f} {es:7.1%}  "
                        f"{ratio:6.3f}  {note}")
    print_rows("Against pyerfa on the same arrays (ns per element, public functions of both)",
               f"{'comparison':34s} {'kavu':>8s} {'spread':>7s}  {'pyerfa':>8s} {'spread':>7s}  "
               f"{'ratio':>6s}  target", rows)

    calibration(c, reps)


def calibration(c, reps):
    lines, npix = 960, 1044
    r = np.random.default_rng(7)
    counts = r.integers(0, 1100, (lines, 8, npix), dtype=np.int16)
    msec = (36000000 + 180 * np.arange(lines)).astype(np.int32)
    det = (np.arange(lines) % 96).astype(np.int32)
    temp = np.full(lines, 25, np.int32)
    eday = np.full(lines, 172, np.int16)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "caltable.hdf").encode()
        if c.bench_write_sample_table(path) != 0:
            raise SystemExit("cannot write the sample calibration table")
        c.c_calibrate.restype = ctypes.c_int
        c.c_calibrate.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_int64] + [ctypes.c_void_p] * 5 + [
                                      ctypes.c_int, ctypes.c_void_p]
        out_c = np.empty((lines, 8, npix), np.float32)
        out_py = np.empty((lines, 8, npix), np.float32)
        session = kavu.CalSession()

        def c_loop(cold):
            assert c.c_calibrate(cold, path, 2021, 172, 36000000, lines, ptr(eday), ptr(msec),
                                 ptr(det), ptr(temp), ptr(counts), npix, ptr(out_c)) == 0

        def py(**kw):
            return kavu.calibrate(path, 2021, 172, 36000000, 172, msec, det, temp, counts, **kw)

        # The NumPy expression of the same per-pixel arithmetic, with the
        # per-line dark counts and gains given.
        entry = kavu.calibration_entry(path, 2021, 172, 36000000)
        dc = entry["parameters"]["dcs"][:, 95 - det].T.copy()
        gain = (0.25 + 0.1 * r.random((lines, 8))).astype(np.float32)

        def numpy_expr():
            return np.clip(counts.astype(np.float32) - dc[:, :, None], 0, 1023) * gain[:, :, None]

        c_loop(0)
        assert np.array_equal(py().view(np.uint32), out_c.view(np.uint32))
        res = race({
            "session": lambda: py(session=session, out=out_py),
            "C": lambda: c_loop(0),
            "new session": lambda: py(out=out_py),
            "C cold": lambda: c_loop(1),
            "new output": lambda: py(session=session),
            "numpy": numpy_expr,
        }, reps)
        session.close()
    med = {k: v[0] for k, v in res.items()}

    def row(label, key, note=""):
        return f"{label:44s} {med[key] / 1e3:9.1f} {res[key][1]:7.1%}   {note}"

    rows = [
        row("kavu.calibrate, CalSession, out= reused", "session"),
        row("C loop of calibrate_l1a_kavu", "C",
            f"kavu / C = {med['session'] / med['C']:.3f}  "
            f"{verdict(med['session'] / med['C'], 1.2)}"),
        row("kavu.calibrate, no session (table read)", "new session"),
        row("C loop after kavu_cal_reset (table read)", "C cold",
            f"kavu / C = {med['new session'] / med['C cold']:.3f}  "
            f"{verdict(med['new session'] / med['C cold'], 1.2)}"),
        row("kavu.calibrate, CalSession, new output", "new output",
            "(allocation and first touch of 32 MB)"),
        row("NumPy expression", "numpy",
            f"NumPy / kavu = {med['numpy'] / med['session']:.1f}  "
            f"{verdict(med['numpy'] / med['session'], 25, at_most=False)}"),
    ]
    print_rows(f"Calibration of a granule ({lines} lines x 8 bands x {npix} pixels, microseconds "
               "per granule)", f"{'':44s} {'median':>9s} {'spread':>7s}", rows)


if __name__ == "__main__":
    main()
