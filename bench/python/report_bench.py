"""How long the page of a large campaign takes to make and to open.

    report_bench.py --tool build/tools/kavu [--granules 1000] [--workers 6]

A campaign of N small synthetic granules (one detector cycle of 96 lines
by 128 pixels, one an orbit apart) is run with kavu-reprocess; then
kavu-report makes its page twice, first from nothing (every product read)
and then again (every piece kept, only the page and the campaign figures
made anew); then headless Chromium opens the page: the time to the load
event, and to every picture decoded once the page has been scrolled to
its end.  Everything lies in a temporary directory, removed at the end.
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "python")


def timed(cmd: list, env: dict) -> float:
    t0 = time.perf_counter()
    r = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if r.returncode not in (0, 1):
        sys.exit(f"{' '.join(cmd[:4])}...: exit {r.returncode}\n{r.stderr}")
    return time.perf_counter() - t0


def open_page(page: str) -> dict:
    sys.path.insert(0, TESTS)
    import report_helpers as helpers
    from selenium.webdriver.support.ui import WebDriverWait

    chromium = helpers.find_program("KAVU_CHROMIUM", "chromium", "chromium-browser")
    driver = helpers.find_program("KAVU_CHROMEDRIVER", "chromedriver")
    if not (chromium and driver):
        return {}
    b = helpers.Browser(chromium, driver)
    try:
        d = b.driver
        d.set_window_size(1366, 900)
        d.get("about:blank")
        t0 = time.perf_counter()
        d.get("file://" + page.replace(" ", "%20"))  # returns after the load event
        wall = time.perf_counter() - t0
        nav = d.execute_script("const n = performance.getEntriesByType('navigation')[0];"
                               "return [n.domContentLoadedEventEnd, n.loadEventEnd];")
        # The pictures a reader sees: those in the window, decoded, at the
        # top and then in the middle of the granules table (the
        # thumbnails load as they come into view).
        in_view = ("return Array.from(document.images).filter(i => { const r = i.getBoundingClientRect();"
                   " return r.bottom > 0 && r.top < innerHeight; }).every(i => i.complete && i.naturalWidth > 0);")
        t1 = time.perf_counter()
        WebDriverWait(d, 300).until(lambda d: d.execute_script(in_view))
        top = time.perf_counter() - t1
        d.execute_script("const t = document.getElementById('granule-table');"
                         "window.scrollTo(0, t.offsetTop + t.offsetHeight / 2);")
        t1 = time.perf_counter()
        WebDriverWait(d, 300).until(lambda d: d.execute_script(in_view))
        middle = time.perf_counter() - t1
        t2 = time.perf_counter()
        d.find_element("xpath", "//th/button[normalize-space()='Start (UTC)']").click()
        d.execute_script("return document.querySelectorAll('#granule-table tbody tr').length;")
        sort = time.perf_counter() - t2
        return {"dom_ms": nav[0], "load_ms": nav[1], "get_s": wall, "top_s": top, "middle_s": middle,
                "sort_s": sort, "images": d.execute_script("return document.images.length;")}
    finally:
        b.close()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tool", required=True)
    p.add_argument("--granules", type=int, default=1000)
    p.add_argument("--workers", type=int, default=min(6, len(os.sched_getaffinity(0))))
    p.add_argument("--keep", metavar="DIR", help="work in DIR and keep it (a campaign there is reused)")
    a = p.parse_args()
    from kavu import l1b

    root = a.keep or tempfile.mkdtemp(prefix="kavu-report-bench-")
    try:
        l1a, out, cal = os.path.join(root, "l1a"), os.path.join(root, "l1b"), os.path.join(root, "cal.hdf")
        reuse = os.path.isdir(out)
        os.makedirs(l1a, exist_ok=True)
        subprocess.run([a.tool, "caltable", "sample", cal], check=True, capture_output=True)
        first = dt.datetime(2021, 6, 1)
        t0 = time.perf_counter()
        for i in range(0 if reuse else a.granules):
            start = first + i * dt.timedelta(minutes=98, seconds=53)
            l1b.synth_granule(os.path.join(l1a, f"g{i:05d}.hdf"), start=start.strftime("%Y-%m-%dT%H:%M:%S"),
                              lines=96, pixels=128, seed=i + 1)
        synth = time.perf_counter() - t0
        env = dict(os.environ)
        campaign = 0.0 if reuse else timed([sys.executable, "-m", "kavu.reprocess", l1a, "--cal", cal, "--out",
                                            out, "--workers", str(a.workers)], env)
        page = os.path.join(root, "report.html")
        shutil.rmtree(os.path.join(root, "report_files"), ignore_errors=True)
        report = [sys.executable, "-m", "kavu.report", out, "-o", page, "--workers", str(a.workers)]
        cold = timed(report, env)
        warm = timed(report, env)
        assets = os.path.join(root, "report_files")
        size = os.path.getsize(page)
        files = os.listdir(assets)
        total = sum(os.path.getsize(os.path.join(assets, f)) for f in files)
        print(f"{a.granules} granules of 96 x 128 pixels: synthesised in {synth:.1f} s, "
              f"campaign {campaign:.1f} s on {a.workers} workers" + (" (reused)" if reuse else ""), flush=True)
        print(f"kavu-report, every product read:  {cold:.1f} s ({a.workers} processes)")
        print(f"kavu-report, every piece kept:    {warm:.1f} s")
        print(f"page {size / 1e6:.2f} MB, {len(files)} files beside it, {total / 1e6:.1f} MB", flush=True)
        o = open_page(page)
        if o:
            print(f"Chromium: DOMContentLoaded {o['dom_ms']:.0f} ms, load {o['load_ms']:.0f} ms after "
                  f"navigation ({o['images']} pictures); those in view decoded {o['top_s'] * 1000:.0f} ms "
                  f"after the load, and {o['middle_s'] * 1000:.0f} ms after a jump to the middle of the "
                  f"table; a sort by start time {o['sort_s'] * 1000:.0f} ms", flush=True)
        else:
            print("Chromium: not installed, the page was not opened")
        print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    finally:
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
