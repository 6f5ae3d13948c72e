"""Reprocess an archive of Level-1A granules into Level-1B products on Dask.

    kavu-reprocess INPUT... --cal CAL.hdf --out DIR [--workers N]
                   [--scheduler tcp://HOST:PORT] [--retries K] [--report FILE]
                   [--report-html PAGE.html]

One Dask task per granule.  By default the campaign runs on an embedded
``distributed.LocalCluster`` with one single-threaded worker process per core
(every process keeps its own calibration cache); with ``--scheduler`` it runs
on an existing cluster whose workers see the same paths.

What lands in DIR, per granule NAME (the input's file name less its suffix):

``NAME.nc``
    the L1B product, written under ``DIR/.kavu-partial/`` and renamed into
    place once complete and flushed to disk;
``NAME.json``
    its record (input, calibration and output SHA-256, library version),
    written the same way, after the product is in place.

A granule is skipped when its record names the current input contents,
calibration table contents and library version, and the product beside it
still has the recorded SHA-256; any other granule is (re)done.  A crash at
any point leaves either the old pair, or a new product whose record does not
match it (redone next time), never a half-written file under its final name.
``DIR/.kavu-partial/`` holds only work in flight and is removed when the
campaign ends; a worker killed in the middle leaves its debris there.

Failures are data: a granule the processor refuses is listed with the
processor's one-line reason and the campaign goes on.  A worker that dies is
replaced by Dask and its granule tried again, up to ``--retries`` more times;
only deaths while the granule was in the processor count against it, not
those of a worker it was merely queued on.
Exit status: 0 when every granule is done or skipped, 1 when some failed,
2 on a usage error (one line on stderr), 130 when interrupted (the granules
in flight are let finish first).

The worker task imports the processor (``kavu.l1b``, ctypes over
libkavu_l1b) only when it runs, so this module loads without the compiled
extension of the package.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime as _dt
import fcntl
import functools
import glob
import hashlib
import json
import logging
import os
import shutil
import socket
import sys
import time
import uuid
from typing import Any, Callable, Iterable, Optional, Sequence

PROG = "kavu-reprocess"
RECORD_FORMAT = "kavu-reprocess-record/1"
REPORT_FORMAT = "kavu-reprocess-report/1"
PARTIAL_DIR = ".kavu-partial"
L1A_SUFFIXES = (".hdf",)
DEFAULT_RETRIES = 2

#: process(l1a_path, cal_path, out_path, threads): writes out_path whole or
#: not at all; raises RuntimeError (the processor's error type derives from
#: it) with a one-line reason when the granule cannot be processed.
ProcessFn = Callable[[str, str, str, int], Any]
#: version(): the text that identifies the processing software.
VersionFn = Callable[[], str]


class UsageError(Exception):
    """A campaign that cannot start: its message is one line for the user."""


# ---------------------------------------------------------------------------
# Files: hashing, flushing, atomic replacement


def sha256_file(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def _fsync_path(path: str, directory: bool = False) -> None:
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _write_atomic(path: str, data: bytes, tmp_dir: Optional[str] = None) -> None:
    """Write `data` to `path` through a unique temporary name in `tmp_dir`
    (default: beside `path`; it must be on the same file system), flushed to
    disk before the rename and the directory flushed after it."""
    directory = os.path.dirname(os.path.abspath(path))
    tmp_dir = tmp_dir or directory
    tmp = os.path.join(tmp_dir, f".{os.path.basename(path)}.{uuid.uuid4().hex}.tmp")
    try:
        with open(tmp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        _remove_quietly(tmp)
        raise
    _fsync_path(directory, directory=True)


def _json_bytes(obj: Any) -> bytes:
    return (json.dumps(obj, indent=2, sort_keys=False) + "\n").encode()


def _utc_now() -> str:
    return _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds").replace("+00:00", "Z")


# ---------------------------------------------------------------------------
# The processor and its version, loaded in the worker


def _default_process(l1a: str, cal: str, out: str, threads: int) -> None:
    from kavu import l1b

    l1b.process_granule(l1a, cal, out, threads=threads)


@functools.lru_cache(maxsize=None)
def default_version() -> str:
    """The versions of the processing software this process runs: the L1B
    processor's, and libkavu's as the processor loaded it (the shared
    library can be replaced on its own, and its results with it)."""
    import ctypes

    from kavu import l1b

    parts = [f"libkavu_l1b {l1b.library_version()}"]
    try:
        kavu_version = l1b._library()["kavu_version"]  # libkavu, found through the processor
    except (AttributeError, OSError):
        pass
    else:
        kavu_version.restype = ctypes.c_char_p
        kavu_version.argtypes = []
        parts.append(f"libkavu {kavu_version().decode()}")
    return ", ".join(parts)


# ---------------------------------------------------------------------------
# The work of one granule (runs on a worker)


@dataclasses.dataclass(frozen=True)
class Job:
    input: str   # absolute path of the L1A granule
    name: str    # NAME of NAME.nc and NAME.json
    output: str  # absolute path of the product
    record: str  # absolute path of its record


@dataclasses.dataclass(frozen=True)
class Settings:
    cal: str
    cal_sha256: str
    partial_dir: str
    campaign: str = ""
    threads: int = 1
    process: Optional[ProcessFn] = None
    version: Optional[VersionFn] = None
    retries: int = DEFAULT_RETRIES


def _ledger_path(partial_dir: str, job: Job) -> str:
    return os.path.join(partial_dir, f"{job.name}.attempts")


def _ledger_append(path: str, word: str) -> None:
    """One line per event, appended with a single write so that lines from
    successive workers never interleave."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        os.write(fd, f"{word} {os.getpid()}\n".encode())
    finally:
        os.close(fd)


def _deaths_in_processor(path: str) -> int:
    """How many times a worker died inside the processor on this granule: the
    attempts that started and never ended."""
    try:
        with open(path) as f:
            words = [line.split(" ", 1)[0] for line in f]
    except FileNotFoundError:
        return 0
    return max(0, words.count("start") - words.count("end"))


def _died_reason(died: int) -> str:
    return f"the worker died on each of the {died} attempts to process it"


def _worker_address() -> str:
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return f"local:{socket.gethostname()}:{os.getpid()}"


def _read_record(path: str) -> Optional[dict]:
    try:
        with open(path, "rb") as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    return record if isinstance(record, dict) and record.get("format") == RECORD_FORMAT else None


def _record_holds(record: Optional[dict], output: str, input_sha: str, cal_sha: str, version: str) -> bool:
    """True when `record` describes the current input, table and software and
    the product on disk is the one it recorded."""
    if record is None:
        return False
    try:
        if (record["input"]["sha256"] != input_sha or record["calibration"]["sha256"] != cal_sha
                or record["library_version"] != version):
            return False
        expected = record["output"]["sha256"]
    except (KeyError, TypeError):
        return False
    try:
        return sha256_file(output) == expected
    except OSError:
        return False


def _is_transient(e: RuntimeError) -> bool:
    """A processor failure that is the worker's and not the granule's: the
    output could not be written, or memory ran out.  Such a task is raised
    to Dask, which runs it again (perhaps on another worker)."""
    code = getattr(e, "code", None)
    if code is None:
        return False
    from kavu import l1b

    return code in (l1b.BAD_OUTPUT, l1b.NO_MEMORY)


def process_one(job: Job, settings: Settings) -> dict:
    """Skip, or process and commit, one granule; return what happened.

    A granule fault (the processor's refusal, an unreadable input) is
    returned as status "failed".  Anything else (the output directory became
    unwritable, memory ran out) is raised, so that Dask retries the task."""
    t0, cpu0 = time.perf_counter(), time.process_time()
    result = {"input": job.input, "output": job.output, "status": "failed", "reason": None,
              "worker": _worker_address(), "seconds": 0.0, "cpu_seconds": 0.0, "timings": {}}
    timings = result["timings"]

    def finish(status: str, reason: Optional[str] = None) -> dict:
        result["status"] = status
        result["reason"] = reason
        result["seconds"] = time.perf_counter() - t0
        # CPU time of the worker process over the task: below `seconds` when
        # the process waited for a core or the disk.
        result["cpu_seconds"] = time.process_time() - cpu0
        return result

    try:
        input_sha = sha256_file(job.input)
    except OSError as e:
        return finish("failed", f"cannot read the granule: {e.strerror or e}")
    t1 = time.perf_counter()
    timings["hash_input"] = t1 - t0
    version = (settings.version or default_version)()
    result["input_sha256"] = input_sha
    result["library_version"] = version

    record = _read_record(job.record)
    if _record_holds(record, job.output, input_sha, settings.cal_sha256, version):
        result["output_sha256"] = record["output"]["sha256"]
        timings["check"] = time.perf_counter() - t1
        # Dask runs a task again when the worker holding its result dies
        # before the result was collected: the granule was done by this
        # campaign, not before it.
        return finish("done" if settings.campaign and record.get("campaign") == settings.campaign
                      else "skipped")

    ledger = _ledger_path(settings.partial_dir, job)
    died = _deaths_in_processor(ledger)
    if died > settings.retries:
        return finish("failed", _died_reason(died))
    partial = os.path.join(settings.partial_dir, f"{job.name}.{uuid.uuid4().hex}.nc")
    process = settings.process or _default_process
    t2 = time.perf_counter()
    _ledger_append(ledger, "start")
    try:
        try:
            process(job.input, settings.cal, partial, settings.threads)
        finally:
            _ledger_append(ledger, "end")  # not reached when the process dies
    except RuntimeError as e:
        _remove_quietly(partial)
        if _is_transient(e):
            raise
        return finish("failed", str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__)
    except BaseException:
        _remove_quietly(partial)
        raise
    t3 = time.perf_counter()
    timings["process"] = t3 - t2
    try:
        output_sha = sha256_file(partial)
        size = os.path.getsize(partial)
        t4 = time.perf_counter()
        timings["hash_output"] = t4 - t3
        _fsync_path(partial)
        os.replace(partial, job.output)
    except BaseException:
        _remove_quietly(partial)
        raise
    out_dir = os.path.dirname(job.output)
    _fsync_path(out_dir, directory=True)

    record = {
        "format": RECORD_FORMAT,
        "granule": job.name,
        "input": {"path": job.input, "sha256": input_sha},
        "calibration": {"path": settings.cal, "sha256": settings.cal_sha256},
        "library_version": version,
        "output": {"file": os.path.basename(job.output), "sha256": output_sha, "bytes": size},
        "processed": _utc_now(),
        "campaign": settings.campaign,
        "worker": result["worker"],
    }
    _write_atomic(job.record, _json_bytes(record), settings.partial_dir)
    timings["commit"] = time.perf_counter() - t4
    result["output_sha256"] = output_sha
    return finish("done")


# ---------------------------------------------------------------------------
# Planning: which granules, where their products go


def _l1a_in_directory(directory: str) -> list[str]:
    found = []
    for root, dirs, files in os.walk(directory):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        found.extend(os.path.join(root, f) for f in sorted(files)
                     if f.lower().endswith(L1A_SUFFIXES) and not f.startswith("."))
    return found


def find_inputs(args: Iterable[str], exclude: Sequence[str] = ()) -> list[str]:
    """Expand INPUT arguments (files, directories searched recursively for
    *.hdf, glob patterns) into absolute paths of regular files, each once, in
    the order given.  Files that are the same file as one in `exclude` (the
    calibration table) are left out.  An argument that yields nothing is a
    usage error."""
    excluded = {os.path.realpath(p) for p in exclude}
    seen: set[str] = set()
    out: list[str] = []
    for arg in args:
        if os.path.isdir(arg):
            candidates = _l1a_in_directory(arg)
        elif os.path.exists(arg):
            candidates = [arg]
        else:
            matches = sorted(glob.glob(arg, recursive=True)) if glob.has_magic(arg) else []
            if not matches:
                raise UsageError(f"{arg}: no such file or directory")
            candidates = []
            for match in matches:
                candidates.extend(_l1a_in_directory(match) if os.path.isdir(match) else [match])
        files = [os.path.abspath(c) for c in candidates
                 if os.path.isfile(c) and os.path.realpath(c) not in excluded]
        if not files:
            raise UsageError(f"{arg}: no L1A granule found")
        for f in files:
            real = os.path.realpath(f)
            if real not in seen:
                seen.add(real)
                out.append(f)
    return out


def plan(inputs: Sequence[str], out_dir: str) -> list[Job]:
    """One job per input; two inputs that would share a product name are a
    usage error."""
    out_dir = os.path.abspath(out_dir)
    by_name: dict[str, str] = {}
    jobs = []
    for path in inputs:
        name = os.path.splitext(os.path.basename(path))[0]
        if not name or name.startswith("."):
            raise UsageError(f"{path}: cannot derive a product name from this file name")
        if name in by_name:
            raise UsageError(f"{by_name[name]} and {path} would both write {name}.nc")
        by_name[name] = path
        jobs.append(Job(input=os.path.abspath(path), name=name,
                        output=os.path.join(out_dir, name + ".nc"),
                        record=os.path.join(out_dir, name + ".json")))
    return jobs


# ---------------------------------------------------------------------------
# The campaign (runs in the client)


@dataclasses.dataclass
class Summary:
    results: list[dict]
    seconds: float
    started: str
    finished: str
    engine: str
    calibration: dict
    out_dir: str
    retries: int

    def count(self, status: str) -> int:
        return sum(1 for r in self.results if r["status"] == status)

    @property
    def failures(self) -> list[dict]:
        return [r for r in self.results if r["status"] == "failed"]

    @property
    def exit_code(self) -> int:
        return 1 if self.failures else 0

    @property
    def granules_per_second(self) -> float:
        return len(self.results) / self.seconds if self.seconds > 0 else 0.0

    def per_worker(self) -> dict[str, dict[str, int]]:
        counts: dict[str, dict[str, int]] = {}
        for r in self.results:
            w = counts.setdefault(r.get("worker") or "none", {"done": 0, "skipped": 0, "failed": 0})
            w[r["status"]] += 1
        return dict(sorted(counts.items()))

    def report(self) -> dict:
        return {
            "format": REPORT_FORMAT,
            "started": self.started,
            "finished": self.finished,
            "seconds": round(self.seconds, 6),
            "engine": self.engine,
            "calibration": self.calibration,
            "out": self.out_dir,
            "retries": self.retries,
            "granules": len(self.results),
            "done": self.count("done"),
            "skipped": self.count("skipped"),
            "failed": self.count("failed"),
            "granules_per_second": round(self.granules_per_second, 6),
            "workers": self.per_worker(),
            "failures": [{"input": r["input"], "reason": r["reason"]} for r in self.failures],
            "results": self.results,
        }

    def text(self) -> str:
        lines = [f"{PROG}: {len(self.results)} granules: {self.count('done')} done, "
                 f"{self.count('skipped')} skipped, {self.count('failed')} failed "
                 f"in {self.seconds:.2f} s ({self.granules_per_second:.2f} granules/s) on {self.engine}"]
        if self.failures:
            lines.append("failed:")
            # One line per granule that names it: the processor's reasons
            # mostly begin with the granule's path already.
            lines.extend(f"  {r['reason']}" if r["reason"].startswith(r["input"] + ":")
                         else f"  {r['input']}: {r['reason']}" for r in self.failures)
        lines.append("per worker (done, skipped, failed):")
        for worker, c in self.per_worker().items():
            lines.append(f"  {worker}  {c['done']} {c['skipped']} {c['failed']}")
        return "\n".join(lines)


class _OutputLock:
    """An exclusive lock on the output directory for the campaign's length,
    so that two campaigns never clear each other's work in flight."""

    def __init__(self, out_dir: str):
        self.fd = os.open(out_dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            raise UsageError(f"{out_dir}: another campaign is writing to this directory") from None

    def release(self) -> None:
        os.close(self.fd)


def _set_allowed_failures(client, n: Optional[int]) -> Optional[int]:
    """Set how many worker deaths the scheduler tolerates per task; return the
    previous value.  Defined inside so that the scheduler, which need not
    have this package, receives it by value."""

    def swap(n, dask_scheduler=None):
        old = dask_scheduler.allowed_failures
        if n is not None:
            dask_scheduler.allowed_failures = n
        return old

    return client.run_on_scheduler(swap, n)


def _finish_in_flight(client, futures, timeout: float = 300) -> None:
    """On an interrupt: drop the granules not started, and let those a
    worker is processing finish and commit (a second interrupt stops at
    once), so that no worker is stopped inside the processor."""
    from distributed import wait

    print(f"{PROG}: interrupted; finishing the granules in flight (interrupt again to stop now)",
          file=sys.stderr)
    pending = [f for f in futures if not f.done()]
    try:
        running = {k for keys in client.processing().values() for k in keys}
    except Exception:  # noqa: BLE001 - then nothing is waited for
        running = set()
    client.cancel([f for f in pending if f.key not in running])
    in_flight = [f for f in pending if f.key in running]
    if in_flight:
        wait(in_flight, timeout=timeout)


def _failed(job: Job, reason: str, worker: Optional[str] = None) -> dict:
    return {"input": job.input, "output": job.output, "status": "failed", "reason": reason,
            "worker": worker, "seconds": 0.0, "cpu_seconds": 0.0, "timings": {}}


def run_campaign(inputs: Sequence[str], cal: str, out_dir: str, client, *,
                 retries: int = DEFAULT_RETRIES, threads: int = 1,
                 process: Optional[ProcessFn] = None, version: Optional[VersionFn] = None,
                 progress: bool = False, engine: str = "") -> Summary:
    """Process the L1A granules `inputs` (paths, as find_inputs gives them)
    with the table `cal` into `out_dir` on the Dask `client`'s cluster and
    return the summary.  Raises UsageError when two inputs would share a
    product name or another campaign holds `out_dir`.

    `retries` is both the number of times Dask re-runs a task that raised
    and the number of worker deaths a granule survives (the scheduler's
    allowed-failures, restored afterwards).  `process` and `version` replace
    the L1B processor and its version (tests inject stand-ins); they must be
    importable by the workers."""
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    out_dir = os.path.abspath(out_dir)
    cal = os.path.abspath(cal)
    jobs = plan(inputs, out_dir)
    os.makedirs(out_dir, exist_ok=True)
    lock = _OutputLock(out_dir)
    partial_dir = os.path.join(out_dir, PARTIAL_DIR)
    previous_allowed = None
    try:
        shutil.rmtree(partial_dir, ignore_errors=True)
        os.makedirs(partial_dir)
        cal_sha = sha256_file(cal)
        token = uuid.uuid4().hex
        settings = Settings(cal=cal, cal_sha256=cal_sha, partial_dir=partial_dir, campaign=token,
                            threads=threads, process=process, version=version, retries=retries)
        previous_allowed = _set_allowed_failures(client, retries)
        started = _utc_now()
        t0 = time.perf_counter()
        futures = client.map(process_one, list(jobs), settings=settings, retries=retries, pure=False,
                             key=[f"granule-{token[:8]}-{i}" for i in range(len(jobs))])
        job_of = {f.key: j for f, j in zip(futures, jobs)}
        index_of = {j.name: i for i, j in enumerate(jobs)}
        resubmitted = {j.name: 0 for j in jobs}
        results: list[dict] = []
        bar = None
        if progress:
            from tqdm import tqdm

            bar = tqdm(total=len(futures), unit="granule", file=sys.stderr, dynamic_ncols=True)
        counts = {s: 0 for s in ("done", "skipped", "failed")}
        try:
            pending = as_completed(futures)
            for fut in pending:
                job = job_of[fut.key]
                try:
                    res = fut.result()
                except KilledWorker as e:
                    # The scheduler charges a death to every task the worker
                    # held, queued ones included; the ledger tells whether
                    # this granule was in the processor each time.
                    died = _deaths_in_processor(_ledger_path(partial_dir, job))
                    if died <= retries and resubmitted[job.name] < retries + 2:
                        resubmitted[job.name] += 1
                        again = client.submit(process_one, job, settings=settings, retries=retries,
                                              pure=False, key=f"granule-{token[:8]}-"
                                              f"{index_of[job.name]}-{resubmitted[job.name]}")
                        job_of[again.key] = job
                        futures.append(again)
                        pending.add(again)
                        fut.release()
                        continue
                    if died > retries:
                        reason = _died_reason(died)
                    else:
                        reason = (f"workers died {resubmitted[job.name] + 1} times while it was queued "
                                  f"or running ({died} of them in the processor); not tried again")
                    res = _failed(job, reason, e.last_worker.address)
                except Exception as e:  # noqa: BLE001 - a failed task is data
                    msg = " ".join(str(e).split()) or "no message"
                    res = _failed(job, f"{type(e).__name__}: {msg}")
                fut.release()
                results.append(res)
                counts[res["status"]] += 1
                if bar is not None:
                    bar.update(1)
                    bar.set_postfix(counts, refresh=False)
        except KeyboardInterrupt:
            if bar is not None:
                bar.close()
                bar = None
            _finish_in_flight(client, futures)
            raise
        finally:
            if bar is not None:
                bar.close()
        seconds = time.perf_counter() - t0
    finally:
        try:
            if previous_allowed is not None:
                _set_allowed_failures(client, previous_allowed)
        finally:
            shutil.rmtree(partial_dir, ignore_errors=True)
            lock.release()
    order = {j.input: i for i, j in enumerate(jobs)}
    results.sort(key=lambda r: order[r["input"]])
    return Summary(results=results, seconds=seconds, started=started, finished=_utc_now(),
                   engine=engine or str(client.scheduler.address),
                   calibration={"path": cal, "sha256": cal_sha}, out_dir=out_dir, retries=retries)


# ---------------------------------------------------------------------------
# The command


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, exit 2
        raise UsageError(message)


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog=PROG, description="Reprocess L1A granules into L1B products on a Dask cluster, "
                "resumably: granules whose record matches are skipped.")
    p.add_argument("inputs", nargs="+", metavar="INPUT",
                   help="L1A files, directories (searched for *.hdf) or glob patterns")
    p.add_argument("--cal", required=True, metavar="CAL.hdf", help="calibration table")
    p.add_argument("--out", required=True, metavar="DIR", help="directory of the products and records")
    p.add_argument("--workers", type=int, metavar="N",
                   help="worker processes of the embedded cluster (default: one per core)")
    p.add_argument("--scheduler", metavar="tcp://HOST:PORT", help="run on this existing Dask cluster")
    p.add_argument("--retries", type=int, default=DEFAULT_RETRIES, metavar="K",
                   help=f"attempts after a worker dies or a task errs (default {DEFAULT_RETRIES})")
    p.add_argument("--report", metavar="FILE", help="write the summary as JSON to FILE")
    p.add_argument("--report-html", metavar="PAGE.html",
                   help="write the campaign's page (kavu-report) to PAGE.html when it ends")
    return p


def _check_args(a: argparse.Namespace) -> None:
    if not os.path.isfile(a.cal):
        raise UsageError(f"{a.cal}: calibration table not found" if not os.path.exists(a.cal)
                         else f"{a.cal}: not a regular file")
    if not os.access(a.cal, os.R_OK):
        raise UsageError(f"{a.cal}: calibration table not readable")
    if a.workers is not None and a.workers < 1:
        raise UsageError(f"--workers {a.workers}: must be at least 1")
    if a.workers is not None and a.scheduler:
        raise UsageError("--workers sizes the embedded cluster; an existing cluster (--scheduler) has its own")
    if a.retries < 0:
        raise UsageError(f"--retries {a.retries}: must be 0 or more")
    if os.path.exists(a.out) and not os.path.isdir(a.out):
        raise UsageError(f"{a.out}: exists and is not a directory")
    if a.report:
        parent = os.path.dirname(os.path.abspath(a.report))
        if not os.path.isdir(parent):
            raise UsageError(f"{a.report}: directory {parent} does not exist")
    if a.report_html:
        from kavu import report

        try:
            report.check_page_path(a.report_html)
        except report.UsageError as e:
            raise UsageError(str(e)) from None


def _make_out_dir(out: str) -> None:
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise UsageError(f"{out}: cannot create: {e.strerror}") from None
    if not os.access(out, os.W_OK | os.X_OK):
        raise UsageError(f"{out}: not writable")


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        a = _parser().parse_args(argv)
        _check_args(a)
        inputs = find_inputs(a.inputs, exclude=[a.cal])
        plan(inputs, a.out)  # name clashes are usage errors before any cluster starts
        _make_out_dir(a.out)
    except UsageError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2

    from distributed import Client, LocalCluster

    cluster = client = None
    try:
        if a.scheduler:
            try:
                client = Client(a.scheduler, timeout="20s")
                client.wait_for_workers(1, timeout=60)
            except (OSError, TimeoutError) as e:
                raise UsageError(f"{a.scheduler}: cannot use this scheduler: "
                                 f"{' '.join(str(e).split()) or type(e).__name__}") from None
            engine = f"{a.scheduler} ({len(client.scheduler_info()['workers'])} workers at start)"
        else:
            n = a.workers or len(os.sched_getaffinity(0)) or 1  # the cores this process may use
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None,
                                   # The scheduler serves HTTP (health, metrics)
                                   # even without a dashboard, by default on
                                   # port 8787: a second campaign would warn.
                                   scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                   silence_logs=logging.ERROR)
            client = Client(cluster)
            engine = f"an embedded cluster of {n} workers"
        summary = run_campaign(inputs, a.cal, a.out, client, retries=a.retries,
                               progress=sys.stderr.isatty(), engine=engine)
        from kavu import report  # keeps the summary in --out; the page on this cluster

        report_code = report.campaign_ended(summary, a.report_html, client, prog=PROG)
    except UsageError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: stopped; the products and records committed stand, run again to resume",
              file=sys.stderr)
        return 130
    finally:
        if cluster is not None and client is not None:
            # Let a worker that Dask is still replacing finish starting:
            # closing one halfway through its start spills tracebacks.
            try:
                client.wait_for_workers(len(cluster.workers), timeout=10)
            except Exception:  # noqa: BLE001 - only tidiness is at stake
                pass
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()

    print(summary.text())
    if a.report:
        _write_atomic(a.report, _json_bytes(summary.report()))
    return summary.exit_code or report_code


if __name__ == "__main__":
    # Run the module under its importable name: the tasks sent to the
    # workers refer to kavu.reprocess.process_one, which a worker of another
    # process or machine imports, never to this __main__.
    from kavu import reprocess as _module

    sys.exit(_module.main())
