"""The product where users work: reflectance, the satpy reader and its
composites, maps through pyresample, GeoTIFF and PNG, and kavu-map."""
import math
import os
import pathlib
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
import xarray as xr

import kavu
from kavu import l1b

with warnings.catch_warnings():
    # Third-party imports may warn about their own dependencies.
    warnings.simplefilter("ignore")
    import rasterio
    from PIL import Image
    from pyresample.geometry import AreaDefinition, SwathDefinition
    from satpy import Scene
    from satpy.dataset import DataQuery

    import kavu.map
    import kavu.satpy
    from kavu.satpy.l1b import lines_per_chunk

# satpy, pyresample and their dependencies warn about each other; that is
# not what these tests are about.
pytestmark = pytest.mark.filterwarnings("ignore")

LINES, PIXELS = 250, 48
START = "2021-06-21T10:00:00"
SECOND = "2021-06-21T10:00:45"  # 250 lines of 180 ms after START


@pytest.fixture(scope="module")
def products(tables, tmp_path_factory):
    """Two consecutive small products (250 lines: two whole detector cycles
    and a part of one) and a NetCDF file that is not one."""
    d = tmp_path_factory.mktemp("satpy products")
    cal = tables / "sample.hdf"
    out = []
    for name, start in (("first", START), ("second", SECOND)):
        l1a = l1b.synth_granule(d / (name + ".hdf"), start=start, lines=LINES, pixels=PIXELS, seed=3)
        out.append(l1b.process_granule(l1a, cal, d / (name + " l1b.nc")))
    other = d / "other.nc"
    xr.Dataset({"x": (("line", "pixel"), np.zeros((2, 3), np.float32))}, attrs={"title": "x"}).to_netcdf(other)
    return d, out[0], out[1], other


@pytest.fixture(autouse=True)
def satpy_config():
    kavu.satpy.use_config()


def scene(*files, **reader_kwargs):
    return Scene(filenames=[str(f) for f in files], reader="kavu_l1b", reader_kwargs=reader_kwargs or None)


def test_reader_loads_bands_angles_flags_area_and_times(products):
    d, first, _, _ = products
    scn = scene(first)
    names = set(scn.available_dataset_names())
    assert {"band%d" % b for b in range(8)} | {
        "latitude", "longitude", "solar_zenith_angle", "solar_azimuth_angle",
        "satellite_zenith_angle", "satellite_azimuth_angle", "quality_flags"} <= names
    assert {"true_color", "natural_color"} <= set(scn.available_composite_names())
    rad, refl = DataQuery(name="band5", calibration="radiance"), DataQuery(name="band5", calibration="reflectance")
    scn.load([rad, refl, "solar_zenith_angle", "satellite_zenith_angle", "quality_flags"])
    with xr.open_dataset(first) as ds:
        calibrated = ds["calibrated"].sel(band=5).values
        e0 = float(l1b.band_irradiance(ds).sel(band=5))
        dist = l1b.product_earth_sun_distance(ds)
        r = scn[rad]
        assert r.dims == ("y", "x") and r.shape == (LINES, PIXELS) and r.dtype == np.float32
        assert r.attrs["units"] == "mW cm-2 um-1 sr-1"
        assert r.attrs["standard_name"] == "toa_outgoing_radiance_per_unit_wavelength"
        np.testing.assert_array_equal(r.values, calibrated)
        # The reader's reflectance is the package's formula, in percent.
        f = scn[refl]
        assert f.attrs["units"] == "%" and f.attrs["standard_name"] == "toa_bidirectional_reflectance"
        np.testing.assert_array_equal(f.values, l1b.toa_reflectance(calibrated, e0, dist) * np.float32(100))
        assert f.attrs["wavelength"].central == pytest.approx(0.670)
        assert (f.attrs["wavelength"].min, f.attrs["wavelength"].max) == pytest.approx((0.660, 0.680))
        np.testing.assert_array_equal(scn["solar_zenith_angle"].values, ds["solar_zenith_angle"].values)
        np.testing.assert_array_equal(scn["satellite_zenith_angle"].values, ds["sensor_zenith_angle"].values)
        flags = scn["quality_flags"]
        assert flags.dtype == np.uint32
        np.testing.assert_array_equal(flags.values, ds["quality_flags"].values)
        assert flags.attrs["flag_meanings"].split()[0] == "line_of_sight_misses_earth"
        area = r.attrs["area"]
        assert isinstance(area, SwathDefinition)
        assert area.crs.ellipsoid.semi_major_metre == 6378136.3
        assert area.crs.ellipsoid.inverse_flattening == pytest.approx(298.257, abs=1e-9)
        lons, lats = area.get_lonlats()
        np.testing.assert_array_equal(lats, ds["latitude"].values)
        np.testing.assert_array_equal(lons, ds["longitude"].values)
        # The spacecraft at the middle line, geodetic: 705 km up.
        orbit = r.attrs["orbital_parameters"]
        pos = ds["spacecraft_position"].values[LINES // 2]
        lat, lon, height = kavu.ctogd(pos)
        assert orbit == {"satellite_actual_latitude": float(np.degrees(lat)),
                         "satellite_actual_longitude": float(np.degrees(lon)),
                         "satellite_actual_altitude": float(height)}
        assert 690e3 < orbit["satellite_actual_altitude"] < 730e3
        assert str(r.attrs["start_time"]) == "2021-06-21 10:00:00"
        assert str(r.attrs["end_time"]) == "2021-06-21 10:00:44.820000"
        assert r.attrs["sensor"] == "kavu"


def test_the_reader_refuses_what_is_not_a_product(products):
    d, first, _, other = products
    with pytest.raises(ValueError, match="other.nc: not a KAVU Level-1B product"):
        scene(other)


@pytest.mark.parametrize("file_chunk, wanted, lines", [
    (96, 4096, 4128),   # satpy's default: 43 detector cycles
    (96, 10, 96),       # never less than one chunk of the file
    (96, 150, 192),     # the nearest whole multiple
    (64, 100, 192),     # a multiple of both the file's chunk and the cycle
    (960, 100, 960),
])
def test_chunk_lines_are_whole_file_chunks_and_detector_cycles(file_chunk, wanted, lines):
    assert lines_per_chunk(file_chunk, wanted) == lines


def test_dask_chunks_follow_the_files_chunks(products):
    d, first, _, _ = products
    for kwargs, chunks in (({}, ((LINES,), (PIXELS,))), ({"chunk_lines": 100}, ((96, 96, 58), (PIXELS,)))):
        scn = scene(first, **kwargs)
        scn.load(["band0", "latitude"])
        assert scn["band0"].chunks == chunks
        assert scn["latitude"].chunks == chunks


def test_several_granules_load_as_one_scene(products):
    d, first, second, _ = products
    scn = scene(second, first)  # any order: satpy sorts by time
    scn.load([DataQuery(name="band7", calibration="radiance"), "latitude"])
    band = scn["band7"]
    assert band.shape == (2 * LINES, PIXELS)
    assert str(scn.start_time) == "2021-06-21 10:00:00"
    assert str(scn.end_time) == "2021-06-21 10:01:29.820000"
    with xr.open_dataset(first) as a, xr.open_dataset(second) as b:
        np.testing.assert_array_equal(band.values[:LINES], a["calibrated"].sel(band=7).values)
        np.testing.assert_array_equal(band.values[LINES:], b["calibrated"].sel(band=7).values)
        lats = np.concatenate([a["latitude"].values, b["latitude"].values])
    np.testing.assert_array_equal(band.attrs["area"].get_lonlats()[1], lats)


def test_the_entry_points_find_the_reader_and_composites(tmp_path):
    # An installed package's metadata, as pip writes it, on a path of its own.
    info = tmp_path / "kavu-0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: kavu\nVersion: 0\n")
    pyproject = (pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    section = pyproject.split('[project.entry-points."satpy.readers"]')[1].split("\n\n")[0]
    assert section.strip() == 'kavu = "kavu.satpy"'
    (info / "entry_points.txt").write_text("[satpy.readers]\nkavu = kavu.satpy\n\n"
                                           "[satpy.composites]\nkavu = kavu.satpy\n")
    env = {k: v for k, v in os.environ.items() if k != "SATPY_CONFIG_PATH"}
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env.get("PYTHONPATH", "")])
    code = textwrap.dedent("""
        import warnings
        warnings.simplefilter("ignore")
        from satpy.readers import configs_for_reader
        from satpy._config import get_entry_points_config_dirs
        found = [c for configs in configs_for_reader("kavu_l1b") for c in configs]
        assert any(c.endswith("readers/kavu_l1b.yaml") for c in found), found
        dirs = get_entry_points_config_dirs("satpy.composites", include_config_path=False)
        assert any(d.endswith("kavu/satpy/etc") for d in dirs), dirs
        print("found")
    """)
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert run.returncode == 0 and run.stdout == "found\n", run.stderr


def test_reflectance_of_a_known_scene_within_float32_rounding():
    rho = np.array([[0.02, 0.05, 0.3], [0.8, 1.1, 0.0]])
    sza = np.array([[0.0, 30.0, 60.0], [75.0, 89.0, 45.0]])
    e0, d = 152.31, 1.0162422830850992
    # The radiance such a scene sends, rounded once to the product's float32.
    radiance = (rho * e0 * np.cos(np.radians(sza)) / (math.pi * d * d)).astype(np.float32)
    got = kavu.toa_reflectance(radiance, e0, d, sza.astype(np.float32))
    assert got.dtype == np.float32
    # Two roundings to float32 (the radiance, the result) of half an ulp each.
    np.testing.assert_allclose(got, rho, rtol=2.0 ** -23, atol=0)
    unnorm = kavu.toa_reflectance(radiance, e0, d)
    np.testing.assert_allclose(unnorm, rho * np.cos(np.radians(sza)), rtol=2.0 ** -23, atol=1e-12)
    # No reflectance without a value or without the Sun.
    out = kavu.toa_reflectance(np.array([np.nan, 10.0, 10.0], np.float32), e0, d,
                               np.array([10.0, 90.0, 120.0], np.float32))
    assert np.isnan(out).all()


def test_open_l1b_adds_reflectance_lazily(products):
    d, first, _, _ = products
    with l1b.open_l1b(first, reflectance="both") as ds:
        rho = ds["toa_bidirectional_reflectance"]
        assert rho.chunks is not None  # Dask: nothing computed yet
        assert rho.dims == ds["calibrated"].dims and rho.dtype == np.float32
        assert rho.attrs["standard_name"] == "toa_bidirectional_reflectance" and rho.attrs["units"] == "1"
        e0 = l1b.band_irradiance(ds)
        dist = l1b.product_earth_sun_distance(ds)
        want = l1b.toa_reflectance(ds["calibrated"].load(), e0, dist, ds["solar_zenith_angle"].load())
        np.testing.assert_array_equal(rho.values, want.transpose(*rho.dims).values)
        unnorm = ds["toa_reflectance_unnormalised"]
        assert "standard_name" not in unnorm.attrs
        np.testing.assert_array_equal(
            unnorm.values, l1b.toa_reflectance(ds["calibrated"].load(), e0, dist).transpose(*rho.dims).values)
        # A product without the distance gets the same from its line times.
        assert l1b.earth_sun_distance(ds["scan_line_time"].values) == pytest.approx(dist, rel=1e-15)
        assert float(e0[5]) == pytest.approx(152.31)
    for bad in ("sun", 1, None):
        with pytest.raises(ValueError):
            l1b.open_l1b(first, reflectance=bad)
    with l1b.open_l1b(first) as ds:
        assert "toa_bidirectional_reflectance" not in ds


def small_area(scn):
    lons, lats = scn["true_color"].attrs["area"].get_lonlats()
    lat0, lon0 = float(np.nanmean(lats)), float(np.nanmean(lons))
    return AreaDefinition("small", "small", "small",
                          {"proj": "laea", "lat_0": lat0, "lon_0": lon0, "ellps": "WGS84"},
                          40, 30, (-60000.0, -45000.0, 60000.0, 45000.0))


def test_composites_resampled_and_saved_as_geotiff_and_png(products):
    d, first, _, _ = products
    scn = scene(first)
    scn.load(["true_color", "natural_color", "latitude"])
    assert scn["true_color"].sizes["bands"] == 3
    local = scn.resample(small_area(scn), resampler="nearest")
    out = d / "composites"
    out.mkdir()
    local.save_dataset("true_color", filename=str(out / "tc.tif"), writer="geotiff")
    local.save_dataset("natural_color", filename=str(out / "nc.png"), writer="simple_image")
    with rasterio.open(out / "tc.tif") as f:
        assert (f.width, f.height) == (40, 30)
        assert f.dtypes[:3] == ("uint8",) * 3
        assert f.crs.to_dict()["proj"] == "laea"
        rgb = f.read()[:3]
    assert rgb.max() > 0
    with Image.open(out / "nc.png") as im:
        assert im.size == (40, 30) and im.mode in ("RGB", "RGBA")


def run_map(*args):
    return subprocess.run([sys.executable, "-m", "kavu.map", *map(str, args)], capture_output=True, text=True)


def test_kavu_map_writes_float_geotiffs_with_units_and_rgb_maps(products, tmp_path):
    d, first, second, _ = products
    tif = tmp_path / "band 5.tif"
    run = run_map(first, second, "-o", tif, "--band", 5, "--area", "EPSG:4326", "--resolution", 0.02)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # no progress when stderr is not a terminal
    with rasterio.open(tif) as f:
        assert f.count == 1 and f.dtypes[0] == "float32"
        assert f.nodata == -999.0
        assert f.units == ("%",)
        assert f.crs.to_epsg() == 4326
        assert f.res == pytest.approx((0.02, 0.02), rel=1e-3)
        values = f.read(1)
    valid = values[values != -999.0]
    assert valid.size > 0 and np.isfinite(valid).all() and valid.min() >= 0
    area_file = tmp_path / "areas.yaml"
    area_file.write_text(textwrap.dedent("""
        box:
          description: a small box on the swath
          projection: {proj: eqc, ellps: WGS84}
          shape: {height: 30, width: 40}
          area_extent:
            lower_left_xy: [1000000, 4000000]
            upper_right_xy: [1400000, 4300000]
    """))
    png = tmp_path / "tc.png"
    assert kavu.map.main([str(first), "-o", str(png), "--area-file", str(area_file), "-q"]) == 0
    with Image.open(png) as im:
        assert im.size == (40, 30) and im.mode in ("RGB", "RGBA")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["areas.yaml", "band 5.tif", "tc.png"]


def test_kavu_map_refuses_bad_input_in_one_line(products, tmp_path, capsys):
    d, first, _, other = products
    text = tmp_path / "notes.txt"
    text.write_text("not NetCDF\n")
    out = tmp_path / "out"
    (out / "dir.tif").mkdir(parents=True)
    cases = [
        ([other, "-o", out / "m.png"], "other.nc: not a KAVU Level-1B product"),
        ([text, "-o", out / "m.png"], "notes.txt: not a KAVU Level-1B product (not NetCDF"),
        ([d / "absent.nc", "-o", out / "m.png"], "absent.nc: no such file"),
        ([first, "-o", out / "m.png", "--area", "EPSG:999999"], "--area 'EPSG:999999': not a known CRS"),
        ([first, "-o", out / "m.png", "--band", 9], "--band 9: the products have bands 0, 1, 2, 3, 4, 5, 6, 7"),
        ([first, "-o", out / "m.png", "--composite", "sunset"], "--composite sunset: not a composite"),
        ([first, "-o", out / "m.jpg"], "m.jpg: the map's name must end in .tif, .tiff or .png"),
        ([first, "-o", out / "dir.tif"], "dir.tif: exists and is not a regular file; not replaced"),
        ([first, "-o", out / "m.png", "--area-file", tmp_path / "none.yaml"],
         "none.yaml: no such area file"),
        ([first, "-o", out / "m.png", "--area-file", first], "l1b.nc: not an area file"),
        ([first, "-o", out / "m.png", "--area-file", first, "--resolution", 5], "--resolution goes with --area"),
    ]
    for args, fault in cases:
        assert kavu.map.main([str(a) for a in args]) == 1, fault
        err = capsys.readouterr().err
        assert err.startswith("kavu-map: ") and fault in err, err
        assert err.count("\n") == 1, err
        assert [p.name for p in out.iterdir()] == ["dir.tif"]
    # The command line itself: the same line and status.
    run = run_map(other, "-o", out / "m.tif")
    assert run.returncode == 1 and run.stderr.count("\n") == 1 and "not a KAVU Level-1B product" in run.stderr
    assert [p.name for p in out.iterdir()] == ["dir.tif"]


def test_the_band_table_is_what_the_solar_spectrum_gives():
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "band_irradiance.py"
    run = subprocess.run([sys.executable, str(script), "--check"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
