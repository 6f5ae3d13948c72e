"""Granule makers and processing callables for the reprocessing tests.

The workers of a Dask cluster import this module by name (it lies on their
PYTHONPATH), so everything handed to them is a module-level function or an
instance of a module-level class.

Two archives serve the tests.  The real one makes granules with
`kavu l1a synth` and calibration tables with `kavu caltable make`, and is
processed by the L1B processor.  The stand-in one, used when the processor
is not built, makes small files of its own and processes them with
`standin_process`: a granule is refused exactly where the processor would
refuse it (not a granule, a time no table entry covers), and the product
depends on both the granule's and the table's bytes, so that the
campaign's records, skipping and redoing are tested the same way.
"""

from __future__ import annotations

import functools
import hashlib
import json
import os
import signal
import subprocess
import threading

STANDIN_L1A = b"STANDIN-L1A\n"
STANDIN_CAL = b"STANDIN-CAL\n"
UNCOVERED = b"year=1990\n"


def fixed_version(text: str) -> str:
    return text


def _as_processor_says(path: str) -> str:
    """A path as the processor's messages give it: its bytes decoded as
    UTF-8, odd bytes replaced."""
    return os.fsencode(path).decode("utf-8", "replace")


def standin_process(l1a: str, cal: str, out: str, threads: int) -> None:
    with open(l1a, "rb") as f:
        granule = f.read()
    with open(cal, "rb") as f:
        table = f.read()
    if not granule.startswith(STANDIN_L1A):
        raise RuntimeError(f"{_as_processor_says(l1a)}: not an L1A granule")
    if UNCOVERED in granule:
        raise RuntimeError(f"{cal}: calibration failed with -3 (no entry covers the data time)")
    body = hashlib.sha256(granule).digest() + hashlib.sha256(table).digest() + granule
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(body)
    os.replace(tmp, out)


class FailToWrite:
    """Fails as the processor does when it cannot write its output, noting
    each attempt in `attempts` (one line per attempt), on `victim` only."""

    def __init__(self, victim: str, attempts: str, inner):
        self.victim, self.attempts, self.inner = victim, attempts, inner

    def __call__(self, l1a: str, cal: str, out: str, threads: int) -> None:
        if os.path.basename(l1a) != self.victim:
            return self.inner(l1a, cal, out, threads)
        from kavu import l1b

        with open(self.attempts, "a") as f:
            f.write(f"{os.getpid()}\n")
        raise l1b.L1BError(l1b.BAD_OUTPUT, f"{out}: cannot be written (No space left on device)")


class KillWorker:
    """Runs `inner`, then kills its own worker process with SIGKILL the
    first time (across all workers: an exclusive marker file decides) it has
    processed `victim` (a file name): the product lies finished under its
    temporary name, neither renamed nor recorded.  With `always`, it kills
    the worker on every attempt at `victim`, before processing it."""

    def __init__(self, victim: str, marker: str, inner, always: bool = False):
        self.victim, self.marker, self.inner, self.always = victim, marker, inner, always

    def __call__(self, l1a: str, cal: str, out: str, threads: int) -> None:
        if os.path.basename(l1a) != self.victim:
            return self.inner(l1a, cal, out, threads)
        if self.always:
            with open(self.marker, "a") as f:
                f.write(f"{os.getpid()}\n")
            os.kill(os.getpid(), signal.SIGKILL)
        self.inner(l1a, cal, out, threads)
        try:
            fd = os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            return None
        os.write(fd, f"{os.getpid()}\n".encode())
        os.close(fd)
        os.kill(os.getpid(), signal.SIGKILL)


class Block:
    """Runs `inner`, except on `victim` (a file name): notes in `marker`
    that it has started on it, then never returns, as a processor that
    hangs."""

    def __init__(self, victim: str, marker: str, inner):
        self.victim, self.marker, self.inner = victim, marker, inner

    def __call__(self, l1a: str, cal: str, out: str, threads: int) -> None:
        if os.path.basename(l1a) != self.victim:
            return self.inner(l1a, cal, out, threads)
        with open(self.marker, "a") as f:
            f.write(f"{os.getpid()}\n")
        threading.Event().wait()


class HandsBackDigests:
    """Runs `inner` and hands back digests of its own, as the processor
    hands back those it formed while reading and writing."""

    DIGESTS = {"l1a_sha256": "1" * 64, "cal_sha256": "2" * 64, "out_sha256": "3" * 64}

    def __init__(self, inner):
        self.inner = inner

    def __call__(self, l1a: str, cal: str, out: str, threads: int) -> dict:
        self.inner(l1a, cal, out, threads)
        return dict(self.DIGESTS)


def command_with(process_factory_args: list, argv: list) -> int:
    """kavu-reprocess with `argv`, its processor replaced by Block(*args)
    wrapped around the archive's processor (see test_reprocess)."""
    import kavu.reprocess as rp

    victim, marker, real = process_factory_args
    inner = real_process if real else standin_process
    return rp.main(argv, process=Block(victim, marker, inner),
                   version=None if real else functools.partial(fixed_version, "stand-in"))


def real_process(l1a: str, cal: str, out: str, threads: int) -> None:
    from kavu import l1b

    l1b.process_granule(l1a, cal, out, threads=threads)


# ---------------------------------------------------------------------------
# Archives


def _cal_description(variant: int) -> dict:
    """One open-ended entry from 2015; the variants differ in the element
    slopes, which the calibrated values are proportional to."""
    scale = 1.0 + 0.01 * variant
    return {"entries": [{
        "start": "2015-001-0", "end": None, "entry_date": "2014-350",
        "egain": 1.0, "eoffset": 0.0,
        "mirror": [0.98, 0.98, 0.99, 0.99, 1.0, 1.0, 1.01, 1.01],
        "t_const": 1.0, "t_linear": 1e-8, "t_quadratic": 0.0, "tempcorr": 0.0005,
        "slopes": [scale * s for s in (1.01, 1.0, 0.99, 1.0, 1.02, 0.98, 1.0, 1.0)],
        "dcs": 24.5, "scan_mod": 1.0}]}


class RealArchive:
    """Granules and tables made with the `kavu` command, processed by the L1B
    processor."""

    real = True
    process = None  # the campaign's default: kavu.l1b.process_granule

    def __init__(self, tool: str):
        self.tool = tool

    def _run(self, *args: str) -> None:
        subprocess.run([self.tool, *args], check=True, capture_output=True, timeout=60)

    def granule(self, path: str, seed: int, start: str = "2021-06-21T10:00:00Z") -> None:
        self._run("l1a", "synth", path, "--start", start, "--lines", "16", "--pixels", "32",
                  "--seed", str(seed))

    def table(self, path: str, variant: int) -> None:
        """A table whose variants calibrate to different values."""
        desc = path + ".json"
        with open(desc, "w") as f:
            json.dump(_cal_description(variant), f)
        self._run("caltable", "make", path, "--from", desc)
        os.unlink(desc)

    def broken(self, path: str, kind: str) -> None:
        """kind "garbage": not HDF at all; "uncovered": a granule from before
        every entry of the table."""
        if kind == "garbage":
            with open(path, "wb") as f:
                f.write(b"\x0e\x03\x13\x01" + b"not an L1A granule\n" * 50)
        else:
            self.granule(path, 99, start="2001-03-01T00:00:00Z")

    def serial(self, l1a: str, cal: str, out: str) -> None:
        """The product `kavu l1b` writes for this granule, on one thread."""
        self._run("l1b", l1a, "--cal", cal, "-o", out, "--threads", "1")

    @staticmethod
    def content(path: str) -> dict:
        """Every variable's raw values and attributes (no masking or
        scaling): the product less the global attributes of provenance,
        which name the output file and the time it was written."""
        import netCDF4

        with netCDF4.Dataset(path) as ds:
            ds.set_auto_maskandscale(False)
            return {name: (v.dimensions, v.dtype.str, v[...].tobytes(),
                           {a: repr(v.getncattr(a)) for a in v.ncattrs()})
                    for name, v in ds.variables.items()}


class StandinArchive:
    """Small files and `standin_process`, for when the processor is not built."""

    real = False
    process = staticmethod(standin_process)

    def granule(self, path: str, seed: int) -> None:
        with open(path, "wb") as f:
            f.write(STANDIN_L1A + hashlib.sha256(str(seed).encode()).digest() * 64)

    def table(self, path: str, variant: int) -> None:
        with open(path, "wb") as f:
            f.write(STANDIN_CAL + f"variant {variant}\n".encode())

    def serial(self, l1a: str, cal: str, out: str) -> None:
        standin_process(l1a, cal, out, 1)

    @staticmethod
    def content(path: str) -> bytes:
        with open(path, "rb") as f:
            return f.read()

    def broken(self, path: str, kind: str) -> None:
        with open(path, "wb") as f:
            if kind == "garbage":
                f.write(b"not an L1A granule\n" * 50)
            else:
                f.write(STANDIN_L1A + UNCOVERED)
