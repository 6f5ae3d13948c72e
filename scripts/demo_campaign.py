"""A small reprocessing campaign, end to end, and its page (`make demo-campaign`).

    demo_campaign.py --tool build/tools/kavu --out demo-campaign [--workers N]

1. A calibration table of two entries: the sample table's entry for 2021,
   and a newer one valid from 2021-06-21 12:00 UTC whose detector slopes
   differ from it by a saw-tooth over each eight elements and whose gains
   are 0.4 % higher, as a table revised mid-campaign might be.
2. Fourteen synthetic granules, one an orbit (98 min 53 s apart) through
   2021-06-21, and one more file that is broken on purpose (a granule cut
   short).  The synthetic counts are made with the sample table, so the
   products calibrated with the newer entry show its saw-tooth: the page's
   detector plot shows it, and its gain plot the entry boundary.
3. A first campaign over the first four granules (as if it were stopped),
   then the whole archive: four granules skipped, ten done, one failed.
   The second run writes the page, OUT/report.html, with its pictures in
   OUT/report_files/.
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import shutil
import subprocess
import sys
import tempfile
from typing import Optional

GRANULES = 14
ORBIT = dt.timedelta(minutes=98, seconds=53)
FIRST = dt.datetime(2021, 6, 21, 0, 40)
REVISED = "2021-172-43200000"          # 2021-06-21 12:00 UTC
LINES, PIXELS = 384, 1044


def kavu_minutes(start: tuple, at: tuple) -> float:
    """Minutes from (year, day, msec) `start` to `at`."""
    days = (dt.date(at[0], 1, 1) + dt.timedelta(at[1] - 1) - dt.date(start[0], 1, 1)
            - dt.timedelta(start[1] - 1)).days
    return (days * 86400000 - start[2] + at[2]) / 60000


def table_description(sample: str) -> dict:
    import kavu

    entry = kavu.calibration_entry(sample, 2021, 172, 0)
    p = {k: v.tolist() for k, v in entry["parameters"].items()}

    def describe(start: str, end: Optional[str], entry_date: str, params: dict) -> dict:
        return {"start": start, "end": end, "entry_date": entry_date,
                "egain": params["egain"], "eoffset": params["eoffset"], "mirror": params["mirror"],
                "t_const": params["t_const"], "t_linear": params["t_linear"],
                "t_quadratic": params["t_quadratic"], "tempcorr": params["tempcorr"],
                "slopes": params["slopes"], "dcs": params["dcs"], "scan_mod": params["scan_mod"]}

    y, d, ms = entry["start"]
    ey, ed, ems = entry["end"] or (2030, 365, 86399999)
    old = describe(f"{y}-{d}-{ms}", f"{ey}-{ed}-{ems}", "{}-{}".format(*entry["entry_date"]), p)
    revised = dict(p)
    revised["slopes"] = [[s * (1.0 + 0.012 * ((e % 8) - 3.5) / 3.5) for e, s in enumerate(band)]
                         for band in p["slopes"]]
    # The revised trend starts where the old one stands at the revision,
    # 0.4 % higher.
    t = kavu_minutes(entry["start"], (2021, 172, 43200000))
    revised["t_const"] = [1.004 * (c + lin * t + q * t * t)
                          for c, lin, q in zip(p["t_const"], p["t_linear"], p["t_quadratic"])]
    new = describe(REVISED, None, "2021-171", revised)  # open-ended
    return {"comment": "the sample entry for 2021, and a revision from 2021-06-21 12:00", "entries": [old, new]}


def reprocess(inputs: list, cal: str, out: str, workers: int, *extra: str) -> int:
    cmd = [sys.executable, "-m", "kavu.reprocess", *inputs, "--cal", cal, "--out", out,
           "--workers", str(workers), *extra]
    print("$ kavu-reprocess " + " ".join(cmd[3:]), flush=True)
    return subprocess.run(cmd).returncode


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tool", required=True, help="the kavu command")
    p.add_argument("--out", required=True, help="directory of the demo (emptied first)")
    p.add_argument("--workers", type=int, default=min(6, len(os.sched_getaffinity(0))))
    a = p.parse_args()
    from kavu import l1b

    out = os.path.abspath(a.out)
    shutil.rmtree(out, ignore_errors=True)
    l1a, l1b_dir = os.path.join(out, "l1a"), os.path.join(out, "l1b")
    os.makedirs(l1a)
    cal = os.path.join(out, "caltable.hdf")
    with tempfile.TemporaryDirectory() as tmp:
        sample = os.path.join(tmp, "sample.hdf")
        subprocess.run([a.tool, "caltable", "sample", sample], check=True, stdout=subprocess.DEVNULL)
        desc = os.path.join(tmp, "caltable.json")
        with open(desc, "w") as f:
            json.dump(table_description(sample), f)
        subprocess.run([a.tool, "caltable", "make", cal, "--from", desc], check=True, stdout=subprocess.DEVNULL)
    print(f"wrote {cal}: two entries, the second from 2021-06-21 12:00 UTC")

    names = []
    for i in range(GRANULES):
        start = FIRST + i * ORBIT
        name = f"KAVU_{start:%Y%m%dT%H%M%S}_L1A"
        l1b.synth_granule(os.path.join(l1a, name + ".hdf"), start=start.strftime("%Y-%m-%dT%H:%M:%S"),
                          lines=LINES, pixels=PIXELS, seed=i + 1)
        names.append(name)
    # A transfer cut short: the first 40 kB of a granule.
    broken = os.path.join(l1a, f"KAVU_{FIRST + GRANULES * ORBIT:%Y%m%dT%H%M%S}_L1A.hdf")
    with open(os.path.join(l1a, names[0] + ".hdf"), "rb") as f, open(broken, "wb") as g:
        g.write(f.read(40000))
    print(f"wrote {GRANULES} granules of {LINES} lines x {PIXELS} pixels and one broken on purpose in {l1a}")

    first = [os.path.join(l1a, n + ".hdf") for n in names[:4]]
    reprocess(first, cal, l1b_dir, a.workers)
    page = os.path.join(out, "report.html")
    code = reprocess([l1a], cal, l1b_dir, a.workers, "--report-html", page)
    if not os.path.isfile(page):
        print("demo-campaign: the page was not written", file=sys.stderr)
        return 1
    print(f"\nThe campaign's page: {page}\n(exit status {code}: one granule failed, as it should)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
