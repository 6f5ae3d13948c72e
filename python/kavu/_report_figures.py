"""The campaign-wide figures of the page, drawn with matplotlib (and
cartopy for the map) without pyplot, so that several can be drawn at once
in one process and no display is ever looked for.

Each figure function takes plain data (lists, numbers) and returns the
file's bytes; the map also returns the lines of what it could not read.
"""

from __future__ import annotations

import datetime as _dt
import io
import logging
import math
import os
from typing import Optional, Sequence

import numpy as np

#: Where Debian's python-cartopy-data puts the GSHHS coastlines.
DEBIAN_CARTOPY_DATA = "/usr/share/cartopy/data"
COASTLINES = os.path.join("shapefiles", "gshhs", "c", "GSHHS_c_L1.shp")
STATUS_COLOURS = {"done": "#2e7d32", "skipped": "#607d8b", "failed": "#c62828"}
RADIANCE_UNITS = "mW cm$^{-2}$ µm$^{-1}$ sr$^{-1}$"
NBANDS, NELEMENTS = 8, 96


def parse_time(text: str) -> Optional[_dt.datetime]:
    """A product's ISO time "2021-06-21T10:00:00.000Z" as an aware datetime."""
    try:
        t = _dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except (AttributeError, ValueError):
        return None
    return t if t.tzinfo else t.replace(tzinfo=_dt.timezone.utc)


def _naive_utc(seconds: float) -> _dt.datetime:
    return _dt.datetime.fromtimestamp(seconds, _dt.timezone.utc).replace(tzinfo=None)


def _figure(width: float, height: float):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(width, height), layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def _save(fig, fmt: str) -> bytes:
    import matplotlib

    buf = io.BytesIO()
    # No date in the file and ids from a fixed salt: the same data give
    # the same bytes, so a page made again keeps its pictures' names.
    metadata = {"Date": None} if fmt == "svg" else {}
    with matplotlib.rc_context({"svg.hashsalt": "kavu-report"}):
        fig.savefig(buf, format=fmt, dpi=144 if fmt == "png" else None, metadata=metadata)
    return buf.getvalue()


def _band_colours(n: int = NBANDS) -> list:
    from matplotlib import colormaps

    cmap = colormaps["turbo"]
    return [cmap(0.08 + 0.84 * b / max(n - 1, 1)) for b in range(n)]


def _band_label(b: int, wavelength: Sequence[float]) -> str:
    w = wavelength[b] if b < len(wavelength) else math.nan
    return f"band {b} ({w:.0f} nm)" if math.isfinite(w) else f"band {b}"


# ---------------------------------------------------------------------------
# Calibration over the campaign


def _day_number(year: int, day: int) -> int:
    return _dt.date(year, 1, 1).toordinal() + day - 1


def minutes_since(year: int, day: int, msec: int, start: tuple) -> float:
    """Minutes from an entry's start (year, day, msec) to a data time, as
    the calibration counts them: whole days exactly, the rest in double."""
    days = _day_number(year, day) - _day_number(start[0], start[1])
    return (float(days) * 86400000.0 - float(start[2]) + float(msec)) / 60000.0


def trend_gains(params: dict, minutes: float) -> np.ndarray:
    """The eight band gains of an entry `minutes` after its start: the
    long-term trend (its polynomial in double, rounded to single) times the
    mirror factor (in single), as the calibration forms them."""
    tl = params["t_linear"].astype(np.float64)
    tc = params["t_const"].astype(np.float64)
    tq = params["t_quadratic"].astype(np.float64)
    p = (tl * minutes + tc + tq * (minutes * minutes)).astype(np.float32)
    return p * params["mirror"].astype(np.float32)


def gain_series(cal_path: str, times: Sequence[_dt.datetime]) -> tuple:
    """(entry index per time, -1 where no entry covers it; gains [time, 8],
    NaN there) from the table at `cal_path`, for data at each of `times`
    (UTC).  Raises kavu.CalibrationError for a table that cannot be read."""
    from kavu import CalibrationError, calibration_entry

    index = np.full(len(times), -1, dtype=np.int64)
    gains = np.full((len(times), NBANDS), np.nan, dtype=np.float32)
    for i, t in enumerate(times):
        t = t.astimezone(_dt.timezone.utc)
        day = t.timetuple().tm_yday
        msec = ((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.microsecond // 1000
        try:
            entry = calibration_entry(cal_path, t.year, day, msec)
        except CalibrationError as e:
            if getattr(e, "code", None) == -3:   # no entry covers this time
                continue
            raise
        index[i] = entry["index"]
        gains[i] = trend_gains(entry["parameters"], minutes_since(t.year, day, msec, entry["start"]))
    return index, gains


def sample_times(first: _dt.datetime, last: _dt.datetime, n: int = 481) -> list:
    """`n` times from `first` to `last`, whole milliseconds; a span shorter
    than an hour is widened to one around its middle."""
    if (last - first) < _dt.timedelta(hours=1):
        middle = first + (last - first) / 2
        first, last = middle - _dt.timedelta(minutes=30), middle + _dt.timedelta(minutes=30)
    step = (last - first) / (n - 1)
    return [(first + i * step).replace(microsecond=(first + i * step).microsecond // 1000 * 1000)
            for i in range(n)]


def gain_figure(times: Sequence[_dt.datetime], index: np.ndarray, gains: np.ndarray, granule_times: Sequence,
                wavelength: Sequence[float], table_name: str) -> bytes:
    """Per band, the table's gain over the campaign's span, entry boundaries
    marked, the granules' start times as ticks along the time axis."""
    import matplotlib.dates as mdates

    fig = _figure(10, 5.6)
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=[3, 2])
    x = [t.replace(tzinfo=None) for t in times]
    colours = _band_colours()
    first_valid = np.flatnonzero(index >= 0)
    ref = gains[first_valid[0]] if first_valid.size else np.full(NBANDS, np.nan, dtype=np.float32)
    with np.errstate(invalid="ignore", divide="ignore"):
        change = gains.astype(np.float64) / ref.astype(np.float64) - 1.0
    # Over a short campaign the gains move by parts per million (in steps
    # of their single precision): shown as such rather than as 1e-5 %.
    small = not np.nanmax(np.abs(change), initial=0.0) >= 1e-4
    scale, unit = (1e6, "ppm") if small else (100.0, "%")
    for b in range(NBANDS):
        top.plot(x, gains[:, b], color=colours[b], lw=1.6, label=_band_label(b, wavelength))
        bottom.plot(x, change[:, b] * scale, color=colours[b], lw=1.6)
    for i in range(1, len(index)):
        if index[i] != index[i - 1]:
            for ax in (top, bottom):
                ax.axvline(x[i], color="#444", lw=1, ls="--")
            label = f"entry {index[i]}" if index[i] >= 0 else "no entry"
            top.annotate(label, (x[i], 1.0), xycoords=("data", "axes fraction"), xytext=(4, -4),
                         textcoords="offset points", va="top", fontsize=9, color="#333")
    if first_valid.size:
        top.annotate(f"entry {index[first_valid[0]]}", (x[first_valid[0]], 1.0),
                     xycoords=("data", "axes fraction"), xytext=(4, -4), textcoords="offset points",
                     va="top", fontsize=9, color="#333")
    # One artist per status, however many granules.
    for status, colour in STATUS_COLOURS.items():
        ticks = [t.replace(tzinfo=None) for t, s in granule_times if s == status]
        if ticks:
            bottom.plot(ticks, [0] * len(ticks), ls="none", marker="|", ms=10, color=colour,
                        transform=bottom.get_xaxis_transform(), clip_on=False)
    top.set_title(f"Band gain from {table_name} over the campaign (long-term trend × mirror factor)",
                  fontsize=11, loc="left")
    top.set_ylabel("gain (1)")
    bottom.set_ylabel(f"change since the\ncampaign's start ({unit})")
    bottom.set_xlabel("time (UTC); ticks: granule starts")
    top.legend(loc="center left", bbox_to_anchor=(1.01, 0.5), fontsize=9, frameon=False)
    for ax in (top, bottom):
        ax.grid(True, color="#ddd", lw=0.6)
    locator = mdates.AutoDateLocator(minticks=4, maxticks=9)
    bottom.xaxis.set_major_locator(locator)
    bottom.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    bottom.ticklabel_format(axis="y", useOffset=False)
    top.ticklabel_format(axis="y", useOffset=False)
    return _save(fig, "svg")


def gain_page_figure(cal_path: str, first: _dt.datetime, last: _dt.datetime, granule_times: Sequence,
                     wavelength: Sequence[float], table_name: str) -> bytes:
    """The gain figure of the campaign from `first` to `last`, its gains
    read from the table at `cal_path` (see gain_series)."""
    times = sample_times(first, last)
    index, gains = gain_series(cal_path, times)
    return gain_figure(times, index, gains, granule_times, wavelength, table_name)


def striping_figure(sums: np.ndarray, counts: np.ndarray, wavelength: Sequence[float], granules: int) -> bytes:
    """Per band, the mean calibrated value of each detector element over the
    campaign, as its departure from the mean of the band's elements: a
    calibration that leaves elements apart shows as a saw-tooth."""
    fig = _figure(10, 4.8)
    axes = fig.subplots(2, 4, sharex=True, sharey=True)
    colours = _band_colours()
    with np.errstate(invalid="ignore", divide="ignore"):
        means = sums / counts
    elements = np.arange(NELEMENTS)
    for b, ax in enumerate(axes.flat):
        m = means[b]
        level = np.nanmean(m) if np.isfinite(m).any() else math.nan
        ax.plot(elements, (m / level - 1.0) * 100.0, color=colours[b], lw=1.2, marker="o", ms=2)
        ax.axhline(0, color="#888", lw=0.6)
        mean_text = f"mean {level:.3g}" if math.isfinite(level) else "no values"
        ax.set_title(f"{_band_label(b, wavelength)}\n{mean_text}", fontsize=9)
        ax.grid(True, color="#e4e4e4", lw=0.5)
        ax.set_xlim(-1, NELEMENTS)
        ax.set_xticks([0, 24, 48, 72, 95])
    for ax in axes[1]:
        ax.set_xlabel("detector element")
    for ax in axes[:, 0]:
        ax.set_ylabel("from band mean (%)")
    fig.suptitle(f"Mean calibrated value per detector element over {granules} granule"
                 f"{'s' if granules != 1 else ''} (means in {RADIANCE_UNITS})", fontsize=11, x=0.01,
                 ha="left")
    return _save(fig, "svg")


# ---------------------------------------------------------------------------
# The coverage map


def cartopy_data_dir() -> str:
    """The directory of cartopy's offline data: KAVU_CARTOPY_DATA when set,
    else the one Debian's python-cartopy-data fills."""
    return os.environ.get("KAVU_CARTOPY_DATA") or DEBIAN_CARTOPY_DATA


def offline_cartopy(data_dir: str) -> None:
    """Point cartopy at `data_dir` for everything and take away its
    downloaders: a feature that is not on disk then fails at once, it is
    never fetched."""
    import cartopy

    cartopy.config["pre_existing_data_dir"] = data_dir
    cartopy.config["data_dir"] = data_dir
    cartopy.config["downloaders"] = {}


def _split_at_antimeridian(ring: list):
    """The footprint as shapely polygons within -180..180 degrees of
    longitude, cut where it crosses the antimeridian."""
    from shapely.affinity import translate
    from shapely.geometry import Polygon, box

    poly = Polygon(ring)
    if not poly.is_valid:
        poly = poly.buffer(0)
    parts = []
    for shift, window in ((0, box(-180, -90, 180, 90)), (-360, box(180, -90, 540, 90)),
                          (360, box(-540, -90, -180, 90))):
        piece = poly.intersection(window)
        if not piece.is_empty:
            parts.append(translate(piece, xoff=shift))
    return parts


def _parts(geom, kind: str) -> list:
    """The Polygons (or LineStrings) that make up a shapely geometry."""
    return [g for g in getattr(geom, "geoms", [geom]) if not g.is_empty and g.geom_type == kind]


def _in_view(geoms: Sequence, window) -> list:
    """Each geometry cut to the view's `window` (degrees, longitudes
    continuous across the view), from wherever a whole turn puts it there;
    all of them as they are when the map is global (no window).  The list
    keeps, for each part, the index of the geometry it came from."""
    from shapely.affinity import translate

    out = []
    for k, g in enumerate(geoms):
        if window is None:
            out.append((k, g))
            continue
        for shift in (-360, 0, 360):
            moved = translate(g, xoff=shift)
            if moved.intersects(window):
                out.append((k, moved.intersection(window)))
    return out


def _projected(proj, rings: Sequence[np.ndarray]) -> list:
    """Each (n, 2) array of longitudes and latitudes in `proj`'s
    coordinates, all vertices in one transformation."""
    import cartopy.crs as ccrs

    if not rings:
        return []
    xy = np.concatenate(rings)
    out = proj.transform_points(ccrs.PlateCarree(), xy[:, 0], xy[:, 1])[:, :2]
    return np.split(out, np.cumsum([len(r) for r in rings])[:-1])


def _coast_runs(poly) -> list:
    """The coastline of a GSHHS land polygon as LineStrings: its outline
    less the edges that only close it where the data set cuts the land
    (along the meridians 0 and 180 and the South Pole's parallel)."""
    from shapely.geometry import LineString

    xy = np.asarray(poly.exterior.coords)
    runs, run = [], [xy[0]]
    for a, b in zip(xy[:-1], xy[1:]):
        cut = (a[0] == b[0] and abs(a[0]) in (0.0, 180.0)) or (a[1] == b[1] == -90.0)
        if cut:
            if len(run) > 1:
                runs.append(LineString(run))
            run = [b]
        else:
            run.append(b)
    if len(run) > 1:
        runs.append(LineString(run))
    return runs


def map_figure(footprints: Sequence[list], times: Sequence[float], data_dir: str) -> tuple:
    """(PNG bytes, lines of what could not be read): the footprints on a
    world map with coastlines, coloured by their start time (seconds since
    1970, NaN where unknown).  Global when the footprints spread over much
    of the Earth, else the region around them.

    Every part drawn lies within -180..180 degrees of longitude (global) or
    within the view (regional), so its vertices are projected at once, as
    arrays, instead of by cartopy geometry by geometry (a tenth of the
    time for the coastlines); the vertices are dense enough as they are."""
    import cartopy.crs as ccrs
    import matplotlib.dates as mdates
    from matplotlib import colormaps
    from matplotlib.cm import ScalarMappable
    from matplotlib.collections import LineCollection, PolyCollection
    from matplotlib.colors import Normalize, to_rgba_array
    from shapely.geometry import box

    offline_cartopy(data_dir)
    # The shapefile reader logs, for a few of the GSHHS polygons, that it
    # mends their ring orientation; that is no news to the page's reader.
    logging.getLogger("shapefile").setLevel(logging.ERROR)
    problems = []
    rings = [(f, t) for f, t in zip(footprints, times) if len(f) >= 3]

    # Regional when the footprints lie within 150 degrees of longitude of
    # one another (measured around their circular mean) and 75 of latitude.
    window = None
    if rings:
        lons = np.radians([p[0] for f, _ in rings for p in f])
        lats = np.array([p[1] for f, _ in rings for p in f])
        centre = math.degrees(math.atan2(np.sin(lons).mean(), np.cos(lons).mean()))
        rel = (np.degrees(lons) - centre + 180.0) % 360.0 - 180.0
        if np.ptp(rel) < 150 and np.ptp(lats) < 75:
            span = max(np.ptp(rel), np.ptp(lats) * 1.6, 12.0)
            half_x = max(np.ptp(rel) / 2 + 0.2 * span, span / 2)
            half_y = max(np.ptp(lats) / 2 + 0.2 * span, span / 3.2)
            cx = centre + (rel.min() + rel.max()) / 2
            cy = (lats.min() + lats.max()) / 2
            y0, y1 = max(cy - half_y, -90.0), min(cy + half_y, 90.0)
            window = box(cx - half_x - 10, max(y0 - 10, -90), cx + half_x + 10, min(y1 + 10, 90))
    if window is not None:
        proj = ccrs.PlateCarree(central_longitude=float(round(cx)))
        fig = _figure(10, 5.2)
        ax = fig.add_subplot(1, 1, 1, projection=proj)
        ax.set_extent([cx - half_x - round(cx), cx + half_x - round(cx), y0, y1], crs=proj)
    else:
        proj = ccrs.Robinson()
        fig = _figure(10, 5.4)
        ax = fig.add_subplot(1, 1, 1, projection=proj)
        ax.set_global()
    ax.set_facecolor("#dbe7f0")

    coast = os.path.join(data_dir, COASTLINES)
    try:
        from cartopy.io.shapereader import Reader

        land = [p for g in Reader(coast).geometries() for p in _parts(g, "Polygon")]
    except Exception as e:  # noqa: BLE001 - the map is still worth drawing
        problems.append(f"coastlines {coast}: cannot be read ({' '.join(str(e).split()) or type(e).__name__}); "
                        "the map has none (Debian package python-cartopy-data)")
        land = []
    fills = _projected(proj, [np.asarray(p.exterior.coords)
                              for _, g in _in_view(land, window) for p in _parts(g, "Polygon")])
    coastlines = _projected(proj, [np.asarray(r.coords)
                                   for _, g in _in_view([r for p in land for r in _coast_runs(p)], window)
                                   for r in _parts(g, "LineString")])
    ax.add_collection(PolyCollection(fills, facecolors="#ece8dc", edgecolors="none", zorder=1))
    ax.add_collection(LineCollection(coastlines, colors="#7d7d7d", linewidths=0.5, zorder=1.5))

    finite = [t for _, t in rings if math.isfinite(t)]
    lo, hi = (min(finite), max(finite)) if finite else (0.0, 1.0)
    if hi <= lo:
        lo, hi = lo - 1800, hi + 1800
    norm = Normalize(mdates.date2num(_naive_utc(lo)), mdates.date2num(_naive_utc(hi)))
    cmap = colormaps["viridis"]
    colours = [cmap(norm(mdates.date2num(_naive_utc(t)))) if math.isfinite(t) else (0.6, 0.6, 0.6, 1.0)
               for _, t in rings]
    shapes, owner = [], []
    if window is None:
        cut = [_split_at_antimeridian(ring) for ring, _ in rings]
    else:  # the view is continuous in longitude: the footprints stay whole
        from shapely.geometry import Polygon

        cut = [[Polygon(ring).buffer(0)] for ring, _ in rings]
    pieces = [p for parts in cut for p in parts]
    owners = [k for k, parts in enumerate(cut) for _ in parts]
    drawn = [(owners[k], np.asarray(p.exterior.coords)) for k, g in _in_view(pieces, window)
             for p in _parts(g, "Polygon")]
    for (k, _), xy in zip(drawn, _projected(proj, [xy for _, xy in drawn])):
        if np.isfinite(xy).all():
            shapes.append(xy)
            owner.append(k)
    if shapes:
        edge = to_rgba_array([colours[k] for k in owner])
        face = edge.copy()
        face[:, 3] = 0.55
        ax.add_collection(PolyCollection(shapes, facecolors=face, edgecolors=edge, linewidths=0.8, zorder=2))
    grid = ax.gridlines(draw_labels=True, lw=0.4, color="#999", alpha=0.6, zorder=3)
    grid.top_labels = grid.right_labels = False
    grid.xlabel_style = grid.ylabel_style = {"size": 8}
    if finite:
        bar = fig.colorbar(ScalarMappable(norm=norm, cmap=cmap), ax=ax, orientation="vertical", shrink=0.85,
                           pad=0.02)
        locator = mdates.AutoDateLocator(minticks=3, maxticks=7)
        bar.ax.yaxis.set_major_locator(locator)
        bar.ax.yaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
        bar.set_label("granule start (UTC)")
    title = (f"Footprints of {len(rings)} product{'s' if len(rings) != 1 else ''}, coloured by start time"
             if rings else "No product footprint to show")
    ax.set_title(title, fontsize=11, loc="left")
    return _save(fig, "png"), problems
