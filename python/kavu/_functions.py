"""The numerical functions of libkavu over arrays.

Each function calls one universal function of kavu.ufunc, whose inner loop
calls the C function once per element: every element's result has the C
function's bits.  Arguments broadcast against each other as in any NumPy
ufunc; a vector argument ([..., 3]) broadcasts over its leading axes.
`out=` takes NumPy arrays of the result's shape and dtype (a tuple when
there are several results).  xarray objects and Dask arrays go in and come
out as their own type (see kavu._apply).

Integer arguments are C ints: any integer array is accepted, and a value a
C int cannot hold raises OverflowError instead of wrapping.
"""
import contextlib
import threading
import types
import warnings

import numpy as np

from . import _apply, _core
from ._errors import KavuWarning

_u = types.SimpleNamespace(**_core.ufuncs)
_INT = np.intc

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
    of them explains are given the library's message of their code."""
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


# ======================================================================
# Calendar and Julian dates
# ======================================================================

def daysInYear(year, *, out=None):
    """daysInYear(year) -> days: 366 for a leap year, else 365.

    The Gregorian rule (divisible by 4 and not by 100, or by 400) is applied
    to every year, year 0 and negative years included.

    Parameters
    ----------
    year : int array_like

    Returns
    -------
    days : int (intc) array
    """
    return _apply.apply(_daysInYear, (year,), "()->()", (_INT,), ((),), out)


def _daysInYear(year, out=None):
    return _apply.call_int(_u.daysInYear, "daysInYear", ("year",), (year,), out)


def daysInMonth(year, month, *, out=None):
    """daysInMonth(year, month) -> days: length of month 1-12 of the year.

    29 for February of a (Gregorian-rule) leap year.  Months outside 1-12
    (month 0 included) give -1.

    Parameters
    ----------
    year, month : int array_like

    Returns
    -------
    days : int (intc) array
    """
    return _apply.apply(_daysInMonth, (year, month), "(),()->()", (_INT,), ((),), out)


def _daysInMonth(year, month, out=None):
    return _apply.call_int(_u.daysInMonth, "daysInMonth", ("year", "month"), (year, month), out)


def getCalDay(year, yday, *, out=None):
    """getCalDay(year, yday) -> (month, mday): month and day of a day of year.

    Day of year 1 is 1 January; Gregorian leap-year rule.  A day of year of 0
    or less gives month 1 with that value as day of month (0 -> 1/0); a day
    past the year's end gives month 13 with the days beyond the year (day 366
    of a common year -> 13/1).

    Parameters
    ----------
    year, yday : int array_like

    Returns
    -------
    month, mday : int (intc) arrays
    """
    return _apply.apply(_getCalDay, (year, yday), "(),()->(),()", (_INT, _INT), ((), ()), out)


def _getCalDay(year, yday, out=None):
    return _apply.call_int(_u.getCalDay, "getCalDay", ("year", "yday"), (year, yday), out)


def getJulianDay(year, month, mday, *, out=None):
    """getJulianDay(year, month, mday) -> yday: day of year (1-366) of a date.

    Gregorian leap-year rule; -1 when the month is outside 1-12 or the day
    outside the month.

    Parameters
    ----------
    year, month, mday : int array_like

    Returns
    -------
    yday : int (intc) array
    """
    return _apply.apply(_getJulianDay, (year, month, mday), "(),(),()->()", (_INT,), ((),), out)


def _getJulianDay(year, month, mday, out=None):
    return _apply.call_int(_u.getJulianDay, "getJulianDay", ("year", "month", "mday"),
                           (year, month, mday), out)


def julday(year, month, mday, *, out=None):
    """julday(year, month, mday) -> jdn: Julian day number of a calendar date.

    The Julian day number is the Julian date at noon.  Dates up to
    4 October 1582 are in the Julian calendar, from 15 October 1582 in the
    Gregorian; 5-14 October 1582 are reckoned as Julian dates.  Years have
    no year 0: -1 is 1 BC, -4713 is 4713 BC.  Month and day are not checked
    and carry over (month 13 is January of the next year, month 0 December
    of the year before, day 0 the last day of the previous month).  Days
    carry by any amount; months only from -9 to 14: further out the
    30.6001-day month arithmetic drifts from whole years by a day or more.

    Parameters
    ----------
    year, month, mday : int array_like

    Returns
    -------
    jdn : int (intc) array
        The day number, or -1 for year 0 and for a date whose number does
        not fit in an int (31 December 4714 BC also has the number -1).
        Reference points: 0 = 1 January 4713 BC, 2299161 = 15 October 1582,
        2451545 = 1 January 2000.
    """
    return _apply.apply(_julday, (year, month, mday), "(),(),()->()", (_INT,), ((),), out)


def _julday(year, month, mday, out=None):
    return _apply.call_int(_u.julday, "julday", ("year", "month", "mday"),
                           (year, month, mday), out)


def caldat(jd, *, out=None):
    """caldat(jd) -> (year, month, mday): calendar date of a Julian day number.

    The inverse of julday(): Julian calendar up to 2299160 (4 October 1582),
    Gregorian from 2299161.  Never gives year 0 (-1 is 1 BC).  Every int is
    a valid day number: the result is a real date (month 1-12, day within
    the month) and julday(*caldat(j)) == j for every int j.

    Parameters
    ----------
    jd : int array_like
        Julian day number.

    Returns
    -------
    year, month, mday : int (intc) arrays
    """
    return _apply.apply(_caldat, (jd,), "()->(),(),()", (_INT, _INT, _INT), ((), (), ()), out)


def _caldat(jd, out=None):
    return _apply.call_int(_u.caldat, "caldat", ("jd",), (jd,), out)


def itojul(date, time, *, out=None):
    """itojul(date, time) -> rjd: reduced Julian date of packed integers.

    date is YYMMDD (YY 50-99 is 1950-1999, 00-49 is 2000-2049; digits above
    the sixth ignored), time is HHMMSSmmm (digits above the ninth ignored).
    Digits are taken with truncating division and remainder (a negative
    input gives negative fields).  Fields carry over arithmetically
    (75 minutes is 1 h 15 min, month 13 is January of the next year, time
    240000000 is the next midnight).  Defined and finite for every pair of
    ints.

    Parameters
    ----------
    date, time : int array_like

    Returns
    -------
    rjd : float64 array
        Julian date less 2,400,000, days.
    """
    return _apply.apply(_itojul, (date, time), "(),()->()", (np.float64,), ((),), out)


def _itojul(date, time, out=None):
    return _apply.call_int(_u.itojul, "itojul", ("date", "time"), (date, time), out)


def jultoi(rjd, *, out=None):
    """jultoi(rjd) -> (date, time): packed YYMMDD and HHMMSSmmm of a date.

    date is (year mod 100) * 10000 + month * 100 + day, time HHMMSSmmm, of
    the reduced Julian date rounded to the nearest millisecond.  An instant
    less than half a millisecond before midnight keeps its date with hour
    24; before 16 November 1858 0:00 (rjd < -0.5) the day is rounded down,
    so the time fields are never negative.  The packed date is meaningful
    for 1950-2049 only.  For a NaN, infinite or out-of-range rjd (the day
    number floor(rjd + 0.5) + 2400000 must fit in an int) both results are
    -1, which no valid instant produces.

    Parameters
    ----------
    rjd : float array_like
        Reduced Julian date, days.

    Returns
    -------
    date, time : int (intc) arrays
    """
    return _apply.apply(_jultoi, (rjd,), "()->(),()", (_INT, _INT), ((), ()), out)


def _jultoi(rjd, out=None):
    return _u.jultoi(rjd, **_kw(out))


def _seconds_of(t, func):
    """datetime64 values as int64 seconds since 1970, floored."""
    a = np.asarray(t)
    if a.dtype.kind != "M":
        if a.dtype.kind in "USO":
            a = a.astype("datetime64[s]")
        else:
            raise TypeError(f"kavu.{func}: expected datetime64 values, got {a.dtype}")
    return a.astype("datetime64[s]").view(np.int64)


def tmtojul(t, *, out=None):
    """tmtojul(t) -> rjd: reduced Julian date of the broken-down time of t.

    t (datetime64, any unit; strings are parsed as datetime64) is broken
    into year, month, day, hour, minute and whole second as gmtime_r would
    (proleptic Gregorian, astronomical years; the fraction of the second is
    dropped, rounding down), and the C function tmtojul() computes
    s / 86400 + (julday - 2400000) - 0.5 from those fields, with s the
    seconds of day.  No time zone or time scale is applied.

    The C function reads the fields in its own calendar: before
    15 October 1582 as Julian-calendar dates, and year 0 (1 BC in
    astronomical numbering) as its invalid year 0, which gives
    s / 86400 - 2400001.5.  For the reduced Julian date of an instant use
    rjd_from_datetime64().

    Parameters
    ----------
    t : datetime64 array_like

    Returns
    -------
    rjd : float64 array
        NaN for NaT, and where the year does not fit a struct tm.
    """
    return _apply.apply(_tmtojul, (t,), "()->()", (np.float64,), ((),), out)


def _tmtojul(t, out=None):
    return _u.tmtojul(_seconds_of(t, "tmtojul"), **_kw(out))


def jultotm(rjd, *, out=None):
    """jultotm(rjd) -> t: the broken-down time of a reduced Julian date.

    The C function jultotm() rounds rjd to the nearest millisecond (halves
    up), truncates to the second and gives year, month, day, hour, minute
    and second; they are composed into a datetime64[s] as timegm would
    (hour 24, for an instant less than half a millisecond before midnight,
    is the next midnight).  Before 15 October 1582 the fields are Julian
    calendar dates read as proleptic Gregorian, the inverse of tmtojul();
    for the instant of a reduced Julian date use rjd_to_datetime64().

    Parameters
    ----------
    rjd : float array_like
        Reduced Julian date, days; floor(rjd + 0.5) + 2400000 must fit in an
        int.

    Returns
    -------
    t : datetime64[s] array
        NaT for a NaN, infinite or out-of-range rjd (where the C function
        sets every field to -1).
    """
    return _apply.apply(_jultotm, (rjd,), "()->()", ("datetime64[s]",), ((),), out)


def _jultotm(rjd, out=None):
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


def rjd_from_datetime64(t, *, out=None):
    """rjd_from_datetime64(t) -> rjd: reduced Julian date of an instant.

    For t (datetime64, read as UTC without leap seconds, proleptic
    Gregorian; strings are parsed) with day number N of its date and r its
    units since that midnight: (r / units_per_day + (N - 2400000)) - 0.5, the
    order of tmtojul().  So a whole-second instant from 15 October 1582 on
    gives exactly tmtojul()'s value, in every unit.  Units s, ms, us, ns, m,
    h and D are used as they are; multiples and calendar units (Y, M, W) are
    converted exactly first, units below ns are floored to ns.

    Parameters
    ----------
    t : datetime64 array_like

    Returns
    -------
    rjd : float64 array
        Julian date less 2,400,000, days (40587.5 is 1970-01-01 00:00); NaN
        for NaT.
    """
    return _apply.apply(_rjd_from_datetime64, (t,), "()->()", (np.float64,), ((),), out)


def _rjd_from_datetime64(t, out=None):
    counts, per_day = _counts_of(t)
    return _u.rjd_from_count(counts, per_day, **_kw(out))


def rjd_to_datetime64(rjd, unit="us", *, out=None):
    """rjd_to_datetime64(rjd, unit="us") -> t: the instant of a reduced Julian date.

    The datetime64 of the given unit (s, ms, us, ns, m, h or D) nearest to
    rjd, halves up: the whole days of rjd are counted exactly and the
    fraction of its day is rounded once.  A double near the present resolves
    about 1 microsecond, hence the default unit.

    Parameters
    ----------
    rjd : float array_like
        Reduced Julian date, days.
    unit : str

    Returns
    -------
    t : datetime64[unit] array
        NaT for a NaN or infinite rjd and outside the range of datetime64.
    """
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


# ======================================================================
# Time scales, Earth rotation and the Sun
# ======================================================================

def tconv(spec, t, *, out=None):
    """tconv(spec, t) -> t_out: convert reduced Julian dates between UTC, UT1 and TDT.

    Parameters
    ----------
    spec : str
        "<in>:<out>", each of "utc", "ut1", "tdt" (lower case, exactly seven
        characters).  Anything else raises ValueError with the library's
        message ("conversion spec should be <inp_type>:<out_type>", "input
        type should be utc | ut1 | tdt", "output type should be utc | ut1 |
        tdt").
    t : float array_like
        Reduced Julian date in the input scale, days.

    Returns
    -------
    t_out : float64 array
        The reduced Julian date in the output scale.

    Notes
    -----
    Every conversion goes through TDT.  TDT - UTC is the offset set with
    tcset("tdt-utc", ...) or, while none is set (or it was set to zero), the
    built-in cubic 68.215 + 104.011 T + 26.763 T^2 - 44.177 T^3 seconds, T
    the Julian centuries of t (as given, in the input scale) from 51545.0;
    the cubic is evaluated as it stands however far t is from 2000.  UT1 -
    UTC is the offset set with tcset("ut1-utc", ...), 0 at load.  "utc:utc"
    and "ut1:ut1" go to TDT and back, so may differ from t in the last
    place; "tdt:tdt" returns t.  A NaN t gives NaN and an infinite t NaN or
    infinity.  The offsets are process-wide: a call converts its whole array
    with one set of offsets (a tcset from another thread waits for it;
    conversions on several threads run at once).
    """
    code = np.intc(_core.tconv_code(spec))
    return _apply.apply(lambda t, out=None: _tconv(code, t, out), (t,), "()->()",
                        (np.float64,), ((),), out)


def _tconv(code, t, out=None):
    with _timescale_lock.shared():
        return _u.tconv(code, t, **_kw(out))


def tcset(identifier, offset):
    """tcset(identifier, offset): set one process-wide time-scale offset.

    Parameters
    ----------
    identifier : str
        "tdt-utc" or "ut1-utc" exactly; anything else raises ValueError with
        the library's message ("identifier should be tdt-utc | ut1-utc") and
        leaves both offsets unchanged.
    offset : float
        Seconds: TDT - UTC or UT1 - UTC.  Setting "tdt-utc" to 0 (or -0)
        returns to the built-in polynomial.  The value is not checked: a NaN
        or infinite offset is held and makes the conversions that use it NaN
        or infinite until replaced.

    Notes
    -----
    The offsets are process-wide (shared with every other user of the
    library in the process), start at 0.0 and hold until the next tcset.
    """
    with _timescale_lock.exclusive():
        _core.tcset(identifier, float(offset))


def obliq(t, *, out=None):
    """obliq(t) -> (eps, epsdot): mean obliquity of the ecliptic and its rate.

    Obliquity 84381.4119 - 46.815 T - 0.00059 T^2 + 0.001813 T^3
    arc-seconds, T Julian centuries from 51545.0; no time-scale conversion.
    The cubic is evaluated as it stands however far t is from 2000.  A NaN t
    gives NaN.

    Parameters
    ----------
    t : float array_like
        Reduced Julian date, days.

    Returns
    -------
    eps : float64 array
        Radians (0.40909 at 2000).
    epsdot : float64 array
        Radians per day (about -6.214e-9).
    """
    return _apply.apply(_obliq, (t,), "()->(),()", (np.float64, np.float64), ((), ()), out)


def _obliq(t, out=None):
    return _u.obliq(t, **_kw(out))


def gmha(t, *, out=None):
    """gmha(t) -> angle: Greenwich mean hour angle, radians in [0, 2*pi).

    Greenwich mean sidereal time as an angle (IAU 1982) at reduced Julian
    date t, used as given, without time-scale conversion: pass UT1 for
    sidereal time.  The angle is formed before it is reduced, so its
    absolute precision falls with the distance from 2000 (a few 1e-11 rad a
    century away, a few 1e-10 rad ten centuries away).  A t that is not
    finite gives NaN, and so does a finite t so far from 2000 (|t - 51545|
    above about 2.6e110 days) that the cubic overflows.

    Parameters
    ----------
    t : float array_like
        Reduced Julian date, days.

    Returns
    -------
    angle : float64 array
    """
    return _apply.apply(_gmha, (t,), "()->()", (np.float64,), ((),), out)


def _gmha(t, out=None):
    return _u.gmha(t, **_kw(out))


def gmhadot(t, *, out=None):
    """gmhadot(t) -> rate: rate of the Greenwich mean hour angle, radians per day.

    About 6.30038810 rad/day, not normalised; t (reduced Julian date) is used
    as given.  A NaN t gives NaN; an infinite t gives -inf.

    Parameters
    ----------
    t : float array_like

    Returns
    -------
    rate : float64 array
    """
    return _apply.apply(_gmhadot, (t,), "()->()", (np.float64,), ((),), out)


def _gmhadot(t, out=None):
    return _u.gmhadot(t, **_kw(out))


def sunpos(t, *, out=None):
    """sunpos(t) -> sun [..., 3]: the Earth-to-Sun vector, metres.

    In the frame of the mean equator and equinox of date (x to the mean
    equinox, z to the mean north pole), from a low-precision Newcomb theory
    (no nutation, aberration or light time; ecliptic latitude zero).  t is
    used as given, without time-scale conversion.  Over 1900-2100 the
    direction stays within about 0.004 degrees and the distance within about
    2.2e-5 au of a modern geometric ephemeris; far outside that span the
    result is only formal.

    Parameters
    ----------
    t : float array_like
        Reduced Julian date, days.

    Returns
    -------
    sun : float64 array [..., 3]
        About 1.47e11 to 1.52e11 m from the origin.  Where the C function
        fails the vector is NaN, and one KavuWarning per call says how many
        failed and why: the time is NaN, the time is infinite, or the time
        lies outside about -20,674,415 .. 8,587,431, where the eccentricity
        polynomial leaves [0, 1] (the library's "eanom - non-elliptic
        orbit").  xarray: the vector dimension is
        named "sun".
    """
    return _apply.apply(_sunpos, (t,), "()->(3)", (np.float64,), (("sun",),), out)


def _sunpos(t, out=None):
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


def eanom(mean_anomaly, eccentricity, *, out=None):
    """eanom(mean_anomaly, eccentricity) -> E: eccentric anomaly, radians.

    Solves E - e sin E = M by Newton's method from E = M, at most 100 steps;
    stops after the second step that changes E by less than 1e-12 and
    accepts the latest iterate if at least one did.

    Parameters
    ----------
    mean_anomaly : float array_like
        M, radians, any finite value (not reduced: E follows M into the same
        turn).
    eccentricity : float array_like
        e, in [0, 1]; both limits pass (e = 0 returns M exactly).

    Returns
    -------
    E : float64 array
        NaN where the C function fails (it returns -1e-20 there), with one
        KavuWarning per call naming how many failed and why: the mean
        anomaly is NaN, the eccentricity is NaN, the mean anomaly is
        infinite, or the library's reason: "eanom - non-elliptic orbit" for
        e < 0 or e > 1 (infinities included), "eanom: eccentric anomaly
        iteration failed to converge" when no step of 100 changed E by less
        than 1e-12 (e = 1 with M = 0, for one).
    """
    return _apply.apply(_eanom, (mean_anomaly, eccentricity), "(),()->()", (np.float64,), ((),),
                        out)


def _eanom(mean_anomaly, eccentricity, out=None):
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


# ======================================================================
# Earth-ellipsoid geometry
# ======================================================================

_CTOGD_NOTES = """
    Fixed-point iteration on the z intercept of the normal, ended when two
    passes agree to 1e-14 relative (at most seven passes from 5 km below the
    surface to 40,000 km above); capped at 1000 passes deep inside the Earth
    near the axis, where it then returns the last pass's values.  Earth
    ellipsoid a = 6378136.3 m, e^2 = 0.00669438499958795.

    Degenerate input gives NaN in the outputs that depend on it: at the
    origin latitude and height are NaN; a NaN component or an infinite z
    gives NaN latitude and height; an infinite x or y with finite z, or a
    component large enough (about 1e154 m) for its square to overflow, gives
    latitude 0 and height +inf; a non-finite gha gives a NaN longitude.
"""


def ctogd(pos, gha=0.0, *, out=None):
    """ctogd(pos, gha=0.0) -> geod [..., 3]: geodetic coordinates of a position.

    Parameters
    ----------
    pos : float array_like [..., 3]
        Cartesian position x, y, z, metres, origin at the Earth's centre,
        z along the rotation axis.
    gha : float array_like
        Radians: eastward angle from pos's x axis to the Greenwich meridian
        (gmha() for a celestial frame, 0 for Earth-fixed); any value, it is
        subtracted from the longitude.

    Returns
    -------
    geod : float64 array [..., 3]
        Latitude [-pi/2, pi/2], longitude [-pi, pi) (an exact +pi comes out
        as -pi), both radians, and height above the ellipsoid along the
        normal, metres.  xarray: the dimension is named "geod".
    """
    return _apply.apply(_ctogd, (pos, gha), "(3),()->(3)", (np.float64,), (("geod",),), out)


def _ctogd(pos, gha, out=None):
    return _u.ctogd(pos, gha, **_kw(out))


def ctogd_partials(pos, gha=0.0, *, out=None):
    """ctogd_partials(pos, gha=0.0) -> (geod [..., 3], partials [..., 3, 3]).

    ctogd() with the partial derivatives.

    Parameters
    ----------
    pos : float array_like [..., 3]
        Cartesian position, metres.
    gha : float array_like
        Radians, as in ctogd().

    Returns
    -------
    geod : float64 array [..., 3]
        Latitude, longitude (radians), height (metres), as ctogd().
    partials : float64 array [..., 3, 3]
        Rows latitude, longitude, height; columns d/dx, d/dy, d/dz of pos
        (rad/m, m/m).  The height row is pos / (N + h): its z element is
        z / (N + h), not the exact dh/dz = sin(lat); the two differ by the
        factor (N(1 - e^2) + h) / (N + h), which is 1 - e^2 at the surface.
        On the polar axis the x and y partials of latitude and longitude are
        NaN.  xarray: dimensions ("geod", <pos's vector dimension>).
    """
    return _apply.apply(_ctogd_partials, (pos, gha), "(3),()->(3),(3,3)",
                        (np.float64, np.float64), (("geod",), ("geod", 0)), out)


def _ctogd_partials(pos, gha, out=None):
    return _u.ctogd_partials(pos, gha, **_kw(out))


_CTOTC_NOTES = """
    A target straight above or below the station gives NaN azimuth and
    elevation partials; a target at the station gives range 0 and NaN
    elevation.  A NaN input gives NaN outputs and NaN partials; so does an
    infinite one, except that an infinite x or y of pos seen from a station
    whose local east and north axes have no zero component keeps a finite
    azimuth with range +inf.
"""


def ctotc(pos, station, gha=0.0, *, out=None):
    """ctotc(pos, station, gha=0.0) -> topo [..., 3]: a target seen from a station.

    Parameters
    ----------
    pos : float array_like [..., 3]
        Target position, metres, in the frame described by gha.
    station : float array_like [..., 3]
        Station latitude, longitude (radians, any value) and height (metres)
        on the ellipsoid.
    gha : float array_like
        Radians, as in ctogd().

    Returns
    -------
    topo : float64 array [..., 3]
        Azimuth from north through east [0, 2*pi), elevation [-pi/2, pi/2]
        (radians), range (metres).  xarray: the dimension is named "topo".
    """
    return _apply.apply(_ctotc, (pos, station, gha), "(3),(3),()->(3)", (np.float64,),
                        (("topo",),), out)


def _ctotc(pos, station, gha, out=None):
    return _u.ctotc(pos, station, gha, **_kw(out))


def ctotc_partials(pos, station, gha=0.0, *, out=None):
    """ctotc_partials(pos, station, gha=0.0) -> (topo [..., 3], partials [..., 3, 3]).

    ctotc() with the partial derivatives.

    Parameters
    ----------
    pos, station, gha
        As in ctotc().

    Returns
    -------
    topo : float64 array [..., 3]
        Azimuth, elevation (radians), range (metres), as ctotc().
    partials : float64 array [..., 3, 3]
        Rows azimuth, elevation, range; columns d/dx, d/dy, d/dz of pos.
        xarray: dimensions ("topo", <pos's vector dimension>).
    """
    return _apply.apply(_ctotc_partials, (pos, station, gha), "(3),(3),()->(3),(3,3)",
                        (np.float64, np.float64), (("topo",), ("topo", 0)), out)


def _ctotc_partials(pos, station, gha, out=None):
    return _u.ctotc_partials(pos, station, gha, **_kw(out))


def locate(state, attitude, look, *, out=None):
    """locate(state, attitude, look) -> (ground [..., 3], status): where a line of sight meets the Earth.

    The orbital frame has z down the geodetic nadir through the sensor and x
    forward along the track.  Positive tilt or pitch looks forward; positive
    scan or roll looks towards the orbit normal's side.

    Parameters
    ----------
    state : float array_like [..., 6]
        Sensor position (m) then velocity (any unit; only its direction
        matters), Earth-centred, z the polar axis.
    attitude : float array_like [..., 3]
        Pitch (about the orbital frame's y), roll (about x), yaw (about z),
        radians, in that order.
    look : float array_like [..., 2]
        Along-track tilt (about y), cross-track scan (about x), radians.

    Returns
    -------
    ground : float64 array [..., 3]
        The nearer intersection, metres, same frame as state; NaN where
        status is not 0.  xarray: the dimension is named "ground".
    status : int (intc) array
        0 when the line of sight meets the ellipsoid in front of the sensor
        (a tangent ray or a sensor on the surface counts), 1 when it misses,
        2 when the nearer intersection lies behind the sensor (e.g. a sensor
        inside the ellipsoid).  A zero velocity, a velocity along the nadir,
        a sensor at the centre, a NaN or infinite argument, or a position
        large enough (about 1e154 m) for its squares to overflow leave the
        frame undefined: status 0 with NaN ground.
    """
    return _apply.apply(_locate, (state, attitude, look), "(6),(3),(2)->(3),()",
                        (np.float64, _INT), (("ground",), ()), out)


def _locate(state, attitude, look, out=None):
    return _u.locate(state, attitude, look, **_kw(out))


# The notes the two pairs share (absent under python -OO).
for _f, _notes in ((ctogd, _CTOGD_NOTES), (ctogd_partials, _CTOGD_NOTES),
                   (ctotc, _CTOTC_NOTES), (ctotc_partials, _CTOTC_NOTES)):
    if _f.__doc__:
        _f.__doc__ += "\n    Notes\n    -----" + _notes
del _f, _notes

__all__ = [
    "daysInYear", "daysInMonth", "getCalDay", "getJulianDay", "julday", "caldat", "itojul",
    "jultoi", "tmtojul", "jultotm", "rjd_from_datetime64", "rjd_to_datetime64", "tconv", "tcset",
    "obliq", "gmha", "gmhadot", "sunpos", "eanom", "ctogd", "ctogd_partials", "ctotc",
    "ctotc_partials", "locate",
]
