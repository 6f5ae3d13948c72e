"""kavu: the KAVU imager's processing library for NumPy, xarray and Dask.

Every numerical function of libkavu is a universal function over arrays
(kavu.ctogd, kavu.julday, ...): arguments broadcast, out= is accepted, and
xarray DataArrays and Dask arrays come back as their own type.  Each element
gets the bits the C function gives for it.  Granules are calibrated whole by
kavu.calibrate.  The raw numpy.ufunc objects are in kavu.ufunc.
"""
from . import ufunc
from ._calibration import CalSession, calibrate, calibration_entry
from ._core import version as __version__
from ._errors import CalibrationError, KavuWarning
from ._functions import *  # noqa: F401,F403
from ._functions import __all__ as _function_names
from .l1b import L1BError, ProcessResult, open_l1a, open_l1b, process_granule, toa_reflectance

__all__ = ["__version__", "ufunc", "calibrate", "calibration_entry", "CalSession",
           "CalibrationError", "KavuWarning", "process_granule", "ProcessResult", "open_l1a", "open_l1b", "L1BError",
           "toa_reflectance",
           *_function_names]
del _function_names
