"""Level-1B processing of KAVU granules: libkavu_l1b through ctypes.

    from kavu.l1b import process_granule, open_l1b
    process_granule("granule-l1a.hdf", "caltable.hdf", "granule-l1b.nc")
    ds = open_l1b("granule-l1b.nc")        # an xarray Dataset

The processing runs in the shared library (the same code as the command
``kavu l1b``), on all cores by default, with the interpreter's lock released.
This module needs only the standard library (and xarray for ``open_l1b``),
not the package's compiled extension.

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
    "open_l1b",
    "synth_granule",
    "l1a_info",
    "l1b_summary",
    "library_version",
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


_lib = None
_lib_lock = threading.Lock()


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
            lib.kavu_l1a_synth.argtypes = [c_char_p, c_char_p, c_int, c_int, ctypes.c_uint64, c_char_p, c_size_t]
            lib.kavu_l1a_synth.restype = c_int
            for name in ("kavu_l1a_info", "kavu_l1b_summary"):
                f = getattr(lib, name)
                f.argtypes = [c_char_p, c_char_p, c_size_t, c_char_p, c_size_t]
                f.restype = c_int
            lib.kavu_l1b_version.argtypes = []
            lib.kavu_l1b_version.restype = c_char_p
            _lib = lib
            return lib
        raise OSError(
            "libkavu_l1b not found: set KAVU_L1B_LIBRARY to its path"
            + (" (tried %s)" % "; ".join(tried) if tried else "")
        )


def _path(p, what):
    if p is None:
        raise TypeError("%s: a path is needed, not None" % what)
    return os.fsencode(os.fspath(p))


def _check(rc, err):
    if rc != OK:
        raise L1BError(rc, err.value.decode("utf-8", "replace") or "failed without a reason")


def process_granule(l1a, cal, out, threads=None):
    """process_granule(l1a, cal, out, threads=None)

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

    Returns
    -------
    out, as given.

    Raises
    ------
    L1BError
        On bad input or an unwritable output: ``code`` (BAD_L1A, BAD_CAL,
        BAD_OUTPUT, ...) and one line naming the file and the fault.
    ValueError
        For a threads value that is not None or an int of 0 or more.
    """
    if threads is None:
        nthreads = 0
    else:
        if isinstance(threads, bool) or not isinstance(threads, int) or threads < 0:
            raise ValueError("threads must be None or 0 (one per processor) or a positive int, "
                             "as kavu l1b --threads, not %r" % (threads,))
        nthreads = threads
    lib = _library()
    err = ctypes.create_string_buffer(_ERR_MAX)
    rc = lib.kavu_l1b_process(_path(l1a, "l1a"), _path(cal, "cal"), _path(out, "out"), nthreads, err, _ERR_MAX)
    _check(rc, err)
    return out


def synth_granule(out, start=None, lines=960, pixels=1044, seed=1):
    """Write a synthetic Level-1A granule (see ``kavu l1a synth``): start an
    ISO time "YYYY-MM-DDThh:mm:ss[.fff]" (None: 2021-06-21T10:00:00), lines
    1-100000, pixels 1-1044.  Returns ``out``."""
    lib = _library()
    err = ctypes.create_string_buffer(_ERR_MAX)
    start_b = None if start is None else str(start).encode()
    rc = lib.kavu_l1a_synth(_path(out, "out"), start_b, int(lines), int(pixels), int(seed), err, _ERR_MAX)
    _check(rc, err)
    return out


def _text_call(name, path):
    lib = _library()
    text = ctypes.create_string_buffer(_TEXT_MAX)
    err = ctypes.create_string_buffer(_ERR_MAX)
    rc = getattr(lib, name)(_path(path, "path"), text, _TEXT_MAX, err, _ERR_MAX)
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


def open_l1b(path, chunks=None):
    """open_l1b(path, chunks=None)

    Open a Level-1B product as an xarray Dataset, with the scan line times
    decoded to datetime64, latitude, longitude, scan_line_time and
    wavelength as coordinates, and fill values as NaN.

    Parameters
    ----------
    path : path
        Level-1B product (NetCDF-4).
    chunks : dict, int, "auto" or None
        Passed to xarray.open_dataset: Dask arrays instead of NumPy ones.

    Returns
    -------
    xarray.Dataset
    """
    import xarray

    return xarray.open_dataset(os.fspath(path), chunks=chunks)
