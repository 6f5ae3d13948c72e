"""The Level-1B geometry as a Python user would write it, timed beside the processor.

  PYTHONPATH=build-bench/python /usr/bin/python3 bench/python/numpy_peer.py --tool build-bench/tools/kavu \
      [--repeat 9] [--lines 960] [--pixels 1044]

The peer is what someone without this project would write with Debian's
Python stack: pyhdf (python3-hdf4) for the Level-1A granule and the
calibration table, NumPy for the geometry, pyerfa for the Sun, the Earth's
rotation and the geodetic coordinates, netCDF4 for the output.  It
computes, for every pixel of the granule, what the product holds besides
the radiances: geodetic latitude and longitude of the ground point, solar
and sensor zenith and azimuth, and the quality flags (the geometry's and
the counts', whose dark levels come from the calibration entry of each
line).  It calibrates nothing and writes no radiances; the processor does
both in its time.

What each timing includes:
  peer      read (pyhdf: the granule's datasets and attributes, the table's
            CalTime and DCs), compute (the above, whole-granule NumPy
            arrays), write (netCDF4: the seven per-pixel variables and the
            line times, chunks of 96 lines x the swath, shuffle + zlib
            level 1, as the product stores them);
  kavu      kavu.process_granule with 1 thread and with one per core: the
            checked read, SHA-256 of both inputs, calibration of every
            band, the same geometry and flags, the whole product (the
            eight radiance rasters too, 60 MB of values), fsync and rename.
Both run in this process, imports done, inputs in the page cache; the
runs alternate (peer, 1 thread, all cores, in turn) and the table gives
medians and spreads (interquartile range / median).

Before timing, the peer's file is checked against the product: the flags
equal everywhere, the positions and angles within the tolerances printed
(and explained at TOL_* below).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import erfa
import netCDF4
import numpy as np
import pyhdf.VS  # noqa: F401 - HDF.vstart needs it imported
from pyhdf.HDF import HDF
from pyhdf.SD import SD, SDC

# The processor's ellipsoid (kavu.h: KAVU_EARTH_A, KAVU_EARTH_E2), as pyerfa
# takes it: equatorial radius and flattening.
A = 6378136.3
E2 = 0.00669438499958795
F = 1.0 - np.sqrt(1.0 - E2)
B = A * (1.0 - F)
AU = 149597870700.0  # m
FILL = -999.0
COUNT_MAX = 4095

# Flags of docs/formats.md.
MISSES_EARTH, BEHIND_SENSOR, NO_FRAME, NO_CALIBRATION = 1, 2, 4, 8
DARK_SHIFT, CLAMP_SHIFT = 8, 16

# ---- The peer ------------------------------------------------------------


def read_granule(path):
    sd = SD(path)
    g = {name: sd.select(name).get() for name in
         ("counts", "year", "day", "msec", "detector", "sc_position", "sc_velocity", "sc_attitude", "tilt",
          "scan_angle")}
    g.update(sd.attributes())
    sd.end()
    return g


def read_dark_levels(path):
    """CalTime (one tuple per entry) and DCs (entry x band x element)."""
    f = HDF(path)
    vs = f.vstart()

    def table(name):
        vd = vs.attach(name)
        count, _, fields, _, _ = vd.inquire()
        records = vd.read(count)
        vd.detach()
        return {field: [r[k] for r in records] for k, field in enumerate(fields)}

    t = table("CalTime")
    caltime = list(zip(t["syear"], t["sday"], t["smsec"], t["eyear"], t["eday"], t["emsec"]))
    d = table("DCs")
    dcs = np.zeros((len(caltime), 8, 96), np.float32)
    for b in range(8):
        for first in range(0, 96, 8):
            dcs[:, b, first:first + 8] = d["dc%d_%02d" % (b, first)]
    vs.end()
    f.close()
    return caltime, dcs


def select_entry(caltime, syear, sday, eday, msec):
    """The entry that covers a data time, by the table's rule (kavu.h,
    get_index_kavu): the reference date is the start's, or the end day's
    when the data crossed midnight and the time is before noon; the last
    covering record wins."""
    if eday == sday or msec > 43199999:
        ref = (syear, sday, msec)
    else:
        ref = (syear + 1 if eday < sday else syear, eday, msec)
    for i in range(len(caltime) - 1, -1, -1):
        y0, d0, m0, y1, d1, m1 = caltime[i]
        if y1 == 0:
            covers = (y0, d0, m0) <= ref
        elif ref[0] > y0:
            covers = (y1, d1, m1) >= ref
        elif ref[0] == y0:
            covers = y1 > y0 or (y1 == y0 and d0 <= ref[1] and (y1, d1, m1) >= ref)
        else:
            covers = False
        if covers:
            return i
    raise ValueError("no calibration entry covers %d-%03d" % (syear, sday))


def line_times(g):
    """UTC, TT and UT1 of every line as two-part Julian dates.  UT1 is UTC:
    without IERS data at hand there is no UT1 - UTC (the processor sets
    none either)."""
    d1, d2 = erfa.cal2jd(g["year"].astype(int), 1, 1)
    d2 = d2 + (g["day"] - 1) + g["msec"] / 86400000.0
    tai1, tai2 = erfa.utctai(d1, d2)
    tt1, tt2 = erfa.taitt(tai1, tai2)
    return (d1, d2), (tt1, tt2)


def enu(lat, lon):
    """Unit vectors east, north, up at geodetic latitude and longitude."""
    sp, cp, sl, cl = np.sin(lat), np.cos(lat), np.sin(lon), np.cos(lon)
    east = (-sl, cl, np.zeros_like(lat))
    north = (-sp * cl, -sp * sl, cp)
    up = (cp * cl, cp * sl, sp)
    return east, north, up


def zenith_azimuth(d, east, north, up):
    """Zenith and azimuth (clockwise from north) of direction d, degrees."""
    de = d[0] * east[0] + d[1] * east[1]
    dn = d[0] * north[0] + d[1] * north[1] + d[2] * north[2]
    du = d[0] * up[0] + d[1] * up[1] + d[2] * up[2]
    r = np.sqrt(de * de + dn * dn + du * du)
    zenith = np.degrees(np.arccos(np.clip(du / r, -1.0, 1.0)))
    azimuth = np.degrees(np.arctan2(de, dn)) % 360.0
    return zenith, azimuth


def locate(g):
    """The ground point of every pixel (lines x pixels x 3, metres) and the
    geometry's flags."""
    pos, vel, att = g["sc_position"], g["sc_velocity"], g["sc_attitude"]
    lines, pixels = g["tilt"].shape[0], g["scan_angle"].shape[0]

    # Orbital frame of each line: z down the geodetic nadir, y = z x v,
    # x = y x z (forward).
    lam, phi, _ = erfa.gc2gde(A, F, pos)
    z = -np.stack([np.cos(phi) * np.cos(lam), np.cos(phi) * np.sin(lam), np.sin(phi)], axis=-1)
    y = np.cross(z, vel)
    with np.errstate(invalid="ignore"):  # no velocity: no frame, NaN
        y /= np.linalg.norm(y, axis=-1, keepdims=True)
    x = np.cross(y, z)
    frame = np.stack([x, y, z], axis=-1)  # columns x, y, z

    # Attitude Ry(pitch) Rx(roll) Rz(yaw), applied to the look vector.
    def rot(axis, a):
        c, s = np.cos(a), np.sin(a)
        m = np.zeros(a.shape + (3, 3))
        i, j = [(1, 2), (2, 0), (0, 1)][axis]
        m[:, axis, axis] = 1.0
        m[:, i, i] = m[:, j, j] = c
        m[:, i, j], m[:, j, i] = -s, s
        return m

    attitude = rot(1, att[:, 0]) @ rot(0, att[:, 1]) @ rot(2, att[:, 2])
    to_earth = frame @ attitude  # sensor frame -> Earth-fixed, per line

    # Look vector of each pixel: the boresight (0, 0, 1) turned by
    # Ry(tilt) Rx(scan); then into the Earth-fixed frame.
    tilt, scan = g["tilt"][:, None], g["scan_angle"][None, :]
    look = (np.sin(tilt) * np.cos(scan), np.broadcast_to(-np.sin(scan), (lines, pixels)),
            np.cos(tilt) * np.cos(scan))
    m = to_earth[:, :, :, None]
    d = [m[:, k, 0] * look[0] + m[:, k, 1] * look[1] + m[:, k, 2] * look[2] for k in range(3)]

    # p + t d on the ellipsoid (x^2 + y^2) / a^2 + z^2 / b^2 = 1, the nearer
    # root.
    p = [pos[:, k, None] for k in range(3)]
    qa = (d[0] ** 2 + d[1] ** 2) / A**2 + d[2] ** 2 / B**2
    qb = (p[0] * d[0] + p[1] * d[1]) / A**2 + p[2] * d[2] / B**2
    qc = (p[0] ** 2 + p[1] ** 2) / A**2 + p[2] ** 2 / B**2 - 1.0
    disc = qb * qb - qa * qc
    with np.errstate(invalid="ignore"):
        t = -(qb + np.sqrt(disc)) / qa
    ground = np.stack([p[k] + t * d[k] for k in range(3)], axis=-1)

    flags = np.zeros((lines, pixels), np.uint32)
    flags[disc < 0] = MISSES_EARTH
    flags[(disc >= 0) & (t < 0)] = BEHIND_SENSOR
    flags[(flags == 0) & ~np.isfinite(ground).all(axis=-1)] = NO_FRAME
    return ground, flags


def compute(g, caltime, dcs):
    pos = g["sc_position"]
    lines, pixels = g["tilt"].shape[0], g["scan_angle"].shape[0]
    ground, flags = locate(g)
    hit = flags == 0

    out = {name: np.full((lines, pixels), FILL, np.float32) for name in
           ("latitude", "longitude", "solar_zenith_angle", "solar_azimuth_angle", "sensor_zenith_angle",
            "sensor_azimuth_angle")}
    lon, lat, _ = erfa.gc2gde(A, F, ground[hit])
    out["latitude"][hit] = np.degrees(lat)
    out["longitude"][hit] = np.degrees(lon)

    # The Sun: geocentric (minus the Earth's heliocentric position) in the
    # celestial frame, turned into the Earth-fixed one, one matrix per line
    # (IAU 2000B nutation: 1 mas, far below what is compared here).
    (u1, u2), (tt1, tt2) = line_times(g)
    pvh, _ = erfa.epv00(tt1, tt2)
    sun = np.einsum("lij,lj->li", erfa.c2t00b(tt1, tt2, u1, u2, 0.0, 0.0), -pvh["p"] * AU)

    east, north, up = enu(lat, lon)
    line = np.broadcast_to(np.arange(lines)[:, None], (lines, pixels))[hit]
    gh = ground[hit]
    to_sun = [sun[line, k] - gh[:, k] for k in range(3)]
    out["solar_zenith_angle"][hit], out["solar_azimuth_angle"][hit] = zenith_azimuth(to_sun, east, north, up)
    to_sensor = [pos[line, k] - gh[:, k] for k in range(3)]
    out["sensor_zenith_angle"][hit], out["sensor_azimuth_angle"][hit] = zenith_azimuth(to_sensor, east, north, up)

    # The counts' flags, with the dark levels of each line's calibration
    # entry (one per date; the key's first line chooses it) and the
    # line's detector element (element 95 - detector).
    counts = g["counts"]
    eday = g["day"][np.argmax(g["year"].astype(np.int64) * 1000 * 86400000 + g["day"].astype(np.int64) * 86400000
                              + g["msec"])]
    dc = np.empty((lines, 8), np.float32)
    for yd in set(zip(g["year"].tolist(), g["day"].tolist())):
        mine = (g["year"] == yd[0]) & (g["day"] == yd[1])
        first = np.argmax(mine)
        entry = select_entry(caltime, yd[0], yd[1], eday, int(g["msec"][first]))
        dc[mine] = dcs[entry][:, 95 - g["detector"][mine]].T
    none = ((counts < 0) | (counts > COUNT_MAX)).any(axis=1)
    x = counts.astype(np.float32) - dc[:, :, None]
    bits = np.left_shift(1, np.arange(8, dtype=np.uint32))[None, :, None]
    dark = ((x <= 0) * (bits << DARK_SHIFT)).sum(axis=1, dtype=np.uint32)
    clamp = ((x >= 1023) * (bits << CLAMP_SHIFT)).sum(axis=1, dtype=np.uint32)
    flags |= np.where(none, NO_CALIBRATION, dark | clamp).astype(np.uint32)
    out["quality_flags"] = flags
    start = (g["year"] != g["start_year"]) | (g["day"] != g["start_day"])
    out["scan_line_time"] = g["msec"].astype(np.int64) + 86400000 * start  # a line after midnight
    return out


UNITS = {"latitude": "degrees_north", "longitude": "degrees_east", "scan_line_time": None}


def write(path, out, g):
    lines, pixels = out["latitude"].shape
    with netCDF4.Dataset(path, "w") as nc:
        nc.createDimension("line", lines)
        nc.createDimension("pixel", pixels)
        t = nc.createVariable("scan_line_time", "i8", ("line",))
        t.units = "milliseconds since %04d-%03d" % (g["start_year"], g["start_day"])
        t[:] = out["scan_line_time"]
        for name, values in out.items():
            if values.ndim != 2:
                continue
            fill = None if values.dtype == np.uint32 else FILL
            v = nc.createVariable(name, values.dtype, ("line", "pixel"), zlib=True, complevel=1, shuffle=True,
                                  chunksizes=(min(96, lines), pixels), fill_value=fill)
            v.units = UNITS.get(name, "degree" if fill is not None else "1")
            v[:] = values


def peer(l1a, cal, out_path):
    """The peer's run: seconds of its read, compute and write."""
    t0 = time.perf_counter()
    g = read_granule(l1a)
    caltime, dcs = read_dark_levels(cal)
    t1 = time.perf_counter()
    out = compute(g, caltime, dcs)
    t2 = time.perf_counter()
    write(out_path, out, g)
    t3 = time.perf_counter()
    return t1 - t0, t2 - t1, t3 - t2


# ---- Agreement with the product --------------------------------------------

# Positions: both intersect the same line of sight with the same ellipsoid
# in double precision (ctogd and eraGc2gde agree to 1e-12 rad).  The one
# difference is the nadir of the orbital frame: the processor takes its
# geodetic latitude from a series in the geocentric one, 1.5e-8 rad from
# the exact one (gc2gde) at 700 km, which turns every line of sight by as
# much and moves the ground points by up to 1.5e-8 x 1,700 km of slant
# range, 2.5 cm (2.2 cm measured on the demo granule).  Each then rounds
# degrees to float32: the two values lie at most one float32 spacing apart
# (7.6e-6 degrees, 0.85 m of longitude at the equator, for 64-128 degrees)
# plus the geometry's difference, allowed as 5e-7 degrees (5.6 cm), for
# values near 0 whose float32 spacing is finer than that.
TOL_POSITION_DEG = 5e-7
# The sensor: the same vectors; arccos near the zenith resolves 1e-8 rad
# (6e-7 degrees), the product's float32 degrees 3.8e-6 below 64: the
# zenith within 1e-5 degrees.  The direction also holds the azimuth's
# rounding, whose float32 spacing is 3.05e-5 degrees above 256.
TOL_SENSOR_DEG = 1e-5
TOL_SENSOR_DIRECTION_DEG = 1e-5 + 3.05e-5
# The Sun: kavu.h states sunpos's direction within about 0.004 degrees of a
# modern geometric ephemeris (epv00 is one), in the mean equator and
# equinox of date, which gmha turns to Earth-fixed; that frame leaves out
# the nutation, at most sqrt((17.2" sin 23.4 deg)^2 + 9.2"^2) = 11.5" =
# 0.0032 degrees (the equation of the equinoxes cancels against the
# nutation in longitude's part along the pole).  TT - UTC differs too (the
# library's cubic 91 s against the leap seconds' 69.184 s in 2021): 22 s of
# the Sun's 1 degree a day, 0.00025 degrees.
TOL_SUN_DEG = 0.004 + 0.0032 + 0.00025


def unit(zenith, azimuth):
    z, a = np.radians(zenith.astype(np.float64)), np.radians(azimuth.astype(np.float64))
    return np.stack([np.sin(z) * np.sin(a), np.sin(z) * np.cos(a), np.cos(z)], axis=-1)


def separation(z1, a1, z2, a2):
    """Angle between two directions given as zenith and azimuth, degrees."""
    u, v = unit(z1, a1), unit(z2, a2)
    return np.degrees(2.0 * np.arcsin(np.clip(np.linalg.norm(u - v, axis=-1) / 2.0, 0.0, 1.0)))


def check(peer_path, product_path):
    """Lines of the agreement, and whether every one is within tolerance."""
    names = ["latitude", "longitude", "solar_zenith_angle", "solar_azimuth_angle", "sensor_zenith_angle",
             "sensor_azimuth_angle", "quality_flags"]
    with netCDF4.Dataset(peer_path) as p, netCDF4.Dataset(product_path) as k:
        for nc in (p, k):
            nc.set_auto_mask(False)
        ours = {n: k[n][:] for n in names}
        theirs = {n: p[n][:] for n in names}
    lines, ok = [], True

    def report(what, value, tol, unit_text):
        nonlocal ok
        good = value <= tol
        ok &= bool(good)
        lines.append("  %-44s max %-12s within %-10s %s" % (what, "%.3g %s" % (value, unit_text),
                                                           "%.3g" % tol, "yes" if good else "NO"))

    bad_flags = int((ours["quality_flags"] != theirs["quality_flags"]).sum())
    ok &= bad_flags == 0
    lines.append("  %-44s %d of %d pixels differ %s" % ("quality_flags", bad_flags, ours["quality_flags"].size,
                                                        "" if bad_flags == 0 else "NO"))
    hit = ours["latitude"] != FILL
    same_fill = bool(np.array_equal(hit, theirs["latitude"] != FILL))
    ok &= same_fill
    if not same_fill:
        lines.append("  the located pixels differ: NO")
        return lines, ok
    for n in ("latitude", "longitude"):
        a, b = ours[n][hit], theirs[n][hit]
        # Beyond one float32 spacing of the value, in degrees.
        excess = np.abs(a.astype(np.float64) - b) - np.spacing(np.maximum(np.abs(a), np.abs(b)))
        report(n + " (beyond one float32 spacing)", max(float(excess.max(initial=0)), 0.0), TOL_POSITION_DEG, "deg")
    zs = np.abs(ours["sensor_zenith_angle"][hit] - theirs["sensor_zenith_angle"][hit]).max(initial=0)
    report("sensor zenith", float(zs), TOL_SENSOR_DEG, "deg")
    report("sensor direction (zenith and azimuth)",
           float(separation(ours["sensor_zenith_angle"][hit], ours["sensor_azimuth_angle"][hit],
                            theirs["sensor_zenith_angle"][hit], theirs["sensor_azimuth_angle"][hit]).max(initial=0)),
           TOL_SENSOR_DIRECTION_DEG, "deg")
    sz = np.abs(ours["solar_zenith_angle"][hit].astype(np.float64) - theirs["solar_zenith_angle"][hit]).max(initial=0)
    report("solar zenith", float(sz), TOL_SUN_DEG, "deg")
    report("Sun direction (zenith and azimuth)",
           float(separation(ours["solar_zenith_angle"][hit], ours["solar_azimuth_angle"][hit],
                            theirs["solar_zenith_angle"][hit], theirs["solar_azimuth_angle"][hit]).max(initial=0)),
           TOL_SUN_DEG, "deg")
    return lines, ok


def flag_granule(tool, path):
    """A granule that raises every flag but one (behind the sensor needs a
    sensor inside the Earth): 192 lines across midnight and New Year (two
    dates, two calibration keys), counts set to the fill value, beyond 12
    bits, 0 (dark) and 2000 (at the upper clamp), eleven lines rolled
    0.35 rad, so that the outer pixels of that side look past the limb, and
    one line with no velocity (no orbital frame)."""
    subprocess.run([tool, "l1a", "synth", path, "--lines", "192", "--start", "2021-12-31T23:59:50"], check=True,
                   stdout=subprocess.DEVNULL)
    sd = SD(path, SDC.WRITE)
    counts = sd.select("counts")
    c = counts.get()
    rng = np.random.default_rng(7)
    for value in (-1, 4096, 0, 2000):
        c[tuple(rng.integers(0, n, 300) for n in c.shape)] = value
    counts[:] = c
    counts.endaccess()
    attitude = sd.select("sc_attitude")
    a = attitude.get()
    a[40:51, 1] = 0.35
    attitude[:] = a
    attitude.endaccess()
    velocity = sd.select("sc_velocity")
    v = velocity.get()
    v[100] = 0.0
    velocity[:] = v
    velocity.endaccess()
    sd.end()


# ---- The benchmark -----------------------------------------------------------


def spread(samples):
    q = statistics.quantiles(samples, n=4) if len(samples) > 1 else [samples[0]] * 3
    med = statistics.median(samples)
    return med, (q[2] - q[0]) / med


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", required=True, help="the kavu command (writes the granule and the table)")
    ap.add_argument("--repeat", type=int, default=9, help="timed runs of each (default 9)")
    ap.add_argument("--lines", type=int, default=960)
    ap.add_argument("--pixels", type=int, default=1044)
    args = ap.parse_args()

    from kavu import l1b

    cores = os.cpu_count() or 1
    work = tempfile.mkdtemp(prefix="kavu-numpy-peer-")
    try:
        l1a, cal = os.path.join(work, "granule-l1a.hdf"), os.path.join(work, "caltable.hdf")
        subprocess.run([args.tool, "l1a", "synth", l1a, "--lines", str(args.lines), "--pixels", str(args.pixels)],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([args.tool, "caltable", "sample", cal], check=True, stdout=subprocess.DEVNULL)
        peer_out, ours_out = os.path.join(work, "peer.nc"), os.path.join(work, "product.nc")

        # One untimed run of each (page cache, imports, the library's first
        # calls), then the check.
        peer(l1a, cal, peer_out)
        l1b.process_granule(l1a, cal, ours_out, threads=1)
        l1b.process_granule(l1a, cal, ours_out, threads=0)
        agreement, ok = check(peer_out, ours_out)
        flagged = os.path.join(work, "flags-l1a.hdf")
        flag_granule(args.tool, flagged)
        peer(flagged, cal, peer_out)
        l1b.process_granule(flagged, cal, ours_out, threads=0)
        with netCDF4.Dataset(ours_out) as nc:
            raised = np.bitwise_or.reduce(nc["quality_flags"][:].ravel())
        flag_agreement, flag_ok = check(peer_out, ours_out)
        ok &= flag_ok

        runs = {"peer": [], "read": [], "compute": [], "write": [], "1": [], "all": []}
        load_before = os.getloadavg()
        # Each timed run writes a file of its own, as a processor makes a new
        # product, and the file is removed untimed afterwards: replacing a
        # file makes the filesystem free the old one's blocks inside the
        # timed write (tens of milliseconds for either program here).
        for k in range(args.repeat):
            timed_peer = os.path.join(work, "peer-%d.nc" % k)
            stages = peer(l1a, cal, timed_peer)
            os.remove(timed_peer)
            runs["peer"].append(sum(stages))
            for name, s in zip(("read", "compute", "write"), stages):
                runs[name].append(s)
            for name, threads in (("1", 1), ("all", 0)):
                timed_ours = os.path.join(work, "product-%s-%d.nc" % (name, k))
                t0 = time.perf_counter()
                l1b.process_granule(l1a, cal, timed_ours, threads=threads)
                runs[name].append(time.perf_counter() - t0)
                os.remove(timed_ours)
        load_after = os.getloadavg()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    fig = {name: spread(s) for name, s in runs.items()}
    peer_s = fig["peer"][0]
    print("\nDemo granule, %d lines x 8 bands x %d pixels, against NumPy %s + pyerfa %s + netCDF4 %s "
          "(%d cores)" % (args.lines, args.pixels, np.__version__, erfa.__version__, netCDF4.__version__, cores))
    print("(median and interquartile spread of %d interleaved runs; ratio: time / the peer's)\n" % args.repeat)
    print("%-56s %9s %7s %7s  %s" % ("run", "seconds", "spread", "ratio", "target"))
    print("%-56s %9.3f %6.1f%% %7s" % ("peer: pyhdf + NumPy + pyerfa + netCDF4 (one thread)", peer_s,
                                       100 * fig["peer"][1], "1"))
    for name, what in (("read", "read (granule, CalTime, DCs)"), ("compute", "compute (geometry, Sun, flags)"),
                       ("write", "write (7 variables, shuffle + zlib 1)")):
        print("%-56s %9.3f %6.1f%% %7.3f" % ("  " + what, fig[name][0], 100 * fig[name][1], fig[name][0] / peer_s))
    for name, what, target in (("1", "kavu.process_granule, 1 thread", 0.33),
                               ("all", "kavu.process_granule, %d threads" % cores, 0.1)):
        ratio = fig[name][0] / peer_s
        print("%-56s %9.3f %6.1f%% %7.3f  <= %.2f  %s" % (what, fig[name][0], 100 * fig[name][1], ratio, target,
                                                          "met" if ratio <= target else "not met"))
    print("  (the processor also calibrates the 8 bands and writes their 32 MB, hashes both inputs, fsyncs)")
    print("load average %.1f at the start, %.1f at the end, over %d cores" % (load_before[0], load_after[0], cores))
    print("\nthe peer's file against the product (tolerances: bench/python/numpy_peer.py, TOL_*):")
    print("\n".join(agreement))
    print("the same for 192 lines across New Year with broken counts and a rolled sensor (flags raised: 0x%x):"
          % raised)
    print("\n".join(flag_agreement))
    if not ok:
        print("numpy_peer: the peer disagrees with the product beyond the tolerances", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
