"""Shared fixtures: the C library through ctypes, and calibration tables.

The ctypes handle is opened on the very file kavu._core loaded, so both
reach one library instance (one calibration cache, one pair of time-scale
offsets).
"""
import ctypes
import os
import subprocess

import numpy as np
import pytest

import kavu

c_int, c_double, c_int16, c_int32 = ctypes.c_int, ctypes.c_double, ctypes.c_int16, ctypes.c_int32
P = ctypes.POINTER


def pytest_configure(config):
    # The package's warning is an error wherever it is raised from (its
    # stack level points at the caller, so the module filter of pytest.ini
    # does not see it); tests that expect it catch it.
    config.addinivalue_line("filterwarnings", "error::kavu.KavuWarning")


class Tm(ctypes.Structure):
    """glibc's struct tm."""
    _fields_ = [("tm_sec", c_int), ("tm_min", c_int), ("tm_hour", c_int), ("tm_mday", c_int),
                ("tm_mon", c_int), ("tm_year", c_int), ("tm_wday", c_int), ("tm_yday", c_int),
                ("tm_isdst", c_int), ("tm_gmtoff", ctypes.c_long), ("tm_zone", ctypes.c_char_p)]


_PROTOTYPES = {
    "daysInYear": (c_int, [c_int]),
    "daysInMonth": (c_int, [c_int, c_int]),
    "getCalDay": (c_int, [c_int, c_int, P(c_int), P(c_int)]),
    "getJulianDay": (c_int, [c_int, c_int, c_int]),
    "julday": (c_int, [c_int, c_int, c_int]),
    "caldat": (None, [c_int, P(c_int), P(c_int), P(c_int)]),
    "tmtojul": (c_double, [P(Tm)]),
    "jultotm": (None, [P(Tm), c_double]),
    "itojul": (c_double, [c_int, c_int]),
    "jultoi": (None, [P(c_int), P(c_int), c_double]),
    "kavu_yday_to_rjd": (c_double, [c_int, c_int, c_int32]),
    "tconv": (c_double, [ctypes.c_char_p, P(ctypes.c_char_p), c_double]),
    "tcset": (c_int, [ctypes.c_char_p, P(ctypes.c_char_p), c_double]),
    "obliq": (None, [P(c_double), P(c_double), c_double]),
    "gmha": (c_double, [c_double]),
    "gmhadot": (c_double, [c_double]),
    "sunpos": (c_int, [P(c_double), P(ctypes.c_char_p), c_double]),
    "eanom": (c_double, [P(ctypes.c_char_p), c_double, c_double]),
    "ctogd": (None, [P(c_double), P(c_double), P(c_double), c_double]),
    "ctotc": (None, [P(c_double), P(c_double), P(c_double), P(c_double), c_double]),
    "locate": (c_int, [P(c_double), P(c_double), P(c_double), P(c_double)]),
    "calibrate_l1a_kavu": (c_int32, [ctypes.c_char_p, c_int16, c_int16, c_int32, c_int16, c_int32,
                                     c_int32, c_int32, c_int32, c_int32, c_int32, c_int32, c_int32,
                                     P(c_int16), P(ctypes.c_float)]),
    "get_cal_kavu": (c_int32, [ctypes.c_char_p, c_int16, c_int16, c_int16, c_int32, P(c_int16),
                               P(c_int16), P(c_int32)] + [P(ctypes.c_float)] * 10),
}


@pytest.fixture(scope="session")
def lib():
    handle = ctypes.CDLL(kavu._core.library_path())
    for name, (restype, argtypes) in _PROTOTYPES.items():
        f = getattr(handle, name)
        f.restype, f.argtypes = restype, argtypes
    return handle


def bits(a):
    """The bit patterns of a float64 array, for exact comparison."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


@pytest.fixture(scope="session")
def tables(tmp_path_factory):
    """Directory with sample.hdf (five entries, 1997 day 182 to 2030) and
    missing_dcs.hdf (the same without one DCs field)."""
    helper = os.environ.get("KAVU_TEST_MAKE_TABLES")
    if not helper:
        pytest.skip("KAVU_TEST_MAKE_TABLES (the table writer) is not set; ctest sets it")
    d = tmp_path_factory.mktemp("tables with spaces")
    subprocess.run([helper, str(d)], check=True)
    return d
