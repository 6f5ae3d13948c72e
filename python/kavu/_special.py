"""The functions of kavu whose binding is more than one call of a raw ufunc.

The rows of python/bindings.py name these: an `impl` is the NumPy-level
implementation that kavu._apply runs on NumPy arrays (the inputs, then
out=); a `body` is the whole public function (its arguments, then out=).
The public functions themselves, with their docstrings, are generated into
kavu._functions.
"""
import contextlib
import threading
import types
import warnings

import numpy as np

from . import _apply, _core
from ._errors import KavuWarning

_u = types.SimpleNamespace(**_core.ufuncs)


class _SharedLock:
    """Many holders at once in shared mode, one alone in exclusive mode."""

    def __init__(self):
        self._cond = threading.Condition(threading.Lock())
        self._shared = 0
        self._exclusive = False

    @contextlib.contextmanager
    def shared(self):
        with self._cond:
            while self._exclusive:
                self._cond.wait()
            self._shared += 1
        try:
            yield
        finally:
            with self._cond:
                self._shared -= 1
                if not self._shared:
                    self._cond.notify_all()

    @contextlib.contextmanager
    def exclusive(self):
        with self._cond:
            while self._exclusive or self._shared:
                self._cond.wait()
            self._exclusive = True
        try:
            yield
        finally:
            with self._cond:
                self._exclusive = False
                self._cond.notify_all()


# The library reads each time-scale offset once per tconv() call, so a
# tcset() from another thread could fall between the elements of one array.
# Conversions hold this lock shared (they run in parallel), tcset()
# exclusive: a whole array converts with one set of offsets.
_timescale_lock = _SharedLock()


def _kw(out):
    return {} if out is None else {"out": out}


def _one(out):
    if isinstance(out, tuple):
        if len(out) != 1:
            raise TypeError("out= must hold exactly one array here")
        return out[0]
    return out


def _warn_failures(name, code, causes=(), stacklevel=5):
    """One KavuWarning for the failed elements of a call.  causes: pairs of a
    boolean array (the elements' inputs, broadcast to code's shape) and the
    text naming that input as the cause, tried in order; the failures none
    of them explains are given the library's message of their code.  The
    default stacklevel is the caller of the public function, through
    kavu._apply.apply and an impl."""
    code = np.asarray(code)
    failed = code != 0
    nfailed = np.count_nonzero(failed)
    if not nfailed:
        return
    reasons = []
    rest = failed.copy()
    for mask, text in causes:
        hit = rest & np.broadcast_to(mask, code.shape)
        if hit.any():
            reasons.append(f"{np.count_nonzero(hit)} x {text}")
            rest &= ~hit
    values, counts = np.unique(code[rest], return_counts=True)
    reasons += [f'{n} x "{_core.message(int(v))}"' for v, n in zip(values, counts)]
    warnings.warn(f"kavu.{name}: {nfailed} of {code.size} failed, their results are NaN "
                  f"({'; '.join(reasons)})", KavuWarning, stacklevel=stacklevel)


# ----------------------------------------------------------------------
# datetime64

def _seconds_of(t, func):
    """datetime64 values as int64 seconds since 1970, floored."""
    a = np.asarray(t)
    if a.dtype.kind != "M":
        if a.dtype.kind in "USO":
            a = a.astype("datetime64[s]")
        else:
            raise TypeError(f"kavu.{func}: expected datetime64 values, got {a.dtype}")
    return a.astype("datetime64[s]").view(np.int64)


def tmtojul(t, out=None):
    return _u.tmtojul(_seconds_of(t, "tmtojul"), **_kw(out))


def jultotm(rjd, out=None):
    out = _one(out)
    if out is not None:
        if out.dtype != np.dtype("datetime64[s]"):
            raise TypeError("kavu.jultotm: out= must be a datetime64[s] array")
        _u.jultotm(rjd, out=out.view(np.int64))
        return out
    return np.asarray(_u.jultotm(rjd)).view("datetime64[s]")[()]


# datetime64 units of fixed length, with the number of them in one day.
_PER_DAY = {"D": 1, "h": 24, "m": 1440, "s": 86400, "ms": 86400 * 10**3,
            "us": 86400 * 10**6, "ns": 86400 * 10**9}


def _counts_of(t):
    a = np.asarray(t)
    if a.dtype.kind != "M":
        if a.dtype.kind in "USO":
            a = a.astype("datetime64[ns]")
        else:
            raise TypeError(f"kavu.rjd_from_datetime64: expected datetime64 values, got {a.dtype}")
    unit, count = np.datetime_data(a.dtype)
    if unit not in _PER_DAY or count != 1:
        if unit in ("Y", "M", "W", "generic"):
            unit = "D" if unit != "generic" else "s"
        elif unit not in _PER_DAY:
            unit = "ns"
        a = a.astype(f"datetime64[{unit}]")
    return a.view(np.int64), np.int64(_PER_DAY[unit])


def rjd_from_datetime64(t, out=None):
    counts, per_day = _counts_of(t)
    return _u.rjd_from_count(counts, per_day, **_kw(out))


def rjd_to_datetime64(rjd, unit="us", *, out=None):
    if unit not in _PER_DAY:
        raise ValueError(f"kavu.rjd_to_datetime64: unit must be one of {', '.join(_PER_DAY)}")
    dtype = np.dtype(f"datetime64[{unit}]")

    def impl(r, out=None):
        out = _one(out)
        per_day = np.int64(_PER_DAY[unit])
        if out is not None:
            if out.dtype != dtype:
                raise TypeError(f"kavu.rjd_to_datetime64: out= must be a {dtype} array")
            _u.rjd_to_count(r, per_day, out=out.view(np.int64))
            return out
        return np.asarray(_u.rjd_to_count(r, per_day)).view(dtype)[()]

    return _apply.apply(impl, (rjd,), "()->()", (dtype,), ((),), out)


# ----------------------------------------------------------------------
# Time scales

def tconv(spec, t, *, out=None):
    code = np.intc(_core.tconv_code(spec))
    return _apply.apply(lambda t, out=None: _tconv(code, t, out), (t,), "()->()",
                        (np.float64,), ((),), out)


def _tconv(code, t, out=None):
    with _timescale_lock.shared():
        return _u.tconv(code, t, **_kw(out))


def tcset(identifier, offset):
    with _timescale_lock.exclusive():
        _core.tcset(identifier, float(offset))


# ----------------------------------------------------------------------
# Failures as NaN and one KavuWarning

def sunpos(t, out=None):
    out = _one(out)
    sun, code = _u.sunpos(t, out=(out, None))
    if np.any(code):
        t = np.asarray(t, dtype=np.float64)
        # The library's reason is the eccentric anomaly's; the cause a user
        # can act on is the time.
        _warn_failures("sunpos", code, [
            (np.isnan(t), "the time is NaN"),
            (np.isinf(t), "the time is infinite"),
            (np.isfinite(t), 'the time lies outside about -20,674,415 .. 8,587,431, where the '
                             "theory's orbit is no longer an ellipse (\"eanom - non-elliptic orbit\")"),
        ])
    return sun


def eanom(mean_anomaly, eccentricity, out=None):
    out = _one(out)
    e, code = _u.eanom(mean_anomaly, eccentricity, out=(out, None))
    if np.any(code):
        if out is not None:
            np.copyto(out, np.nan, where=code != 0)
            e = out
        else:
            e = np.where(code != 0, np.nan, e)[()]
        m, ecc = np.asarray(mean_anomaly, np.float64), np.asarray(eccentricity, np.float64)
        _warn_failures("eanom", code, [
            (np.isnan(m), "the mean anomaly is NaN"),
            (np.isnan(ecc), "the eccentricity is NaN"),
            (np.isinf(m), "the mean anomaly is infinite"),
        ])
    return e
