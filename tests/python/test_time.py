"""Time scales and datetime64: the library's messages as ValueError, the
offsets as the library holds them, and the datetime64 conversions."""
import ctypes
import threading

import numpy as np
import pytest

import kavu
from conftest import bits


@pytest.mark.parametrize("spec, message", [
    ("utc-tdt", "conversion spec should be <inp_type>:<out_type>"),
    ("utc:tdt ", "conversion spec should be <inp_type>:<out_type>"),
    ("UTC:tdt", "input type should be utc | ut1 | tdt"),
    ("utc:tai", "output type should be utc | ut1 | tdt"),
    ("utc:td\0", "conversion spec should be <inp_type>:<out_type>"),
    (b"tdt:utc\0", "conversion spec should be <inp_type>:<out_type>"),
])
def test_bad_spec_raises_the_library_message(spec, message):
    with pytest.raises(ValueError) as error:
        kavu.tconv(spec, [51545.0])
    assert str(error.value) == message


def test_tcset(lib):
    with pytest.raises(ValueError, match="^identifier should be tdt-utc \\| ut1-utc$"):
        kavu.tcset("tai-utc", 37.0)
    try:
        kavu.tcset("ut1-utc", 0.25)
        kavu.tcset(b"tdt-utc", 69.184)
        t = np.array([51545.0, 60000.5])
        # The binding's offsets are the library's: one state for all callers.
        assert np.array_equal(bits(kavu.tconv("utc:ut1", t)),
                              bits([lib.tconv(b"utc:ut1", None, x) for x in t]))
        assert kavu.tconv("utc:tdt", 51545.0) == 51545.0 + 69.184 / 86400
        kavu.tcset("tdt-utc", 0.0)  # back to the built-in cubic
        assert kavu.tconv("utc:tdt", 51545.0) == lib.tconv(b"utc:tdt", None, 51545.0)
        assert bits(kavu.tconv("tdt:tdt", 51545.123)) == bits(51545.123)
    finally:
        kavu.tcset("tdt-utc", 0.0)
        kavu.tcset("ut1-utc", 0.0)


def test_a_conversion_uses_one_set_of_offsets():
    # tcset from another thread waits for a whole-array conversion, so every
    # element of one result uses the same offset.  (float32 input makes NumPy
    # run the loop in buffered chunks, between which a tcset could fall.)
    t = np.full(2_000_000, 51545.0, dtype=np.float32)
    stop = threading.Event()

    def flip():
        k = 0
        while not stop.is_set():
            kavu.tcset("ut1-utc", float(k % 2))
            k += 1

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        for _ in range(5):
            values = np.unique(kavu.tconv("utc:ut1", t))
            assert values.size == 1
    finally:
        stop.set()
        flipper.join()
        kavu.tcset("ut1-utc", 0.0)


def test_datetime64_round_trips():
    t = np.array(["1858-11-16T12:00:00", "2000-01-01T12:00:00.000001", "2024-02-29T23:59:59.999999",
                  "NaT"], dtype="datetime64[us]")
    rjd = kavu.rjd_from_datetime64(t)
    assert rjd[0] == 0.0 and rjd[1] == 51545.0 + (1e-6 / 86400) and np.isnan(rjd[3])
    back = kavu.rjd_to_datetime64(rjd)
    assert back.dtype == np.dtype("datetime64[us]")
    assert np.array_equal(back[:3], t[:3]) and np.isnat(back[3])
    # Calendar units, multiples and strings are converted exactly first.
    assert kavu.rjd_from_datetime64(np.datetime64("2000-01", "M")) == 51544.5
    assert kavu.rjd_from_datetime64(np.array([2], dtype="datetime64[12h]")) == 40588.5
    assert kavu.rjd_from_datetime64("2000-01-01T12:00") == 51545.0
    with pytest.raises(TypeError):
        kavu.rjd_from_datetime64(np.array([1.5]))


@pytest.mark.parametrize("rjd, unit, expected", [
    (51545.0, "s", "2000-01-01T12:00:00"),
    (51545.0, "D", "2000-01-02"),                 # noon is half a day: halves round up
    (51544.5 + 0.4999 / 86400, "s", "2000-01-01T00:00:00"),
    (-0.25, "h", "1858-11-16T06"),
    (40587.5, "ns", "1970-01-01T00:00:00.000000000"),
    (1e6, "ns", "NaT"),                                     # beyond datetime64[ns]
    (np.inf, "us", "NaT"),
])
def test_rjd_to_datetime64(rjd, unit, expected):
    got = kavu.rjd_to_datetime64(rjd, unit)
    assert got.dtype == np.dtype(f"datetime64[{unit}]")
    assert str(got) == expected
    with pytest.raises(ValueError):
        kavu.rjd_to_datetime64(rjd, "Y")


def test_fields_of_tmtojul_and_jultotm(lib):
    # Before the reform the C functions read and give Julian-calendar fields:
    # tmtojul and jultotm are inverse to each other but not to the instant.
    t = np.array(["1000-03-01T06:00:00", "1582-10-04T23:59:59", "1582-10-15T00:00:00"],
                 dtype="datetime64[s]")
    rjd = kavu.tmtojul(t)
    assert np.array_equal(kavu.jultotm(rjd), t)
    assert rjd[2] == kavu.rjd_from_datetime64(t[2]) and rjd[0] != kavu.rjd_from_datetime64(t[0])
    # The Julian 4 October is followed by 15 October (both dates are rounded
    # to about 1e-11 days, so their difference is not exact).
    assert rjd[2] - rjd[1] == pytest.approx(1 / 86400, abs=1e-9)
    # Hour 24 of the C function (less than half a millisecond before midnight).
    assert str(kavu.jultotm(51544.5 - 1e-10)) == "2000-01-01T00:00:00"
    assert np.isnan(kavu.tmtojul(np.datetime64("NaT", "s")))
    assert np.isnat(kavu.jultotm(np.nan))
