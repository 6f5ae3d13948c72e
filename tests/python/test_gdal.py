"""The product as GDAL (and so QGIS) sees it: eight band rasters of line x
pixel with geolocation arrays, on the ellipsoid the product states, and a
band warped onto a latitude/longitude grid with gdalwarp -geoloc."""
import json
import subprocess
import warnings

import numpy as np
import pytest

from kavu import l1b

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # third-party imports may warn about their dependencies
    import rasterio

LINES, PIXELS = 200, 64


@pytest.fixture(scope="module")
def product(tables, tmp_path_factory):
    d = tmp_path_factory.mktemp("gdal product")
    l1a = l1b.synth_granule(d / "g.hdf", start="2021-06-21T10:00:00", lines=LINES, pixels=PIXELS, seed=2)
    return d, l1b.process_granule(l1a, tables / "sample.hdf", d / "g l1b.nc")


def gdal(*args):
    run = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_gdal_sees_eight_bands_with_geolocation_on_our_ellipsoid(product):
    d, nc = product
    info = json.loads(gdal("gdalinfo", "-json", 'NETCDF:"%s":calibrated' % nc))
    assert info["size"] == [PIXELS, LINES]
    assert len(info["bands"]) == 8
    assert {b["type"] for b in info["bands"]} == {"Float32"}
    assert {b["noDataValue"] for b in info["bands"]} == {-999.0}
    assert {b["unit"] for b in info["bands"]} == {"mW cm-2 um-1 sr-1"}
    wkt = info["coordinateSystem"]["wkt"]
    assert 'ELLIPSOID["KAVU",6378136.3,298.25' in wkt.replace("\n", "").replace(" ", "")
    geoloc = info["metadata"]["GEOLOCATION"]
    assert geoloc["X_DATASET"] == 'NETCDF:"%s":longitude' % nc
    assert geoloc["Y_DATASET"] == 'NETCDF:"%s":latitude' % nc


def test_gdalwarp_puts_one_band_on_a_latitude_longitude_grid(product):
    d, nc = product
    # One band (gdalwarp of GDAL 3.6 has no -b): a VRT of band 6, which
    # keeps the geolocation arrays.
    vrt, tif = d / "band 5.vrt", d / "band 5.tif"
    gdal("gdal_translate", "-q", "-of", "VRT", "-b", "6", 'NETCDF:"%s":calibrated' % nc, vrt)
    gdal("gdalwarp", "-q", "-geoloc", "-t_srs", "EPSG:4326", "-tr", "0.02", "0.02", vrt, tif)
    info = json.loads(gdal("gdalinfo", "-json", "-stats", tif))
    assert len(info["bands"]) == 1
    assert info["coordinateSystem"]["wkt"].startswith('GEOGCRS["WGS 84"')
    west, north = info["cornerCoordinates"]["upperLeft"]
    east, south = info["cornerCoordinates"]["lowerRight"]
    with l1b.open_l1b(nc) as ds:
        lat, lon = ds["latitude"].values, ds["longitude"].values
        radiance = ds["calibrated"].sel(band=5).values
    # The grid covers the swath (GDAL pads the extent it suggests by a
    # fraction of a degree).
    assert west <= lon.min() and east >= lon.max() and south <= lat.min() and north >= lat.max()
    assert east - west < 1.25 * (lon.max() - lon.min()) and north - south < 1.25 * (lat.max() - lat.min())
    # Nearest-neighbour values are the band's own, the rest its fill.
    assert info["bands"][0]["noDataValue"] == -999.0
    with rasterio.open(tif) as f:
        warped = f.read(1)
    valid = warped[warped != -999.0]
    assert valid.size > 0.2 * warped.size  # a slanted strip in its bounding box
    assert np.isin(valid, radiance).all()
