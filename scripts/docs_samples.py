"""The sample outputs in the documentation, made by the real programs.

    /usr/bin/python3 scripts/docs_samples.py --build build --write   # make docs-samples
    /usr/bin/python3 scripts/docs_samples.py --build build --check   # the docs_samples test

Each sample is what a program prints (or writes), run in a scratch
directory the way the documentation shows it: `kavu demo` (the README's
block, docs/demo-summary.txt and the demo's two pictures in docs/), and a
small archive campaign of `kavu-reprocess` (the summary and a product's
record in docs/reprocessing.md).  In a Markdown file a sample is the fenced
block between the lines

    <!-- sample: NAME -->
    <!-- end sample -->

--write puts the fresh output there; --check compares and fails, with a
diff, where a committed sample no longer says what the program prints.  What
differs from run to run by nature is left out of the comparison: times and
rates, dates, the thread count of the machine, network ports and how the
granules fell to the workers, and in the record the digests, sizes, paths
and tokens of one particular run (--write keeps the committed values of
those, so the examples stay readable).
"""
import argparse
import difflib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The interpreter the project's Python runs on (python3-numpy, -xarray, -dask).
PYTHON = "/usr/bin/python3"

# Per sample: (pattern, replacement) pairs applied to the committed and the
# fresh text before they are compared.
VARYING = {
    "demo": [
        (r"in \d+(\.\d+)? s on \d+ threads", "in T s on N threads"),
        (r"created \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", "created DATE"),
    ],
    "reprocess-summary": [
        (r"in \d+(\.\d+)? s \(\d+(\.\d+)? granules/s\)", "in T s (R granules/s)"),
        (r"tcp://[0-9.]+:\d+ +\d+ \d+ \d+", "tcp://HOST:PORT  N N N"),
    ],
}
# Fields of a product's record that belong to one run (kept as committed).
RECORD_RUN_FIELDS = {"processed", "campaign", "worker"}
RECORD_SHA = "..."


def run(args, cwd, env=None, ok=(0,)):
    p = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True)
    if p.returncode not in ok:
        sys.exit(f"docs_samples: {' '.join(map(str, args))} exited {p.returncode}:\n{p.stderr}")
    return p.stdout


def demo(build, scratch):
    """`kavu demo` as `make demo` runs it: build/tools/kavu from the clone."""
    tools = scratch / "build" / "tools"
    tools.mkdir(parents=True)
    (tools / "kavu").symlink_to(build / "tools" / "kavu")
    text = run(["build/tools/kavu", "demo", "--out", "demo-out"], scratch)
    files = {"docs/demo-quicklook.png": (scratch / "demo-out" / "quicklook.png").read_bytes(),
             "docs/demo-swathmap.png": (scratch / "demo-out" / "swathmap.png").read_bytes()}
    return text, files


def campaign(build, scratch):
    """Five granules, two of them broken, on an embedded cluster of two
    workers; the scratch directory is shown as /data."""
    kavu = str(build / "tools" / "kavu")
    data = scratch / "campaign"
    (data / "in").mkdir(parents=True)
    run([kavu, "caltable", "sample", "cal.hdf"], data)
    for i in (1, 2, 3):
        run([kavu, "l1a", "synth", f"in/g{i}.hdf", "--lines", "12", "--pixels", "20", "--seed", str(i)], data)
    (data / "in" / "junk.hdf").write_text("not a granule\n")
    (data / "in" / "trunc.hdf").write_bytes((data / "in" / "g1.hdf").read_bytes()[:3000])
    env = dict(os.environ, PYTHONPATH=str(build / "python"))
    summary = run([PYTHON, "-m", "kavu.reprocess", "in", "--cal", "cal.hdf", "--out", "out",
                   "--workers", "2"], data, env, ok=(1,))
    summary = summary.replace(str(data), "/data")
    record = json.loads((data / "out" / "g1.json").read_text())
    return summary, record


def render_record(record):
    """The record as docs/reprocessing.md shows it: one line per field."""
    lines = [f"  {json.dumps(k)}: {json.dumps(v)}" for k, v in record.items()]
    return "{\n" + ",\n".join(lines) + "\n}\n"


def example_record(fresh, committed):
    """The fresh record with what belongs to one run taken from the
    committed example (or made neutral when there is none)."""
    out = {}
    for key, value in fresh.items():
        old = committed.get(key) if committed else None
        if key in RECORD_RUN_FIELDS:
            value = old if old is not None else value
        elif isinstance(value, dict):
            value = dict(value)
            for k in ("path", "file", "bytes"):
                if k in value and isinstance(old, dict) and k in old:
                    value[k] = old[k]
            if "sha256" in value:
                value["sha256"] = RECORD_SHA
        elif key == "granule":
            value = old if old is not None else "NAME"
        out[key] = value
    return out


BLOCK = re.compile(r"(<!-- sample: (?P<name>[\w-]+) -->\n```[\w]*\n)(?P<body>.*?)(```\n<!-- end sample -->)",
                   re.S)


def blocks(text):
    return {m.group("name"): m for m in BLOCK.finditer(text)}


def normalise(name, text):
    for pattern, repl in VARYING.get(name, []):
        text = re.sub(pattern, repl, text)
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, type=pathlib.Path, help="the build tree (build/)")
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true", help="put the fresh samples into the docs")
    mode.add_argument("--check", action="store_true", help="fail where a committed sample differs")
    args = ap.parse_args()
    build = args.build.resolve()

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="kavu-docs-samples-"))
    try:
        demo_text, demo_files = demo(build, scratch)
        summary, record = campaign(build, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    # name -> fresh text, per file holding samples.
    texts = {"demo": demo_text, "reprocess-summary": summary}
    markdown = ["README.md", "docs/reprocessing.md"]
    problems, written = [], []

    def compare(where, name, committed, fresh):
        a, b = normalise(name, committed), normalise(name, fresh)
        if a != b:
            diff = "".join(difflib.unified_diff(a.splitlines(True), b.splitlines(True),
                                                f"{where} (committed)", f"{where} (the program now)"))
            problems.append(f"{where}: the sample '{name}' no longer matches what the program prints\n{diff}")

    for rel in markdown:
        path = ROOT / rel
        text = path.read_text()
        found = blocks(text)
        if rel == "docs/reprocessing.md" and "reprocess-record" in found:
            old = found["reprocess-record"].group("body")
            try:
                committed = json.loads(old)
            except ValueError:
                committed = None
            texts_here = dict(texts, **{"reprocess-record": render_record(example_record(record, committed))})
        else:
            texts_here = texts
        new_text = text
        for name, m in sorted(found.items(), key=lambda kv: -kv[1].start()):
            if name not in texts_here:
                problems.append(f"{rel}: no program makes the sample '{name}'")
                continue
            if args.check:
                compare(rel, name, m.group("body"), texts_here[name])
            else:
                new_text = new_text[:m.start("body")] + texts_here[name] + new_text[m.end("body"):]
        if args.write and new_text != text:
            path.write_text(new_text)
            written.append(rel)

    whole = {"docs/demo-summary.txt": ("demo", demo_text)}
    for rel, (name, fresh) in whole.items():
        path = ROOT / rel
        if args.check:
            compare(rel, name, path.read_text() if path.exists() else "", fresh)
        elif not path.exists() or path.read_text() != fresh:
            path.write_text(fresh)
            written.append(rel)
    for rel, data in demo_files.items():
        path = ROOT / rel
        if args.check:
            if not path.exists() or path.read_bytes() != data:
                problems.append(f"{rel}: not the picture `kavu demo` draws now (make docs-samples redraws it)")
        elif not path.exists() or path.read_bytes() != data:
            path.write_bytes(data)
            written.append(rel)

    if problems:
        print("\n".join(problems))
        print("make docs-samples writes the samples afresh from the programs.")
        return 1
    if args.write:
        print("docs_samples: " + (", ".join(written) + " written" if written else "every sample up to date"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
