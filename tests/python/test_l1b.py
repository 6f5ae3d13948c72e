"""kavu.l1b: the processor through ctypes, and the product through xarray.

Two ways in.  CTest's l1b_python sets KAVU_L1B_LIBRARY (the built
libkavu_l1b) and KAVU_TOOL (the kavu command): the module is then loaded
from its source file, so the package's compiled extension is not needed
(that run also passes --noconftest).  Run with the package's own suite
instead (the build-tree or an installed package), the package's kavu.l1b is
tested with the library it carries, and the calibration table comes from
KAVU_TEST_MAKE_TABLES.
"""

import hashlib
import importlib.util
import os
import subprocess

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = os.path.join(HERE, "..", "..", "python", "kavu", "l1b.py")
TOOL = os.environ.get("KAVU_TOOL")
MAKE_TABLES = os.environ.get("KAVU_TEST_MAKE_TABLES")
GRANULES = os.path.join(HERE, "..", "fixtures", "damaged-granules")


def _load():
    if not os.environ.get("KAVU_L1B_LIBRARY"):
        import kavu.l1b

        return kavu.l1b
    spec = importlib.util.spec_from_file_location("kavu_l1b_under_test", MODULE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


l1b = _load()


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("l1b with spaces")
    cal = d / "cal.hdf"
    if TOOL:
        subprocess.run([TOOL, "caltable", "sample", str(cal)], check=True, capture_output=True)
    elif MAKE_TABLES:
        subprocess.run([MAKE_TABLES, str(d)], check=True)
        os.rename(d / "sample.hdf", cal)
    else:
        pytest.skip("neither KAVU_TOOL nor KAVU_TEST_MAKE_TABLES is set to make a calibration table")
    l1a = l1b.synth_granule(d / "a.hdf", start="2021-12-31T23:59:58", lines=40, pixels=32, seed=5)
    return d, l1a, cal


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_the_product_opens_with_decoded_times_and_coordinates(inputs):
    d, l1a, cal = inputs
    out = l1b.process_granule(l1a, cal, d / "b.nc", threads=3)
    assert out == d / "b.nc"
    with l1b.open_l1b(out) as ds:
        assert dict(ds.sizes) == {"line": 40, "band": 8, "pixel": 32, "xyz": 3}
        t = ds["scan_line_time"]
        assert t.dtype == np.dtype("datetime64[ns]")
        # 23:59:58 plus 12 lines of 180 ms is past midnight, into 2022.
        assert t.values[0] == np.datetime64("2021-12-31T23:59:58.000")
        assert t.values[12] == np.datetime64("2022-01-01T00:00:00.160")
        assert (np.diff(t.values) == np.timedelta64(180, "ms")).all()
        for name in ("latitude", "longitude", "scan_line_time", "wavelength"):
            assert name in ds.coords
        cal_v = ds["calibrated"]
        assert cal_v.dims == ("band", "line", "pixel")
        assert cal_v.dtype == np.float32
        assert {"latitude", "longitude", "scan_line_time"} <= set(cal_v.coords)
        assert cal_v.attrs["units"] == "mW cm-2 um-1 sr-1"
        assert cal_v.attrs["standard_name"] == "toa_outgoing_radiance_per_unit_wavelength"
        assert ds["latitude"].attrs["standard_name"] == "latitude"
        assert ds["latitude"].attrs["units"] == "degrees_north"
        assert ds["solar_zenith_angle"].attrs["units"] == "degree"
        # Decoded fill values: NaN nowhere in a granule that sees the Earth.
        assert not np.isnan(ds["latitude"].values).any()
        assert float(ds["latitude"].min()) > 30 and float(ds["latitude"].max()) < 50
        flags = ds["quality_flags"]
        assert len(flags.attrs["flag_masks"]) == len(flags.attrs["flag_meanings"].split())
        a = ds.attrs
        assert a["Conventions"] == "CF-1.10, ACDD-1.3"
        assert a["input_l1a_sha256"] == sha256(l1a)
        assert a["calibration_sha256"] == sha256(cal)
        assert a["input_l1a_file"] == "a.hdf"
        assert a["time_coverage_start"] == "2021-12-31T23:59:58.000Z"
        assert a["time_coverage_end"] == "2022-01-01T00:00:05.020Z"
        assert a["calibration_entry"] == 4


def test_the_command_and_the_module_write_the_same_file(inputs, monkeypatch):
    if not TOOL:
        pytest.skip("KAVU_TOOL (the kavu command) is not set")
    d, l1a, cal = inputs
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    (d / "cmd").mkdir()
    (d / "py").mkdir()
    subprocess.run([TOOL, "l1b", str(l1a), "--cal", str(cal), "-o", str(d / "cmd" / "b.nc"), "-q"], check=True)
    # threads=0 means what --threads 0 (the command's default) means.
    l1b.process_granule(l1a, cal, d / "py" / "b.nc", threads=0)
    assert (d / "cmd" / "b.nc").read_bytes() == (d / "py" / "b.nc").read_bytes()
    assert "calibration entry  4" in l1b.l1b_summary(d / "py" / "b.nc")


def test_bad_input_raises_with_the_librarys_message(inputs):
    d, l1a, cal = inputs
    (d / "text.hdf").write_text("not HDF\n")
    cases = [
        (d / "absent.hdf", cal, l1b.BAD_L1A, "absent.hdf: no such file"),
        (d, cal, l1b.BAD_L1A, ": is a directory"),
        (d / "text.hdf", cal, l1b.BAD_L1A, "text.hdf: is not an HDF4 file"),
        (l1a, d / "absent.hdf", l1b.BAD_CAL, "absent.hdf: no such file"),
        (l1a, d / "text.hdf", l1b.BAD_CAL, "text.hdf: not an HDF4 file (no HDF4 signature)"),
        (os.path.join(GRANULES, "no-scan-lines.hdf"), cal, l1b.BAD_L1A, "dataset 'counts' holds no scan lines"),
        (os.path.join(GRANULES, "sdstart-double-free.hdf"), cal, l1b.BAD_L1A, "sdstart-double-free.hdf: is damaged: "),
    ]
    for granule, table, code, fault in cases:
        with pytest.raises(l1b.L1BError) as e:
            l1b.process_granule(granule, table, d / "bad.nc")
        assert isinstance(e.value, RuntimeError)
        assert e.value.code == code
        assert fault in str(e.value)
        assert "\n" not in str(e.value)
        assert not (d / "bad.nc").exists()
    with pytest.raises(l1b.L1BError) as e:
        l1b.process_granule(l1a, cal, d / "no" / "such" / "b.nc")
    assert e.value.code == l1b.BAD_OUTPUT
    for threads in (-1, 2.5, True):
        with pytest.raises(ValueError):
            l1b.process_granule(l1a, cal, d / "bad.nc", threads=threads)
    with pytest.raises(l1b.L1BError) as e:
        l1b.l1a_info(d / "text.hdf")
    assert "is not an HDF4 file" in e.value.listing
    with pytest.raises(l1b.L1BError) as e:
        l1b.l1a_info(os.path.join(GRANULES, "no-scan-lines.hdf"))
    assert "holds no scan lines" in e.value.listing
    assert "no faults" in l1b.l1a_info(l1a)


def test_open_l1a_gives_every_dataset_as_the_processor_reads_it(inputs):
    d, l1a, cal = inputs
    g = l1b.open_l1a(l1a)
    assert dict(g.sizes) == {"line": 40, "band": 8, "pixel": 32, "xyz": 3, "pitch_roll_yaw": 3}
    layout = {  # docs/formats.md: type, dimensions, units
        "counts": ("int16", ("line", "band", "pixel"), "1"),
        "year": ("int16", ("line",), "1"), "day": ("int16", ("line",), "1"),
        "msec": ("int32", ("line",), "ms"), "detector": ("int16", ("line",), "1"),
        "temperature": ("int16", ("line",), "1"),
        "sc_position": ("float64", ("line", "xyz"), "m"),
        "sc_velocity": ("float64", ("line", "xyz"), "m s-1"),
        "sc_attitude": ("float64", ("line", "pitch_roll_yaw"), "rad"),
        "tilt": ("float64", ("line",), "rad"), "scan_angle": ("float64", ("pixel",), "rad"),
        "band_wavelength": ("float32", ("band",), "nm"),
    }
    assert set(g.data_vars) == set(layout)
    for name, (dtype, dims, units) in layout.items():
        v = g[name]
        assert (v.dtype, v.dims, v.attrs["units"]) == (np.dtype(dtype), dims, units), name
        assert v.attrs["long_name"]
    assert list(g["counts"].attrs["valid_range"]) == [0, 4095] and g["counts"].attrs["_FillValue"] == -1
    assert list(g["detector"].attrs["valid_range"]) == [0, 95]
    assert list(g["detector"].values) == [i % 96 for i in range(40)]
    # The times: decoded across New Year, as open_l1b decodes the product's.
    t = g["scan_line_time"]
    assert t.dtype == np.dtype("datetime64[ns]")
    assert t.values[0] == np.datetime64("2021-12-31T23:59:58.000")
    assert t.values[12] == np.datetime64("2022-01-01T00:00:00.160")
    assert (g["year"].values[12], g["day"].values[12], g["msec"].values[12]) == (2022, 1, 160)
    a = g.attrs
    assert (a["start_year"], a["start_day"], a["start_msec"], a["spix"]) == (2021, 365, 86398000, 1)
    assert (a["end_day"], a["instrument"], a["time_coverage_start"]) == (1, "KAVU", "2021-12-31T23:59:58.000Z")
    out = l1b.process_granule(l1a, cal, d / "for_times.nc")
    with l1b.open_l1b(out) as product:
        assert (product["scan_line_time"].values == t.values).all()
        assert (product["detector"].values == g["detector"].values).all()
    # A granule the processor refuses is refused with its words.
    (d / "text.hdf").write_text("not HDF\n")
    for bad, fault in [(d / "absent.hdf", "absent.hdf: no such file"),
                       (d / "text.hdf", "text.hdf: is not an HDF4 file")]:
        with pytest.raises(l1b.L1BError) as e:
            l1b.open_l1a(bad)
        assert e.value.code == l1b.BAD_L1A and str(e.value).endswith(fault)
