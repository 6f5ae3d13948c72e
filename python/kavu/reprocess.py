"""Reprocess an archive of Level-1A granules into Level-1B products on Dask.

    kavu-reprocess INPUT... --cal CAL.hdf --out DIR [--workers N]
                   [--scheduler tcp://HOST:PORT] [--retries K]
                   [--granule-timeout SECONDS] [--report FILE] [--verbose]
                   [--report-html PAGE.html]

A campaign is planned, submitted and collected.  The plan (in this process,
before anything starts) finds the granules, names their products and
refuses a campaign whose products would land on its inputs.  Submission
hands Dask one task per granule, all at once; Dask keeps them in the
scheduler's queue and sends a single-threaded worker the next granule only
when it has finished the last, so that a worker holds only the granule it
runs.  Collection takes each granule's result as it comes.

By default the campaign runs on an embedded ``distributed.LocalCluster``
of single-threaded worker processes, one per core (every process keeps its
own calibration cache); with ``--scheduler`` it runs on an existing cluster
whose workers see the same paths.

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
processor's one-line reason and the campaign goes on.  A task that raises
is run again by Dask (``retries``); a worker that dies is replaced by Dask
and its granule given to another, until the scheduler's allowed-failures
(on the embedded cluster: ``--retries``) are spent.  A granule still in the
processor after ``--granule-timeout`` seconds stops its worker and is
recorded as failed.
Exit status: 0 when every granule is done or skipped, 1 when some failed,
2 on a usage error (one line on stderr), 130 on an interrupt (SIGINT, a
terminal's Ctrl-C) and 143 on SIGTERM.

The worker task imports the processor (``kavu.l1b``, ctypes over
libkavu_l1b) only when it runs, so this module loads without the compiled
extension of the package.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import datetime as _dt
import errno
import fcntl
import functools
import glob
import hashlib
import json
import logging
import os
import shlex
import shutil
import signal
import socket
import stat
import sys
import tempfile
import threading
import time
import uuid
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence

PROG = "kavu-reprocess"
RECORD_FORMAT = "kavu-reprocess-record/1"
REPORT_FORMAT = "kavu-reprocess-report/1"
PARTIAL_DIR = ".kavu-partial"
# The lock that commits hold shared and an interrupt takes exclusive; it
# holds the campaign's token (dot-named: no product name starts with a dot).
COMMIT_LOCK = ".commit"
L1A_SUFFIXES = (".hdf",)
DEFAULT_RETRIES = 2
# Long enough for the largest granule the format allows (100,000 lines) on
# one thread of a loaded machine, several times over.
DEFAULT_GRANULE_TIMEOUT = 3600.0
# A record is a few hundred bytes; anything far larger is not one.
RECORD_MAX_BYTES = 1 << 20

#: process(l1a_path, cal_path, out_path, threads): writes out_path whole or
#: not at all; raises RuntimeError (the processor's error type derives from
#: it) with a one-line reason when the granule cannot be processed.
ProcessFn = Callable[[str, str, str, int], Any]
#: version(): the text that identifies the processing software.
VersionFn = Callable[[], str]


class UsageError(Exception):
    """A campaign that cannot start: its message is one line for the user."""


class Interrupted(BaseException):
    """The campaign was stopped by a signal; `signum` tells which.  Not an
    Exception, so that no handler of a task's failure takes it for one (as
    KeyboardInterrupt)."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


# ---------------------------------------------------------------------------
# Files: reading only regular files, hashing, atomic replacement


def _kind(mode: int) -> str:
    for test, name in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket"), (stat.S_ISLNK, "a symbolic link")):
        if test(mode):
            return name
    return "not a regular file"


class NotRegularFile(OSError):
    pass


def _open_regular(path: str):
    """Open `path` for reading if it is a regular file, else raise
    NotRegularFile without opening it: opening a FIFO waits for a writer,
    and opening a device can act on it.  O_NONBLOCK keeps the open itself
    from waiting should the file be swapped for a FIFO meanwhile; fstat then
    checks what was opened."""
    st = os.stat(path)
    if not stat.S_ISREG(st.st_mode):
        raise NotRegularFile(errno.EINVAL, f"is {_kind(st.st_mode)}, not a regular file", path)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise NotRegularFile(errno.EINVAL, f"is {_kind(st.st_mode)}, not a regular file", path)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def sha256_file(path: str) -> str:
    with _open_regular(path) as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def _not_replaceable(path: str) -> Optional[str]:
    """Why the file at `path` must not be replaced (it exists and is not a
    regular file), or None."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISREG(st.st_mode):
        return None
    return f"{path}: exists and is {_kind(st.st_mode)}; it is left as it is"


def _fsync_path(path: str, directory: bool = False) -> None:
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else os.O_NOFOLLOW))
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
    disk before the rename and the directory flushed after it.  A `path`
    that exists and is not a regular file is not replaced (OSError)."""
    why = _not_replaceable(path)
    if why:
        raise NotRegularFile(errno.EEXIST, why.split(": ", 1)[1], path)
    directory = os.path.dirname(os.path.abspath(path))
    tmp_dir = tmp_dir or directory
    tmp = os.path.join(tmp_dir, f".{os.path.basename(path)}.{uuid.uuid4().hex}.tmp")
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        _remove_quietly(tmp)
        raise
    _fsync_path(directory, directory=True)


def _json_bytes(obj: Any) -> bytes:
    # ASCII, so that a file name that is not UTF-8 survives as its escapes.
    return (json.dumps(obj, indent=2, sort_keys=False) + "\n").encode()


def _utc_now() -> str:
    return _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds").replace("+00:00", "Z")


def _file_key(st: os.stat_result) -> tuple[int, int]:
    return (st.st_dev, st.st_ino)


# ---------------------------------------------------------------------------
# The processor and its version, loaded in the worker


def _default_process(l1a: str, cal: str, out: str, threads: int, history: Optional[str] = None) -> Any:
    from kavu import l1b

    return l1b.process_granule(l1a, cal, out, threads=threads, history=history)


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


def dask_setup(worker) -> None:
    """Worker preload of the embedded cluster: a terminal's Ctrl-C reaches
    every process of the command's process group, and the campaign, not the
    signal, decides when its workers stop (never inside a commit)."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)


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
    granule_timeout: float = DEFAULT_GRANULE_TIMEOUT
    history: str = ""  # the campaign's command line, for the products' history


def died_reason(attempts: int) -> str:
    if attempts == 1:
        return "the worker died while processing it (no retry allowed)"
    return f"the worker died on each of the {attempts} attempts to process it"


def _timeout_marker(partial_dir: str, job: Job) -> str:
    return os.path.join(partial_dir, f"{job.name}.timed-out")


def timeout_reason(seconds: float) -> str:
    return f"not finished within the granule timeout of {seconds:g} s; its worker was stopped"


def _timed_out(partial_dir: str, job: Job) -> Optional[str]:
    try:
        with _open_regular(_timeout_marker(partial_dir, job)) as f:
            return f.read(4096).decode("utf-8", "replace").strip() or timeout_reason(0)
    except OSError:
        return None


def _give_up(marker: str, reason: str) -> None:
    """The granule overran its time: note it for the attempt Dask makes
    next (or for the campaign), then stop this worker process, the only way
    to stop a processor call in progress."""
    try:
        fd = os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        try:
            os.write(fd, reason.encode())
        finally:
            os.close(fd)
    finally:
        os.kill(os.getpid(), signal.SIGKILL)


def _worker_address() -> str:
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return f"local:{socket.gethostname()}:{os.getpid()}"


def read_record(path: str) -> Optional[dict]:
    """The record at `path`, or None when there is none or it cannot be
    read as one: not a regular file, too large, not JSON, nested beyond the
    parser's depth, another format.  Such a granule is redone."""
    try:
        with _open_regular(path) as f:
            data = f.read(RECORD_MAX_BYTES + 1)
        if len(data) > RECORD_MAX_BYTES:
            return None
        record = json.loads(data)
    except (OSError, ValueError, RecursionError, MemoryError):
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


def _reason(e: BaseException) -> str:
    text = str(e).strip()
    return text.splitlines()[0] if text else type(e).__name__


class CampaignOver(RuntimeError):
    """The campaign this task belongs to has ended (interrupted): nothing
    is committed."""


@contextlib.contextmanager
def _commit_slot(settings: Settings) -> Iterator[None]:
    """Hold the campaign's commit lock shared while a product and its
    record are renamed into place: an interrupt takes it exclusive before it
    stops the workers, so that no worker is stopped inside a commit, and
    then empties it, so that a task still running elsewhere commits nothing
    after the campaign has ended."""
    path = os.path.join(settings.partial_dir, COMMIT_LOCK)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        raise CampaignOver("the campaign has ended") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_SH)
        if os.pread(fd, 256, 0).decode("ascii", "replace") != settings.campaign:
            raise CampaignOver("the campaign has ended")
        yield
    finally:
        os.close(fd)


# The names under which the processor hands back the digests it formed
# while reading its inputs and writing the product.
_DIGEST_NAMES = {"input": ("input_sha256", "l1a_sha256"), "cal": ("cal_sha256", "calibration_sha256"),
                 "output": ("output_sha256", "out_sha256")}


def _digest(result: Any, which: str) -> Optional[str]:
    """The SHA-256 of the input, table or product that the processor
    handed back (a mapping or an object with such an attribute), if it
    did: it is of the bytes it read and wrote, so nothing is hashed again."""
    for name in _DIGEST_NAMES[which]:
        value = result.get(name) if isinstance(result, dict) else getattr(result, name, None)
        if isinstance(value, str) and len(value) == 64:
            return value
    return None


def process_one(job: Job, settings: Settings) -> dict:
    """Skip, or process and commit, one granule; return what happened.

    A granule fault (the processor's refusal, an unreadable input, a
    product or record in the way that is not a regular file) is returned as
    status "failed".  Anything else (the output directory became unwritable,
    memory ran out) is raised, so that Dask retries the task."""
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

    for path in (job.output, job.record):
        why = _not_replaceable(path)
        if why:
            return finish("failed", why)
    try:
        input_sha = sha256_file(job.input)
    except OSError as e:
        return finish("failed", f"cannot read the granule: {e.strerror or e}")
    t1 = time.perf_counter()
    timings["hash_input"] = t1 - t0
    version = (settings.version or default_version)()
    result["input_sha256"] = input_sha
    result["library_version"] = version

    record = read_record(job.record)
    if _record_holds(record, job.output, input_sha, settings.cal_sha256, version):
        result["output_sha256"] = record["output"]["sha256"]
        timings["check"] = time.perf_counter() - t1
        # Dask runs a task again when the worker holding its result dies
        # before the result was collected: the granule was done by this
        # campaign, not before it.
        return finish("done" if settings.campaign and record.get("campaign") == settings.campaign
                      else "skipped")

    overran = _timed_out(settings.partial_dir, job)
    if overran:
        return finish("failed", overran)
    partial = os.path.join(settings.partial_dir, f"{job.name}.{uuid.uuid4().hex}.nc")
    if settings.process is None:
        # The product's history says what made it: this campaign, and where
        # the product was put (the processor writes it under another name).
        process = functools.partial(
            _default_process, history=_printable(f"{_utc_now()} {settings.history or 'kavu.reprocess.run_campaign'}"
                                                 f": {job.input} -> {job.output} ({version})"))
    else:
        process = settings.process
    t2 = time.perf_counter()
    watchdog = None
    if settings.granule_timeout > 0:
        watchdog = threading.Timer(settings.granule_timeout, _give_up,
                                   (_timeout_marker(settings.partial_dir, job),
                                    timeout_reason(settings.granule_timeout)))
        watchdog.daemon = True
        watchdog.start()
    try:
        try:
            computed = process(job.input, settings.cal, partial, settings.threads)
        finally:
            if watchdog is not None:
                watchdog.cancel()
    except RuntimeError as e:
        _remove_quietly(partial)
        if _is_transient(e):
            raise
        return finish("failed", _reason(e))
    except BaseException:
        _remove_quietly(partial)
        raise
    t3 = time.perf_counter()
    timings["process"] = t3 - t2
    try:
        output_sha = _digest(computed, "output") or sha256_file(partial)
        size = getattr(computed, "out_size", None) or os.stat(partial).st_size
        t4 = time.perf_counter()
        timings["hash_output"] = t4 - t3
        _fsync_path(partial)
        with _commit_slot(settings):
            for path in (job.output, job.record):
                why = _not_replaceable(path)
                if why:
                    _remove_quietly(partial)
                    return finish("failed", why)
            os.replace(partial, job.output)
            _fsync_path(os.path.dirname(job.output), directory=True)
            record = {
                "format": RECORD_FORMAT,
                "granule": job.name,
                "input": {"path": job.input, "sha256": _digest(computed, "input") or input_sha},
                "calibration": {"path": settings.cal,
                                "sha256": _digest(computed, "cal") or settings.cal_sha256},
                "library_version": version,
                "output": {"file": os.path.basename(job.output), "sha256": output_sha, "bytes": size},
                "processed": _utc_now(),
                "campaign": settings.campaign,
                "worker": result["worker"],
            }
            _write_atomic(job.record, _json_bytes(record), settings.partial_dir)
    except BaseException:
        _remove_quietly(partial)
        raise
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


def _keys(paths: Iterable[str]) -> set[tuple[int, int]]:
    keys = set()
    for p in paths:
        try:
            keys.add(_file_key(os.stat(p)))
        except OSError:
            pass
    return keys


def find_inputs(args: Iterable[str], exclude: Sequence[str] = ()) -> list[str]:
    """Expand INPUT arguments (files, directories searched recursively for
    *.hdf, glob patterns) into absolute paths of regular files, each file
    once (by device and inode, whatever the spelling), in the order given.
    Files that are one of `exclude` (the calibration table) are left out.
    An argument that yields nothing is a usage error."""
    excluded = _keys(exclude)
    seen: set[tuple[int, int]] = set()
    out: list[str] = []
    for arg in args:
        if os.path.isdir(arg):
            candidates = _l1a_in_directory(arg)
        elif os.path.lexists(arg):
            candidates = [arg]
        else:
            matches = sorted(glob.glob(arg, recursive=True)) if glob.has_magic(arg) else []
            if not matches:
                raise UsageError(f"{arg}: no such file or directory")
            candidates = []
            for match in matches:
                candidates.extend(_l1a_in_directory(match) if os.path.isdir(match) else [match])
        files = []
        for c in candidates:
            try:
                st = os.stat(c)
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode) and _file_key(st) not in excluded:
                files.append((os.path.abspath(c), _file_key(st)))
        if not files:
            raise UsageError(f"{arg}: no L1A granule found")
        for f, key in files:
            if key not in seen:
                seen.add(key)
                out.append(f)
    return out


def plan(inputs: Sequence[str], out_dir: str, protect: Sequence[str] = ()) -> list[Job]:
    """One job per input.  A usage error when two inputs would share a
    product name, when a product or record would be written over an input
    or over a file of `protect` (the calibration table) -- the same file by
    device and inode, whatever the spelling -- or when an input lies in the
    directory of work in flight, which every campaign empties."""
    out_dir = os.path.abspath(out_dir)
    partial = os.path.join(os.path.realpath(out_dir), PARTIAL_DIR) + os.sep
    owners = {}
    for p in list(inputs) + list(protect):
        try:
            owners.setdefault(_file_key(os.stat(p)), p)
        except OSError:
            pass
    by_name: dict[str, str] = {}
    jobs = []
    for path in inputs:
        name = os.path.splitext(os.path.basename(path))[0]
        if not name or name.startswith("."):
            raise UsageError(f"{path}: cannot derive a product name from this file name")
        if name in by_name:
            raise UsageError(f"{by_name[name]} and {path} would both write {name}.nc")
        if os.path.realpath(path).startswith(partial):
            raise UsageError(f"{path}: lies in {partial.rstrip(os.sep)}, which every campaign empties")
        by_name[name] = path
        job = Job(input=os.path.abspath(path), name=name, output=os.path.join(out_dir, name + ".nc"),
                  record=os.path.join(out_dir, name + ".json"))
        for target in (job.output, job.record):
            try:
                owner = owners.get(_file_key(os.stat(target)))
            except OSError:
                continue
            if owner is not None:
                raise UsageError(f"{target} would replace {owner}, which this campaign reads; "
                                 "choose another --out")
        jobs.append(job)
    return jobs


# ---------------------------------------------------------------------------
# The campaign (runs in the client)


def _printable(text: str) -> str:
    """`text` as a terminal shows it: a file name that is not UTF-8 keeps
    its bytes' escapes rather than failing the print."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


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

    @staticmethod
    def failure_line(r: dict) -> str:
        """One line naming the granule once, then its fault.  The
        processor's reasons mostly begin with the granule's path already, as
        the processor decoded it: a name that is not UTF-8 arrives with its
        odd bytes replaced."""
        name, reason = r["input"], r["reason"] or ""
        for spelling in (name, _printable(name)):
            if reason.startswith(spelling + ": "):
                reason = reason[len(spelling) + 2:]
                break
        return f"{_printable(name)}: {reason}"

    def text(self) -> str:
        lines = [f"{PROG}: {len(self.results)} granule{'s' * (len(self.results) != 1)}: "
                 f"{self.count('done')} done, {self.count('skipped')} skipped, {self.count('failed')} failed "
                 f"in {self.seconds:.2f} s ({self.granules_per_second:.2f} granules/s) on {self.engine}"]
        if self.failures:
            lines.append("failed:")
            lines.extend(f"  {self.failure_line(r)}" for r in self.failures)
        lines.append("per worker (done, skipped, failed):")
        for worker, c in self.per_worker().items():
            lines.append(f"  {worker}  {c['done']} {c['skipped']} {c['failed']}")
        return "\n".join(lines)


class _OutputLock:
    """An exclusive lock on the output directory for the campaign's length,
    so that two campaigns never clear each other's work in flight."""

    def __init__(self, out_dir: str):
        self.fd = os.open(out_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            raise UsageError(f"{out_dir}: another campaign is writing to this directory") from None

    def release(self) -> None:
        os.close(self.fd)


def _failed(job: Job, reason: str, worker: Optional[str] = None) -> dict:
    return {"input": job.input, "output": job.output, "status": "failed", "reason": reason,
            "worker": worker, "seconds": 0.0, "cpu_seconds": 0.0, "timings": {}}


def _collect(client, futures, job_of: dict, partial_dir: str, bar) -> list[dict]:
    """Each granule's result as it comes; a task that failed is data."""
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    results: list[dict] = []
    counts = {s: 0 for s in ("done", "skipped", "failed")}
    for fut in as_completed(futures):
        job = job_of[fut.key]
        try:
            res = fut.result()
        except KilledWorker as e:
            # Every attempt ended with the death of the worker running it.
            res = _failed(job, _timed_out(partial_dir, job) or died_reason(e.allowed_failures + 1),
                          e.last_worker.address)
        except Exception as e:  # noqa: BLE001 - a failed task is data
            msg = " ".join(str(e).split()) or "no message"
            res = _failed(job, f"{type(e).__name__}: {msg}")
        fut.release()
        results.append(res)
        counts[res["status"]] += 1
        if bar is not None:
            bar.update(1)
            bar.set_postfix(counts, refresh=False)
    return results


def run_campaign(inputs: Sequence[str], cal: str, out_dir: str, client, *,
                 retries: int = DEFAULT_RETRIES, threads: int = 1,
                 granule_timeout: float = DEFAULT_GRANULE_TIMEOUT,
                 process: Optional[ProcessFn] = None, version: Optional[VersionFn] = None,
                 progress: bool = False, engine: str = "", history: str = "",
                 stop_workers: Optional[Callable[[], None]] = None) -> Summary:
    """Process the L1A granules `inputs` (paths, as find_inputs gives them)
    with the table `cal` into `out_dir` on the Dask `client`'s cluster and
    return the summary.  Raises UsageError when the plan is refused (see
    `plan`) or another campaign holds `out_dir`.

    `history` is the campaign's command line, which each product's history
    attribute records.  `retries` is the number of times Dask runs a task
    again that raised; how
    many worker deaths a granule survives is the scheduler's
    allowed-failures, which this function leaves as it is.  `process` and
    `version` replace the L1B processor and its version (tests inject
    stand-ins); they must be importable by the workers.

    On KeyboardInterrupt or Interrupted the granules not finished are
    cancelled, commits in progress are let end and no more begin, then
    `stop_workers` (if given: the owner of the cluster stops its workers)
    runs, and the exception propagates.  The work in flight is cleared
    either way."""
    cal = os.path.abspath(cal)
    jobs = plan(inputs, out_dir, protect=[cal])
    out_dir = os.path.abspath(out_dir)
    bar = None
    with open_campaign(out_dir, cal, threads=threads, process=process, version=version,
                       granule_timeout=granule_timeout, history=history) as settings:
        started = _utc_now()
        t0 = time.perf_counter()
        futures = []
        try:
            # Submit: every granule at once, one task group without
            # restrictions or dependencies, which the scheduler queues and
            # hands out as workers free up.
            futures = client.map(process_one, list(jobs), settings=settings, retries=retries, pure=False,
                                 key=[f"granule-{settings.campaign[:8]}-{i}" for i in range(len(jobs))])
            job_of = {f.key: j for f, j in zip(futures, jobs)}
            if progress:
                from tqdm import tqdm

                bar = tqdm(total=len(futures), unit="granule", file=sys.stderr, dynamic_ncols=True)
            results = _collect(client, futures, job_of, settings.partial_dir, bar)
        except (KeyboardInterrupt, Interrupted):
            if bar is not None:
                bar.close()
                bar = None
            _stop(client, futures, os.path.join(settings.partial_dir, COMMIT_LOCK), stop_workers)
            raise
        finally:
            if bar is not None:
                bar.close()
        seconds = time.perf_counter() - t0
    order = {j.input: i for i, j in enumerate(jobs)}
    results.sort(key=lambda r: order[r["input"]])
    return Summary(results=results, seconds=seconds, started=started, finished=_utc_now(),
                   engine=engine or str(client.scheduler.address),
                   calibration={"path": cal, "sha256": settings.cal_sha256}, out_dir=out_dir, retries=retries)


@contextlib.contextmanager
def open_campaign(out_dir: str, cal: str, **settings: Any) -> Iterator[Settings]:
    """Hold `out_dir` for one campaign and yield the Settings of its tasks
    (`settings` are Settings fields: threads, process, version,
    granule_timeout): the directory's exclusive lock (UsageError when
    another campaign holds it), an empty directory of work in flight with
    the campaign's commit lock, the table's digest.  On exit the work in
    flight is cleared and the lock released.  process_one commits only
    within an open campaign."""
    out_dir = os.path.abspath(out_dir)
    cal = os.path.abspath(cal)
    os.makedirs(out_dir, exist_ok=True)
    lock = _OutputLock(out_dir)
    partial_dir = os.path.join(out_dir, PARTIAL_DIR)
    try:
        shutil.rmtree(partial_dir, ignore_errors=True)
        os.makedirs(partial_dir)
        token = uuid.uuid4().hex
        _write_atomic(os.path.join(partial_dir, COMMIT_LOCK), token.encode(), partial_dir)
        yield Settings(cal=cal, cal_sha256=sha256_file(cal), partial_dir=partial_dir, campaign=token,
                       **settings)
    finally:
        shutil.rmtree(partial_dir, ignore_errors=True)
        lock.release()


def _stop(client, futures, commit_lock: str, stop_workers: Optional[Callable[[], None]]) -> None:
    """End an interrupted campaign: drop every granule not finished, wait
    for the commits in progress (a rename and a small write each), close
    the campaign to later ones, then let the owner stop the workers."""
    print(f"{PROG}: interrupted; stopping (the products and records committed stand)", file=sys.stderr)
    with contextlib.suppress(Exception):
        client.cancel([f for f in futures if not f.done()])
    fd = os.open(commit_lock, os.O_RDWR | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.ftruncate(fd, 0)  # a task that gets the lock after this commits nothing
        if stop_workers is not None:
            stop_workers()
    finally:
        os.close(fd)  # the lock goes with it


# ---------------------------------------------------------------------------
# The embedded cluster


def embedded_workers(wanted: int, granules: int) -> int:
    """How many worker processes the embedded cluster starts for a campaign
    of `granules`, given the `wanted` number (one per core, or --workers).

    Dask's scheduler queues a group of tasks, and sends a worker only as
    many as it runs, when the group is more than twice as large as the
    cluster's threads; a smaller group is handed out at once, and a worker
    may then hold a granule behind the one it runs, which that one's
    death would be charged to.  So the cluster is either no larger than the
    campaign (each granule its own worker) or less than half its size.  Two
    granules on one worker asked for fit neither: the second waits on the
    worker, and survives the first's killing it only with --retries 1 or
    more."""
    wanted = max(1, wanted)
    if granules <= wanted:
        return max(1, granules)
    if granules > 2 * wanted:
        return wanted
    return max(1, (granules - 1) // 2)


def embedded_cluster(n_workers: int, retries: int = DEFAULT_RETRIES, verbose: bool = False,
                     local_directory: Optional[str] = None):
    """A distributed.LocalCluster on 127.0.0.1 of `n_workers` single-threaded
    worker processes, as the command runs a campaign on it: the scheduler
    sends each worker one granule at a time (worker-saturation 1.0) and
    fails a granule after its workers died `retries` + 1 times
    (allowed-failures); its workers ignore a terminal's Ctrl-C (see
    dask_setup).  Dask logs only errors unless `verbose`."""
    import dask
    from distributed import LocalCluster

    config = {"distributed.scheduler.worker-saturation": 1.0,
              "distributed.scheduler.allowed-failures": retries}
    # The cluster object gives up on a worker that has been away from the
    # scheduler for this long (15 s by default, read when a worker leaves),
    # though its nanny is still restarting it: on a loaded machine a
    # restart takes longer, and each worker lost so is lost for good.
    dask.config.set({"distributed.deploy.lost-worker-timeout": "1 hour"})
    with dask.config.set(config):
        return LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                            host="127.0.0.1", dashboard_address=None,
                            # The scheduler serves HTTP (health, metrics) even
                            # without a dashboard, by default on port 8787: a
                            # second campaign would warn.
                            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                            silence_logs=logging.INFO if verbose else logging.CRITICAL,
                            preload=["kavu.reprocess"],
                            local_directory=local_directory)


def _kill_workers(cluster) -> None:
    """Stop the embedded cluster's worker processes now, without letting
    their nannies start new ones: they may be inside the processor, whose
    call only the end of the process ends."""
    for nanny in list(cluster.workers.values()):
        with contextlib.suppress(Exception):
            nanny.close_gracefully()  # no restart when its process exits
            pid = nanny.pid
            if pid:
                os.kill(pid, signal.SIGKILL)


@contextlib.contextmanager
def _quiet_dask(verbose: bool) -> Iterator[None]:
    """Dask logs to stderr through the logging module from its import on,
    in this process and in every worker process it starts (whose level
    comes from the environment); a campaign shows only its own lines
    unless --verbose."""
    if verbose:
        yield
        return
    loggers = [logging.getLogger(name) for name in ("distributed", "dask")]
    levels = [lg.level for lg in loggers]
    saved = os.environ.get("DASK_LOGGING__DISTRIBUTED")
    os.environ["DASK_LOGGING__DISTRIBUTED"] = "critical"
    for lg in loggers:
        lg.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        for lg, level in zip(loggers, levels):
            lg.setLevel(level)
        if saved is None:
            del os.environ["DASK_LOGGING__DISTRIBUTED"]
        else:
            os.environ["DASK_LOGGING__DISTRIBUTED"] = saved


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
                   help="worker processes of the embedded cluster (default: one per core; fewer for a "
                   "campaign of at most twice as many granules, so that Dask queues them)")
    p.add_argument("--scheduler", metavar="tcp://HOST:PORT", help="run on this existing Dask cluster")
    p.add_argument("--retries", type=int, default=DEFAULT_RETRIES, metavar="K",
                   help=f"attempts after a task errs or, on the embedded cluster, its worker dies "
                   f"(default {DEFAULT_RETRIES})")
    p.add_argument("--granule-timeout", type=float, default=DEFAULT_GRANULE_TIMEOUT, metavar="SECONDS",
                   help="a granule still in the processor after this long stops its worker and is "
                   f"recorded as failed; 0: no limit (default {DEFAULT_GRANULE_TIMEOUT:g})")
    p.add_argument("--report", metavar="FILE", help="write the summary as JSON to FILE")
    p.add_argument("--verbose", action="store_true", help="show Dask's log lines")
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
    if not a.granule_timeout >= 0 or a.granule_timeout == float("inf"):
        raise UsageError(f"--granule-timeout {a.granule_timeout:g}: must be 0 (no limit) or a number of seconds")
    if os.path.exists(a.out) and not os.path.isdir(a.out):
        raise UsageError(f"{a.out}: exists and is not a directory")
    if a.report:
        parent = os.path.dirname(os.path.abspath(a.report))
        if not os.path.isdir(parent):
            raise UsageError(f"{a.report}: directory {parent} does not exist")
        why = _not_replaceable(a.report)
        if why:
            raise UsageError(why.replace("it is left as it is", "not replaced by the report"))
    if a.report_html:
        from kavu import report

        try:
            report.check_page_path(a.report_html)
        except report.UsageError as e:
            raise UsageError(str(e)) from None


def _check_report(report: str, jobs: Sequence[Job], inputs: Sequence[str], cal: str,
                  option: str = "--report") -> None:
    """The report must replace nothing the campaign reads or writes."""
    owner = {os.path.realpath(p): p for j in jobs for p in (j.output, j.record)}.get(os.path.realpath(report))
    if owner is None and os.path.exists(report):
        key = _file_key(os.stat(report))
        owner = next((p for p in [*inputs, cal] if key in _keys([p])), None)
    if owner is not None:
        raise UsageError(f"{option} {report}: is {owner}, which this campaign reads or writes")


def _make_out_dir(out: str) -> bool:
    """Create DIR if need be; True when this call created it."""
    created = not os.path.lexists(out)
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise UsageError(f"{out}: cannot create: {e.strerror}") from None
    if not os.access(out, os.W_OK | os.X_OK):
        raise UsageError(f"{out}: not writable")
    return created


def campaign_finished(summary: Summary, options: argparse.Namespace, client=None) -> int:
    """Runs once when a campaign of the command has ended, with its summary
    (every granule's result, in input order, as `Summary.report` gives
    them), while its cluster (`client`) is still up: what the command
    writes about a campaign it writes here -- the JSON report, the summary
    kept in the output directory and the campaign's page.  Returns 0, or 1
    when something could not be written (said on stderr)."""
    if options.report:
        _write_atomic(options.report, _json_bytes(summary.report()))
    from kavu import report  # keeps the summary in --out; the page on this cluster

    return report.campaign_ended(summary, options.report_html, client, prog=PROG)


def _workers_phrase(n: int) -> str:
    return f"{n} worker" if n == 1 else f"{n} workers"


def _raise_interrupted(signum, frame):
    raise Interrupted(signum)


def main(argv: Optional[Sequence[str]] = None, *, process: Optional[ProcessFn] = None,
         version: Optional[VersionFn] = None) -> int:
    """The command.  `process` and `version` stand in for the processor
    and its version (tests)."""
    try:
        a = _parser().parse_args(argv)
        _check_args(a)
        inputs = find_inputs(a.inputs, exclude=[a.cal])
        # Refusals of the plan are usage errors before any cluster starts.
        jobs = plan(inputs, a.out, protect=[a.cal])
        for option, path in (("--report", a.report), ("--report-html", a.report_html)):
            if path:
                _check_report(path, jobs, inputs, a.cal, option)
    except UsageError as e:
        print(f"{PROG}: error: {_printable(str(e))}", file=sys.stderr)
        return 2

    previous_term = signal.signal(signal.SIGTERM, _raise_interrupted)
    from distributed import Client

    cluster = client = workspace = None
    created = usage_error = False
    with _quiet_dask(a.verbose):
        try:
            if a.scheduler:
                try:
                    client = Client(a.scheduler, timeout="20s")
                    client.wait_for_workers(1, timeout=60)
                except (OSError, TimeoutError) as e:
                    raise UsageError(f"{a.scheduler}: cannot use this scheduler: "
                                     f"{' '.join(str(e).split()) or type(e).__name__}") from None
                engine = f"{a.scheduler} ({_workers_phrase(len(client.scheduler_info()['workers']))} at start)"
            created = _make_out_dir(a.out)
            if not a.scheduler:
                n = embedded_workers(a.workers or len(os.sched_getaffinity(0)) or 1, len(jobs))
                workspace = tempfile.mkdtemp(prefix="kavu-reprocess-")
                cluster = embedded_cluster(n, retries=a.retries, verbose=a.verbose, local_directory=workspace)
                client = Client(cluster)
                engine = f"an embedded cluster of {_workers_phrase(n)}"
            summary = run_campaign(inputs, a.cal, a.out, client, retries=a.retries,
                                   granule_timeout=a.granule_timeout, process=process, version=version,
                                   progress=sys.stderr.isatty(), engine=engine,
                                   history=shlex.join([PROG, *(sys.argv[1:] if argv is None else argv)]),
                                   stop_workers=(lambda: _kill_workers(cluster)) if cluster is not None else None)
            print(_printable(summary.text()), flush=True)
            written = campaign_finished(summary, a, client)
        except UsageError as e:
            usage_error = True
            print(f"{PROG}: error: {_printable(str(e))}", file=sys.stderr)
            return 2
        except (KeyboardInterrupt, Interrupted) as e:
            print(f"{PROG}: stopped; run again to resume", file=sys.stderr)
            return 143 if isinstance(e, Interrupted) and e.signum == signal.SIGTERM else 130
        finally:
            signal.signal(signal.SIGTERM, previous_term)
            with contextlib.suppress(Exception):
                if client is not None:
                    client.close()
            with contextlib.suppress(Exception):
                if cluster is not None:
                    cluster.close(timeout=10)
            if workspace is not None:
                shutil.rmtree(workspace, ignore_errors=True)
            if created and usage_error:
                with contextlib.suppress(OSError):
                    os.rmdir(a.out)
    return summary.exit_code or written


if __name__ == "__main__":
    # Run the module under its importable name: the tasks sent to the
    # workers refer to kavu.reprocess.process_one, which a worker of another
    # process or machine imports, never to this __main__.
    from kavu import reprocess as _module

    sys.exit(_module.main())
