"""The raw universal functions, one per library function (names as in C).

These are numpy.ufunc objects: they take C ints (or int64) and doubles, and
return every output of their inner loop, including the codes the wrappers in
kavu turn into warnings (sunpos, eanom: kavu._core.message(code) is the
library's text).  kavu's functions of the same names are what most code
wants; these serve the ufunc machinery directly (where=, casting=, dtype=).
tconv takes the index of its spec in kavu._core.tconv_specs.
"""
from ._core import ufuncs as _ufuncs

globals().update(_ufuncs)
__all__ = sorted(_ufuncs)
del _ufuncs
