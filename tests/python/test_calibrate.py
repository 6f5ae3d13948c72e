"""Granule calibration against per-line C calls, its failures, and the
provenance of the entry applied."""
import ctypes
import os
import pickle
import threading

import numpy as np
import pytest

import kavu

P16, PF = ctypes.POINTER(ctypes.c_int16), ctypes.POINTER(ctypes.c_float)
START = (2021, 172, 36000000)   # covered by entry 4 of the sample table


def granule(lines=192, npix=61, seed=12):
    r = np.random.default_rng(seed)
    counts = r.integers(-40, 1200, (lines, 8, npix), dtype=np.int16)
    msec = START[2] + 180 * np.arange(lines, dtype=np.int32)
    det = np.arange(lines, dtype=np.int32) % 96
    temp = r.integers(-70000, 70000, lines).astype(np.int32)  # low 16 bits count
    return counts, msec, det, temp


def c_line(lib, path, counts_line, eday, msec, det, temp, spix):
    """One calibrate_l1a_kavu call, arrays laid out as the library wants:
    spix - 1 values before the first band row."""
    first = max(spix, 1) - 1
    npix = counts_line.shape[1]
    c = np.zeros(first + 8 * npix, np.int16)
    c[first:] = counts_line.ravel()
    out = np.full(first + 8 * npix, -1.0, np.float32)
    code = lib.calibrate_l1a_kavu(path, START[0], START[1], START[2], eday, int(msec), 0, spix,
                                  npix, int(det), 0, 0, int(temp),
                                  c.ctypes.data_as(P16), out.ctypes.data_as(PF))
    return code, out[first:].reshape(8, npix)


@pytest.mark.parametrize("spix", [1, 0, 500, 32767 - 60])
def test_granule_equals_line_by_line_calls(lib, tables, spix):
    path = str(tables / "sample.hdf")
    counts, msec, det, temp = granule()
    values = kavu.calibrate(path, *START, START[1], msec, det, temp, counts, spix=spix)
    assert values.dtype == np.float32 and values.shape == counts.shape
    for k in range(counts.shape[0]):
        code, want = c_line(lib, os.fsencode(path), counts[k], START[1], msec[k], det[k], temp[k],
                            spix)
        assert code == 0
        assert np.array_equal(values[k].view(np.uint32), want.view(np.uint32)), k


def test_arguments_broadcast_and_any_layout(tables):
    path = tables / "sample.hdf"           # a path-like object
    counts, msec, det, temp = granule(lines=96, npix=20)
    full = kavu.calibrate(path, *START, START[1], msec, det, 25, counts)
    # Per-line scalars broadcast; a strided counts array is copied.
    wide = np.zeros((96, 8, 40), np.int16)
    wide[:, :, ::2] = counts
    assert np.array_equal(kavu.calibrate(path, *START, START[1], msec, det, np.full(96, 25),
                                         wide[:, :, ::2]), full)
    assert kavu.calibrate(path, *START, START[1], msec, det, 25, counts[:, :, :0]).shape == (96, 8, 0)
    assert kavu.calibrate(path, *START, START[1], START[2], 0, 25, counts[:0]).shape == (0, 8, 20)
    with pytest.raises(ValueError, match="msec: 96 values for 95 lines"):
        kavu.calibrate(path, *START, START[1], msec, 0, 25, counts[1:])
    with pytest.raises(ValueError, match="lines, 8, npix"):
        kavu.calibrate(path, *START, START[1], msec, det, 25, counts[:, :7])
    with pytest.raises(TypeError, match="int16"):
        kavu.calibrate(path, *START, START[1], msec, det, 25, counts.astype(np.int32))
    with pytest.raises(OverflowError, match="sday"):
        kavu.calibrate(path, START[0], 40000, START[2], START[1], msec, det, 25, counts)
    with pytest.raises(ValueError, match="null"):
        kavu.calibrate(str(path) + "\0x", *START, START[1], msec, det, 25, counts)


def not_hdf(tables):
    p = tables / "not an hdf file.txt"
    p.write_text("calibration\n")
    return p


@pytest.mark.parametrize("case, code, line, detail", [
    # What is wrong, in words; a line only where the fault is a line's.
    ("missing file", -1, 0, "no such file"),
    ("a directory", -1, 0, "is a directory"),
    ("not HDF4", -1, 0, "not an HDF4 file (no HDF4 signature)"),
    ("missing field", -2, 0, None),
    ("no entry covers the time", -3, 0,
     "line 0: no entry covers its data time (granule start 1990-010, msec 0)"),
    ("detector 96 on line 37", -5, 37, "line 37: detector 96 is outside 0-95"),
    ("detector 200 for every line", -5, 0, "detector 200 is outside 0-95"),
    ("last pixel position beyond 32767", -5, 0,
     "spix 32760 with 10 pixels puts the last pixel at scan position 32769, beyond 32768"),
])
def test_failures_raise_with_code_and_what_is_wrong(lib, tables, case, code, line, detail):
    counts, msec, det, temp = granule(lines=64, npix=10)
    path, start, spix = tables / "sample.hdf", START, 1
    if case == "missing file":
        path = tables / "absent.hdf"
    elif case == "a directory":
        path = tables
    elif case == "not HDF4":
        path = not_hdf(tables)
    elif case == "missing field":
        path = tables / "missing_dcs.hdf"
    elif case == "no entry covers the time":
        start = (1990, 10, 0)
        msec = np.zeros_like(msec)
    elif case == "detector 96 on line 37":
        det = det.copy()
        det[37] = 96
    elif case == "detector 200 for every line":
        det = 200
    else:
        spix = 32767 - 7   # positions 32760 ... 32769
    with pytest.raises(kavu.CalibrationError) as error:
        kavu.calibrate(path, *start, start[1], msec, det, temp, counts, spix=spix)
    e = error.value
    assert (e.code, e.line, e.path, e.detail) == (code, line, str(path), detail)
    assert e.message == {-1: "the file cannot be opened, is damaged or not a regular file",
                         -2: "a table or field is missing or mis-typed",
                         -3: "no entry covers the data time",
                         -5: "arguments outside their limits"}[code]
    assert str(e) == f"{path}: {detail or e.message} (code {code})"
    assert pickle.loads(pickle.dumps(e)).detail == detail
    # A failed load is retried: the next good granule calibrates.
    good = kavu.calibrate(tables / "sample.hdf", *START, START[1], msec, granule()[2][:64], temp,
                          counts)
    assert np.isfinite(good).all()


def test_calibration_entry_is_the_entry_applied(lib, tables):
    path = tables / "sample.hdf"
    entry = kavu.calibration_entry(path, *START)
    assert entry["index"] == 4
    assert entry["start"] == (2015, 200, 3600000) and entry["end"] == (2030, 365, 86399999)
    assert entry["entry_date"] == (2015, 199)
    p = entry["parameters"]
    shapes = {"eoffset": (), "egain": (8,), "tempcorr": (8,), "mirror": (8,), "t_const": (8,),
              "t_linear": (8,), "t_quadratic": (8,), "slopes": (8, 96), "dcs": (8, 96),
              "scan_mod": (1044,)}
    assert {k: v.shape for k, v in p.items()} == shapes
    assert all(v.dtype == np.float32 for v in p.values())

    # The same values as the library's own load.
    y, d, ms = ctypes.c_int16(), ctypes.c_int16(), ctypes.c_int32()
    arrays = [np.zeros(int(np.prod(s)) or 1, np.float32) for s in shapes.values()]
    order = ["eoffset", "egain", "tempcorr", "mirror", "t_const", "t_linear", "t_quadratic",
             "slopes", "dcs", "scan_mod"]
    by_name = dict(zip(shapes, arrays))
    assert lib.get_cal_kavu(os.fsencode(path), START[0], START[1], START[1], START[2], y, d, ms,
                            *[by_name[n].ctypes.data_as(PF) for n in order]) == 0
    for name in order:
        assert np.array_equal(p[name].ravel(), by_name[name]), name

    # Open-ended entries, and the highest covering index winning.
    open_ended = kavu.calibration_entry(path, 2001, 100, 0)
    assert open_ended["index"] == 1 and open_ended["end"] is None
    assert kavu.calibration_entry(path, 2007, 100, 0)["index"] == 2
    assert kavu.calibration_entry(path, 2010, 1, 0)["index"] == 3
    with pytest.raises(kavu.CalibrationError) as error:
        kavu.calibration_entry(path, 1990, 1, 0)
    assert error.value.code == -3 and error.value.line is None
    with pytest.raises(kavu.CalibrationError) as error:
        kavu.calibration_entry(not_hdf(tables), *START)
    assert error.value.code == -1
    assert str(error.value) == f"{not_hdf(tables)}: not an HDF4 file (no HDF4 signature) (code -1)"


def test_sessions(lib, tables):
    path = tables / "sample.hdf"
    counts, msec, det, temp = granule(lines=96, npix=30)
    alone = kavu.calibrate(path, *START, START[1], msec, det, temp, counts)
    with kavu.CalSession() as session:
        out = np.empty_like(alone)
        for _ in range(2):  # the second call calibrates from the session's cache
            assert kavu.calibrate(path, *START, START[1], msec, det, temp, counts,
                                  session=session, out=out) is out
            assert np.array_equal(out.view(np.uint32), alone.view(np.uint32))
        session.reset()
        assert np.array_equal(kavu.calibrate(path, *START, START[1], msec, det, temp, counts,
                                             session=session), alone)
        with pytest.raises(kavu.CalibrationError) as error:
            kavu.calibrate(path, 1990, 1, 0, 1, msec, det, temp, counts, session=session)
        assert error.value.code == -3
    assert session.closed
    with pytest.raises(ValueError, match="closed"):
        kavu.calibrate(path, *START, START[1], msec, det, temp, counts, session=session)
    with pytest.raises(TypeError, match="CalSession"):
        kavu.calibrate(path, *START, START[1], msec, det, temp, counts, session=object())
    with pytest.raises(ValueError, match="out must be"):
        kavu.calibrate(path, *START, START[1], msec, det, temp, counts, out=alone[:, :, ::2])


@pytest.mark.parametrize("name, at", [
    # Where in out's bytes the input lies; out's lines are twice as long as
    # the counts' lines, so a line stored reaches counts not yet read.
    ("counts", 0), ("counts", 0.25), ("msec", 0.5), ("det", 0.1), ("temp", 0.9)])
def test_out_over_an_input_gives_the_values_of_separate_arrays(tables, name, at):
    path = tables / "sample.hdf"
    inputs = dict(zip(("counts", "msec", "det", "temp"), granule(lines=24, npix=13)))
    want = kavu.calibrate(path, *START, START[1], inputs["msec"], inputs["det"], inputs["temp"],
                          inputs["counts"])
    raw = np.zeros(want.nbytes, np.uint8)
    out = raw.view(np.float32).reshape(want.shape)
    a = inputs[name]
    offset = int(at * (raw.size - a.nbytes)) // 4 * 4
    inputs[name] = raw[offset:offset + a.nbytes].view(a.dtype).reshape(a.shape)
    inputs[name][...] = a
    got = kavu.calibrate(path, *START, START[1], inputs["msec"], inputs["det"], inputs["temp"],
                         inputs["counts"], out=out)
    assert got is out
    assert np.array_equal(out.view(np.uint32), want.view(np.uint32))


def test_threads_calibrate_in_parallel_with_their_sessions(tables):
    # Different granules on different threads, each with its own session,
    # give what they give one after the other.
    path = tables / "sample.hdf"
    starts = [START, (2001, 40, 1000), (2010, 200, 50000000), (2021, 172, 36000000)]
    jobs = [(start, *granule(lines=96, npix=200, seed=k)) for k, start in enumerate(starts)]
    serial = [kavu.calibrate(path, *s, s[1], m, d, t, c) for s, c, m, d, t in jobs]
    results = [None] * len(jobs)

    def work(k):
        s, c, m, d, t = jobs[k]
        with kavu.CalSession() as session:
            for _ in range(5):
                results[k] = kavu.calibrate(path, *s, s[1], m, d, t, c, session=session)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for got, want in zip(results, serial):
        assert np.array_equal(got.view(np.uint32), want.view(np.uint32))


def test_calibration_releases_the_gil(lib, tables):
    # This thread holds the library's HDF4 lock, so the other thread's
    # calibrate, which must load the table, waits for it inside the C++ loop.
    # Were the GIL held there, this thread could not run again to release
    # the lock (the test would hang).
    lib.kavu_hdf4_lock.restype = lib.kavu_hdf4_unlock.restype = None
    counts, msec, det, temp = granule(lines=8, npix=10)
    started, result = threading.Event(), []
    worker = threading.Thread(target=lambda: (started.set(), result.append(kavu.calibrate(
        tables / "sample.hdf", *START, START[1], msec, det, temp, counts))))
    lib.kavu_hdf4_lock()
    try:
        worker.start()
        started.wait()
        worker.join(0.2)
        assert worker.is_alive() and not result   # waiting for the lock, GIL released
    finally:
        lib.kavu_hdf4_unlock()
    worker.join()
    assert result and result[0].shape == counts.shape
