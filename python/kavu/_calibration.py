"""Calibration of whole granules, and the provenance of a calibration."""
import operator
import os

import numpy as np

from . import _core
from ._core import CalSession
from ._errors import CalibrationError
from .l1b import _path as _c_path

_NBANDS = 8


def _path(cal_path):
    return _c_path(cal_path, "cal_path")


def _scalar(value, dtype, name):
    info = np.iinfo(dtype)
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not info.min <= v <= info.max:
        raise OverflowError(f"{name} = {v} does not fit in {np.dtype(dtype).name}")
    return v


def _per_line(value, lines, dtype, name):
    a = np.asarray(value)
    if a.dtype.kind not in "biu":
        raise TypeError(f"{name} must be integers, not {a.dtype}")
    if a.ndim > 1:
        raise ValueError(f"{name} must be a scalar or one value per line")
    if a.ndim == 1 and a.shape[0] != lines:
        raise ValueError(f"{name}: {a.shape[0]} values for {lines} lines")
    a = np.broadcast_to(a, (lines,))
    if a.size and a.dtype != dtype and a.dtype.kind != "b":
        info = np.iinfo(dtype)
        lo, hi = a.min(), a.max()
        if lo < info.min or hi > info.max:
            raise OverflowError(f"{name} = {lo if lo < info.min else hi} does not fit in "
                                f"{np.dtype(dtype).name}")
    return np.ascontiguousarray(a, dtype=dtype)


def calibrate(cal_path, syear, sday, smsec, eday, msec, det, temp, counts, spix=1,
              session=None, *, out=None):
    """calibrate(cal_path, syear, sday, smsec, eday, msec, det, temp, counts, spix=1, session=None, *, out=None) -> values

    Calibrates every scan line of a granule: one library call per line
    (kavu_cal_session_calibrate, the arithmetic of calibrate_l1a_kavu),
    looped in C++ with the GIL released, so other Python threads run
    meanwhile and calls with different sessions calibrate in parallel.

    Parameters
    ----------
    cal_path : str or path-like
        The calibration table file (HDF4).
    syear, sday, smsec : int
        Start year, day of year (1 = 1 January) and milliseconds of day of
        the granule; with cal_path they select the calibration entry.
    eday : int or int array [lines]
        End day of year of the granule.
    msec : int or int array [lines]
        Milliseconds of day of each scan line.
    det : int or int array [lines]
        Detector element 0-95 of each line; element 95 - det of the slopes
        and dark counts is used.
    temp : int or int array [lines]
        Temperature term; its low 16 bits are taken as a signed value.
    counts : int16 array [lines, 8, npix]
        Raw counts, band rows of npix pixels.
    spix : int
        Scan position of the first pixel, counted from 1 (0 or less counts
        as 1); the last position, spix - 1 + npix - 1, must not exceed 32767.
    session : CalSession, optional
        The session whose cached parameters to use (and keep for the next
        call).  Without one, a new session serves this call only: the table
        is read afresh, about 0.3 ms.
    out : float32 array [lines, 8, npix], C-contiguous, optional
        Receives the values (and is returned); reusing one array from
        granule to granule saves the allocation and first touch of a new one,
        about as long as the calibration itself.  It may share memory with
        counts or the per-line arrays (those are then copied first, and the
        values are those of separate arrays).  After a failure it holds
        the lines before the failing one (none after arguments outside
        their limits, which are found before the first line).

    Returns
    -------
    values : float32 array [lines, 8, npix]
        Per band b, with G the band gain of the line's element and time:
        clamp(count - dcs[b, 95 - det], 0, 1023) * G.

    Raises
    ------
    CalibrationError
        For the first line whose call fails, with its index (line), the
        library's code and meaning, and in detail what is wrong: -1 the file
        cannot be opened, is damaged or not a regular file (which of these,
        e.g. "no such file"); -2 a table or field is missing or mis-typed;
        -3 no entry covers the data time (the line's); -4 memory for the
        calibration cannot be obtained; -5 arguments outside their limits (named, e.g.
        "line 3: detector 200 is outside 0-95", or a last scan position
        beyond 32768), raised before any line is calibrated.
    OverflowError, TypeError, ValueError
        For arguments that do not fit the C types or have the wrong shape.
    """
    path = _path(cal_path)
    counts = np.asarray(counts)
    if counts.dtype != np.int16:
        if not np.can_cast(counts.dtype, np.int16, "safe"):
            raise TypeError(f"counts must be int16, not {counts.dtype}")
    if counts.ndim != 3 or counts.shape[1] != _NBANDS:
        raise ValueError(f"counts must be [lines, 8, npix], not {list(counts.shape)}")
    counts = np.ascontiguousarray(counts, dtype=np.int16)
    lines = counts.shape[0]
    args = (path,
            _scalar(syear, np.int16, "syear"), _scalar(sday, np.int16, "sday"),
            _scalar(smsec, np.int32, "smsec"),
            _per_line(eday, lines, np.int16, "eday"), _per_line(msec, lines, np.int32, "msec"),
            _per_line(det, lines, np.int32, "det"), _per_line(temp, lines, np.int32, "temp"),
            counts, _scalar(spix, np.int32, "spix"))
    if out is None:
        out = np.empty(counts.shape, dtype=np.float32)
    elif not (isinstance(out, np.ndarray) and out.dtype == np.float32 and
              out.shape == counts.shape and out.flags.c_contiguous and out.flags.writeable):
        raise ValueError(f"out must be a writeable C-contiguous float32 array of shape "
                         f"{list(counts.shape)}")
    # Each line's values are stored as soon as it is calibrated, over
    # whatever of the inputs out overlaps (a view of the same buffer): such
    # inputs are read from a copy, as NumPy's ufuncs buffer theirs, so the
    # values are those of separate arrays.
    args = tuple(np.array(a) if isinstance(a, np.ndarray) and np.may_share_memory(a, out) else a
                 for a in args)
    _check_limits(args, lines, counts.shape[2], np.ndim(det) == 1, os.fsdecode(path))
    code, line = _core._calibrate(session, *args, out)
    if code == 1:
        raise ValueError("the CalSession was closed during the call")
    if code != 0:
        raise _failure(code, line, os.fsdecode(path), args)
    return out


def _check_limits(args, lines, npix, per_line_det, path):
    # The library's -5 says only that an argument is outside its limits;
    # the same limits checked here name the argument, its value and them.
    det, spix = args[6], args[9]
    bad = np.flatnonzero((det < 0) | (det > 95))
    if lines and bad.size:
        at = f"line {bad[0]}: " if per_line_det else ""
        raise CalibrationError(-5, int(bad[0]), path,
                               f"{at}detector {det[bad[0]]} is outside 0-95")
    # Scan positions count from 1, as spix does: the library's limit on the
    # last index, 32767, is position 32768.
    last = max(int(spix), 1) + npix - 1
    if lines and last > 32768:
        raise CalibrationError(-5, 0, path, f"spix {spix} with {npix} pixels puts the last pixel "
                                            f"at scan position {last}, beyond 32768")


def _file_fault(path):
    # What is wrong with the file, in the library's words; None when its
    # structure passes and HDF4 failed on it for another reason.
    return _core.check_file(path)


def _failure(code, line, path, args):
    """The CalibrationError of a failed call, with what it is about: the
    file for -1, the line's time for -3; no line where the fault is the
    file's or the table's."""
    if code == -1:
        return CalibrationError(code, line, path, _file_fault(path))
    if code == -3 and line is not None:
        syear, sday, msec = args[1], args[2], args[5]
        return CalibrationError(code, line, path,
                                f"line {line}: no entry covers its data time (granule start "
                                f"{syear}-{sday:03d}, msec {msec[line]})")
    return CalibrationError(code, line, path)


def calibration_entry(cal_path, year, day, msec):
    """calibration_entry(cal_path, year, day, msec) -> dict: the entry a data time selects.

    The calibration entry that calibrate() applies to data of that time (a
    granule starting and ending on that day, a line at msec), with what a
    user records as provenance.

    Parameters
    ----------
    cal_path : str or path-like
        The calibration table file.
    year, day, msec : int
        Year, day of year (1 = 1 January) and milliseconds of day.

    Returns
    -------
    dict
        "index": the entry's record number (from 0; the covering entry with
        the highest index wins);
        "start": (year, day, msec) of the start of its validity;
        "end": (year, day, msec) of its end, or None for an open-ended entry;
        "entry_date": (year, day) of the entry itself, (0, 0) when the
        table does not hold it as the layout states (the calibration does
        not use it);
        "parameters": a dict of float32 arrays: eoffset (scalar), egain,
        tempcorr, mirror, t_const, t_linear, t_quadratic (8, by band),
        slopes and dcs ([8, 96], band by element), scan_mod (1044, by scan
        position).

    Raises
    ------
    CalibrationError
        With the library's code (-1 to -4) and meaning; line is None (the
        same code the calibration of such data would fail with).
    """
    path = _path(cal_path)
    code, index, start, end, entry_date, params = _core._calibration_entry(
        path, _scalar(year, np.int16, "year"), _scalar(day, np.int16, "day"),
        _scalar(msec, np.int32, "msec"))
    if code != 0:
        raise CalibrationError(code, None, os.fsdecode(path),
                               _file_fault(path) if code == -1 else None)
    return {"index": index, "start": start, "end": end, "entry_date": entry_date,
            "parameters": params}
