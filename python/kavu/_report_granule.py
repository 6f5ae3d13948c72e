"""The part of a campaign page that one product gives, made where the
product lies (a worker of the campaign's cluster or of a process pool):
its quick-look and thumbnail (PNG files), footprint, flagged fractions and
the sums of its calibrated values per band and detector element.

Every variable is read by its dimension names, never by their order.  The
result is a JSON-able dict, also stored as ``KEY.json`` beside the
pictures, so that a page made again reuses it while the product is the same.
"""

from __future__ import annotations

import hashlib
import io
import json
import math
import os
import uuid
from typing import Any

import numpy as np

#: Changes whenever what a piece holds or how its pictures are drawn changes.
PIECE_VERSION = "1"
QUICKLOOK_BANDS = (5, 4, 2)   # about 670, 555 and 490 nm: true colour
QUICKLOOK_WIDTH = 600         # the full quick-look: at most this wide
THUMB_SIZE = 96               # the thumbnail: at most this wide and high
FOOTPRINT_SIDE = 24           # points along each edge of a footprint
NBANDS, NELEMENTS = 8, 96
FLAG_GROUPS = {
    # fraction of pixels with any of these flags (see the product's flag_masks)
    "off_earth": 0x7,           # line of sight misses the Earth, Earth behind, no orbital frame
    "no_calibration": 0x8,
    "dark": 0xFF00,            # some band at or below its dark level
    "upper": 0xFF0000,         # some band at the upper clamp
}


def piece_key(name: str, output_sha256: str, size: int, mtime_ns: int) -> str:
    """The name of a granule's piece: changes with the product (its recorded
    hash, and its size and time stamp on disk) and with PIECE_VERSION."""
    text = "\0".join((PIECE_VERSION, name, output_sha256, str(size), str(mtime_ns)))
    return hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()[:24]


def write_whole(path: str, data: bytes) -> None:
    """Write `data` to `path` through a temporary name beside it."""
    tmp = os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.{uuid.uuid4().hex}.tmp")
    try:
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def _by_dims(var, dims: tuple) -> np.ndarray:
    """All of a netCDF4 variable, raw (no masking or scaling), with its axes
    in the order `dims` names them."""
    have = tuple(var.dimensions)
    if sorted(have) != sorted(dims):
        raise ValueError(f"'{var.name}' has dimensions ({', '.join(have)}), not ({', '.join(dims)})")
    var.set_auto_maskandscale(False)
    return np.transpose(np.asarray(var[...]), [have.index(d) for d in dims])


def composite(cal: np.ndarray, bands=QUICKLOOK_BANDS, reduce: int = 1) -> np.ndarray:
    """Colour composite of three bands of `cal` (line, band, pixel; float32)
    as 8-bit RGB (height, width, 3), the picture `kavu quicklook` draws:
    means of reduce x reduce blocks (a partial block at the right or bottom
    edge dropped), one linear stretch for the three bands from the 0.1 % to
    the 99.7 % point (widened to include 0), then gamma 2.2.  The sums run
    line by line and left to right in double precision, as the command's."""
    lines, _, npix = cal.shape
    r = max(int(reduce), 1)
    width, height = max(npix // r, 1), max(lines // r, 1)
    count = min(r, lines) * min(r, npix)
    planes = []
    for b in bands:
        band = cal[:, b, :]
        band = np.where(np.isfinite(band), band, np.float32(0))
        total = np.zeros((height, width), dtype=np.float64)
        for dy in range(min(r, lines)):
            for dx in range(min(r, npix)):
                total += band[dy:height * r:r, dx:width * r:r][:height, :width]
        planes.append((total / count).astype(np.float32))
    lo, hi = np.float32(0), np.float32(0)
    n = planes[0].size
    for p in planes:
        flat = p.ravel()
        lo = min(lo, np.partition(flat, int(0.001 * (n - 1)))[int(0.001 * (n - 1))])
        hi = max(hi, np.partition(flat, int(0.997 * (n - 1)))[int(0.997 * (n - 1))])
    if not hi > lo:
        hi = np.float32(lo + np.float32(1))
    span = np.float64(np.float32(hi - lo))
    rgb = np.empty((height, width, 3), dtype=np.uint8)
    for c, p in enumerate(planes):
        v = np.clip((p - lo).astype(np.float64) / span, 0.0, 1.0)
        x = np.power(v, 1.0 / 2.2) * 255.0
        # lround: halves away from zero (x is never negative)
        f = np.floor(x)
        rgb[:, :, c] = (f + (x - f >= 0.5)).astype(np.uint8)
    return rgb


def png_bytes(rgb: np.ndarray) -> bytes:
    from PIL import Image

    buf = io.BytesIO()
    Image.fromarray(rgb, "RGB").save(buf, format="PNG", compress_level=6)
    return buf.getvalue()


def _footprint(lat: np.ndarray, lon: np.ndarray, valid: np.ndarray) -> list:
    """The outline of the swath as [[lon, lat], ...]: the first line, the
    last valid pixel of each line, the last line backwards and the first
    valid pixel of each line back up; longitudes unwrapped so that the
    outline is continuous across the antimeridian."""
    lines, npix = lat.shape
    rows = [i for i in np.unique(np.linspace(0, lines - 1, FOOTPRINT_SIDE).round().astype(int)) if valid[i].any()]
    if not rows:
        return []
    left, right = [], []
    for i in rows:
        cols = np.flatnonzero(valid[i])
        left.append((lon[i, cols[0]], lat[i, cols[0]]))
        right.append((lon[i, cols[-1]], lat[i, cols[-1]]))

    def across(i: int) -> list:
        cols = np.flatnonzero(valid[i])
        pick = cols[np.unique(np.linspace(0, len(cols) - 1, FOOTPRINT_SIDE).round().astype(int))]
        return [(lon[i, j], lat[i, j]) for j in pick]

    ring = across(rows[0]) + right[1:-1] + across(rows[-1])[::-1] + left[1:-1][::-1]
    lons = np.degrees(np.unwrap(np.radians([p[0] for p in ring])))
    if lons.mean() > 180:
        lons -= 360
    elif lons.mean() < -180:
        lons += 360
    return [[round(float(x), 3), round(float(p[1]), 3)] for x, p in zip(lons, ring)]


def _attribute(ds, name: str, kind: type, default: Any = None) -> Any:
    try:
        v = ds.getncattr(name)
    except AttributeError:
        return default
    if kind is int:
        try:
            return int(v)
        except (TypeError, ValueError):
            return default
    return str(v)


def compute_piece(product: str, name: str, key: str, assets: str) -> dict:
    """Read the product and make the piece (see the module); raises on a
    product that cannot be read."""
    import netCDF4

    with netCDF4.Dataset(product) as ds:
        cal_var = ds.variables["calibrated"]
        cal = _by_dims(cal_var, ("line", "band", "pixel"))
        fill = np.float32(getattr(cal_var, "_FillValue", -999.0))
        lines, nbands, npix = cal.shape
        if nbands != NBANDS:
            raise ValueError(f"'calibrated' has {nbands} bands, not {NBANDS}")
        if lines == 0 or npix == 0:
            raise ValueError("'calibrated' is empty")
        lat = _by_dims(ds.variables["latitude"], ("line", "pixel"))
        lon = _by_dims(ds.variables["longitude"], ("line", "pixel"))
        flags = _by_dims(ds.variables["quality_flags"], ("line", "pixel")).astype(np.uint32)
        det = _by_dims(ds.variables["detector"], ("line",)).astype(np.int64)
        wavelength = [float(w) for w in _by_dims(ds.variables["wavelength"], ("band",))] \
            if "wavelength" in ds.variables else [math.nan] * NBANDS
        piece = {
            "name": name, "key": key, "lines": int(lines), "pixels": int(npix),
            "start": _attribute(ds, "time_coverage_start", str, ""),
            "end": _attribute(ds, "time_coverage_end", str, ""),
            "entry": _attribute(ds, "calibration_entry", int),
            "entry_from": _attribute(ds, "calibration_entry_valid_from", str, ""),
            "entry_to": _attribute(ds, "calibration_entry_valid_to", str, ""),
            "calibration_sha256": _attribute(ds, "calibration_sha256", str, ""),
            "wavelength": wavelength,
        }

    geo_fill = np.float32(-999.0)
    valid_geo = np.isfinite(lat) & np.isfinite(lon) & (lat != geo_fill) & (lon != geo_fill)
    piece["footprint"] = _footprint(lat, lon, valid_geo)
    total = flags.size
    piece["flags"] = {k: float(np.count_nonzero(flags & m)) / total for k, m in FLAG_GROUPS.items()}

    # Sums per band and element of the values that have one, in double.
    good = np.isfinite(cal) & (cal != fill)
    values = np.where(good, cal, 0).astype(np.float64)
    line_sums = values.sum(axis=2)                 # (line, band)
    line_counts = good.sum(axis=2)
    on = (det >= 0) & (det < NELEMENTS)
    sums = np.zeros((NBANDS, NELEMENTS))
    counts = np.zeros((NBANDS, NELEMENTS), dtype=np.int64)
    for b in range(NBANDS):
        sums[b] = np.bincount(det[on], weights=line_sums[on, b], minlength=NELEMENTS)
        counts[b] = np.bincount(det[on], weights=line_counts[on, b], minlength=NELEMENTS).astype(np.int64)
    piece["det_sum"] = sums.tolist()
    piece["det_count"] = counts.tolist()

    reduce = max(1, math.ceil(npix / QUICKLOOK_WIDTH))
    thumb_reduce = max(1, math.ceil(max(npix, lines) / THUMB_SIZE))
    for kind, r in (("ql", reduce), ("thumb", thumb_reduce)):
        rgb = composite(cal, QUICKLOOK_BANDS, r)
        file = f"{key}-{kind}.png"
        write_whole(os.path.join(assets, file), png_bytes(rgb))
        piece[kind] = {"file": file, "width": int(rgb.shape[1]), "height": int(rgb.shape[0])}
    write_whole(os.path.join(assets, f"{key}.json"), json.dumps(piece).encode())
    return piece


def granule_piece(product: str, name: str, key: str, assets: str) -> dict:
    """compute_piece, with a fault of the product returned as
    {"name", "key", "error": one line} instead of raised (so that a cluster
    does not retry it)."""
    try:
        return compute_piece(product, name, key, assets)
    except (OSError, RuntimeError, ValueError, KeyError, IndexError, TypeError, MemoryError) as e:
        text = " ".join(str(e).split()) or type(e).__name__
        if isinstance(e, KeyError):
            text = f"no variable {text}"
        return {"name": name, "key": key, "error": text}


def cached_piece(assets: str, key: str) -> Any:
    """The piece stored under `key`, when it and its pictures are all there."""
    try:
        with open(os.path.join(assets, f"{key}.json"), "rb") as f:
            piece = json.load(f)
    except (OSError, ValueError, RecursionError):
        return None
    if not isinstance(piece, dict) or piece.get("key") != key:
        return None
    for kind in ("ql", "thumb"):
        entry = piece.get(kind)
        if not (isinstance(entry, dict) and os.path.isfile(os.path.join(assets, str(entry.get("file"))))):
            return None
    return piece
