"""Scaling of an archive campaign with the number of Dask workers.

    PYTHONPATH=build/python /usr/bin/python3 bench/python/reprocess_bench.py --tool build/tools/kavu \
        [--granules 120] [--lines 480] [--pixels 1044] [--workers 1,2,4,8,all] [--repeat 1]

Makes the granules once (`kavu l1a synth`) and a calibration table
(`kavu caltable sample`), then for each worker count starts an embedded
LocalCluster (not timed), and times a whole campaign into an empty
directory: granules per second and the efficiency against one worker,
rate(N) / (N x rate(1)).

Beside it, the peer a user would otherwise write: a
concurrent.futures.ProcessPoolExecutor of as many processes calling
kavu.l1b.process_granule on the same granules, with no records and no
hashing; the ratio is Dask campaign rate / pool rate.

Where the rest of the efficiency goes, from the timings every task returns
(of the fastest of --repeat runs):
  busy     sum of the tasks' own seconds / (N x wall): what is left is time a
           worker waited for work (scheduling, result collection, the last
           round of a campaign whose granules do not divide evenly);
  slowdown mean seconds of the processor per granule at N workers / at 1:
           the same work made slower by what the processes share;
  cpu      CPU seconds / wall seconds of the tasks: below 100% the workers
           waited for a core (other programs on the machine) or the disk;
  cpu x    mean CPU seconds per task at N / at 1: more CPU for the same work
           is memory bandwidth, last-level cache and clock boost shared;
  books    share of a task's time spent hashing input and output, flushing
           and renaming (file writing and the records).
The granule count defaults to a multiple of 1, 2, 4, 8 and 15 so that no
round is partial on a 15-core machine.
"""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import multiprocessing
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import kavu.reprocess as rp  # the built package, on PYTHONPATH


def _warm(_=None):
    from kavu import l1b  # noqa: F401 - load the processor's library once per process
    return os.getpid()


def _pool_task(args):
    from kavu import l1b

    l1a, cal, out = args
    l1b.process_granule(l1a, cal, out, threads=1)


def pool_rate(inputs, cal, out_dir, n):
    os.makedirs(out_dir)
    ctx = multiprocessing.get_context("spawn")
    with cf.ProcessPoolExecutor(max_workers=n, mp_context=ctx) as pool:
        list(pool.map(_warm, range(n)))
        t0 = time.perf_counter()
        list(pool.map(_pool_task, [(p, cal, os.path.join(out_dir, os.path.basename(p)[:-4] + ".nc"))
                                   for p in inputs]))
        seconds = time.perf_counter() - t0
    return len(inputs) / seconds


def dask_run(inputs, cal, out_dir, n):
    from distributed import Client

    with rp.embedded_cluster(n) as cluster, Client(cluster) as client:
        client.run(_warm)
        s = rp.run_campaign(inputs, cal, out_dir, client, engine=f"{n} workers")
    assert s.exit_code == 0 and s.count("done") == len(inputs), s.text()
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tool", required=True, help="the kavu command (for synth and the sample table)")
    ap.add_argument("--granules", type=int, default=120)
    ap.add_argument("--lines", type=int, default=480)
    ap.add_argument("--pixels", type=int, default=1044)
    ap.add_argument("--workers", default="1,2,4,8,all")
    ap.add_argument("--repeat", type=int, default=1, help="runs per worker count; the fastest is shown")
    ap.add_argument("--dir", help="work directory (default: a temporary one, removed afterwards)")
    a = ap.parse_args()
    if a.granules < 32:
        ap.error("--granules must be at least 32")
    cores = os.cpu_count() or 1
    counts = sorted({cores if w == "all" else int(w) for w in a.workers.split(",")})

    work = a.dir or tempfile.mkdtemp(prefix="kavu-reprocess-bench-")
    try:
        src = os.path.join(work, "in")
        os.makedirs(src, exist_ok=True)
        cal = os.path.join(work, "cal.hdf")
        subprocess.run([a.tool, "caltable", "sample", cal], check=True, capture_output=True)
        for i in range(a.granules):
            path = os.path.join(src, f"g{i:04d}.hdf")
            if not os.path.exists(path):
                subprocess.run([a.tool, "l1a", "synth", path, "--lines", str(a.lines), "--pixels", str(a.pixels),
                                "--seed", str(i)], check=True, capture_output=True)
        inputs = rp.find_inputs([src])
        size = sum(os.path.getsize(p) for p in inputs) / len(inputs)
        print(f"campaign: {len(inputs)} granules of {a.lines} lines x 8 bands x {a.pixels} pixels "
              f"({size / 1e6:.1f} MB each), {cores} cores")
        print(f"{'workers':>7} {'granules/s':>10} {'efficiency':>10} {'pool g/s':>9} {'dask/pool':>9} "
              f"{'busy':>6} {'slowdown':>8} {'cpu':>5} {'cpu x':>6} {'books':>6}")
        base = None
        for n in counts:
            # Dask and the pool take turns, so that a change in the machine's
            # load falls on both.
            best, prate = None, 0.0
            for _ in range(a.repeat):
                out = os.path.join(work, f"out-{n}")
                shutil.rmtree(out, ignore_errors=True)
                s = dask_run(inputs, cal, out, n)
                shutil.rmtree(out, ignore_errors=True)
                if best is None or s.seconds < best.seconds:
                    best = s
                prate = max(prate, pool_rate(inputs, cal, out, n))
                shutil.rmtree(out, ignore_errors=True)
            s = best
            rate = len(inputs) / s.seconds
            task_s = sum(r["seconds"] for r in s.results)
            cpu_s = sum(r["cpu_seconds"] for r in s.results)
            proc_s = statistics.mean(r["timings"]["process"] for r in s.results)
            books = sum(r["timings"].get(k, 0.0) for r in s.results
                        for k in ("hash_input", "hash_output", "commit")) / task_s
            if base is None:
                base = (rate / n, proc_s, cpu_s)
            print(f"{n:>7} {rate:>10.2f} {rate / (n * base[0]):>9.0%} {prate:>9.2f} {rate / prate:>9.3f} "
                  f"{task_s / (n * s.seconds):>6.0%} {proc_s / base[1]:>8.2f} {cpu_s / task_s:>5.0%} "
                  f"{cpu_s / base[2]:>6.2f} {books:>6.0%}", flush=True)
    finally:
        if not a.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
