"""What makes the functions universal: broadcasting, out=, any strides and
dtypes, and xarray and Dask objects in and out with the same bits."""
import warnings

import dask.array as da
import numpy as np
import pytest
import xarray as xr

import kavu
from conftest import bits

r = np.random.default_rng(11)
POS = r.normal(size=(4, 5, 3)) * 7e6
GHA = r.uniform(0, 6, (5,))
STATION = np.array([0.7, 0.2, 120.0])


def same(a, b):
    """Same shape, dtype and bytes."""
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a.view(np.uint8),
                                                                         b.view(np.uint8))


def test_broadcasting_of_vectors_and_scalars():
    geod = kavu.ctogd(POS, GHA)
    assert geod.shape == (4, 5, 3)
    for i in range(4):
        for j in range(5):
            assert same(kavu.ctogd(POS[i, j], GHA[j]), geod[i, j])
    # One station for every target, and one target for several stations.
    topo, partials = kavu.ctotc_partials(POS, STATION, GHA)
    assert topo.shape == (4, 5, 3) and partials.shape == (4, 5, 3, 3)
    stations = np.stack([STATION, STATION + [0.1, 0, 0]])
    assert kavu.ctotc(POS[0, 0], stations).shape == (2, 3)
    # Scalars give scalars, like any ufunc.
    assert isinstance(kavu.gmha(51545.0), float) and np.ndim(kavu.julday(2000, 1, 1)) == 0
    assert kavu.julday([[2000], [2001]], [1, 2, 3], 1).shape == (2, 3)
    with pytest.raises(ValueError):
        kavu.ctogd(np.zeros((4, 2)))  # a position has three components


def test_out_is_filled_and_returned():
    geod = np.empty((4, 5, 3))
    assert kavu.ctogd(POS, GHA, out=geod) is geod
    assert same(geod, kavu.ctogd(POS, GHA))
    g, p = np.empty((4, 5, 3)), np.empty((4, 5, 3, 3))
    res = kavu.ctogd_partials(POS, GHA, out=(g, p))
    assert res[0] is g and res[1] is p
    y, m, d = np.empty(3, np.intc), np.empty(3, np.intc), np.empty(3, np.intc)
    kavu.caldat([2451545, 0, -1], out=(y, m, d))
    assert [list(y), list(m), list(d)] == [[2000, -4713, -4714], [1, 1, 12], [1, 1, 31]]
    sun = np.empty((2, 3))
    assert kavu.sunpos([51545.0, 51546.0], out=sun) is sun
    t = np.empty(2, "datetime64[s]")
    assert kavu.jultotm([51545.0, 51545.5], out=t) is t
    assert str(t[1]) == "2000-01-02T00:00:00"


def test_strided_vectors_in_and_out():
    # Vectors whose components are not adjacent, and outputs written through
    # a view: the same bits as contiguous arrays.
    wide = np.zeros((4, 5, 6))
    wide[..., ::2] = POS
    dense_geod, dense_p = kavu.ctogd_partials(POS, GHA)
    g = np.zeros((3, 4, 5)).transpose(1, 2, 0)
    p = np.zeros((3, 3, 4, 5)).transpose(2, 3, 1, 0)
    kavu.ctogd_partials(wide[..., ::2], GHA, out=(g, p))
    assert same(g, dense_geod) and same(p, dense_p)
    # In place: the output overwrites its own input.
    x = POS.copy()
    kavu.ctogd(x, GHA, out=x)
    assert same(x, dense_geod)


def test_dtypes_of_arguments():
    years = np.array([1999, 2000, 2100])
    for dtype in (np.int16, np.int32, np.int64, np.uint16, np.uint32, np.uint64):
        assert list(kavu.daysInYear(years.astype(dtype))) == [365, 366, 365]
    assert list(kavu.daysInYear(np.array([-100, 0, 4], np.int8))) == [365, 366, 366]
    assert kavu.daysInYear(np.float32(2000.0).astype(np.int64)) == 366
    with pytest.raises(OverflowError, match="year = 2147483648"):
        kavu.julday(np.int64(2**31), 1, 1)
    with pytest.raises(OverflowError, match="jd = -2147483649"):
        kavu.caldat([0, -2**31 - 1])
    with pytest.raises(TypeError):
        kavu.julday(2000.5, 1, 1)  # no silent truncation of floats
    # float32 positions are widened exactly.
    p32 = POS.astype(np.float32)
    assert same(kavu.ctogd(p32), kavu.ctogd(p32.astype(np.float64)))


# Integer arguments of every kind of array: object arrays (what NumPy makes
# of Python integers beyond int64) are checked as int64 arrays are, and their
# floats and strings refused as float arrays are, never truncated or parsed.
FLOAT_REFUSED = "float array"


@pytest.mark.parametrize("year, expected", [
    (np.array([1999, 2000], dtype=object), [2451180, 2451545]),
    (np.array([np.int64(2000), True], dtype=object), [2451545, 1721424]),
    (np.array([2000 - 2**32], dtype=object), (OverflowError, "year = -4294965296")),
    (np.array([2000, 2**31], dtype=object), (OverflowError, "year = 2147483648")),
    (np.array([-2**70], dtype=object), (OverflowError, "year = -1180591620717411303424")),
    (np.array([2**64 - 1], dtype=np.uint64), (OverflowError, "year = 18446744073709551615")),
    (np.array([2000.0]), FLOAT_REFUSED),
    (np.array([2000.0], dtype=object), FLOAT_REFUSED),
    (np.array([2000.5], dtype=object), FLOAT_REFUSED),
    (np.array([2000, "2000"], dtype=object), FLOAT_REFUSED),
    (np.array([2000, None], dtype=object), FLOAT_REFUSED),
], ids=["object ints", "object int64 and bool", "object below int", "object above int",
        "object beyond int64", "uint64 above int", "float", "object integral float",
        "object float", "object string", "object None"])
def test_integer_arguments_by_dtype(year, expected):
    if isinstance(expected, list):
        assert list(kavu.julday(year, 1, 1)) == expected
        return
    if expected == FLOAT_REFUSED:
        with pytest.raises(TypeError) as float_error:
            kavu.julday(np.array([2000.5]), 1, 1)
        with pytest.raises(TypeError) as error:
            kavu.julday(year, 1, 1)
        assert type(error.value) is type(float_error.value)
        assert str(error.value) == str(float_error.value)
        return
    with pytest.raises(expected[0], match=f"^kavu.julday: {expected[1]} does not fit in a C int$"):
        kavu.julday(year, 1, 1)


def test_xarray_in_xarray_out():
    pos = xr.DataArray(POS, dims=("line", "pixel", "xyz"),
                       coords={"line": np.arange(4), "pixel": np.arange(5) * 10})
    gha = xr.DataArray(GHA, dims="pixel", coords={"pixel": np.arange(5) * 10})
    geod, partials = kavu.ctogd_partials(pos, gha)
    assert geod.dims == ("line", "pixel", "geod")
    assert partials.dims == ("line", "pixel", "geod", "xyz")
    assert (geod.pixel.values == pos.pixel.values).all()
    numpy_geod, numpy_partials = kavu.ctogd_partials(POS, GHA)
    assert same(geod.values, numpy_geod) and same(partials.values, numpy_partials)

    ground, status = kavu.locate(xr.DataArray(np.tile([7e6, 0, 0, 0, 7e3, 0], (3, 1)),
                                              dims=("t", "state")), [0, 0, 0],
                                 xr.DataArray([[0, 0.1], [0, 0.2], [0, 1.3]], dims=("t", "look")))
    assert ground.dims == ("t", "ground") and status.dims == ("t",)
    assert list(status.values) == [0, 0, 1] and np.isnan(ground.values[2]).all()

    jd = xr.DataArray([2451545, 2299161], dims="day")
    year, month, mday = kavu.caldat(jd)
    assert isinstance(year, xr.DataArray) and list(year.values) == [2000, 1582]
    t = kavu.rjd_to_datetime64(xr.DataArray([51545.0], dims="x"))
    # (xarray keeps datetimes as datetime64[ns].)
    assert isinstance(t, xr.DataArray) and t.values[0] == np.datetime64("2000-01-01T12:00")
    with pytest.raises(TypeError):
        kavu.gmha(xr.DataArray([1.0]), out=np.empty(1))


def test_dask_in_dask_out():
    d = da.from_array(POS, chunks=(2, 3, 3))
    geod = kavu.ctogd(d, GHA)
    assert isinstance(geod, da.Array) and geod.chunks == ((2, 2), (3, 2), (3,))
    assert same(geod.compute(), kavu.ctogd(POS, GHA))
    # A vector split across chunks is joined, not refused.
    split = da.from_array(POS, chunks=(2, 3, 2))
    assert same(kavu.ctogd(split, GHA).compute(), kavu.ctogd(POS, GHA))

    jd = np.arange(2299150, 2299170, dtype=np.int64)
    y, m, dd = kavu.caldat(da.from_array(jd, chunks=7))
    assert isinstance(y, da.Array) and y.dtype == np.intc
    assert same(np.stack(da.compute(y, m, dd)), np.stack(kavu.caldat(jd)))

    t = da.from_array(np.array([51545.0, np.nan, 51546.0]), chunks=1)
    sun = kavu.sunpos(t)
    assert sun.shape == (3, 3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        computed = sun.compute(scheduler="sync")
    assert np.isnan(computed[1]).all() and len(caught) == 1

    rjd = kavu.rjd_from_datetime64(da.from_array(np.array(["2000-01-01T12", "NaT"],
                                                          dtype="datetime64[ns]"), chunks=1))
    assert bits(rjd.compute()[:1]) == bits(51545.0) and np.isnan(rjd.compute()[1])


def test_xarray_backed_by_dask_stays_lazy():
    pos = xr.DataArray(da.from_array(POS, chunks=(2, 5, 3)), dims=("line", "pixel", "xyz"))
    geod = kavu.ctogd(pos, GHA)
    assert isinstance(geod, xr.DataArray) and isinstance(geod.data, da.Array)
    assert same(geod.values, kavu.ctogd(POS, GHA))
    year, month, mday = kavu.caldat(xr.DataArray(da.arange(2451540, 2451550, chunks=4,
                                                           dtype=np.int32), dims="d"))
    assert isinstance(month.data, da.Array) and list(mday.values[-2:]) == [4, 5]
