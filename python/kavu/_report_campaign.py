"""What a campaign left in its output directory, read without trusting it.

A campaign directory holds, per granule NAME, the product ``NAME.nc`` and
its record ``NAME.json``, and in ``.kavu-campaigns/`` one summary per run of
``kavu-reprocess`` (the JSON of its ``--report``).  Anything may be damaged,
missing, a FIFO or a directory where a file belongs: each such fault becomes
one line for the page's "could not read" section, never an exception, and
nothing that is not a regular file is opened for reading.

This module needs only the standard library.
"""

from __future__ import annotations

import dataclasses
import json
import os
import stat
from typing import Any, Optional

RECORD_FORMAT = "kavu-reprocess-record/1"
SUMMARY_FORMAT = "kavu-reprocess-report/1"
CAMPAIGNS_DIR = ".kavu-campaigns"
STATUSES = ("done", "skipped", "failed")
# A record is about a kilobyte and a campaign summary a kilobyte per
# granule: anything far larger is not one of them.
MAX_RECORD_BYTES = 1 << 20
MAX_SUMMARY_BYTES = 1 << 30


def shown(text: Any) -> str:
    """`text` as it can be printed and put in a UTF-8 page: a file name's
    bytes that are not UTF-8 (decoded by Python as surrogates) become U+FFFD."""
    s = str(text)
    return s.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def read_json_file(path: str, limit: int) -> Any:
    """The JSON value in the regular file `path`.  Raises ValueError with a
    reason in a user's words for anything else (no such file, not a regular
    file, too large, not JSON, nested too deep)."""
    try:
        # O_NONBLOCK: a FIFO put in place of the file after any check made
        # before the open still does not block the open.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        raise ValueError("missing") from None
    except OSError as e:
        raise ValueError(f"cannot be opened ({e.strerror or e})") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise ValueError("not a regular file")
        if st.st_size > limit:
            raise ValueError(f"{st.st_size} bytes, too large to be one")
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    except OSError as e:
        raise ValueError(f"cannot be read ({e.strerror or e})") from None
    finally:
        os.close(fd)
    data = b"".join(chunks)
    try:
        return json.loads(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise ValueError("not text (not UTF-8)") from None
    except RecursionError:
        raise ValueError("JSON nested too deep") from None
    except json.JSONDecodeError as e:
        raise ValueError(f"not JSON ({e.msg} at line {e.lineno} column {e.colno})") from None


@dataclasses.dataclass
class Record:
    """A granule's record, checked: the members the page uses, as types."""
    name: str
    input_path: str
    cal_path: str
    cal_sha256: str
    version: str
    product: str        # absolute path of NAME.nc
    output_sha256: str
    output_bytes: int
    processed: str
    campaign: str


def parse_record(name: str, value: Any, out_dir: str) -> Record:
    """The record of granule `name` from its JSON value; ValueError naming
    the first member that is missing or of the wrong type."""
    if not isinstance(value, dict):
        raise ValueError(f"not a record (a JSON {type(value).__name__}, not an object)")
    if value.get("format") != RECORD_FORMAT:
        raise ValueError(f"not a record (format {value.get('format')!r}, not {RECORD_FORMAT!r})")

    def member(path: str, kind: type) -> Any:
        v: Any = value
        for part in path.split("."):
            if not isinstance(v, dict) or part not in v:
                raise ValueError(f"damaged record: no member '{path}'")
            v = v[part]
        if not isinstance(v, kind) or (kind is int and isinstance(v, bool)):
            raise ValueError(f"damaged record: '{path}' is not a {kind.__name__}")
        return v

    output_file = member("output.file", str)
    if output_file != name + ".nc":
        raise ValueError(f"damaged record: it describes {shown(output_file)}, not {shown(name)}.nc")
    return Record(name=name, input_path=member("input.path", str), cal_path=member("calibration.path", str),
                  cal_sha256=member("calibration.sha256", str), version=member("library_version", str),
                  product=os.path.join(out_dir, output_file), output_sha256=member("output.sha256", str),
                  output_bytes=member("output.bytes", int),
                  processed=value.get("processed") if isinstance(value.get("processed"), str) else "",
                  campaign=value.get("campaign") if isinstance(value.get("campaign"), str) else "")


@dataclasses.dataclass
class Outcome:
    """What the latest campaign that took a granule made of it."""
    status: str
    reason: str
    input_path: str
    campaign_started: str
    seconds: Optional[float]


@dataclasses.dataclass
class Run:
    """One campaign's summary."""
    file: str
    started: str
    finished: str
    seconds: Optional[float]
    granules_per_second: Optional[float]
    engine: str
    counts: dict
    calibration: dict
    results: list


@dataclasses.dataclass
class Granule:
    name: str
    status: str                    # done, skipped or failed
    reason: str = ""               # why it failed
    record: Optional[Record] = None
    outcome: Optional[Outcome] = None
    product_stat: Optional[os.stat_result] = None


@dataclasses.dataclass
class Campaign:
    out_dir: str
    granules: list                  # of Granule, by name
    runs: list                      # of Run, oldest first
    problems: list                  # one line each

    @property
    def last_run(self) -> Optional[Run]:
        return self.runs[-1] if self.runs else None

    def count(self, status: str) -> int:
        return sum(1 for g in self.granules if g.status == status)


def _name_of_result(result: dict) -> Optional[str]:
    for key, suffix in (("output", ".nc"), ("input", None)):
        path = result.get(key)
        if isinstance(path, str) and path:
            base = os.path.basename(path)
            if suffix is None or base.endswith(suffix):
                return os.path.splitext(base)[0]
    return None


def _number(v: Any) -> Optional[float]:
    return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else None


def parse_run(value: Any, file: str) -> Run:
    if not isinstance(value, dict) or value.get("format") != SUMMARY_FORMAT:
        fmt = value.get("format") if isinstance(value, dict) else None
        raise ValueError(f"not a campaign summary (format {fmt!r}, not {SUMMARY_FORMAT!r})")
    results = value.get("results")
    if not isinstance(results, list):
        raise ValueError("damaged campaign summary: no list 'results'")
    counts = {s: value.get(s) for s in STATUSES if isinstance(value.get(s), int)}
    cal = value.get("calibration") if isinstance(value.get("calibration"), dict) else {}
    return Run(file=file, started=value.get("started") if isinstance(value.get("started"), str) else "",
               finished=value.get("finished") if isinstance(value.get("finished"), str) else "",
               seconds=_number(value.get("seconds")),
               granules_per_second=_number(value.get("granules_per_second")),
               engine=value.get("engine") if isinstance(value.get("engine"), str) else "",
               counts=counts, calibration=cal, results=results)


def _regular(path: str) -> Optional[os.stat_result]:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st if stat.S_ISREG(st.st_mode) else None


def read_campaign(out_dir: str) -> Campaign:
    """Everything the campaign in `out_dir` recorded.  Never raises for the
    contents of the directory; a directory that cannot be listed at all is
    one problem line too."""
    out_dir = os.path.abspath(out_dir)
    problems: list[str] = []
    try:
        with os.scandir(out_dir) as it:
            names = sorted(e.name for e in it)
    except OSError as e:
        return Campaign(out_dir, [], [], [f"{shown(out_dir)}: cannot be listed ({e.strerror or e})"])

    # The runs, oldest first; each granule's outcome from the latest run that took it.
    runs: list[Run] = []
    runs_dir = os.path.join(out_dir, CAMPAIGNS_DIR)
    if os.path.isdir(runs_dir):
        try:
            run_files = sorted(f for f in os.listdir(runs_dir) if f.endswith(".json") and not f.startswith("."))
        except OSError as e:
            run_files = []
            problems.append(f"{shown(runs_dir)}: cannot be listed ({e.strerror or e})")
        for f in run_files:
            path = os.path.join(runs_dir, f)
            try:
                runs.append(parse_run(read_json_file(path, MAX_SUMMARY_BYTES), path))
            except ValueError as e:
                problems.append(f"{shown(os.path.join(CAMPAIGNS_DIR, f))}: {e}")
    runs.sort(key=lambda r: (r.started, r.finished, os.path.basename(r.file)))
    outcomes: dict[str, Outcome] = {}
    for run in runs:
        for result in run.results:
            if not isinstance(result, dict) or result.get("status") not in STATUSES:
                continue
            name = _name_of_result(result)
            if name is None:
                continue
            reason = result.get("reason")
            outcomes[name] = Outcome(status=result["status"], reason=reason if isinstance(reason, str) else "",
                                     input_path=result.get("input") if isinstance(result.get("input"), str) else "",
                                     campaign_started=run.started, seconds=_number(result.get("seconds")))

    records: dict[str, Record] = {}
    products: dict[str, os.stat_result] = {}
    damaged: set[str] = set()
    for f in names:
        if f.startswith("."):
            continue
        stem, suffix = os.path.splitext(f)
        path = os.path.join(out_dir, f)
        if suffix == ".json":
            try:
                records[stem] = parse_record(stem, read_json_file(path, MAX_RECORD_BYTES), out_dir)
            except ValueError as e:
                # Only a file that claims to be a record is the campaign's;
                # other JSON lying there (a campaign's --report) is left alone.
                if "not a record (format" in str(e) and not os.path.exists(os.path.join(out_dir, stem + ".nc")):
                    continue
                problems.append(f"{shown(f)}: {e}")
                damaged.add(stem)
        elif suffix == ".nc":
            st = _regular(path)
            if st is None:
                problems.append(f"{shown(f)}: not a regular file")
                damaged.add(stem)
            else:
                products[stem] = st

    granules = []
    for name in sorted(set(records) | set(outcomes) | set(products)):
        record, outcome, st = records.get(name), outcomes.get(name), products.get(name)
        if record is not None and st is None and name not in damaged:
            problems.append(f"{shown(name)}.json: its product {shown(name)}.nc is missing")
        if record is None and st is not None and name not in damaged:
            problems.append(f"{shown(name)}.nc: a product without a record ({shown(name)}.json is missing)")
        if outcome is None and record is None:
            continue  # a stray product, already named above
        if outcome is not None:
            status, reason = outcome.status, outcome.reason if outcome.status == "failed" else ""
        else:
            status, reason = "done", ""  # by an earlier campaign whose summary is gone
        granules.append(Granule(name=name, status=status, reason=reason, record=record, outcome=outcome,
                                product_stat=st if record is not None else None))
    if not granules and not runs and not problems:
        problems.append(f"{shown(out_dir)}: holds no campaign (no record NAME.json, no product NAME.nc, "
                        f"no {CAMPAIGNS_DIR}/ of campaign summaries)")
    return Campaign(out_dir=out_dir, granules=granules, runs=runs, problems=problems)
