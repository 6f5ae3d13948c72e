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
import shlex
import signal
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = os.path.join(HERE, "..", "..", "python", "kavu", "l1b.py")
TOOL = os.environ.get("KAVU_TOOL")
MAKE_TABLES = os.environ.get("KAVU_TEST_MAKE_TABLES")
GRANULES = os.path.join(HERE, "..", "fixtures", "damaged-granules")
ZLIB_PRODUCT = os.path.join(HERE, "..", "fixtures", "zlib-product")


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


def test_the_run_hands_back_its_provenance(inputs):
    d, l1a, cal = inputs
    r = l1b.process_granule(l1a, cal, d / "prov.nc", threads=2, history="campaign 3: reprocessed")
    assert r == d / "prov.nc" and os.fspath(r) == os.fspath(d / "prov.nc")
    assert (r.l1a_sha256, r.cal_sha256, r.out_sha256) == (sha256(l1a), sha256(cal), sha256(r))
    assert r.out_size == os.path.getsize(r)
    with l1b.open_l1b(r) as ds:
        assert ds.attrs["history"] == "campaign 3: reprocessed"
        assert ds.attrs["input_l1a_sha256"] == r.l1a_sha256
        assert [e["index"] for e in r.entries] == [int(i) for i in np.atleast_1d(ds.attrs["calibration_entry"])]
    for e in r.entries:
        assert set(e) == {"index", "start", "end", "entry_date"} and len(e["start"]) == 3
    with pytest.raises(TypeError):
        l1b.process_granule(l1a, cal, d / "prov2.nc", history=b"bytes")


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
        # The orbit runs on from its epoch: at this New Year's midnight the
        # descending pass is near 41 degrees south.
        assert float(ds["latitude"].min()) > -45 and float(ds["latitude"].max()) < -37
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


def test_netcdf_and_h5py_decode_the_product_as_the_zlib_writer_stored_it(tmp_path):
    """Today's product of the fixture's inputs (chunks compressed with
    libdeflate, calibrated as (band, line, pixel)) against the product the
    zlib writer made of them: NetCDF's reader and h5py decode every variable
    to the same values, bit for bit, fill values in the same places."""
    import h5py
    import netCDF4

    out = tmp_path / "b.nc"
    l1b.process_granule(
        os.path.join(ZLIB_PRODUCT, "granule-l1a.hdf"), os.path.join(ZLIB_PRODUCT, "caltable.hdf"), out, threads=2
    )
    with netCDF4.Dataset(os.path.join(ZLIB_PRODUCT, "granule-l1b-zlib.nc")) as old, netCDF4.Dataset(out) as new, \
            h5py.File(out, "r") as h5:
        assert new.product_format_version == 3
        assert new["calibrated"].dimensions == ("band", "line", "pixel")
        for name, was in old.variables.items():
            now = new[name]
            order = [was.dimensions.index(d) for d in now.dimensions]
            expected = np.ma.transpose(was[:], order)
            got = now[:]
            assert got.dtype == expected.dtype, name
            assert np.array_equal(np.ma.getmaskarray(got), np.ma.getmaskarray(expected)), name
            assert np.ma.getdata(got).tobytes() == np.ma.getdata(expected).tobytes(), name
            stored = h5[name][()]
            assert stored.tobytes() == np.ma.getdata(got).tobytes(), name
            assert h5[name].compression == "gzip" and h5[name].shuffle, name
        assert h5["calibrated"].chunks == (1, 96, 12)


def test_a_product_of_the_first_format_is_summarised_and_drawn_as_today(tmp_path):
    """Products of the first format (no product_format_version, calibrated
    as (line, band, pixel)) stay readable: the summary's values and the
    quick-look are those of today's product of the same inputs."""
    old = os.path.join(ZLIB_PRODUCT, "granule-l1b-zlib.nc")
    new = tmp_path / "b.nc"
    l1b.process_granule(
        os.path.join(ZLIB_PRODUCT, "granule-l1a.hdf"), os.path.join(ZLIB_PRODUCT, "caltable.hdf"), new, threads=2
    )

    def values(path):
        text = l1b.l1b_summary(path)
        return text[text.index("calibrated values"):text.index("file size")]

    assert values(old) == values(new)
    if TOOL:
        for name, path in (("old.png", old), ("new.png", new)):
            subprocess.run([TOOL, "quicklook", str(path), "-o", str(tmp_path / name)], check=True, capture_output=True)
        assert (tmp_path / "old.png").read_bytes() == (tmp_path / "new.png").read_bytes()


def test_the_command_and_the_module_write_the_same_file(inputs, monkeypatch):
    if not TOOL:
        pytest.skip("KAVU_TOOL (the kavu command) is not set")
    d, l1a, cal = inputs
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    (d / "cmd").mkdir()
    (d / "py").mkdir()
    subprocess.run([TOOL, "l1b", str(l1a), "--cal", str(cal), "-o", str(d / "cmd" / "b.nc"), "-q"], check=True)
    # threads=0 means what --threads 0 (the command's default) means; the
    # file is the same but for the history, which says what made it.
    l1b.process_granule(l1a, cal, d / "py" / "b.nc", threads=0, history=history_of(d / "cmd" / "b.nc"))
    assert (d / "cmd" / "b.nc").read_bytes() == (d / "py" / "b.nc").read_bytes()
    assert "calibration entry  4" in l1b.l1b_summary(d / "py" / "b.nc")


def history_of(path):
    with l1b.open_l1b(path) as ds:
        return ds.attrs["history"]


def test_the_history_is_the_command_line_or_the_call_that_made_the_product(inputs, monkeypatch):
    d, l1a, cal = inputs
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    date, version = "2023-11-14T22:13:20Z", "(libkavu_l1b %s)" % l1b.library_version()
    out = d / "history py.nc"
    l1b.process_granule(l1a, cal, out, threads=2)
    assert history_of(out) == "%s kavu.process_granule(%r, %r, %r, threads=2) %s" % (
        date, str(l1a), str(cal), str(out), version)
    if not TOOL:
        return
    # The command line as run, each word as a shell reads it back.
    for args, product in [(["l1b", str(l1a), "--cal", str(cal), "-o", str(d / "history cmd.nc"), "-q"],
                           d / "history cmd.nc"),
                          (["demo", "--out", str(d / "history demo")], d / "history demo" / "granule-l1b.nc")]:
        subprocess.run([TOOL] + args, check=True, capture_output=True)
        assert history_of(product) == " ".join([date, shlex.join([TOOL] + args), version])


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


def test_a_null_byte_in_a_path_or_text_is_refused_naming_the_argument(inputs):
    """C ends a string at its first NUL: 'o.nc\\0y' would write o.nc."""
    d, l1a, cal = inputs
    product = l1b.process_granule(l1a, cal, d / "whole.nc", threads=1)
    cut = str(d / "cut.nc")
    cases = [
        ("l1a", lambda: l1b.process_granule(str(l1a) + "\0y", cal, cut)),
        ("cal", lambda: l1b.process_granule(l1a, os.fsencode(cal) + b"\0y", cut)),
        ("out", lambda: l1b.process_granule(l1a, cal, cut + "\0y")),
        ("history", lambda: l1b.process_granule(l1a, cal, cut, history="run 1\0run 2")),
        ("path", lambda: l1b.open_l1a(str(l1a) + "\0y")),
        ("path", lambda: l1b.open_l1b(str(product) + "\0y")),
        ("path", lambda: l1b.l1a_info(str(l1a) + "\0y")),
        ("path", lambda: l1b.l1b_summary(str(product) + "\0y")),
        ("out", lambda: l1b.synth_granule(cut + "\0y")),
        ("start", lambda: l1b.synth_granule(cut, start="2021-06-21T10:00:00\0junk")),
    ]
    for name, call in cases:
        with pytest.raises(ValueError, match="^%s contains a null byte$" % name):
            call()
        assert not os.path.exists(cut), name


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
        "band_width": ("float32", ("band",), "nm"),
        "band_solar_irradiance": ("float32", ("band",), "mW cm-2 um-1"),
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


# A program that processes a granule, run as a child: "handler" installs a
# SIGTERM handler of its own that removes the library's temporaries, with
# the processing on a worker thread; "plain" calls process_granule in the
# main thread and leaves the signals as they are.
_CHILD = r"""
import importlib.util, os, signal, sys, threading
module, mode, l1a, cal, out = sys.argv[1:6]
if module:
    spec = importlib.util.spec_from_file_location("kavu_l1b_child", module)
    l1b = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(l1b)
else:
    import kavu.l1b as l1b
if mode == "handler":
    def on_term(signum, frame):
        l1b.remove_temporaries()
        os._exit(128 + signum)
    signal.signal(signal.SIGTERM, on_term)
    worker = threading.Thread(target=l1b.process_granule, args=(l1a, cal, out), kwargs={"threads": 1}, daemon=True)
    worker.start()
    worker.join()
else:
    l1b.process_granule(l1a, cal, out, threads=1)
"""


def _writing(proc, temp):
    """Waits until the product's temporary holds data, or proc has ended."""
    while proc.poll() is None:
        try:
            if os.stat(temp).st_size > 0:
                return True
        except FileNotFoundError:
            pass
        time.sleep(0.0005)
    return False


def test_a_signal_during_the_write_leaves_no_temporary(inputs):
    d, _, cal = inputs
    big = l1b.synth_granule(d / "big.hdf", lines=1500, pixels=1044)
    out, temp = d / "big.nc", d / ".big.nc.tmp-0"
    module = MODULE if os.environ.get("KAVU_L1B_LIBRARY") else ""

    def start(mode):
        return subprocess.Popen([sys.executable, "-c", _CHILD, module, mode, str(big), str(cal), str(out)],
                                stderr=subprocess.DEVNULL if mode == "plain" else None)

    # The program's own handler removes the temporary of the write in flight.
    p = start("handler")
    assert _writing(p, str(temp)), "the product was written before its temporary could be seen"
    p.send_signal(signal.SIGTERM)
    assert p.wait(60) == 128 + signal.SIGTERM
    assert not temp.exists() and not out.exists()
    # Ctrl-C while the main thread is in the library: the product is
    # completed, then KeyboardInterrupt ends the program.
    p = start("plain")
    assert _writing(p, str(temp))
    p.send_signal(signal.SIGINT)
    assert p.wait(60) == -signal.SIGINT  # (Python ends an unhandled KeyboardInterrupt by the signal)
    assert not temp.exists()
    assert "1500 scan lines" in l1b.l1b_summary(out)
    out.unlink()
    # Killed: the temporary stays, and the next write of the output takes it
    # over.
    p = start("plain")
    assert _writing(p, str(temp))
    p.kill()
    p.wait(60)
    assert temp.exists()
    l1b.process_granule(big, cal, out, threads=2)
    assert not temp.exists()
    assert [n for n in os.listdir(d) if ".tmp-" in n] == []


_FULL_DISK_CHILD = r"""
import importlib.util, sys
module, l1a, cal, out = sys.argv[1:5]
if module:
    spec = importlib.util.spec_from_file_location("kavu_l1b_child", module)
    l1b = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(l1b)
else:
    import kavu.l1b as l1b
try:
    l1b.process_granule(l1a, cal, out)
except l1b.L1BError as e:
    print(e.code, e.message)
"""


def test_a_full_disk_raises_and_the_interpreter_ends_cleanly(inputs, tmp_path):
    """The disk fills while the product is defined, and while its variables
    are written: L1BError, and the interpreter then exits normally (HDF5's
    handler at exit finds nothing half closed)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    d, l1a, cal = inputs
    fs = tmp_path / "small fs"
    fs.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", str(fs)], capture_output=True).returncode:
        pytest.skip("cannot mount a tmpfs here")
    try:
        module = MODULE if os.environ.get("KAVU_L1B_LIBRARY") else ""
        for size in ("8k", "32k"):
            subprocess.run(["mount", "-o", "remount,size=" + size, str(fs)], check=True)
            r = subprocess.run([sys.executable, "-c", _FULL_DISK_CHILD, module, str(l1a), str(cal), str(fs / "b.nc")],
                               capture_output=True, text=True)
            assert r.returncode == 0, r.stderr
            assert r.stdout.startswith("%d %s: cannot be written" % (l1b.BAD_OUTPUT, fs / "b.nc")), r.stdout
            assert "the disk is full" in r.stdout
            assert os.listdir(fs) == []
    finally:
        subprocess.run(["umount", "-l", str(fs)])


def test_open_l1b_says_in_one_line_what_a_file_that_is_no_product_is(inputs):
    d, l1a, cal = inputs
    import xarray

    (d / "text.nc").write_text("not NetCDF\n")
    xarray.Dataset({"x": ("n", np.arange(3))}).to_netcdf(d / "other.nc")
    # Someone else's radiances, and a product's attributes on other data.
    raster = np.zeros((8, 2, 3), np.float32)
    xarray.Dataset({"calibrated": (("band", "line", "pixel"), raster)},
                   attrs={"processing_level": "L1B"}).to_netcdf(d / "foreign.nc")
    with l1b.open_l1b(l1b.process_granule(l1a, cal, d / "attributes.nc", threads=1)) as product:
        attrs = {k: product.attrs[k] for k in ("title", "processing_level")}
    xarray.Dataset({"x": ("n", np.arange(3))}, attrs=attrs).to_netcdf(d / "empty.nc")
    no_product = "is a NetCDF file, not a KAVU Level-1B product (no global attributes title "
    fifo = d / "fifo.nc"
    os.mkfifo(fifo)
    not_regular = [(d, "is a directory"), (fifo, "is not a regular file (a FIFO, device or socket)")]
    if os.geteuid() == 0:
        # A character device of its own (the numbers of a null device),
        # which nothing may open.
        os.mknod(d / "device.nc", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        not_regular.append((d / "device.nc", "is not a regular file (a FIFO, device or socket)"))
    cases = not_regular + [
        (d / "absent.nc", "no such file"),
        (l1a, "is an HDF4 file, not a NetCDF-4 product"),
        (d / "text.nc", "is not a NetCDF file"),
        (d / "other.nc", no_product),
        (d / "foreign.nc", no_product),
        (d / "empty.nc", "has no variable 'calibrated'")]
    for path, fault in cases:
        with pytest.raises(l1b.L1BError) as e:
            l1b.open_l1b(path)
        assert e.value.code == l1b.BAD_L1B
        assert str(e.value).startswith("%s: %s" % (path, fault)) and "\n" not in str(e.value), str(e.value)
    # The granule reader refuses what is no regular file in the same words.
    for path, fault in not_regular:
        with pytest.raises(l1b.L1BError) as e:
            l1b.open_l1a(path)
        assert e.value.code == l1b.BAD_L1A
        assert str(e.value) == "%s: %s" % (path, fault)
