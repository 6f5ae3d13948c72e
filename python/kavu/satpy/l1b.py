"""satpy file handler of the KAVU Level-1B product (NetCDF-4, CF).

Each file is one granule: bands ``band0`` .. ``band7`` as ``radiance``
(mW cm-2 um-1 sr-1, the product's ``calibrated``) or ``reflectance`` (%,
pi L d^2 / E0 by kavu.l1b.toa_reflectance, without the sun-zenith
normalisation, which satpy's ``sunz_corrected`` modifier applies), the
angles under satpy's names, ``quality_flags``, and ``longitude`` and
``latitude``, from which satpy builds the SwathDefinition.  Several
granules passed together load as one scene, in time order.

Arrays are Dask arrays whose chunks span the whole swath and hold a whole
number of the file's own chunks of lines (never a part of one, so no chunk
of the file is read twice) and of detector cycles: about satpy's chunk size
(PYTROLL_CHUNK_SIZE) in lines, or ``chunk_lines`` given to the reader
(``reader_kwargs={"chunk_lines": 192}``), rounded to such a multiple.
"""
import datetime as dt
import math

import numpy as np
import xarray as xr
from satpy.readers.file_handlers import BaseFileHandler
from satpy.readers.yaml_reader import FileYAMLReader

from kavu.l1b import band_irradiance, product_earth_sun_distance, toa_reflectance

DETECTOR_CYCLE = 96  # lines: every detector element once
RADIANCE_UNITS = "mW cm-2 um-1 sr-1"

# Reader dataset name -> product variable.
_FILE_KEYS = {
    "longitude": "longitude",
    "latitude": "latitude",
    "solar_zenith_angle": "solar_zenith_angle",
    "solar_azimuth_angle": "solar_azimuth_angle",
    "satellite_zenith_angle": "sensor_zenith_angle",
    "satellite_azimuth_angle": "sensor_azimuth_angle",
    "quality_flags": "quality_flags",
}


class NotKavuL1B(ValueError):
    """The file is not a KAVU Level-1B product."""


def _iso_time(text):
    return dt.datetime.strptime(text.rstrip("Z"), "%Y-%m-%dT%H:%M:%S.%f")


def check_product(ds, filename):
    """Raises NotKavuL1B naming the file unless ds is a KAVU Level-1B
    product with the variables the reader takes."""
    a = ds.attrs
    if a.get("instrument") != "KAVU" or a.get("processing_level") != "L1B":
        raise NotKavuL1B("%s: not a KAVU Level-1B product (no instrument \"KAVU\" and processing_level "
                         "\"L1B\" in its global attributes)" % filename)
    missing = [v for v in ["calibrated", "band", "scan_line_time", *_FILE_KEYS.values()] if v not in ds.variables]
    if missing:
        raise NotKavuL1B("%s: a KAVU Level-1B product without the variable '%s'" % (filename, missing[0]))
    for key in ("time_coverage_start", "time_coverage_end"):
        try:
            _iso_time(str(a[key]))
        except (KeyError, ValueError):
            raise NotKavuL1B("%s: global attribute '%s' is missing or not an ISO time" % (filename, key)) from None


def lines_per_chunk(file_chunk, wanted):
    """Lines per Dask chunk: a whole multiple (at least one) of both the
    file's chunk of lines and the detector cycle, as close to wanted as
    such multiples come."""
    base = math.lcm(max(int(file_chunk), 1), DETECTOR_CYCLE)
    return base * max(1, int(round(wanted / base)))


class KavuFileYAMLReader(FileYAMLReader):
    """satpy's reader of files, with the swath on the ellipsoid the products
    state (their grid mapping ``crs``) instead of satpy's default WGS84."""

    def _make_swath_definition_from_lons_lats(self, lons, lats):
        sdef = super()._make_swath_definition_from_lons_lats(lons, lats)
        for handlers in self.file_handlers.values():
            for fh in handlers:
                crs = fh.crs()
                if crs is not None:
                    sdef.crs = crs
                    return sdef
        return sdef


class KavuL1BFileHandler(BaseFileHandler):
    """One KAVU Level-1B granule."""

    def __init__(self, filename, filename_info, filetype_info, chunk_lines=None):
        super().__init__(filename, filename_info, filetype_info)
        import satpy

        try:
            nc = xr.open_dataset(filename)
        except (OSError, ValueError) as e:
            raise NotKavuL1B("%s: cannot be read as NetCDF (%s)" % (filename, e)) from None
        try:
            check_product(nc, filename)
        except BaseException:
            nc.close()
            raise
        self.lines = nc.sizes["line"]
        wanted = chunk_lines if chunk_lines is not None else satpy.CHUNK_SIZE
        self.chunk_lines = lines_per_chunk(self._file_chunk_lines(nc), wanted)
        self.nc = nc.chunk({"line": self.chunk_lines, "pixel": -1, "band": 1})
        self._start = _iso_time(nc.attrs["time_coverage_start"])
        self._end = _iso_time(nc.attrs["time_coverage_end"])
        self._d = None
        self._e0 = None

    @staticmethod
    def _file_chunk_lines(ds):
        var = ds["calibrated"]
        sizes = var.encoding.get("chunksizes")
        if not sizes:
            return ds.sizes["line"]
        return dict(zip(var.dims, sizes))["line"]

    @property
    def start_time(self):
        return self._start

    @property
    def end_time(self):
        return self._end

    @property
    def sensor_names(self):
        return {"kavu"}

    def bands(self):
        """(band number, centre um, width um) of each band of the file."""
        numbers = [int(b) for b in self.nc["band"].values]
        centres = self.nc["wavelength"].values.astype(float) / 1000.0
        if "band_width" in self.nc:
            widths = self.nc["band_width"].values.astype(float) / 1000.0
        else:
            from kavu._bands import BANDS

            table = {row[0]: row[2] for row in BANDS}
            widths = [table.get(b, 0.0) / 1000.0 for b in numbers]
        return list(zip(numbers, centres, widths))

    def available_datasets(self, configured_datasets=None):
        seen = set()
        for is_avail, ds_info in configured_datasets or []:
            seen.add(ds_info["name"])
            if is_avail is not None:
                yield is_avail, ds_info
            else:
                yield self.file_type_matches(ds_info["file_type"]), ds_info
        for number, centre, width in self.bands():
            name = "band%d" % number
            if name in seen:
                continue
            common = {
                "name": name,
                "file_type": self.filetype_info["file_type"],
                "band": number,
                "wavelength": (round(centre - width / 2, 6), round(centre, 6), round(centre + width / 2, 6)),
                "coordinates": ("longitude", "latitude"),
                "modifiers": (),
            }
            yield True, {**common, "calibration": "reflectance", "units": "%",
                         "standard_name": "toa_bidirectional_reflectance"}
            yield True, {**common, "calibration": "radiance", "units": RADIANCE_UNITS,
                         "standard_name": "toa_outgoing_radiance_per_unit_wavelength"}

    def _yx(self, da):
        da = da.rename({"line": "y", "pixel": "x"})
        return da.drop_vars([c for c in da.coords if c not in da.dims])

    def earth_sun_distance(self):
        if self._d is None:
            self._d = product_earth_sun_distance(self.nc)
        return self._d

    def irradiance(self, band):
        if self._e0 is None:
            self._e0 = band_irradiance(self.nc)
        return float(self._e0.sel(band=band).values)

    def crs(self):
        """The geographic CRS of the positions (pyproj), from the product's
        grid mapping; None for a product without one."""
        if "crs" not in self.nc:
            return None
        from pyproj import CRS

        a = self.nc["crs"].attrs
        if "crs_wkt" in a:
            return CRS.from_wkt(a["crs_wkt"])
        return CRS.from_cf(dict(a))

    def orbital_parameters(self):
        """The spacecraft at the granule's middle line, geodetic (degrees,
        m above the ellipsoid), when the product carries its position."""
        if "spacecraft_position" not in self.nc:
            return {}
        from kavu import ctogd

        pos = self.nc["spacecraft_position"].isel(line=self.lines // 2).values.astype(np.float64)
        lat, lon, height = ctogd(pos)
        return {
            "satellite_actual_latitude": float(np.degrees(lat)),
            "satellite_actual_longitude": float(np.degrees(lon)),
            "satellite_actual_altitude": float(height),
        }

    def get_dataset(self, dataset_id, ds_info):
        name = dataset_id["name"]
        if name in _FILE_KEYS:
            data = self._yx(self.nc[_FILE_KEYS[name]])
        elif "band" in ds_info:
            band = ds_info["band"]
            radiance = self._yx(self.nc["calibrated"].sel(band=band))
            if dataset_id["calibration"] == "radiance":
                data = radiance
            else:
                rho = toa_reflectance(radiance, self.irradiance(band), self.earth_sun_distance())
                data = rho * np.float32(100.0)
        else:
            return None
        attrs = {k: v for k, v in data.attrs.items() if k not in ("coordinates", "_FillValue", "valid_range")}
        attrs.update(ds_info)
        attrs.update({
            "platform_name": self.nc.attrs.get("platform", "KAVU"),
            "sensor": "kavu",
            "start_time": self.start_time,
            "end_time": self.end_time,
            "rows_per_scan": 1,
            "orbital_parameters": self.orbital_parameters(),
        })
        if "band" in ds_info:
            attrs["earth_sun_distance"] = self.earth_sun_distance()
            attrs["band_solar_irradiance"] = self.irradiance(ds_info["band"])
        if name == "quality_flags":
            flags = self.nc["quality_flags"]
            attrs["flag_masks"] = flags.attrs["flag_masks"]
            attrs["flag_meanings"] = flags.attrs["flag_meanings"]
        data.attrs = attrs
        return data


__all__ = ["KavuFileYAMLReader", "KavuL1BFileHandler", "NotKavuL1B", "check_product", "lines_per_chunk"]
