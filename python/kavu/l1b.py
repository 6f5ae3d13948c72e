"""Level-1B processing of KAVU granules: libkavu_l1b through ctypes.

    from kavu.l1b import process_granule, open_l1a, open_l1b
    process_granule("granule-l1a.hdf", "caltable.hdf", "granule-l1b.nc")
    ds = open_l1b("granule-l1b.nc")        # an xarray Dataset
    g = open_l1a("granule-l1a.hdf")        # the granule itself, as the processor reads it

The processing runs in the shared library (the same code as the command
``kavu l1b``), on all cores by default, with the interpreter's lock released.
This module needs only the standard library (and xarray for ``open_l1b``,
NumPy and xarray for ``open_l1a``), not the package's compiled extension.

The library is found, in this order: the path in the environment variable
KAVU_L1B_LIBRARY; a ``libkavu_l1b.so*`` next to this file; the system's
search (``ctypes.util.find_library("kavu_l1b")``).
"""

import ctypes
import ctypes.util
import os
import threading

__all__ = [
    "L1BError",
    "process_granule",
    "ProcessResult",
    "open_l1b",
    "open_l1a",
    "synth_granule",
    "l1a_info",
    "l1b_summary",
    "library_version",
    "remove_temporaries",
    "toa_reflectance",
    "earth_sun_distance",
    "ASTRONOMICAL_UNIT",
]

# Result codes of kavu_l1b.h.
OK = 0
BAD_ARGS = 1
BAD_L1A = 2
BAD_CAL = 3
BAD_OUTPUT = 4
BAD_L1B = 5
NO_MEMORY = 6

_TEXT_MAX = 16384
_ERR_MAX = 2048


class L1BError(RuntimeError):
    """A failure of the processor: ``code`` is the library's result code
    (BAD_L1A, BAD_CAL, ...), ``message`` its one line "FILE: fault"."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


_L1A_TEXT_MAX = 1024


class _L1aHeader(ctypes.Structure):
    """kavu_l1a_header."""
    _fields_ = [("lines", ctypes.c_int), ("pixels", ctypes.c_int), ("start_year", ctypes.c_int),
                ("start_day", ctypes.c_int), ("start_msec", ctypes.c_int32), ("spix", ctypes.c_int32),
                ("start_time", ctypes.c_char * 32), ("title", ctypes.c_char * _L1A_TEXT_MAX),
                ("instrument", ctypes.c_char * _L1A_TEXT_MAX), ("source", ctypes.c_char * _L1A_TEXT_MAX)]


# The datasets of kavu_l1a_arrays, in its order, with their element types.
_L1A_ARRAYS = [("counts", ctypes.c_int16), ("year", ctypes.c_int16), ("day", ctypes.c_int16),
               ("msec", ctypes.c_int32), ("detector", ctypes.c_int16), ("temperature", ctypes.c_int16),
               ("sc_position", ctypes.c_double), ("sc_velocity", ctypes.c_double),
               ("sc_attitude", ctypes.c_double), ("tilt", ctypes.c_double), ("scan_angle", ctypes.c_double),
               ("band_wavelength", ctypes.c_float), ("band_width", ctypes.c_float),
               ("band_solar_irradiance", ctypes.c_float)]


class _L1aArrays(ctypes.Structure):
    """kavu_l1a_arrays."""
    _fields_ = [("lines", ctypes.c_int), ("pixels", ctypes.c_int)] + [
        (name, ctypes.POINTER(ctype)) for name, ctype in _L1A_ARRAYS]


class _L1aField(ctypes.Structure):
    """kavu_l1a_field_info."""
    _fields_ = [("name", ctypes.c_char_p), ("type", ctypes.c_char_p), ("dims", ctypes.c_char_p),
                ("long_name", ctypes.c_char_p), ("units", ctypes.c_char_p), ("valid_min", ctypes.c_double),
                ("valid_max", ctypes.c_double), ("has_range", ctypes.c_int)]


_lib = None
_lib_lock = threading.Lock()


class _Options(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("threads", ctypes.c_int), ("history", ctypes.c_char_p)]


class _EntryUsed(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32 if name in ("index", "start_msec", "end_msec") else ctypes.c_int)
                for name in ("index", "start_year", "start_day", "start_msec", "end_year", "end_day",
                             "end_msec", "entry_year", "entry_day")]


_MAX_ENTRIES = 4


class _Result(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("l1a_sha256", ctypes.c_char * 65),
                ("cal_sha256", ctypes.c_char * 65), ("out_sha256", ctypes.c_char * 65),
                ("out_size", ctypes.c_uint64), ("entries", ctypes.c_int),
                ("entry", _EntryUsed * _MAX_ENTRIES)]


class ProcessResult(os.PathLike):
    """What process_granule() wrote and computed, for the record.

    It stands for the product's path wherever a path goes (``os.fspath``,
    ``open_l1b``, ``==`` with the path given), and carries:

    path
        The product, as given to process_granule().
    l1a_sha256, cal_sha256
        SHA-256 (64 lower-case hex digits) of the Level-1A granule and of
        the calibration table, the digests the product records in its
        attributes input_l1a_sha256 and calibration_sha256.
    out_sha256, out_size
        SHA-256 and size in bytes of the product as it was renamed into
        place.
    entries
        The calibration entries the lines were calibrated with, in the order
        of their first line (two when the granule crossed midnight into
        another entry's period), each a dict as kavu.calibration_entry()
        gives, without the parameters: "index", "start" (year, day, msec),
        "end" (year, day, msec) or None when open-ended, "entry_date"
        (year, day).
    """

    __slots__ = ("path", "l1a_sha256", "cal_sha256", "out_sha256", "out_size", "entries")

    def __init__(self, path, l1a_sha256, cal_sha256, out_sha256, out_size, entries):
        self.path = path
        self.l1a_sha256 = l1a_sha256
        self.cal_sha256 = cal_sha256
        self.out_sha256 = out_sha256
        self.out_size = out_size
        self.entries = entries

    def __fspath__(self):
        return os.fspath(self.path)

    def __str__(self):
        return str(self.path)

    def __repr__(self):
        return "ProcessResult(%r, out_sha256=%r, out_size=%d, entries=%r)" % (
            self.path, self.out_sha256, self.out_size, [e["index"] for e in self.entries])

    def __eq__(self, other):
        if isinstance(other, ProcessResult):
            other = other.path
        if isinstance(other, (str, bytes, os.PathLike)):
            return os.fspath(self.path) == os.fspath(other)
        return NotImplemented

    def __hash__(self):
        return hash(os.fspath(self.path))


def _entry(e):
    end = None if e.end_year == 0 else (e.end_year, e.end_day, e.end_msec)
    return {"index": e.index, "start": (e.start_year, e.start_day, e.start_msec), "end": end,
            "entry_date": (e.entry_year, e.entry_day)}


def _candidates():
    env = os.environ.get("KAVU_L1B_LIBRARY")
    if env:
        return [env]
    here = os.path.dirname(os.path.abspath(__file__))
    names = []
    try:
        names = sorted(n for n in os.listdir(here) if n.startswith("libkavu_l1b.so"))
    except OSError:
        pass
    found = [os.path.join(here, n) for n in names]
    system = ctypes.util.find_library("kavu_l1b")
    if system:
        found.append(system)
    return found


def _library():
    global _lib
    with _lib_lock:
        if _lib is not None:
            return _lib
        tried = []
        for path in _candidates():
            try:
                lib = ctypes.CDLL(path)
            except OSError as e:
                tried.append("%s (%s)" % (path, e))
                continue
            c_char_p, c_int, c_size_t = ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t
            lib.kavu_l1b_process.argtypes = [c_char_p, c_char_p, c_char_p, c_int, c_char_p, c_size_t]
            lib.kavu_l1b_process.restype = c_int
            lib.kavu_l1b_process_ex.argtypes = [c_char_p, c_char_p, c_char_p, ctypes.POINTER(_Options),
                                                ctypes.POINTER(_Result), c_char_p, c_size_t]
            lib.kavu_l1b_process_ex.restype = c_int
            lib.kavu_l1a_synth.argtypes = [c_char_p, c_char_p, c_int, c_int, ctypes.c_uint64, c_char_p, c_size_t]
            lib.kavu_l1a_synth.restype = c_int
            for name in ("kavu_l1a_info", "kavu_l1b_summary"):
                f = getattr(lib, name)
                f.argtypes = [c_char_p, c_char_p, c_size_t, c_char_p, c_size_t]
                f.restype = c_int
            lib.kavu_l1b_version.argtypes = []
            lib.kavu_l1b_version.restype = c_char_p
            lib.kavu_l1a_read.argtypes = [c_char_p, ctypes.POINTER(_L1aHeader), ctypes.POINTER(_L1aArrays),
                                          c_char_p, c_size_t]
            lib.kavu_l1a_read.restype = c_int
            lib.kavu_l1b_shape.argtypes = [c_char_p, c_char_p, ctypes.POINTER(c_int),
                                           ctypes.POINTER(c_size_t), c_char_p, c_size_t]
            lib.kavu_l1b_shape.restype = c_int
            lib.kavu_l1a_field.argtypes = [c_int, ctypes.POINTER(_L1aField)]
            lib.kavu_l1a_field.restype = c_int
            lib.kavu_l1b_remove_temporaries.argtypes = []
            lib.kavu_l1b_remove_temporaries.restype = None
            _lib = lib
            return lib
        raise OSError(
            "libkavu_l1b not found: set KAVU_L1B_LIBRARY to its path"
            + (" (tried %s)" % "; ".join(tried) if tried else "")
        )


def _path(p, what):
    # C ends a path at its first NUL: 'o.nc\0y' would be o.nc there, so
    # such a path is refused, named by its argument, before it reaches C.
    if p is None:
        raise TypeError("%s: a path is needed, not None" % what)
    raw = os.fsencode(os.fspath(p))
    if b"\0" in raw:
        raise ValueError("%s contains a null byte" % what)
    return raw


def _text(value, what):
    # A C string too: its NUL would cut it short without a word.
    if "\0" in value:
        raise ValueError("%s contains a null byte" % what)
    return value.encode("utf-8")


def _check(rc, err):
    if rc != OK:
        raise L1BError(rc, err.value.decode("utf-8", "replace") or "failed without a reason")


def process_granule(l1a, cal, out, threads=None, history=None):
    """process_granule(l1a, cal, out, threads=None, history=None)

    Process a Level-1A granule into a Level-1B product: every scan line
    calibrated, every pixel located, the solar and sensor angles and the
    quality flags, written as NetCDF-4 (CF-1.10, ACDD-1.3) with the inputs'
    SHA-256 and the calibration entry used.  The same processing as the
    command ``kavu l1b``, in libkavu_l1b, with the interpreter's lock
    released.

    Parameters
    ----------
    l1a : path
        Level-1A granule (HDF4).
    cal : path
        Calibration table file (HDF4).
    out : path
        Product to write; it appears whole or not at all.
    threads : int or None
        Worker threads, 1 or more; 0 or None for one per processor (as
        ``kavu l1b --threads 0``).  The file's contents do not depend on it.
    history : str or None
        The product's history attribute; None for this call as it was made,
        "<date> kavu.process_granule('a.hdf', 'cal.hdf', 'b.nc', threads=0)
        (libkavu_l1b V)" (the date the call's, or SOURCE_DATE_EPOCH as for
        date_created).  A campaign records its own line here.

    Returns
    -------
    ProcessResult
        Stands for ``out`` (``os.fspath``, ``open_l1b``, ``== out``) and
        carries what the run computed, so that nothing is hashed again:
        ``l1a_sha256`` and ``cal_sha256`` (the inputs' digests the product
        records), ``out_sha256`` and ``out_size`` (the product as renamed
        into place), ``entries`` (the calibration entries used, as dicts
        with "index", "start", "end", "entry_date").

    Raises
    ------
    L1BError
        On bad input or an unwritable output: ``code`` (BAD_L1A, BAD_CAL,
        BAD_OUTPUT, ...) and one line naming the file and the fault.
    ValueError
        For a threads value that is not None or an int of 0 or more, or a
        path or history with a null byte (C would end it there).
    TypeError
        For a history that is not a str or None, or a path that is None.
    """
    if threads is None:
        nthreads = 0
    else:
        if isinstance(threads, bool) or not isinstance(threads, int) or threads < 0:
            raise ValueError("threads must be None or 0 (one per processor) or a positive int, "
                             "as kavu l1b --threads, not %r" % (threads,))
        nthreads = threads
    if history is not None and not isinstance(history, str):
        raise TypeError("history must be a str or None, not %s" % type(history).__name__)
    paths = (_path(l1a, "l1a"), _path(cal, "cal"), _path(out, "out"))
    lib = _library()
    if history is None:
        history = _call_history(lib, l1a, cal, out, threads)
    err = ctypes.create_string_buffer(_ERR_MAX)
    opt = _Options(ctypes.sizeof(_Options), nthreads, _text(history, "history"))
    res = _Result()
    res.size = ctypes.sizeof(_Result)
    rc = lib.kavu_l1b_process_ex(*paths, ctypes.byref(opt), ctypes.byref(res), err, _ERR_MAX)
    _check(rc, err)
    return ProcessResult(out, res.l1a_sha256.decode(), res.cal_sha256.decode(), res.out_sha256.decode(),
                         int(res.out_size), [_entry(res.entry[k]) for k in range(min(res.entries, _MAX_ENTRIES))])


def _call_history(lib, l1a, cal, out, threads):
    # The product records the call that made it, its arguments as given
    # (paths as the caller wrote them), dated as the processor dates the
    # product: SOURCE_DATE_EPOCH when set, so that reproducible runs give
    # the same bytes.
    import datetime

    when = datetime.datetime.now(datetime.timezone.utc)
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if epoch.isdigit():
        when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    args = ", ".join(repr(os.fspath(p)) for p in (l1a, cal, out))
    return "%s kavu.process_granule(%s, threads=%r) (libkavu_l1b %s)" % (
        when.strftime("%Y-%m-%dT%H:%M:%SZ"), args, threads, lib.kavu_l1b_version().decode())


def synth_granule(out, start=None, lines=960, pixels=1044, seed=1):
    """Write a synthetic Level-1A granule (see ``kavu l1a synth``): start an
    ISO time "YYYY-MM-DDThh:mm:ss[.fff]" (None: 2021-06-21T10:00:00), lines
    1-100000, pixels 1-1044.  Returns ``out``."""
    raw = _path(out, "out")
    start_b = None if start is None else _text(str(start), "start")
    lib = _library()
    err = ctypes.create_string_buffer(_ERR_MAX)
    rc = lib.kavu_l1a_synth(raw, start_b, int(lines), int(pixels), int(seed), err, _ERR_MAX)
    _check(rc, err)
    return out


def _text_call(name, path):
    raw = _path(path, "path")
    lib = _library()
    text = ctypes.create_string_buffer(_TEXT_MAX)
    err = ctypes.create_string_buffer(_ERR_MAX)
    rc = getattr(lib, name)(raw, text, _TEXT_MAX, err, _ERR_MAX)
    return rc, text.value.decode("utf-8", "replace"), err


def l1a_info(path):
    """The listing of a Level-1A file (``kavu l1a info``).  Raises L1BError
    with the first fault when the processor would refuse the file; the full
    listing with every fault is then in the exception's ``listing``."""
    rc, text, err = _text_call("kavu_l1a_info", path)
    if rc != OK:
        e = L1BError(rc, err.value.decode("utf-8", "replace"))
        e.listing = text
        raise e
    return text


def l1b_summary(path):
    """The summary of a Level-1B product, as ``kavu l1b`` prints it."""
    rc, text, err = _text_call("kavu_l1b_summary", path)
    _check(rc, err)
    return text


def library_version():
    """Version of libkavu_l1b (the project's version)."""
    return _library().kavu_l1b_version().decode()


def remove_temporaries():
    """Remove the temporary files of every write of libkavu_l1b in this
    process that is not yet complete (``kavu_l1b_remove_temporaries``).

    Neither the library nor this module installs signal handlers.  A
    program that wants no temporary left when it is ended by a signal calls
    this from its own handler, then ends; the writes in flight fail.  Python
    runs a handler in the main thread between bytecodes, so this helps when
    the processing runs on another thread::

        def on_term(signum, frame):
            kavu.l1b.remove_temporaries()
            os._exit(128 + signum)

        signal.signal(signal.SIGTERM, on_term)
        worker = threading.Thread(target=process_granule, args=(l1a, cal, out), daemon=True)
        worker.start()
        worker.join()

    A call of process_granule in the main thread is not interrupted by
    Ctrl-C: the product is completed (or its failure reported), then
    KeyboardInterrupt is raised.  A temporary left by a process that could
    not clean up (SIGKILL, a crash, SIGTERM without a handler) is taken
    over by the next write of the same output.
    """
    lib = _lib  # loaded or not, never waited for: no write has run without it
    if lib is not None:
        lib.kavu_l1b_remove_temporaries()


# The astronomical unit, m (IAU 2012 Resolution B2).
ASTRONOMICAL_UNIT = 149597870700.0

_REFLECTANCE_FORMS = {
    True: ("toa_bidirectional_reflectance",),
    "normalised": ("toa_bidirectional_reflectance",),
    "unnormalised": ("toa_reflectance_unnormalised",),
    "both": ("toa_bidirectional_reflectance", "toa_reflectance_unnormalised"),
}


def _where(x, condition):
    # x where condition holds, NaN elsewhere, for NumPy, Dask and xarray alike.
    if hasattr(x, "where") and hasattr(x, "dims"):
        return x.where(condition)
    import numpy

    return numpy.where(condition, x, numpy.nan)


def _reflectance_form(form):
    # True and the names only: 1 == True must not pass for a form.
    if form is True or (isinstance(form, str) and form in _REFLECTANCE_FORMS):
        return _REFLECTANCE_FORMS[form]
    raise ValueError("reflectance must be False, True, 'normalised', 'unnormalised' or 'both', not %r" % (form,))


def toa_reflectance(radiance, irradiance, earth_sun_distance, solar_zenith_angle=None):
    """toa_reflectance(radiance, irradiance, earth_sun_distance, solar_zenith_angle=None)

    Top-of-atmosphere reflectance of a radiance:

        rho = pi L d^2 / (E0 cos(theta_s))

    the bidirectional reflectance of a Lambertian scene that sends back the
    radiance L under the Sun at zenith angle theta_s, or, without a solar
    zenith angle, the unnormalised form pi L d^2 / E0 (what satpy calls a
    band's reflectance before its sun-zenith correction).

    Parameters
    ----------
    radiance : array (NumPy, Dask or xarray)
        L, spectral radiance, mW cm-2 um-1 sr-1 (the product's
        ``calibrated``); NaN where there is none.
    irradiance : float or array
        E0, the band's mean extraterrestrial solar irradiance at 1 au, in
        the radiance's units without sr-1: mW cm-2 um-1 (the product's
        ``band_solar_irradiance``).  Broadcast against radiance (by
        dimension name for DataArrays).
    earth_sun_distance : float
        d, the Sun-Earth distance in au at the time of the data.
    solar_zenith_angle : array or None
        theta_s, degrees, broadcast against radiance; None for the
        unnormalised form.

    Returns
    -------
    float32 array of the radiance's kind, dimensionless (1 = 100 %).  The
    factor k = pi d^2 / E0 and the quotient float64(L) k / cos(theta_s)
    are formed in double precision, in that order, and rounded once to
    float32, so the result is the formula's value to float32 rounding.  NaN
    where L is NaN and, for the normalised form, where the Sun is at or
    below the horizon (theta_s >= 90 degrees).
    """
    import numpy

    if hasattr(irradiance, "dims"):
        e0 = irradiance.astype(numpy.float64)
    else:
        e0 = numpy.asarray(irradiance, dtype=numpy.float64)
    k = numpy.pi * (float(earth_sun_distance) * float(earth_sun_distance)) / e0
    def f64(x):
        return x.astype(numpy.float64) if hasattr(x, "astype") else numpy.asarray(x, dtype=numpy.float64)

    rho = f64(radiance) * k
    if solar_zenith_angle is not None:
        sza = f64(solar_zenith_angle)
        # cos(pi/2) is 6e-17 in double precision, not 0: the Sun's place is
        # decided on the angle.
        rho = rho / _where(numpy.cos(numpy.radians(sza)), sza < 90.0)
    return rho.astype(numpy.float32)


def earth_sun_distance(times):
    """earth_sun_distance(times)

    The Sun-Earth distance at the middle of a span of times, in au:
    |sunpos(tdt)| / ASTRONOMICAL_UNIT, with tdt the time halfway between
    the earliest and the latest of times converted by tconv("utc:tdt").
    Needs the package's compiled extension (kavu.sunpos).

    Parameters
    ----------
    times : array of datetime64
        UTC times (the product's ``scan_line_time``); NaT left out.

    Returns
    -------
    float, au.
    """
    import numpy

    from kavu import rjd_from_datetime64, sunpos, tconv

    t = numpy.asarray(times, dtype="datetime64[ns]").ravel()
    t = t[~numpy.isnat(t)]
    if t.size == 0:
        raise ValueError("no time to take the Sun-Earth distance at")
    first, last = t.min(), t.max()
    # Half the span in whole milliseconds, rounded down, as the processor
    # takes it.
    half_ms = ((last - first) // numpy.timedelta64(1, "ms")) // 2
    mid = first + numpy.timedelta64(int(half_ms), "ms")
    tdt = tconv("utc:tdt", rjd_from_datetime64(mid))
    return float(numpy.linalg.norm(sunpos(tdt))) / ASTRONOMICAL_UNIT


def band_irradiance(ds):
    """The bands' solar irradiance of a product (a DataArray over ``band``,
    mW cm-2 um-1): the product's ``band_solar_irradiance``, or for a
    product without it (or with fill values there: a granule that did not
    state it) the package's band table."""
    if "band_solar_irradiance" in ds:
        e0 = ds["band_solar_irradiance"]
        if not bool(e0.isnull().any()):
            return e0
    import xarray

    from kavu._bands import BANDS, SOURCE

    table = {row[0]: row[3] for row in BANDS}
    bands = [int(b) for b in ds["band"].values]
    missing = [b for b in bands if b not in table]
    if missing:
        raise ValueError("band %d has no solar irradiance in the band table" % missing[0])
    return xarray.DataArray([table[b] for b in bands], dims=("band",),
                            coords={"band": ds["band"]},
                            attrs={"units": "mW cm-2 um-1", "source": SOURCE})


def product_earth_sun_distance(ds):
    """The Sun-Earth distance of a product, au: its ``earth_sun_distance``,
    or for a product without it earth_sun_distance() of its line times."""
    if "earth_sun_distance" in ds:
        return float(ds["earth_sun_distance"].values)
    return earth_sun_distance(ds["scan_line_time"].values)


def _lazy(da):
    # A Dask array in the file's own chunks, so nothing is read before it is
    # asked for.
    if da.chunks is not None:
        return da
    sizes = da.encoding.get("chunksizes")
    return da.chunk(dict(zip(da.dims, sizes)) if sizes else {})


def add_reflectance(ds, form=True):
    """Adds to a product opened with xarray the reflectance of every band,
    computed lazily (Dask) by toa_reflectance() from ``calibrated``, the
    band irradiance and the Sun-Earth distance: ``toa_bidirectional_reflectance``
    (form True or "normalised"), ``toa_reflectance_unnormalised``
    ("unnormalised"), or both ("both").  Returns ds."""
    names = _reflectance_form(form)
    radiance = _lazy(ds["calibrated"])
    e0 = band_irradiance(ds)
    d = product_earth_sun_distance(ds)
    common = {
        "units": "1",
        "solar_irradiance_source": e0.attrs.get("source", "the product's band_solar_irradiance"),
        "earth_sun_distance": d,
    }
    for name in names:
        if name == "toa_bidirectional_reflectance":
            rho = toa_reflectance(radiance, e0, d, _lazy(ds["solar_zenith_angle"]))
            attrs = {"standard_name": "toa_bidirectional_reflectance",
                     "long_name": "top-of-atmosphere bidirectional reflectance",
                     "comment": "pi L d^2 / (E0 cos(solar_zenith_angle)): L calibrated, E0 "
                                "band_solar_irradiance, d earth_sun_distance (au); NaN where the "
                                "Sun is at or below the horizon"}
        else:
            rho = toa_reflectance(radiance, e0, d)
            attrs = {"long_name": "top-of-atmosphere reflectance, not normalised by the cosine of "
                                  "the solar zenith angle",
                     "comment": "pi L d^2 / E0: L calibrated, E0 band_solar_irradiance, d "
                                "earth_sun_distance (au)"}
        rho = rho.transpose(*radiance.dims)
        rho.attrs = {**attrs, **common}
        ds[name] = rho
    return ds


def open_l1b(path, chunks=None, reflectance=False):
    """open_l1b(path, chunks=None, reflectance=False)

    Open a Level-1B product as an xarray Dataset, with the scan line times
    decoded to datetime64, latitude, longitude, scan_line_time and
    wavelength as coordinates, and fill values as NaN.  ``calibrated`` has
    the dimensions (band, line, pixel): ``ds.calibrated.isel(band=5)`` is one
    band's raster of lines by pixels (a product of format 1, without the
    attribute product_format_version, has (line, band, pixel); selecting by
    dimension name works on both).  ``calibration_entry`` (line) is the
    calibration table entry each line was calibrated with.

    Parameters
    ----------
    path : path
        Level-1B product (NetCDF-4).
    chunks : dict, int, "auto" or None
        Passed to xarray.open_dataset: Dask arrays instead of NumPy ones.
    reflectance : bool or str
        False: the file's variables only.  True (or "normalised"): adds
        ``toa_bidirectional_reflectance``, pi L d^2 / (E0 cos(theta_s)) of
        every band, computed lazily (see toa_reflectance); "unnormalised":
        adds ``toa_reflectance_unnormalised``, pi L d^2 / E0; "both": both.
        E0 and d are the product's ``band_solar_irradiance`` and
        ``earth_sun_distance``; a product without them gets the package's
        band table and the distance from its line times.

    Returns
    -------
    xarray.Dataset

    Raises
    ------
    L1BError
        BAD_L1B, before xarray sees the file, when it is not a product, in
        the processor's one line: "b.nc: no such file", "b.nc: is a
        directory", "a.hdf: is an HDF4 file, not a NetCDF-4 product (...)",
        "x.nc: is not a NetCDF file", "x.nc: is a NetCDF file, not a KAVU
        Level-1B product (...)" (its global attributes title and
        processing_level are not a product's), "x.nc: has no variable
        'calibrated'".  A FIFO or device is refused without being opened.
    ValueError
        For a path with a null byte.
    """
    import xarray

    if reflectance is not False:
        _reflectance_form(reflectance)
    _check_product(path)
    ds = xarray.open_dataset(os.fspath(path), chunks=chunks)
    if reflectance is not False:
        try:
            add_reflectance(ds, reflectance)
        except BaseException:
            ds.close()
            raise
    return ds


def _check_product(path):
    # The processor's own reader says what is wrong with a file that is not
    # a product (xarray would name its IO backends); it opens nothing but a
    # regular file, so a FIFO does not hang the call.
    raw = _path(path, "path")
    lib = _library()
    err = ctypes.create_string_buffer(_ERR_MAX)
    rank = ctypes.c_int()
    dims = (ctypes.c_size_t * 3)()
    _check(lib.kavu_l1b_shape(raw, b"calibrated", ctypes.byref(rank), dims, err, _ERR_MAX), err)


def open_l1a(path):
    """open_l1a(path)

    Read a Level-1A granule into an xarray Dataset, through the processor's
    own reader and checks (kavu_l1a_read): a granule the processor refuses
    raises the same L1BError, and the values are the ones it calibrates.

    Every dataset of the file (docs/formats.md) is a variable with its
    dimensions (line, band, pixel, xyz, pitch_roll_yaw), its type as stored
    and its long_name, units and valid_range (counts also its _FillValue,
    -1): counts, year, day, msec, detector, temperature, sc_position,
    sc_velocity, sc_attitude, tilt, scan_angle, band_wavelength, band_width
    and band_solar_irradiance (NaN where the granule states none).  The scan
    line times are decoded into the coordinate scan_line_time
    (datetime64, exact to the millisecond, as open_l1b decodes the
    product's); band (0-7), xyz and pitch_roll_yaw are coordinates too.  The
    global attributes are the file's (title, instrument, source, start_year,
    start_day, start_msec, spix), with time_coverage_start (the start in ISO
    form) and end_day, the day of year of the latest line, which the
    calibration takes as its eday.

    What kavu.calibrate needs is all there::

        g = kavu.open_l1a("granule-l1a.hdf")
        values = kavu.calibrate("caltable.hdf", g.start_year, g.start_day, g.start_msec,
                                g.end_day, g.msec, g.detector, g.temperature, g.counts,
                                spix=g.spix)

    (For a granule that crosses midnight, lines after it carry their own
    date; to calibrate them with the start's key, count their milliseconds
    on from the start day: ``g.msec + 86400000 * (g.day != g.start_day)``.)

    Parameters
    ----------
    path : path
        Level-1A granule (HDF4).

    Returns
    -------
    xarray.Dataset
        In memory (the granule is read whole, as the processor reads it).

    Raises
    ------
    L1BError
        BAD_L1A with the processor's one line ("a.hdf: no such file",
        "a.hdf: is a directory", "a.hdf: is not a regular file (a FIFO,
        device or socket)", "a.hdf: is not an HDF4 file", "a.hdf: dataset
        'detector': line 7 holds 96, outside 0-95", ...).
    ValueError
        For a path with a null byte.
    """
    import numpy as np
    import xarray

    raw = _path(path, "path")
    lib = _library()
    err = ctypes.create_string_buffer(_ERR_MAX)
    header = _L1aHeader()
    # First the sizes (the granule is read and checked), then the arrays.
    _check(lib.kavu_l1a_read(raw, ctypes.byref(header), None, err, _ERR_MAX), err)
    lines, pixels = header.lines, header.pixels
    shapes = {"line": lines, "band": 8, "pixel": pixels, "xyz": 3, "pitch_roll_yaw": 3}
    fields = []
    for index in range(len(_L1A_ARRAYS)):
        info = _L1aField()
        if lib.kavu_l1a_field(index, ctypes.byref(info)) != OK:
            raise L1BError(BAD_ARGS, "libkavu_l1b describes fewer Level-1A datasets than this module reads")
        fields.append(info)
    arrays = _L1aArrays(lines=lines, pixels=pixels)
    values = {}
    for index, ((name, ctype), info) in enumerate(zip(_L1A_ARRAYS, fields)):
        dims = info.dims.decode().split()
        a = np.zeros([shapes[d] for d in dims], dtype=np.dtype(info.type.decode()))
        if info.name.decode() != name or a.itemsize != ctypes.sizeof(ctype):
            raise L1BError(BAD_ARGS, "libkavu_l1b's dataset %d is %s %s, this module reads %s"
                           % (index, info.type.decode(), info.name.decode(), name))
        setattr(arrays, name, a.ctypes.data_as(ctypes.POINTER(ctype)))
        values[name] = (dims, a, info)
    _check(lib.kavu_l1a_read(raw, ctypes.byref(header), ctypes.byref(arrays), err, _ERR_MAX), err)

    variables = {}
    for name, (dims, a, info) in values.items():
        attrs = {"long_name": info.long_name.decode(), "units": info.units.decode()}
        if info.has_range:
            attrs["valid_range"] = np.array([info.valid_min, info.valid_max], dtype=a.dtype)
        if name == "counts":
            attrs["_FillValue"] = np.int16(-1)
        variables[name] = xarray.Variable(dims, a, attrs)

    # The line times as the product stores them, milliseconds since the
    # start day's midnight (a line after midnight lies on the next day),
    # decoded by xarray's CF decoder as open_l1b's are.
    year, day, msec = values["year"][1], values["day"][1], values["msec"][1]
    next_day = (year != header.start_year) | (day != header.start_day)
    since = np.asarray(msec, dtype=np.int64) + np.int64(86400000) * next_day
    start_date = header.start_time.decode()[:10]
    time = xarray.Variable("line", since, {"units": "milliseconds since %s 00:00:00" % start_date,
                                           "calendar": "standard", "standard_name": "time",
                                           "long_name": "data time of the scan line (UTC)"})
    decoded = xarray.decode_cf(xarray.Dataset({"scan_line_time": time}))["scan_line_time"].load()

    latest = int(np.argmax(since)) if lines else 0
    attrs = {
        "title": header.title.decode("utf-8", "replace"),
        "instrument": header.instrument.decode("utf-8", "replace"),
        "source": header.source.decode("utf-8", "replace"),
        "start_year": header.start_year,
        "start_day": header.start_day,
        "start_msec": header.start_msec,
        "spix": header.spix,
        "time_coverage_start": header.start_time.decode(),
        "end_day": int(day[latest]),
    }
    coords = {
        "scan_line_time": decoded.variable,
        "band": ("band", np.arange(8, dtype=np.int16)),
        "xyz": ("xyz", ["x", "y", "z"]),
        "pitch_roll_yaw": ("pitch_roll_yaw", ["pitch", "roll", "yaw"]),
    }
    return xarray.Dataset(variables, coords=coords, attrs=attrs)
