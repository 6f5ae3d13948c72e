"""Peak resident memory of a reprocessing campaign, beside the processor's.

    PYTHONPATH=build/python /usr/bin/python3 bench/python/reprocess_memory.py --tool build/tools/kavu \
        [--granules 45] [--workers N] [--big-lines 100000] [--dir DIR]

Makes demo-sized granules (960 lines x 1044 pixels) with `kavu l1a synth`
and the sample calibration table, then runs two campaigns with
`kavu-reprocess` on its embedded cluster of N workers (default: one per
core), into empty directories:

  demo      the demo granules;
  big       the same with one granule of --big-lines lines (0: skipped)
            in their midst.

A campaign is the command, its Dask scheduler and nannies (one process)
and its worker processes.  Every 20 ms the resident set (VmRSS) of each
process of the campaign's session is read from /proc; the figures are the
peak of their sum (what the machine must have free) and the peak of any
one worker.  The processor alone, `kavu l1b --threads 1` on one demo
granule and on the big one, is measured with /usr/bin/time -v (its maximum
resident set) beside it: the budget of a centre that runs one processor
per core is N times that.  A sum of resident sets counts the pages the
processes share (the Python interpreter and libraries) once per process:
an upper bound.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def session_rss(sid: int) -> dict[int, int]:
    """Resident bytes of every process of session `sid`, by pid."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if int(fields[3]) != sid:  # the session id, after state, ppid, pgrp
                continue
            with open(f"/proc/{name}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        out[int(name)] = int(line.split()[1]) * 1024
                        break
        except (OSError, ValueError, IndexError):
            continue
    return out


def campaign_peak(argv: list[str]) -> tuple[int, int, float, str]:
    """Run `argv` in a session of its own; return the peak of the summed
    resident sets, the peak of one process other than the command's own,
    the seconds taken and the command's summary line."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    peak_sum = peak_worker = 0
    while proc.poll() is None:
        rss = session_rss(proc.pid)
        peak_sum = max(peak_sum, sum(rss.values()))
        peak_worker = max([peak_worker] + [v for pid, v in rss.items() if pid != proc.pid])
        time.sleep(0.02)
    out, err = proc.communicate()
    seconds = time.perf_counter() - t0
    if proc.returncode != 0:
        sys.exit(f"campaign failed ({proc.returncode}):\n{out}{err}")
    return peak_sum, peak_worker, seconds, out.splitlines()[0]


def processor_peak(tool: str, l1a: str, cal: str, out: str) -> int:
    run = subprocess.run(["/usr/bin/time", "-v", tool, "l1b", l1a, "--cal", cal, "-o", out, "--threads", "1",
                          "-q"], capture_output=True, text=True, check=True)
    os.unlink(out)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) * 1024


def mb(n: int) -> str:
    return f"{n / 1e6:,.0f} MB"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tool", required=True, help="the kavu command")
    ap.add_argument("--granules", type=int, default=45, help="demo granules (default 45)")
    ap.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--big-lines", type=int, default=100000)
    ap.add_argument("--dir", help="work directory (default: a temporary one, removed afterwards)")
    a = ap.parse_args()
    work = a.dir or tempfile.mkdtemp(prefix="kavu-reprocess-memory-")
    try:
        src = os.path.join(work, "in")
        os.makedirs(src, exist_ok=True)
        cal = os.path.join(work, "cal.hdf")
        subprocess.run([a.tool, "caltable", "sample", cal], check=True, capture_output=True)
        demo = []
        for i in range(a.granules):
            path = os.path.join(src, f"g{i:04d}.hdf")
            if not os.path.exists(path):
                subprocess.run([a.tool, "l1a", "synth", path, "--seed", str(i)], check=True, capture_output=True)
            demo.append(path)
        big = None
        if a.big_lines:
            big = os.path.join(work, "big", f"big{a.big_lines}.hdf")
            os.makedirs(os.path.dirname(big), exist_ok=True)
            if not os.path.exists(big):
                subprocess.run([a.tool, "l1a", "synth", big, "--lines", str(a.big_lines)], check=True,
                               capture_output=True)

        command = [sys.executable, "-m", "kavu.reprocess", "--cal", cal, "--workers", str(a.workers)]
        one_demo = processor_peak(a.tool, demo[0], cal, os.path.join(work, "one.nc"))
        print(f"{a.workers} workers, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} at start")
        print(f"processor alone, one thread, demo granule: {mb(one_demo)}; "
              f"x {a.workers} = {mb(a.workers * one_demo)}")
        peak, worker, seconds, line = campaign_peak(command + demo + ["--out", os.path.join(work, "out-demo")])
        print(f"campaign of {len(demo)} demo granules: peak {mb(peak)} in all, {mb(worker)} the largest "
              f"worker, {seconds:.0f} s\n  {line}")
        shutil.rmtree(os.path.join(work, "out-demo"))
        if big:
            one_big = processor_peak(a.tool, big, cal, os.path.join(work, "one.nc"))
            print(f"processor alone, one thread, {a.big_lines}-line granule: {mb(one_big)}")
            inputs = demo[: len(demo) // 2] + [big] + demo[len(demo) // 2:]
            peak, worker, seconds, line = campaign_peak(command + inputs + ["--out", os.path.join(work, "out-big")])
            print(f"campaign of {len(demo)} demo granules and one of {a.big_lines} lines: peak {mb(peak)} in all, "
                  f"{mb(worker)} the largest worker, {seconds:.0f} s\n  {line}")
            shutil.rmtree(os.path.join(work, "out-big"))
        print(f"load {os.getloadavg()[0]:.1f} at the end")
    finally:
        if not a.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
