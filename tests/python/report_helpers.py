"""Small campaigns for the tests of the campaign page, and the headless
browser that looks at it.

`make_campaign` runs kavu-reprocess (the command, with an embedded cluster
of two workers) over a few synthetic granules twice: the first campaign
takes one granule, the second the whole archive, so that granule is then
skipped, and a broken file fails.
"""

from __future__ import annotations

import dataclasses
import os
import shutil
import subprocess
import sys
import tempfile

from kavu import report

GOOD = ("g0", "g1", "g2")
BROKEN = "bad"
LINES, PIXELS = 48, 40
PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(report.__file__)))


@dataclasses.dataclass
class SmallCampaign:
    root: str
    l1a: str
    out: str
    cal: str
    reason: str        # why the broken granule failed, as the campaign has it
    stderr: str        # of the second campaign


def make_table(tool: str, path: str) -> None:
    subprocess.run([tool, "caltable", "sample", path], check=True, capture_output=True, timeout=60)


def make_granules(l1a: str) -> None:
    from kavu import l1b

    os.makedirs(l1a, exist_ok=True)
    for i, name in enumerate(GOOD):
        # 30 s apart: granules of 48 lines (8.6 s) with gaps between them
        l1b.synth_granule(os.path.join(l1a, name + ".hdf"), start=f"2021-06-21T10:{i // 2:02d}:{30 * (i % 2):02d}",
                          lines=LINES, pixels=PIXELS, seed=i + 1)
    with open(os.path.join(l1a, BROKEN + ".hdf"), "wb") as f:
        f.write(b"\x0e\x03\x13\x01" + b"not an L1A granule\n" * 50)


def reprocess(*args: str) -> subprocess.CompletedProcess:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_DIR] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep)
                                                         if p])
    return subprocess.run([sys.executable, "-m", "kavu.reprocess", *args], env=env, capture_output=True,
                          text=True, timeout=600)


def make_campaign(root: str, tool: str, page: str = "", between=None) -> SmallCampaign:
    """The two campaigns (see the module) in `root`; `between(out)` runs
    after the first, and the second writes the page `page` when given."""
    l1a, out = os.path.join(root, "l1a"), os.path.join(root, "l1b out")
    cal = os.path.join(root, "cal table.hdf")
    make_table(tool, cal)
    make_granules(l1a)
    first = reprocess(os.path.join(l1a, "g0.hdf"), "--cal", cal, "--out", out, "--workers", "2")
    assert first.returncode == 0, first.stderr
    if between is not None:
        between(out)
    second = reprocess(l1a, "--cal", cal, "--out", out, "--workers", "2", *(("--report-html", page) if page else ()))
    assert second.returncode == 1, second.stderr  # the broken granule failed
    reason = next(g.reason for g in report.rc.read_campaign(out).granules if g.name == BROKEN)
    return SmallCampaign(root=root, l1a=l1a, out=out, cal=cal, reason=reason, stderr=second.stderr)


def copy_campaign(c: SmallCampaign, root: str) -> SmallCampaign:
    """A copy of the campaign's output directory to damage; the inputs and
    table stay where they are."""
    out = os.path.join(root, "copy of l1b")
    shutil.copytree(c.out, out)
    return dataclasses.replace(c, root=root, out=out)


# ---------------------------------------------------------------------------
# The browser


def find_program(setting: str, *names: str) -> str:
    """The program named by the environment variable `setting`, else the
    first of `names` on PATH; "" when there is none."""
    path = os.environ.get(setting, "")
    if path:
        return path if os.access(path, os.X_OK) else ""
    for n in names:
        found = shutil.which(n)
        if found:
            return found
    return ""


class Browser:
    """Headless Chromium under chromedriver, with a profile of its own that
    is removed afterwards; nothing in it reaches out to the network by
    itself."""

    def __init__(self, chromium: str, chromedriver: str):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="kavu-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--hide-scrollbars", f"--user-data-dir={self.profile}"):
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses its sandbox to root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service(chromedriver), options=options)
        except BaseException:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise

    def close(self) -> None:
        try:
            self.driver.quit()  # ends the browser and the chromedriver it started
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
