"""The raw universal functions, one per library function (names as in C).

These are numpy.ufunc objects: they take C ints (intc) and doubles, and
return every output of their inner loop, including the codes the wrappers in
kavu turn into warnings (sunpos, eanom).  kavu's functions of the same names
are what most code wants; these serve np.frompyfunc-style composition and
direct ufunc use (out=, where=, casting=).
"""
from ._core import ufuncs as _ufuncs

globals().update(_ufuncs)
__all__ = sorted(_ufuncs)
del _ufuncs
