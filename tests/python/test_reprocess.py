"""Archive reprocessing on Dask: records, skipping, failures, worker death,
the command on the embedded cluster and on a cluster of separate processes.

The engine tests run on whichever archive is available (see
reprocess_helpers): with the L1B processor (kavu.l1b and its library) and
the `kavu` command (KAVU_TOOL) when the build provides them, else on
stand-in files.  The tests of the command itself need the processor.
"""

from __future__ import annotations

import functools
import glob
import hashlib
import json
import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import kavu.reprocess as rp  # noqa: E402
import reprocess_helpers as helpers  # noqa: E402

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(rp.__file__)))
PYTHON = sys.executable
TOOL = os.environ.get("KAVU_TOOL", "")


def processor_available() -> bool:
    if not (TOOL and os.path.isfile(TOOL)):
        return False
    try:
        from kavu import l1b

        l1b.library_version()
    except (ImportError, OSError):
        return False
    return True


HAVE_PROCESSOR = processor_available()
needs_processor = pytest.mark.skipif(not HAVE_PROCESSOR, reason="the L1B processor is not built")
# Tornado, under distributed, still calls an event-loop method Python 3.10
# deprecated; the warning is theirs.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
N = 24
VERSION = functools.partial(helpers.fixed_version, "test version 1")


def child_env() -> dict:
    """Environment of every process the tests start: this package and the
    helpers importable, whatever the working directory."""
    env = dict(os.environ)
    parts = [HERE, PACKAGE_DIR] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(parts)
    return env


def sha(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture(scope="module")
def archive():
    return helpers.RealArchive(TOOL) if HAVE_PROCESSOR else helpers.StandinArchive()


@pytest.fixture(scope="module")
def granules(archive, tmp_path_factory):
    """24 granules g00..g23 and two tables that calibrate them differently."""
    d = tmp_path_factory.mktemp("archive")
    os.mkdir(d / "in")
    for i in range(N):
        archive.granule(str(d / "in" / f"g{i:02d}.hdf"), seed=i)
    archive.table(str(d / "cal0.hdf"), 0)
    archive.table(str(d / "cal1.hdf"), 1)
    return d


def embedded_cluster(n_workers: int, **kw):
    """The command's embedded cluster, its worker processes able to import
    the helpers."""
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = child_env()["PYTHONPATH"]  # the worker processes inherit it
    try:
        return rp.embedded_cluster(n_workers, **kw)
    finally:
        if saved is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved


@pytest.fixture(scope="module")
def client():
    from distributed import Client

    cluster = embedded_cluster(4)
    c = Client(cluster)
    yield c
    c.close()
    cluster.close()


def copy_inputs(granules, dest) -> str:
    shutil.copytree(granules / "in", dest)
    return str(dest)


def campaign(client, archive, inputs, cal, out, **kw):
    kw.setdefault("process", archive.process)
    kw.setdefault("version", VERSION)
    found = rp.find_inputs(inputs if isinstance(inputs, list) else [inputs], exclude=[cal])
    return rp.run_campaign(found, str(cal), str(out), client, **kw)


def statuses(summary) -> dict:
    return {os.path.basename(r["input"]): r["status"] for r in summary.results}


def assert_clean(out, names):
    """The directory holds each product and its record exactly once, and no
    temporary file (the command also keeps its campaigns' summaries there,
    for the campaign page)."""
    expected = sorted([f"{n}.nc" for n in names] + [f"{n}.json" for n in names])
    assert sorted(set(os.listdir(out)) - {".kavu-campaigns"}) == expected


# ---------------------------------------------------------------------------
# Planning and usage


def test_inputs_from_files_directories_and_patterns(tmp_path):
    for rel in ["a/x.hdf", "a/sub/y.hdf", "a/notes.txt", "a/.hidden.hdf", "a/cal.hdf", "b/z.hdf", "c/x.hdf"]:
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_bytes(b"x")
    (tmp_path / "empty").mkdir()
    t = str(tmp_path)
    found = rp.find_inputs([f"{t}/a", glob.escape(f"{t}/b") + "/*.hdf", f"{t}/a/x.hdf"], exclude=[f"{t}/a/cal.hdf"])
    assert found == [f"{t}/a/x.hdf", f"{t}/a/sub/y.hdf", f"{t}/b/z.hdf"]
    jobs = rp.plan(found, f"{t}/out")
    assert [(j.name, j.output, j.record) for j in jobs] == [
        (n, f"{t}/out/{n}.nc", f"{t}/out/{n}.json") for n in ("x", "y", "z")]

    for args, fault in [([f"{t}/missing.hdf"], "no such file or directory"),
                        ([f"{t}/empty"], "no L1A granule found"),
                        ([f"{t}/a", glob.escape(t) + "/nothing*.hdf"], "nothing\\*.hdf: no such file or directory"),
                        ([glob.escape(t) + "/e*"], "e\\*: no L1A granule found")]:
        with pytest.raises(rp.UsageError, match=fault):
            rp.find_inputs(args)
    with pytest.raises(rp.UsageError, match="would both write x.nc"):
        rp.plan([f"{t}/a/x.hdf", f"{t}/c/x.hdf"], f"{t}/out")


def test_a_campaign_whose_products_would_replace_what_it_reads_is_refused(tmp_path, capsys):
    """The same file by device and inode, whatever the spelling: a product
    or record over an input or the table, or an input in the directory that
    every campaign empties."""
    d = tmp_path / "d"
    for rel in ["d/b.nc", "d/x.json", "in/h.hdf", "in/c.hdf", "d/.kavu-partial/p.hdf", "cal.hdf", "d/c.nc"]:
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_bytes(rel.encode())
    os.link(tmp_path / "in/h.hdf", d / "h.nc")
    os.symlink(d, tmp_path / "link")
    t = str(tmp_path)
    cases = [([f"{t}/d/b.nc"], f"{t}/d", f"{t}/cal.hdf", f"{t}/d/b.nc would replace {t}/d/b.nc"),
             ([f"{t}/d/b.nc"], f"{t}/link", f"{t}/cal.hdf", f"{t}/link/b.nc would replace {t}/d/b.nc"),
             ([f"{t}/d/x.json"], f"{t}/d", f"{t}/cal.hdf", f"{t}/d/x.json would replace {t}/d/x.json"),
             ([f"{t}/in/h.hdf"], f"{t}/d", f"{t}/cal.hdf", f"{t}/d/h.nc would replace {t}/in/h.hdf"),
             ([f"{t}/in/c.hdf"], f"{t}/d", f"{t}/d/c.nc", f"{t}/d/c.nc would replace {t}/d/c.nc"),
             ([f"{t}/d/.kavu-partial/p.hdf"], f"{t}/d", f"{t}/cal.hdf", "which every campaign empties")]
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    for inputs, out, cal, fault in cases:
        with pytest.raises(rp.UsageError, match=glob.escape(fault).replace(".", "\\.")):
            rp.plan(inputs, out, protect=[cal])
        assert rp.main([*inputs, "--cal", cal, "--out", out]) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and fault in err, err
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


def test_embedded_cluster_is_sized_so_that_dask_queues_the_granules():
    """Dask queues a group of more than twice as many tasks as threads;
    a smaller one it hands out at once."""
    for wanted, granules, workers in [(4, 1, 1), (4, 4, 4), (4, 5, 2), (4, 8, 3), (4, 9, 4),
                                      (15, 1000, 15), (2, 3, 1)]:
        n = rp.embedded_workers(wanted, granules)
        assert n == workers, (wanted, granules, n)
        assert n >= granules or granules > 2 * n
    # The one campaign neither way fits: two granules on the one worker asked for.
    assert rp.embedded_workers(1, 2) == 1


def test_usage_errors_exit_2_with_one_line(tmp_path, capsys):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "g.hdf").write_bytes(b"x")
    (tmp_path / "cal.hdf").write_bytes(b"x")
    (tmp_path / "file").write_bytes(b"x")
    t = str(tmp_path)
    good = [f"{t}/in", "--cal", f"{t}/cal.hdf"]
    cases = [
        ([glob.escape(t) + "/none*.hdf", "--cal", f"{t}/cal.hdf", "--out", f"{t}/out"], "none*.hdf: no such file"),
        ([f"{t}/in", "--cal", f"{t}/nocal.hdf", "--out", f"{t}/out"], "nocal.hdf: calibration table not found"),
        ([f"{t}/in", "--out", f"{t}/out"], "--cal"),
        (good + ["--out", f"{t}/out", "--workers", "0"], "--workers 0: must be at least 1"),
        (good + ["--out", f"{t}/out", "--retries", "-1"], "--retries -1"),
        (good + ["--out", f"{t}/out", "--workers", "2", "--scheduler", "tcp://127.0.0.1:9"], "existing cluster"),
        (good + ["--out", f"{t}/file"], "file: exists and is not a directory"),
        (good + ["--out", f"{t}/out", "--report", f"{t}/no/dir/r.json"], "does not exist"),
        (good + ["--out", f"{t}/out", "--report", f"{t}/in/g.hdf"], "g.hdf, which this campaign reads"),
        (good + ["--out", f"{t}/out", "--report", f"{t}/fifo"], "fifo: exists and is a FIFO"),
        (good + ["--out", f"{t}/out", "--granule-timeout", "-1"], "--granule-timeout -1"),
    ]
    os.mkfifo(tmp_path / "fifo")
    for argv, fault in cases:
        assert rp.main(argv) == 2, argv
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and err.startswith("kavu-reprocess: error: ") and fault in err, (argv, err)
        assert not os.path.exists(f"{t}/out"), argv

    # The same through the module's entry point.
    run = subprocess.run([PYTHON, "-m", "kavu.reprocess", glob.escape(t) + "/none*.hdf", "--cal", f"{t}/cal.hdf",
                          "--out", f"{t}/out"], capture_output=True, text=True, env=child_env(), timeout=60)
    assert run.returncode == 2 and run.stderr.count("\n") == 1 and "no such file" in run.stderr


# ---------------------------------------------------------------------------
# The engine on a LocalCluster of 4 worker processes


def test_records_decide_what_is_redone(client, archive, granules, tmp_path):
    inputs = copy_inputs(granules, tmp_path / "in")
    cal = tmp_path / "cal.hdf"
    shutil.copy(granules / "cal0.hdf", cal)
    out = tmp_path / "out"
    names = [f"g{i:02d}" for i in range(N)]

    first = campaign(client, archive, inputs, cal, out)
    assert first.exit_code == 0 and first.count("done") == N
    assert_clean(out, names)
    for n in names:
        record = json.loads((out / f"{n}.json").read_text())
        assert record["input"]["sha256"] == sha(f"{inputs}/{n}.hdf")
        assert record["calibration"]["sha256"] == sha(cal)
        assert record["output"]["sha256"] == sha(out / f"{n}.nc")
        assert record["library_version"] == "test version 1"
    assert sum(c["done"] for c in first.per_worker().values()) == N
    mtimes = {n: os.stat(out / f"{n}.nc").st_mtime_ns for n in names}
    before = archive.content(str(out / "g10.nc"))

    second = campaign(client, archive, inputs, cal, out)
    assert second.exit_code == 0 and second.count("skipped") == N
    assert {n: os.stat(out / f"{n}.nc").st_mtime_ns for n in names} == mtimes

    # Each way a record can stop holding redoes exactly that granule.
    os.unlink(out / "g00.json")                                  # no record
    with open(out / "g01.nc", "ab") as f:                        # product changed since
        f.write(b"\0")
    (out / "g02.json").write_text("{not json")                   # damaged record
    os.unlink(out / "g03.nc")                                    # product gone
    shutil.copy(f"{inputs}/g23.hdf", f"{inputs}/g04.hdf")        # new input contents
    (out / "g05.json").write_text("[" * 100000 + "]" * 100000)   # deeper than the parser goes
    third = campaign(client, archive, inputs, cal, out)
    assert {n for n, s in statuses(third).items() if s == "done"} == {f"g0{i}.hdf" for i in range(6)}
    assert third.count("skipped") == N - 6
    assert_clean(out, names)

    fourth = campaign(client, archive, inputs, cal, out,             # another library version
                      version=functools.partial(helpers.fixed_version, "test version 2"))
    assert fourth.count("done") == N

    shutil.copy(granules / "cal1.hdf", cal)                      # the same table file, new contents
    fifth = campaign(client, archive, inputs, cal, out,
                     version=functools.partial(helpers.fixed_version, "test version 2"))
    assert fifth.count("done") == N
    assert all(json.loads((out / f"{n}.json").read_text())["calibration"]["sha256"] == sha(cal) for n in names)
    assert archive.content(str(out / "g10.nc")) != before  # calibrated with the new table
    assert_clean(out, names)


def test_the_record_holds_the_digests_the_processor_hands_back(client, archive, granules, tmp_path):
    inner = archive.process or helpers.real_process
    out = tmp_path / "out"
    summary = campaign(client, archive, [str(granules / "in" / "g00.hdf")], granules / "cal0.hdf", out,
                       process=helpers.HandsBackDigests(inner))
    assert summary.count("done") == 1
    record = json.loads((out / "g00.json").read_text())
    assert (record["input"]["sha256"], record["calibration"]["sha256"], record["output"]["sha256"]) == (
        "1" * 64, "2" * 64, "3" * 64)


def test_worker_killed_mid_run(client, archive, granules, tmp_path):
    marker = tmp_path / "killed"
    inner = archive.process or helpers.real_process
    out = tmp_path / "out"
    summary = campaign(client, archive, str(granules / "in"), granules / "cal0.hdf", out,
                       process=helpers.KillWorker("g07.hdf", str(marker), inner))
    assert marker.exists()  # a worker died holding a finished, unrenamed product
    assert summary.exit_code == 0 and summary.count("done") == N
    assert_clean(out, [f"g{i:02d}" for i in range(N)])
    # The granule whose worker died: its record holds, and its product is the
    # one serial processing gives.
    record = json.loads((out / "g07.json").read_text())
    assert record["output"]["sha256"] == sha(out / "g07.nc")
    archive.serial(str(granules / "in" / "g07.hdf"), str(granules / "cal0.hdf"), str(tmp_path / "serial.nc"))
    assert archive.content(str(out / "g07.nc")) == archive.content(str(tmp_path / "serial.nc"))
    client.wait_for_workers(4, timeout=180)  # Dask has replaced the worker


def test_granule_that_kills_every_worker_fails_after_the_retries(client, archive, granules, tmp_path):
    """The embedded cluster allows a granule --retries (2) worker deaths
    more than the first."""
    marker = tmp_path / "attempts"
    inner = archive.process or helpers.real_process
    inputs = [str(granules / "in" / f"g{i:02d}.hdf") for i in range(12)]
    summary = campaign(client, archive, inputs, granules / "cal0.hdf", tmp_path / "out",
                       process=helpers.KillWorker("g02.hdf", str(marker), inner, always=True))
    assert len(marker.read_text().split()) == 3  # the first attempt and two retries
    assert summary.exit_code == 1 and summary.count("done") == 11
    [failure] = summary.failures
    assert failure["input"] == inputs[2]
    assert failure["reason"] == "the worker died on each of the 3 attempts to process it"
    assert_clean(tmp_path / "out", [f"g{i:02d}" for i in range(12) if i != 2])
    client.wait_for_workers(4, timeout=180)


def test_granules_queued_behind_a_killer_are_not_blamed_for_its_deaths(archive, granules, tmp_path):
    """Dask charges a worker's death to every task the worker holds.  The
    scheduler keeps the granules queued and sends the single worker one at
    a time, so those behind the one that kills it are processed, even with
    no retries."""
    from distributed import Client

    cluster = embedded_cluster(1, retries=0)
    marker = tmp_path / "attempts"
    inner = archive.process or helpers.real_process
    inputs = [str(granules / "in" / f"g{i:02d}.hdf") for i in (2, 0, 1, 3)]
    with cluster, Client(cluster) as c:
        summary = campaign(c, archive, inputs, granules / "cal0.hdf", tmp_path / "out", retries=0,
                           process=helpers.KillWorker("g02.hdf", str(marker), inner, always=True))
    assert len(marker.read_text().split()) == 1
    assert statuses(summary) == {"g02.hdf": "failed", "g00.hdf": "done", "g01.hdf": "done", "g03.hdf": "done"}
    assert summary.failures[0]["reason"] == "the worker died while processing it (no retry allowed)"
    assert_clean(tmp_path / "out", ["g00", "g01", "g03"])


def test_a_granule_that_hangs_fails_after_the_timeout(client, archive, granules, tmp_path):
    marker = tmp_path / "started"
    inner = archive.process or helpers.real_process
    inputs = [str(granules / "in" / f"g{i:02d}.hdf") for i in range(12)]
    summary = campaign(client, archive, inputs, granules / "cal0.hdf", tmp_path / "out", granule_timeout=5,
                       process=helpers.Block("g03.hdf", str(marker), inner))
    assert len(marker.read_text().split()) == 1  # the attempt after the timeout does not start it
    assert summary.exit_code == 1 and summary.count("done") == 11
    [failure] = summary.failures
    assert failure["input"] == inputs[3]
    assert failure["reason"] == "not finished within the granule timeout of 5 s; its worker was stopped"
    assert_clean(tmp_path / "out", [f"g{i:02d}" for i in range(12) if i != 3])
    client.wait_for_workers(4, timeout=180)


def test_products_and_records_that_are_not_regular_files_are_left_alone(client, archive, granules, tmp_path):
    """Nothing that is not a regular file is opened (a FIFO would wait for
    a writer for ever) or replaced; the granule fails, the rest go on."""
    out = tmp_path / "out"
    out.mkdir()
    os.mkfifo(out / "g01.json")
    os.mkfifo(out / "g02.nc")
    (out / "g03.nc").mkdir()
    (tmp_path / "elsewhere.nc").write_bytes(b"x")
    os.symlink(tmp_path / "elsewhere.nc", out / "g04.nc")
    inputs = [str(granules / "in" / f"g{i:02d}.hdf") for i in range(6)]
    summary = campaign(client, archive, inputs, granules / "cal0.hdf", out)
    assert {os.path.basename(r["input"]): r["reason"] for r in summary.failures} == {
        "g01.hdf": f"{out}/g01.json: exists and is a FIFO; it is left as it is",
        "g02.hdf": f"{out}/g02.nc: exists and is a FIFO; it is left as it is",
        "g03.hdf": f"{out}/g03.nc: exists and is a directory; it is left as it is",
        "g04.hdf": f"{out}/g04.nc: exists and is a symbolic link; it is left as it is"}
    assert summary.count("done") == 2
    assert stat.S_ISFIFO(os.lstat(out / "g01.json").st_mode) and stat.S_ISFIFO(os.lstat(out / "g02.nc").st_mode)
    assert os.readlink(out / "g04.nc") == str(tmp_path / "elsewhere.nc")


def test_broken_granules_are_reported_and_the_rest_complete(client, archive, granules, tmp_path):
    inputs = copy_inputs(granules, tmp_path / "in")
    archive.broken(f"{inputs}/g05.hdf", "garbage")
    archive.broken(f"{inputs}/g17.hdf", "uncovered")
    odd = os.fsdecode(os.fsencode(f"{inputs}/g0") + b"\xe9.hdf")  # Latin-1, not UTF-8
    os.rename(f"{inputs}/g08.hdf", odd)
    archive.broken(odd, "garbage")
    out = tmp_path / "out"
    summary = campaign(client, archive, inputs, granules / "cal0.hdf", out)
    assert summary.exit_code == 1
    assert summary.count("done") == N - 3
    failed = {os.path.basename(r["input"]): r["reason"] for r in summary.failures}
    assert sorted(failed) == sorted(["g05.hdf", "g17.hdf", os.path.basename(odd)])
    # The processor's own one-line reasons: the file and its fault.
    assert failed["g05.hdf"].startswith(f"{inputs}/g05.hdf: ")
    assert "no entry covers the data time" in failed["g17.hdf"]
    assert all("\n" not in reason for reason in failed.values())
    assert_clean(out, [f"g{i:02d}" for i in range(N) if i not in (5, 8, 17)])
    # One line per failure that names the granule once, then its fault.
    lines = summary.text().splitlines()
    listed = lines[lines.index("failed:") + 1:lines.index("per worker (done, skipped, failed):")]
    printable = os.fsencode(odd).decode("utf-8", "replace")
    assert listed == [f"  {inputs}/g05.hdf: {failed['g05.hdf'].split(': ', 1)[1]}",
                      f"  {printable}: {failed['g05.hdf'].split(': ', 1)[1]}",
                      f"  {inputs}/g17.hdf: {failed['g17.hdf']}"]
    report = summary.report()
    assert (report["done"], report["skipped"], report["failed"]) == (N - 3, 0, 3)
    assert sorted(f["input"] for f in report["failures"]) == sorted([f"{inputs}/g05.hdf", f"{inputs}/g17.hdf", odd])


def test_a_failure_of_the_worker_not_the_granule_is_retried(client, archive, granules, tmp_path):
    attempts = tmp_path / "attempts"
    inner = archive.process or helpers.real_process
    inputs = [str(granules / "in" / f"g{i:02d}.hdf") for i in range(4)]
    summary = campaign(client, archive, inputs, granules / "cal0.hdf", tmp_path / "out", retries=2,
                       process=helpers.FailToWrite("g01.hdf", str(attempts), inner))
    assert len(attempts.read_text().split()) == 3  # the first attempt and two retries
    [failure] = summary.failures
    assert failure["input"] == inputs[1] and "L1BError" in failure["reason"] and "No space left" in failure["reason"]
    assert summary.count("done") == 3
    assert_clean(tmp_path / "out", ["g00", "g02", "g03"])


def test_two_campaigns_never_share_an_output_directory(client, archive, granules, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    held = rp._OutputLock(str(out))
    try:
        with pytest.raises(rp.UsageError, match="another campaign is writing to this directory"):
            campaign(client, archive, str(granules / "in"), granules / "cal0.hdf", out)
        assert os.listdir(out) == []
    finally:
        held.release()


# ---------------------------------------------------------------------------
# The command, with the L1B processor


def run_command(args, timeout=120):
    return subprocess.run([PYTHON, "-m", "kavu.reprocess", *args], capture_output=True, text=True,
                          env=child_env(), timeout=timeout)


@needs_processor
def test_command_on_embedded_cluster_matches_serial_processing(archive, granules, tmp_path):
    out, report = tmp_path / "out", tmp_path / "report.json"
    argv = [str(granules / "in"), "--cal", str(granules / "cal0.hdf"), "--out", str(out),
            "--workers", "4", "--report", str(report)]
    run = run_command(argv)
    assert run.returncode == 0, run.stderr
    assert f"{N} granules: {N} done, 0 skipped, 0 failed" in run.stdout
    assert "on an embedded cluster of 4 workers\n" in run.stdout and run.stderr == "", run.stderr
    r = json.loads(report.read_text())
    assert (r["granules"], r["done"], r["failed"], r["failures"]) == (N, N, 0, [])
    assert sum(c["done"] for c in r["workers"].values()) == N and 1 <= len(r["workers"]) <= 4
    import netCDF4

    with netCDF4.Dataset(out / "g03.nc") as ds:  # the product says what made it
        assert ds.history.endswith(f" {shlex.join([rp.PROG, *argv])}: {granules / 'in' / 'g03.hdf'} -> "
                                   f"{out / 'g03.nc'} ({rp.default_version()})"), ds.history
    for i in range(N):
        serial = str(tmp_path / f"serial{i:02d}.nc")
        archive.serial(str(granules / "in" / f"g{i:02d}.hdf"), str(granules / "cal0.hdf"), serial)
        assert archive.content(str(out / f"g{i:02d}.nc")) == archive.content(serial), f"g{i:02d}"


def wait_for(condition, what: str, proc=None, limit: float = 120) -> None:
    """Poll `condition` until it holds; a limit only against hanging."""
    deadline = time.monotonic() + limit
    while not condition():
        assert proc is None or proc.poll() is None, f"the command ended before {what}"
        assert time.monotonic() < deadline, f"no {what} in {limit} s"
        time.sleep(0.05)


def group_is_gone(pgid: int) -> bool:
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


@pytest.mark.parametrize("stop, status", [(lambda pid: os.killpg(pid, signal.SIGINT), 130),
                                          (lambda pid: os.kill(pid, signal.SIGTERM), 143)],
                         ids=["ctrl-c", "sigterm"])
def test_a_stopped_campaign_ends_with_every_product_recorded(archive, granules, tmp_path, stop, status):
    """A terminal's Ctrl-C sends SIGINT to the command's whole process group,
    its embedded workers included; SIGTERM comes to the command alone.  One
    granule never finishes, so the campaign is certainly in flight when the
    signal comes."""
    out, marker = tmp_path / "out", tmp_path / "started"
    inputs = [str(granules / "in" / f"g{i:02d}.hdf") for i in range(8)]
    code = "import sys, reprocess_helpers as h; sys.exit(h.command_with(sys.argv[1:4], sys.argv[4:]))"
    args = [*inputs, "--cal", str(granules / "cal0.hdf"), "--out", str(out)]
    real = "1" if HAVE_PROCESSOR else ""
    proc = subprocess.Popen([PYTHON, "-c", code, "g05.hdf", str(marker), real, *args, "--workers", "2"],
                            env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        wait_for(lambda: marker.exists() and list(out.glob("*.json")), "granule started", proc)
        stop(proc.pid)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    wait_for(lambda: group_is_gone(proc.pid), "end of the workers")
    assert proc.returncode == status, stderr
    assert [line.split(":")[0] for line in stderr.splitlines()] == ["kavu-reprocess"] * 2, stderr
    names = sorted(p.stem for p in out.glob("*.nc"))
    assert names and "g05" not in names
    assert_clean(out, names)  # the work in flight is cleared
    for n in names:
        assert json.loads((out / f"{n}.json").read_text())["output"]["sha256"] == sha(out / f"{n}.nc")

    # The next run resumes where this one stopped, and Dask says nothing.
    run = subprocess.run([PYTHON, "-c", code, "none", str(marker), real, *args, "--workers", "1"],
                         env=child_env(), capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert (f"8 granules: {8 - len(names)} done, {len(names)} skipped, 0 failed" in run.stdout
            and "on an embedded cluster of 1 worker\n" in run.stdout), run.stdout
    assert "distributed" not in run.stderr and "Traceback" not in run.stderr, run.stderr


class ExternalCluster:
    """dask-scheduler and two dask-worker processes on 127.0.0.1, each in a
    session of its own so that it can be stopped with its children."""

    def __init__(self, tmp_path):
        self.procs = []
        self.scheduler_file = str(tmp_path / "scheduler.json")
        env = child_env()
        # What the operator of a cluster for campaigns sets: the scheduler
        # sends a single-threaded worker one granule at a time.
        env["DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION"] = "1.0"
        self.start([PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                    "--no-dashboard", "--scheduler-file", self.scheduler_file], env, tmp_path / "scheduler.log")
        deadline = time.monotonic() + 60
        while not os.path.exists(self.scheduler_file):
            assert time.monotonic() < deadline, "the scheduler did not start"
            assert self.procs[0].poll() is None, (tmp_path / "scheduler.log").read_text()
            time.sleep(0.1)
        time.sleep(0.2)  # the file is written once, but let it land
        with open(self.scheduler_file) as f:
            self.address = json.load(f)["address"]
        for i in range(2):
            self.start([PYTHON, "-m", "distributed.cli.dask_worker", self.address, "--host", "127.0.0.1",
                        "--nworkers", "1", "--nthreads", "1", "--no-dashboard", "--name", f"w{i}"],
                       env, tmp_path / f"worker{i}.log")
        from distributed import Client

        with Client(self.address, timeout="30s") as c:
            c.wait_for_workers(2, timeout=60)

    def start(self, argv, env, log):
        with open(log, "w") as f:
            self.procs.append(subprocess.Popen(argv, env=env, stdout=f, stderr=subprocess.STDOUT,
                                               start_new_session=True))

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=20)


def test_campaign_on_a_cluster_of_separate_processes(archive, granules, tmp_path):
    """Through the command with the processor; through the campaign function
    with the stand-in otherwise."""
    cluster = ExternalCluster(tmp_path)
    try:
        out, report = tmp_path / "out", tmp_path / "report.json"
        if HAVE_PROCESSOR:
            run = run_command([glob.escape(str(granules / "in")) + "/*.hdf", "--cal", str(granules / "cal0.hdf"),
                               "--out", str(out), "--scheduler", cluster.address, "--report", str(report)])
            assert run.returncode == 0, run.stderr
            r = json.loads(report.read_text())
        else:
            from distributed import Client

            with Client(cluster.address, timeout="30s") as c:
                r = campaign(c, archive, glob.escape(str(granules / "in")) + "/*.hdf", granules / "cal0.hdf", out).report()
        assert (r["done"], r["failed"]) == (N, 0)
        assert sum(c["done"] for c in r["workers"].values()) == N and len(r["workers"]) == 2
        assert_clean(out, [f"g{i:02d}" for i in range(N)])
    finally:
        cluster.stop()
