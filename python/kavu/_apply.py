"""How the functions of kavu meet NumPy, xarray and Dask.

Each public function has a NumPy-level implementation that calls one raw
universal function of kavu._core on NumPy arrays.  Called with xarray or Dask
objects it is applied through them instead: xarray objects go through
xarray.apply_ufunc (dimensions and coordinates kept; a vector's dimension is
the last one), Dask arrays through dask.array.apply_gufunc (lazy, block by
block).  xarray objects backed by Dask stay lazy: the first route hands the
Dask blocks to the second.  Neither library is imported unless such an
object arrives.
"""
import sys

import numpy as np

_INT_MIN = np.iinfo(np.intc).min
_INT_MAX = np.iinfo(np.intc).max


def _is_xarray(obj):
    mod = type(obj).__module__
    if not mod.startswith("xarray"):
        return False
    xr = sys.modules.get("xarray")
    return xr is not None and isinstance(obj, (xr.DataArray, xr.Dataset, xr.Variable))


def _is_dask(obj):
    mod = type(obj).__module__
    if not mod.startswith("dask"):
        return False
    da = sys.modules.get("dask.array")
    return da is not None and isinstance(obj, da.Array)


def as_int(value, func, arg):
    """value as an array the integer ufuncs take without a cast pass.

    C ints and int64 go to the ufunc as they are (its int64 loop checks the
    range element by element); smaller integers and booleans are cast by
    NumPy.  uint64 and object arrays of integers (Python integers beyond
    int64 make one) are checked here.  Floats are left to the ufunc, which
    refuses them for integer arguments (TypeError), and so are object arrays
    holding anything but integers: an object array is never converted
    element by element (which would truncate 2000.5 and parse "2000").
    """
    a = np.asarray(value)
    if a.dtype.kind == "O":
        values = a.ravel().tolist()
        if not all(isinstance(v, (int, np.integer)) for v in values):
            return a
        if values:
            _check_range(min(values), max(values), func, arg)
        return a.astype(np.intc)
    if a.dtype == np.uint64:
        if a.size:
            _check_range(0, a.max(), func, arg)
        return a.astype(np.intc)
    return a


def _check_range(lo, hi, func, arg):
    if lo < _INT_MIN or hi > _INT_MAX:
        bad = lo if lo < _INT_MIN else hi
        raise OverflowError(f"kavu.{func}: {arg} = {bad} does not fit in a C int")


def call_int(ufunc, func, names, args, out):
    """ufunc(*args) with integer arguments; OverflowError naming the first
    argument holding a value a C int cannot hold."""
    args = [as_int(a, func, n) for a, n in zip(args, names)]
    kw = {} if out is None else {"out": out}
    with np.errstate(invalid="raise"):
        try:
            return ufunc(*args, **kw)
        except FloatingPointError:
            pass
    for a, n in zip(args, names):
        if a.dtype.kind in "iu" and a.size:
            lo, hi = a.min(), a.max()
            if lo < _INT_MIN or hi > _INT_MAX:
                bad = lo if lo < _INT_MIN else hi
                raise OverflowError(f"kavu.{func}: {n} = {bad} does not fit in a C int")
    raise FloatingPointError(f"kavu.{func}: invalid value")


def _core_names(arg, ncore):
    if ncore == 0 or not _is_xarray(arg):
        return []
    if type(arg).__name__ == "Dataset":
        raise TypeError("a vector argument cannot be a Dataset (its dimensions have no order); "
                        "pass a DataArray")
    dims = list(arg.dims)
    if len(dims) < ncore:
        raise ValueError(f"an input has {len(dims)} dimensions, its vector needs {ncore}")
    return dims[len(dims) - ncore:]


def apply(impl, args, sig, out_dtypes, out_dims, out=None):
    """impl(*args) for NumPy inputs; through xarray or Dask otherwise.

    sig        the signature with numeric dimension names, e.g. "(3),()->(3)".
    out_dtypes one dtype per output.
    out_dims   per output, the xarray names of its vector dimensions; an
               integer k stands for the name of input k's first vector
               dimension (or "xyz" when input k is not an xarray object).
    out        NumPy output arrays (NumPy inputs only).
    """
    if any(_is_xarray(a) for a in args):
        if out is not None:
            raise TypeError("out= takes NumPy arrays; xarray objects return new ones")
        return _via_xarray(impl, args, sig, out_dtypes, out_dims)
    if any(_is_dask(a) for a in args):
        if out is not None:
            raise TypeError("out= takes NumPy arrays; Dask arrays return new ones")
        return _via_dask(impl, args, sig, out_dtypes)
    return impl(*args, out=out)


def _parse(sig):
    ins, outs = sig.split("->")

    def dims(part):
        groups = part.strip()[1:-1].split("),(")
        return [tuple(d for d in g.split(",") if d) for g in groups]

    return dims(ins), dims(outs)


def _via_dask(impl, args, sig, out_dtypes):
    import dask.array as da

    _, outs = _parse(sig)
    sizes = {d: int(d) for core in outs for d in core}

    def block(*blocks):
        return impl(*blocks, out=None)

    dtypes = [np.dtype(t) for t in out_dtypes]
    return da.apply_gufunc(block, sig, *args,
                           output_dtypes=dtypes if len(dtypes) > 1 else dtypes[0],
                           output_sizes=sizes, allow_rechunk=True, vectorize=False)


def _via_xarray(impl, args, sig, out_dtypes, out_dims):
    import xarray as xr

    ins, _ = _parse(sig)
    in_core = [_core_names(a, len(core)) for a, core in zip(args, ins)]

    def name(spec):
        if isinstance(spec, int):
            return in_core[spec][0] if in_core[spec] else "xyz"
        return spec

    out_core = [[name(s) for s in dims] for dims in out_dims]

    def block(*blocks):
        if any(_is_dask(b) for b in blocks):
            return _via_dask(impl, blocks, sig, out_dtypes)
        return impl(*blocks, out=None)

    return xr.apply_ufunc(block, *args, input_core_dims=in_core, output_core_dims=out_core,
                          dask="allowed", keep_attrs="drop")
