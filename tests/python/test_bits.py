"""Every function of kavu against the C function called element by element
through ctypes, on random arrays with the awkward values mixed in: the
results must agree to the bit."""
import ctypes
import warnings

import numpy as np
import pytest

import kavu
from conftest import Tm, bits

N = 3000
INT_MIN, INT_MAX = np.iinfo(np.intc).min, np.iinfo(np.intc).max
SPECIAL = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e300, -1e300, 5e-324, 1e-300,
                    8.6e6, -2.1e7, 51545.0, -0.5, 2145083647.4995])


def rng(seed):
    return np.random.default_rng(seed)


def ints(r, lo, hi):
    """n ints in [lo, hi) with the extreme ints mixed in."""
    a = r.integers(lo, hi, N).astype(np.intc)
    a[:6] = [INT_MIN, INT_MAX, 0, -1, 1, INT_MIN + 1]
    r.shuffle(a)
    return a


def times(r):
    a = np.concatenate([r.uniform(-1e6, 1e6, N - 2 * SPECIAL.size - 500),
                        r.uniform(15020.0, 88069.0, 500), SPECIAL, -SPECIAL])
    r.shuffle(a)
    return a


def positions(r, n=N):
    d = r.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    p = d * r.uniform(6.35e6, 4.7e7, n)[:, None]
    p[:8] = [[0, 0, 0], [0, 0, 6.4e6], [0, 0, -6.4e6], [np.nan, 0, 0], [np.inf, 1, 1],
             [1, 1, np.inf], [1e155, 0, 0], [1e-160, 0, 0]]
    return p


def c_doubles(values):
    return (ctypes.c_double * len(values))(*values)


@pytest.mark.parametrize("dtype", [np.intc, np.int64])   # the two loops of each ufunc
def test_calendar(lib, dtype):
    r = rng(1)
    year, month, day = ints(r, -6000, 6000), ints(r, -12, 16), ints(r, -40, 400)
    jd = ints(r, -2000000, 6000000)
    year, month, day, jd = (a.astype(dtype) for a in (year, month, day, jd))

    assert np.array_equal(kavu.daysInYear(year), [lib.daysInYear(int(y)) for y in year])
    assert np.array_equal(kavu.daysInMonth(year, month),
                          [lib.daysInMonth(int(y), int(m)) for y, m in zip(year, month)])
    assert np.array_equal(kavu.getJulianDay(year, month, day),
                          [lib.getJulianDay(int(y), int(m), int(d))
                           for y, m, d in zip(year, month, day)])
    assert np.array_equal(kavu.julday(year, month, day),
                          [lib.julday(int(y), int(m), int(d)) for y, m, d in zip(year, month, day)])

    m_out, d_out = kavu.getCalDay(year, day)
    expected = []
    for y, d in zip(year, day):
        m, md = ctypes.c_int(), ctypes.c_int()
        lib.getCalDay(int(y), int(d), m, md)
        expected.append((m.value, md.value))
    assert np.array_equal(np.stack([m_out, d_out], axis=1), expected)

    got = np.stack(kavu.caldat(jd), axis=1)
    expected = []
    for j in jd:
        y, m, d = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        lib.caldat(int(j), y, m, d)
        expected.append((y.value, m.value, d.value))
    assert np.array_equal(got, expected)


def test_packed_dates(lib):
    r = rng(2)
    date, time = ints(r, -1000000, 1000000), ints(r, -300000000, 300000000).astype(np.int64)
    assert np.array_equal(bits(kavu.itojul(date, time)),
                          bits([lib.itojul(int(d), int(t)) for d, t in zip(date, time)]))
    rjd = times(r)
    got = np.stack(kavu.jultoi(rjd), axis=1)
    expected = []
    for t in rjd:
        d, s = ctypes.c_int(), ctypes.c_int()
        lib.jultoi(d, s, float(t))
        expected.append((d.value, s.value))
    assert np.array_equal(got, expected)


@pytest.mark.parametrize("dtype", [np.intc, np.int64])
def test_scan_line_times(lib, dtype):
    r = rng(14)
    year, yday, msec = ints(r, -3000, 3000), ints(r, -400, 800), ints(r, -2 * 86400000, 3 * 86400000)
    year[:3], yday[:3], msec[:3] = [2022, 0, 1582], [1, 1, 277], [86399999, 0, 86400000]
    got = kavu.kavu_yday_to_rjd(*(a.astype(dtype) for a in (year, yday, msec)))
    assert np.array_equal(bits(got), bits([lib.kavu_yday_to_rjd(int(y), int(d), int(m))
                                            for y, d, m in zip(year, yday, msec)]))


def civil(days):
    """(year, month, day) of a day count since 1970, as NumPy spells it."""
    text = str(np.datetime64(int(days), "D"))
    sign = -1 if text.startswith("-") else 1
    y, m, d = (int(x) for x in text.lstrip("-").split("-"))
    return sign * y, m, d


def from_fields(year, month, mday, seconds):
    """datetime64[s] of proleptic Gregorian fields, through NumPy's parser."""
    sign = "-" if year < 0 else ""
    return (np.datetime64(f"{sign}{abs(year):04d}-{month:02d}-01", "s")
            + np.timedelta64(mday - 1, "D") + np.timedelta64(seconds, "s"))


def test_broken_down_times(lib):
    r = rng(3)
    # Seconds since 1970 from about 3000 BC to AD 3000, across the reform.
    seconds = r.integers(-157e9, 32.5e9, N)
    seconds[:3] = [-12219292800, -12219292801, -1]  # 1582-10-15 00:00 and the second before
    expected = []
    for s in seconds:
        days, sod = divmod(int(s), 86400)
        y, m, d = civil(days)
        tm = Tm(tm_sec=sod % 60, tm_min=sod // 60 % 60, tm_hour=sod // 3600, tm_mday=d,
                tm_mon=m - 1, tm_year=y - 1900)
        expected.append(lib.tmtojul(tm))
    assert np.array_equal(bits(kavu.tmtojul(seconds.astype("datetime64[s]"))), bits(expected))
    # Sub-second parts are dropped, rounding down, as gmtime_r would.
    assert np.array_equal(bits(kavu.tmtojul(seconds.astype("datetime64[s]") +
                                            np.timedelta64(999, "ms"))), bits(expected))

    rjd = np.concatenate([times(r)[:N // 2], r.uniform(-2e6, 1e6, N // 2),
                          [51544.999999994, 51544.9999999]])
    got = kavu.jultotm(rjd)
    assert got.dtype == np.dtype("datetime64[s]")
    for g, x in zip(got, rjd):
        tm = Tm()
        lib.jultotm(tm, float(x))
        if tm.tm_sec < 0:
            assert np.isnat(g)
        else:
            seconds_of_day = (tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec
            assert g == from_fields(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                    seconds_of_day), x


def test_time_scales(lib):
    r = rng(4)
    t = times(r)
    try:
        for offsets in [(0.0, 0.0), (64.184, -0.3)]:
            kavu.tcset("tdt-utc", offsets[0])
            kavu.tcset("ut1-utc", offsets[1])
            for spec in ("utc:tdt", "tdt:ut1", "ut1:utc", "utc:utc", "tdt:tdt"):
                expected = [lib.tconv(spec.encode(), None, float(x)) for x in t]
                assert np.array_equal(bits(kavu.tconv(spec, t)), bits(expected)), spec
    finally:
        kavu.tcset("tdt-utc", 0.0)
        kavu.tcset("ut1-utc", 0.0)


def test_rotation(lib):
    t = times(rng(5))
    assert np.array_equal(bits(kavu.gmha(t)), bits([lib.gmha(float(x)) for x in t]))
    assert np.array_equal(bits(kavu.gmhadot(t)), bits([lib.gmhadot(float(x)) for x in t]))
    eps, epsdot = kavu.obliq(t)
    expected = []
    for x in t:
        e, ed = ctypes.c_double(), ctypes.c_double()
        lib.obliq(e, ed, float(x))
        expected.append((e.value, ed.value))
    assert np.array_equal(bits(np.stack([eps, epsdot], axis=1)), bits(expected))


def test_sun(lib):
    t = times(rng(6))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        sun = kavu.sunpos(t)
    failed = 0
    for s, x in zip(sun, t):
        out = c_doubles([0.0, 0.0, 0.0])
        if lib.sunpos(out, None, float(x)) == 0:
            assert np.array_equal(bits(s), bits(list(out)))
        else:
            failed += 1
            assert np.isnan(s).all()
    assert failed > 0
    assert len(caught) == 1 and issubclass(caught[0].category, kavu.KavuWarning)
    assert f"{failed} of {t.size} failed" in str(caught[0].message)
    # The warning names the input at fault, not the eccentric anomaly the
    # library's message speaks of.
    for when, cause in [(np.nan, "1 x the time is NaN"), (-np.inf, "1 x the time is infinite"),
                     (1e7, "1 x the time lies outside about -20,674,415 .. 8,587,431")]:
        with pytest.warns(kavu.KavuWarning) as caught:
            kavu.sunpos([51544.5, when])
        assert len(caught) == 1
        text = str(caught[0].message)
        assert text.startswith("kavu.sunpos: 1 of 2 failed") and cause in text, text
        assert "eccentric anomaly" not in text

    r = rng(7)
    m = np.concatenate([r.uniform(-20, 20, N - SPECIAL.size), SPECIAL])
    e = np.concatenate([r.uniform(0, 1, N - 8), [0.0, 1.0, -0.1, 1.1, np.nan, np.inf, 1.0, 0.5]])
    e[-2], m[-2] = 1.0, 0.0  # e = 1 with M = 0: the first step is 0/0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = kavu.eanom(m, e)
    messages = set()
    for g, mm, ee in zip(got, m, e):
        msg = ctypes.c_char_p()
        want = lib.eanom(msg, float(mm), float(ee))
        if msg.value is None:
            assert bits(g) == bits(want)
        else:
            assert np.isnan(g) and want == -1e-20
            # A NaN or infinite input is named; other failures carry the
            # library's message.
            messages.add("the mean anomaly is NaN" if np.isnan(mm) else
                         "the eccentricity is NaN" if np.isnan(ee) else
                         "the mean anomaly is infinite" if np.isinf(mm) else msg.value.decode())
    assert len(caught) == 1
    assert {"the mean anomaly is NaN", "eanom - non-elliptic orbit"} <= messages
    for text in messages:
        assert text in str(caught[0].message)


def test_geometry(lib):
    r = rng(8)
    pos = positions(r)
    gha = np.concatenate([r.uniform(-10, 10, N - 3), [np.nan, np.inf, np.pi]])
    station = np.stack([r.uniform(-2, 2, N), r.uniform(-7, 7, N), r.uniform(-500, 9000, N)], axis=1)
    station[0] = [np.pi / 2, 0, 0]

    geod, partials = kavu.ctogd_partials(pos, gha)
    assert np.array_equal(bits(kavu.ctogd(pos, gha)), bits(geod))
    topo, tpartials = kavu.ctotc_partials(pos, station, gha)
    assert np.array_equal(bits(kavu.ctotc(pos, station, gha)), bits(topo))
    for k in range(N):
        g, p = c_doubles([0.0] * 3), c_doubles([0.0] * 9)
        lib.ctogd(c_doubles(pos[k]), g, p, float(gha[k]))
        assert np.array_equal(bits(geod[k]), bits(list(g)))
        assert np.array_equal(bits(partials[k].ravel()), bits(list(p)))
        lib.ctotc(c_doubles(pos[k]), c_doubles(station[k]), g, p, float(gha[k]))
        assert np.array_equal(bits(topo[k]), bits(list(g)))
        assert np.array_equal(bits(tpartials[k].ravel()), bits(list(p)))


def test_locate(lib):
    r = rng(9)
    n = N
    radius = r.uniform(6.0e6, 8.0e6, n)
    angle = r.uniform(0, 2 * np.pi, n)
    state = np.stack([radius * np.cos(angle), radius * np.sin(angle), r.normal(0, 1e6, n),
                      -np.sin(angle) * 7e3, np.cos(angle) * 7e3, r.normal(0, 1e3, n)], axis=1)
    state[:4] = [[7e6, 0, 0, 0, 0, 0], [0, 0, 0, 1, 0, 0], [np.nan] * 6, [7e6, 0, 0, 1, 0, 0]]
    attitude = r.normal(0, 0.05, (n, 3))
    look = np.stack([r.normal(0, 0.1, n), r.uniform(-1.6, 1.6, n)], axis=1)
    ground, status = kavu.locate(state, attitude, look)
    assert set(np.unique(status)) == {0, 1, 2}
    for k in range(n):
        g = c_doubles([-7.0] * 3)
        s = lib.locate(c_doubles(state[k]), c_doubles(attitude[k]), c_doubles(look[k]), g)
        assert status[k] == s
        if s == 0:
            assert np.array_equal(bits(ground[k]), bits(list(g)))
        else:
            assert np.isnan(ground[k]).all() and list(g) == [-7.0] * 3


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_rjd_from_datetime64_is_tmtojul_for_whole_seconds(unit):
    # datetime64[ns] spans 1678-2262 only.
    first = "1582-10-15T00:00:00" if unit != "ns" else "1678-01-01T00:00:00"
    instants = np.array([first, "1970-01-01T00:00:00", "2000-01-01T12:00:00",
                         "2150-06-30T23:59:59"], dtype=f"datetime64[{unit}]")
    instants = np.concatenate([instants, instants[1] + rng(10).integers(-8e9, 5e9, 1000)
                               .astype(f"timedelta64[s]")])
    assert np.array_equal(bits(kavu.rjd_from_datetime64(instants)), bits(kavu.tmtojul(instants)))


def strided(a):
    """The same values with the last axis spread out: the loops then call
    the scalar functions element by element."""
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],))
    wide[..., ::2] = a
    return wide[..., ::2]


def test_array_forms_agree_with_the_scalar_calls(lib):
    # Contiguous runs sharing gha, the station, the target or the sensor
    # state go to ctogd_n, ctotc_n, ctotc_stations_n and locate_n; every
    # element must keep the scalar bits.
    r = rng(13)
    pos = positions(r)
    runs = np.repeat(r.uniform(-7, 7, N), r.integers(1, 12, N))[:N]   # runs of 1 to 11 equal
    station = np.array([0.6, -1.2, 350.0])
    stations, sun = kavu.ctogd(pos, 0.0), np.array([-2.6e10, 1.3e11, 5.7e10])
    for gha in (0.0, np.pi, runs):
        geod, partials = kavu.ctogd_partials(pos, gha)
        ref_geod, ref_partials = kavu.ctogd_partials(strided(pos), gha)
        assert np.array_equal(bits(geod), bits(ref_geod))
        assert np.array_equal(bits(partials), bits(ref_partials))
        assert np.array_equal(bits(kavu.ctogd(pos, gha)), bits(ref_geod))
        topo, tpartials = kavu.ctotc_partials(pos, station, gha)
        ref_topo, ref_tpartials = kavu.ctotc_partials(strided(pos), station, gha)
        assert np.array_equal(bits(topo), bits(ref_topo))
        assert np.array_equal(bits(tpartials), bits(ref_tpartials))
        assert np.array_equal(bits(kavu.ctotc(pos, station, gha)), bits(ref_topo))
        # One target seen from many stations (the Sun over an image):
        # ctotc_stations_n.
        topo, tpartials = kavu.ctotc_partials(sun, stations, gha)
        ref_topo, ref_tpartials = kavu.ctotc_partials(sun, strided(stations), gha)
        assert np.array_equal(bits(topo), bits(ref_topo))
        assert np.array_equal(bits(tpartials), bits(ref_tpartials))
        assert np.array_equal(bits(kavu.ctotc(sun, stations, gha)), bits(ref_topo))
    for k in range(0, N, 97):  # and the scalar path is the C function's
        g = c_doubles([0.0] * 3)
        lib.ctotc(c_doubles(pos[k]), c_doubles(station), g, None, float(runs[k]))
        assert np.array_equal(bits(kavu.ctotc(pos[k], station, runs[k])), bits(list(g)))

    # One sensor state and attitude per scan line, broadcast over its pixels.
    lines, pixels = 20, 150
    a = r.uniform(0, 2 * np.pi, lines)
    state = np.stack([7.1e6 * np.cos(a), 7.1e6 * np.sin(a), r.normal(0, 1e5, lines),
                      -np.sin(a) * 7e3, np.cos(a) * 7e3, r.normal(0, 10, lines)], axis=1)
    state[3] = [0, 0, 0, 1, 0, 0]  # a sensor at the centre: NaN ground, status 0
    state[5] = [2e6, 0, 0, 0, 7e3, 0]  # inside the Earth: the nearer intersection is behind
    attitude = r.normal(0, 0.02, (lines, 3))
    look = np.stack(np.broadcast_arrays(r.normal(0, 0.05, (lines, 1)),
                                        np.linspace(-1.6, 1.6, pixels)), axis=-1)
    ground, status = kavu.locate(state[:, None], attitude[:, None], look)
    ref_ground, ref_status = kavu.locate(strided(np.broadcast_to(state[:, None], (lines, pixels, 6))),
                                         attitude[:, None], strided(look))
    assert set(np.unique(status)) == {0, 1, 2}
    assert np.array_equal(status, ref_status)
    assert np.array_equal(bits(ground), bits(ref_ground))
