"""Maps of KAVU Level-1B products: satpy reads, pyresample resamples, satpy
and rasterio write.

    kavu-map L1B.nc... -o map.tif|map.png
             [--area EPSG:CODE|PROJ [--resolution R] | --area-file YAML [--area-name NAME]]
             [--composite true_color | --band N [--calibration radiance|reflectance]]

Several granules make one mosaic (satpy loads them as one swath).  Without
``--area`` the map is in geographic coordinates (EPSG:4326).  An area given
by its CRS takes its extent from the swath, at ``--resolution`` in the CRS's
units (default 0.01 degree or 1000 m); an area file is pyresample's YAML,
the area named by ``--area-name`` or the file's only one.

Output by suffix: ``.tif``/``.tiff`` GeoTIFF, ``.png`` PNG.  A composite is
an 8-bit RGB image.  A band in a GeoTIFF is float32 in its physical units
(``%`` for reflectance, mW cm-2 um-1 sr-1 for radiance), the units in the
band's unit type and tags, the fill value -999 as its nodata value; in a
PNG it is an 8-bit grey image stretched by satpy's enhancement.

The map appears whole or not at all: it is written under a temporary name
beside the target and renamed at the end.  A fault (an input that is not a
KAVU Level-1B product, an unknown area, band or composite, an unwritable
output) is one line on stderr and exit status 1, with nothing written.
Progress is shown on stderr when it is a terminal (``--progress`` always,
``--quiet`` never).
"""

import argparse
import logging
import os
import signal
import sys
import tempfile
import time
import warnings

PROG = "kavu-map"
FILL_VALUE = -999.0
SUFFIXES = {".tif": "geotiff", ".tiff": "geotiff", ".png": "simple_image"}


class MapError(Exception):
    """A fault to report in one line."""


def _parser():
    p = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 2)[2])
    p.add_argument("inputs", nargs="+", metavar="L1B.nc", help="Level-1B products (one or several granules)")
    p.add_argument("-o", "--output", required=True, metavar="MAP", help="map.tif, map.tiff or map.png")
    area = p.add_mutually_exclusive_group()
    area.add_argument("--area", metavar="CRS", help="EPSG:CODE or a PROJ string (default EPSG:4326)")
    area.add_argument("--area-file", metavar="YAML", help="pyresample area definition file")
    p.add_argument("--area-name", metavar="NAME", help="the area of --area-file to use")
    p.add_argument("--resolution", type=float, metavar="R", help="pixel size in the CRS's units")
    what = p.add_mutually_exclusive_group()
    what.add_argument("--composite", metavar="NAME", help="satpy composite (default true_color)")
    what.add_argument("--band", type=int, metavar="N", help="band number 0-7")
    p.add_argument("--calibration", choices=("radiance", "reflectance"), default="reflectance",
                   help="of --band (default reflectance)")
    p.add_argument("--resampler", default="nearest", choices=("nearest", "bilinear"),
                   help="pyresample's resampler (default nearest)")
    shown = p.add_mutually_exclusive_group()
    shown.add_argument("--progress", action="store_true", default=None, help="show progress on stderr")
    shown.add_argument("-q", "--quiet", action="store_false", dest="progress", help="no progress")
    return p


def _one_line(e):
    return " ".join(str(e).split()) or type(e).__name__


def _check_inputs(paths):
    import xarray as xr

    from kavu.satpy.l1b import NotKavuL1B, check_product

    for path in paths:
        if not os.path.isfile(path):
            raise MapError("%s: no such file" % path)
        try:
            ds = xr.open_dataset(path)
        except Exception as e:  # netCDF4/HDF5 raise several types for a file that is not theirs
            raise MapError("%s: not a KAVU Level-1B product (not NetCDF: %s)" % (path, _one_line(e))) from None
        with ds:
            try:
                check_product(ds, path)
            except NotKavuL1B as e:
                raise MapError(str(e)) from None
            bands = [int(b) for b in ds["band"].values]
    return bands


def _check_output(out, inputs):
    suffix = os.path.splitext(out)[1].lower()
    if suffix not in SUFFIXES:
        raise MapError("%s: the map's name must end in .tif, .tiff or .png" % out)
    if os.path.lexists(out):
        if not os.path.isfile(out) or os.path.islink(out):
            raise MapError("%s: exists and is not a regular file; not replaced" % out)
        for i in inputs:
            if os.path.exists(i) and os.path.samefile(i, out):
                raise MapError("%s: is one of the inputs; not replaced" % out)
    parent = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(parent):
        raise MapError("%s: directory %s does not exist" % (out, parent))
    return SUFFIXES[suffix]


def _area(a):
    from pyproj import CRS
    from pyproj.exceptions import CRSError
    from pyresample import create_area_def
    from pyresample.area_config import load_area

    if a.area_file:
        if a.resolution is not None:
            raise MapError("--resolution goes with --area; an area file's areas have their own")
        if not os.path.isfile(a.area_file):
            raise MapError("%s: no such area file" % a.area_file)
        import yaml

        try:
            with open(a.area_file) as f:
                areas = yaml.safe_load(f) or {}
            if not isinstance(areas, dict):
                raise ValueError("not a mapping of area names")
            names = list(areas)
        except (OSError, ValueError, yaml.YAMLError) as e:  # ValueError: not text (UnicodeDecodeError)
            raise MapError("%s: not an area file (%s)" % (a.area_file, _one_line(e))) from None
        name = a.area_name
        if name is None:
            if len(names) != 1:
                raise MapError("%s: holds %d areas; name one with --area-name (%s)"
                               % (a.area_file, len(names), ", ".join(names)))
            name = names[0]
        if name not in names:
            raise MapError("%s: no area '%s' (it has %s)" % (a.area_file, name, ", ".join(names) or "none"))
        try:
            return load_area(a.area_file, name)
        except Exception as e:  # pyresample raises several types for a bad definition
            raise MapError("%s: area '%s' cannot be used (%s)" % (a.area_file, name, _one_line(e))) from None
    if a.area_name:
        raise MapError("--area-name needs --area-file")
    text = a.area or "EPSG:4326"
    try:
        crs = CRS.from_user_input(text)
    except CRSError as e:
        raise MapError("--area '%s': not a known CRS (%s)" % (text, _one_line(e))) from None
    if a.resolution is not None:
        if not a.resolution > 0:
            raise MapError("--resolution %g: must be positive" % a.resolution)
        res = a.resolution
    else:
        res = 0.01 if crs.is_geographic else 1000.0
    return create_area_def("kavu_map", crs, resolution=res)


class _Progress:
    """One line on stderr, rewritten in place: the stage and its share done."""

    def __init__(self, shown):
        self.shown = shown
        self.last = 0.0

    def say(self, text, end=False):
        if self.shown:
            sys.stderr.write("\r%s: %s\033[K%s" % (PROG, text, "\n" if end else ""))
            sys.stderr.flush()

    def clear(self):
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()

    def dask(self, stage):
        from dask.callbacks import Callback

        progress = self

        class Tasks(Callback):
            def _start_state(self, dsk, state):
                self.total = sum(len(state[k]) for k in ("ready", "waiting", "running", "finished"))
                progress.say("%s   0 %%" % stage)

            def _posttask(self, key, result, dsk, state, worker_id):
                now = time.monotonic()
                if now - progress.last > 0.2:
                    progress.last = now
                    done = len(state["finished"])
                    progress.say("%s %3d %%" % (stage, 100 * done // max(self.total, 1)))

            def _finish(self, dsk, state, errored):
                progress.say("%s 100 %%" % stage)

        return Tasks()


def _set_band_units(path, units, description):
    import rasterio

    with rasterio.open(path, "r+") as dst:
        dst.units = (units,)
        dst.update_tags(1, units=units)
        dst.set_band_description(1, description)


def make_map(a, progress):
    from satpy import Scene

    import kavu.satpy

    bands = _check_inputs(a.inputs)
    writer = _check_output(a.output, a.inputs)
    if a.band is not None and a.band not in bands:
        raise MapError("--band %d: the products have bands %s" % (a.band, ", ".join(map(str, bands))))
    area = _area(a)
    kavu.satpy.use_config()

    progress.say("reading %d granule%s" % (len(a.inputs), "" if len(a.inputs) == 1 else "s"))
    scn = Scene(filenames=list(a.inputs), reader="kavu_l1b")
    if a.band is not None:
        from satpy.dataset import DataQuery

        key = DataQuery(name="band%d" % a.band, calibration=a.calibration)
    else:
        name = a.composite or "true_color"
        if name not in scn.available_composite_names():
            raise MapError("--composite %s: not a composite of these products (%s)"
                           % (name, ", ".join(scn.available_composite_names())))
        key = name
    scn.load([key])
    try:
        data = scn[key]
    except KeyError:
        raise MapError("%s: cannot be made from these products" % (key,)) from None

    progress.say("resampling")
    local = scn.resample(area, resampler=a.resampler)
    out_dir = os.path.dirname(os.path.abspath(a.output))
    suffix = os.path.splitext(a.output)[1]
    fd, tmp = tempfile.mkstemp(prefix=".%s." % os.path.basename(a.output), suffix=suffix, dir=out_dir)
    os.close(fd)
    try:
        with progress.dask("writing %s" % a.output):
            if a.band is not None and writer == "geotiff":
                import numpy as np

                local.save_dataset(key, filename=tmp, writer="geotiff", enhance=False, dtype=np.float32,
                                   fill_value=FILL_VALUE)
                _set_band_units(tmp, data.attrs["units"], "%s %s" % (data.attrs["name"], a.calibration))
            else:
                local.save_dataset(key, filename=tmp, writer=writer)
        # mkstemp's file is the owner's alone; a map is as readable as any
        # file the user makes.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(tmp, 0o666 & ~mask)
        os.replace(tmp, a.output)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    progress.say("wrote %s" % a.output, end=True)


def _terminate(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    a = _parser().parse_args(argv)
    shown = sys.stderr.isatty() if a.progress is None else a.progress
    progress = _Progress(shown)
    # The engines' chatter (satpy's log, third-party warnings) is not the
    # user's business; faults come back as exceptions.
    loggers = [logging.getLogger(n) for n in ("satpy", "pyresample", "rasterio")]
    levels = [lg.level for lg in loggers]
    for lg in loggers:
        lg.setLevel(logging.CRITICAL)
    previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            make_map(a, progress)
        return 0
    except MapError as e:
        progress.clear()
        print("%s: %s" % (PROG, e), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        progress.clear()
        print("%s: interrupted; nothing written" % PROG, file=sys.stderr)
        return 130
    except Exception as e:
        progress.clear()
        print("%s: %s: %s" % (PROG, a.output, _one_line(e)), file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, previous)
        for lg, level in zip(loggers, levels):
            lg.setLevel(level)


if __name__ == "__main__":
    sys.exit(main())
