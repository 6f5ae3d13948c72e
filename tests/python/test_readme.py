"""The README's Python example runs as written, on the files `make demo`
writes (here a small granule under the same names), and says True."""
import contextlib
import io
import os
import pathlib
import re
import subprocess

import pytest

import kavu

README = pathlib.Path(__file__).resolve().parent.parent.parent / "README.md"
TOOL = os.environ.get("KAVU_TOOL")


def example(marker):
    text = README.read_text()
    m = re.search(r"<!-- test: %s -->\n```python\n(.*?)```\n" % re.escape(marker), text, re.S)
    assert m, f"README.md has no python block after <!-- test: {marker} -->"
    return m.group(1)


def test_the_calibration_example_runs_as_written(tmp_path, monkeypatch):
    if not TOOL:
        pytest.skip("KAVU_TOOL (the kavu command) is not set")
    demo = tmp_path / "demo-out"
    demo.mkdir()
    subprocess.run([TOOL, "caltable", "sample", str(demo / "caltable.hdf")], check=True, capture_output=True)
    kavu.l1b.synth_granule(demo / "granule-l1a.hdf", lines=30, pixels=50)
    kavu.process_granule(demo / "granule-l1a.hdf", demo / "caltable.hdf", demo / "granule-l1b.nc", threads=2)
    monkeypatch.chdir(tmp_path)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(example("readme_calibration"), str(README), "exec"), {})
    assert out.getvalue() == "True\n"
