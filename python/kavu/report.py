"""The page of a reprocessing campaign: one static HTML file that answers,
for hundreds of granules at a time, what ran, what failed and why, where
the products lie, how the calibration behaved and what the images look like.

    kavu-report OUTDIR -o report.html [--workers N | --scheduler tcp://HOST:PORT]
    kavu-reprocess ... --out OUTDIR --report-html report.html

The page is made from what the campaign left in OUTDIR: the products
(NAME.nc), their records (NAME.json) and the summaries of the campaigns
(``OUTDIR/.kavu-campaigns/``, one per run of kavu-reprocess).  Its pictures
go beside it, in ``report_files/`` for ``report.html``; the page needs no
server and fetches nothing from the network.

Each product's part of the page (quick-look, thumbnail, footprint, flagged
fractions, sums per detector element) is made in parallel: on the
campaign's own Dask workers at the end of kavu-reprocess, on the cluster
given with --scheduler, or else on a pool of local processes.  It is kept
in the picture directory under a name that changes with the product, so
that a page made again only reads the products that changed.

Files appear whole or not at all: every picture under a new name, the page
through a temporary name renamed into place last; the pictures the new page
no longer shows are removed after it.  Anything that cannot be read (a
damaged record or product, no campaign at all, the calibration table gone)
is one line in the page's "could not read" section and on stderr.

Exit status: 0 when the page is written and everything was read; 1 when the
page is written but some lines are in "could not read"; 2 on a usage error
(one line on stderr, nothing written); 130 when interrupted.
"""

from __future__ import annotations

import argparse
import collections
import dataclasses
import datetime as _dt
import fcntl
import hashlib
import json
import math
import os
import re
import stat
import struct
import sys
import time
import uuid
from typing import Any, Iterable, Iterator, Optional, Sequence

from . import _report_campaign as rc
from ._report_campaign import shown

PROG = "kavu-report"
ASSET_NAME = re.compile(r"^(?:[0-9a-f]{24}(?:-ql|-thumb)?\.(?:png|json)|(?:map|gain|striping)-[0-9a-f]{16}\."
                        r"(?:png|svg)|\..+\.[0-9a-f]{32}\.tmp)$")


class UsageError(Exception):
    """A page that cannot be made: its message is one line for the user."""


# ---------------------------------------------------------------------------
# Where the work runs


Call = tuple  # (tag, function, args)


class Inline:
    """Runs each call in this process, one after the other."""

    def run(self, calls: Sequence[Call]) -> Iterator[tuple]:
        for tag, fn, args in calls:
            try:
                yield tag, fn(*args), None
            except Exception as e:  # noqa: BLE001 - a failed call is data
                yield tag, None, e

    def close(self) -> None:
        pass


class Processes:
    """Runs the calls on a pool of `workers` local processes, started
    fresh (not forked: the parent may hold HDF5 and matplotlib state)."""

    def __init__(self, workers: int):
        self.workers = max(1, workers)
        self.pool = None

    def run(self, calls: Sequence[Call]) -> Iterator[tuple]:
        if len(calls) <= 1 or self.workers == 1:
            yield from Inline().run(calls)
            return
        import multiprocessing
        from concurrent.futures import ProcessPoolExecutor, as_completed

        if self.pool is None:
            self.pool = ProcessPoolExecutor(min(self.workers, len(calls)),
                                            mp_context=multiprocessing.get_context("spawn"))
        futures = {self.pool.submit(fn, *args): tag for tag, fn, args in calls}
        for f in as_completed(futures):
            try:
                yield futures[f], f.result(), None
            except Exception as e:  # noqa: BLE001
                yield futures[f], None, e

    def close(self) -> None:
        if self.pool is not None:
            self.pool.shutdown(wait=True, cancel_futures=True)
            self.pool = None


class OnDask:
    """Runs the calls as tasks of a Dask distributed client's cluster."""

    def __init__(self, client):
        self.client = client

    def run(self, calls: Sequence[Call]) -> Iterator[tuple]:
        from distributed import as_completed

        token = uuid.uuid4().hex[:8]
        futures = [self.client.submit(fn, *args, pure=False, key=f"kavu-report-{token}-{i}")
                   for i, (_, fn, args) in enumerate(calls)]
        tags = {f.key: tag for f, (tag, _, _) in zip(futures, calls)}
        for f in as_completed(futures):
            try:
                yield tags[f.key], f.result(), None
            except Exception as e:  # noqa: BLE001
                yield tags[f.key], None, e
            f.release()

    def close(self) -> None:
        pass


# ---------------------------------------------------------------------------
# Files


def assets_dir_for(page: str) -> str:
    """The directory of a page's pictures: report_files/ for report.html."""
    return os.path.join(os.path.dirname(page), os.path.splitext(os.path.basename(page))[0] + "_files")


def check_page_path(page: str) -> str:
    """The absolute path the page is written to (a symbolic link's target);
    UsageError for a path that must not or cannot be written."""
    if not page.lower().endswith((".html", ".htm")):
        raise UsageError(f"{page}: the page's name must end in .html")
    path = os.path.realpath(page)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise UsageError(f"{page}: {e.strerror}") from None
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise UsageError(f"{page}: exists and is not a regular file")
    parent = os.path.dirname(path)
    if not os.path.isdir(parent):
        raise UsageError(f"{page}: directory {parent} does not exist")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise UsageError(f"{page}: directory {parent} is not writable")
    assets = assets_dir_for(path)
    if os.path.lexists(assets) and not os.path.isdir(assets):
        raise UsageError(f"{assets}: exists and is not a directory (it would hold the page's pictures)")
    return path


class _AssetsLock:
    """An exclusive lock on the picture directory while a page is made, so
    that two makers of one page never remove each other's pictures."""

    def __init__(self, assets: str, page: str):
        self.fd = os.open(assets, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            raise UsageError(f"{page}: another kavu-report is writing this page") from None

    def release(self) -> None:
        os.close(self.fd)


def _image_size(data: bytes, fmt: str) -> tuple:
    """(width, height) in CSS pixels of a PNG drawn at 144 dpi (shown at
    96) or of an SVG sized in points."""
    if fmt == "png":
        w, h = struct.unpack(">II", data[16:24])
        return round(w / 1.5), round(h / 1.5)
    m = re.search(rb'<svg[^>]*\swidth="([0-9.]+)pt"[^>]*\sheight="([0-9.]+)pt"', data[:2000])
    if not m:
        return 960, 540
    return round(float(m.group(1)) * 4 / 3), round(float(m.group(2)) * 4 / 3)


# ---------------------------------------------------------------------------
# The campaign's summaries


def write_campaign_summary(report: dict, out_dir: str) -> str:
    """Keep one campaign's summary (kavu-reprocess's --report JSON) in
    OUTDIR/.kavu-campaigns/, where the page finds the failures, wall time
    and speed of every run.  Returns the file's path."""
    from ._report_granule import write_whole

    directory = os.path.join(out_dir, rc.CAMPAIGNS_DIR)
    os.makedirs(directory, exist_ok=True)
    started = re.sub(r"[^0-9TZ]", "", str(report.get("started", ""))) or "unknown"
    # Named so that, between campaigns that started within one second, the
    # names sort in the order the summaries were written.
    path = os.path.join(directory, f"{started}-{time.time_ns():020d}-{uuid.uuid4().hex[:8]}.json")
    write_whole(path, (json.dumps(report, indent=1) + "\n").encode())
    return path


# ---------------------------------------------------------------------------
# Making the page


@dataclasses.dataclass
class Result:
    page: str
    problems: list
    granules: int


def _progress(total: int, what: str):
    if not sys.stderr.isatty() or total < 2:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit=what, file=sys.stderr, dynamic_ncols=True)


def _one_line(e: BaseException) -> str:
    return " ".join(str(e).split()) or type(e).__name__


def _sha256(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def _common_dir(paths: Iterable[str]) -> str:
    dirs = [os.path.dirname(p) for p in paths if p]
    if not dirs:
        return ""
    try:
        return os.path.commonpath(dirs)
    except ValueError:
        return ""


def build_page(out_dir: str, page: str, executor, progress: bool = False) -> Result:
    """Make the page of the campaign in `out_dir` at `page` (see the
    module).  Raises UsageError when the page cannot be written at all."""
    from . import _report_figures as figs
    from . import _report_granule as gr
    from . import _report_page as hp

    page = check_page_path(page)
    out_dir = os.path.abspath(out_dir)
    assets = assets_dir_for(page)
    assets_name = os.path.basename(assets)
    try:
        os.makedirs(assets, exist_ok=True)
    except OSError as e:
        raise UsageError(f"{assets}: cannot be made ({e.strerror})") from None
    lock = _AssetsLock(assets, page)
    try:
        campaign = rc.read_campaign(out_dir)
        problems = list(campaign.problems)

        # Each product's piece: kept from an earlier page, or made now.
        pieces: dict[str, dict] = {}
        calls = []
        for g in campaign.granules:
            if g.record is None or g.product_stat is None:
                continue
            st = g.product_stat
            key = gr.piece_key(g.name, g.record.output_sha256, st.st_size, st.st_mtime_ns)
            cached = gr.cached_piece(assets, key)
            if cached is not None:
                pieces[g.name] = cached
            else:
                calls.append((g.name, gr.granule_piece, (g.record.product, g.name, key, assets)))
        bar = _progress(len(calls), "granule") if progress else None
        try:
            for name, piece, error in executor.run(calls):
                if error is not None:
                    problems.append(f"{shown(name)}.nc: cannot be read ({_one_line(error)})")
                elif "error" in piece:
                    problems.append(f"{shown(name)}.nc: cannot be read ({piece['error']})")
                else:
                    pieces[name] = piece
                if bar is not None:
                    bar.update(1)
        finally:
            if bar is not None:
                bar.close()

        # The campaign-wide figures, drawn at once, from the pieces in the
        # order of their names (the same pieces, the same pictures).
        ordered = [pieces[n] for n in sorted(pieces)]
        wavelength = next((p["wavelength"] for p in ordered if p.get("wavelength")), [])
        with_time = [(p, figs.parse_time(p.get("start", "")), figs.parse_time(p.get("end", ""))) for p in ordered]
        starts = [s for _, s, _ in with_time if s is not None]
        ends = [e or s for _, s, e in with_time if s is not None]
        status_of = {g.name: g.status for g in campaign.granules}
        figure_calls = []
        footprints = [p.get("footprint") or [] for p, _, _ in with_time]
        times = [s.timestamp() if s is not None else math.nan for _, s, _ in with_time]
        figure_calls.append(("map", figs.map_figure, (footprints, times, figs.cartopy_data_dir())))
        if pieces:
            import numpy as np

            total = np.sum([np.asarray(p["det_sum"], dtype=np.float64) for p in ordered], axis=0)
            count = np.sum([np.asarray(p["det_count"], dtype=np.float64) for p in ordered], axis=0)
            figure_calls.append(("striping", figs.striping_figure, (total, count, wavelength, len(pieces))))

        table, table_note = _table_of(campaign, problems)
        if table is not None and starts:
            granule_times = [(s, status_of.get(p["name"], "done")) for p, s, _ in with_time if s is not None]
            figure_calls.append(("gain", figs.gain_page_figure,
                                 (table[0], min(starts), max(ends), granule_times, wavelength,
                                  os.path.basename(table[0]))))
        # A figure is named by what it is drawn from: a page made again from
        # the same parts keeps its figures (the map only while the coastlines
        # can be read, else it is drawn again to say why not).
        drawn: dict[str, tuple] = {}
        extra = {"gain": table[1] if table is not None else "",
                 "map": _file_stamp(os.path.join(figs.cartopy_data_dir(), figs.COASTLINES))}
        to_draw, names = [], {}
        for tag, fn, args in figure_calls:
            fmt = "png" if tag == "map" else "svg"
            file = f"{tag}-{_figure_key(tag, args, extra.get(tag, ''))}.{fmt}"
            path = os.path.join(assets, file)
            if os.path.isfile(path) and (tag != "map" or extra["map"]):
                with open(path, "rb") as f:
                    drawn[tag] = (file, _image_size(f.read(4096), fmt))
            else:
                to_draw.append((tag, fn, args))
                names[tag] = file
        for tag, value, error in executor.run(to_draw):
            file = names[tag]
            if error is not None:
                what = {"map": "coverage map", "gain": f"calibration table {table[0] if table else ''}",
                        "striping": "detector means"}[tag]
                problems.append(f"{shown(what)}: {_one_line(error)}")
                continue
            if tag == "map":
                value, map_problems = value
                problems.extend(map_problems)
            fmt = "png" if tag == "map" else "svg"
            gr.write_whole(os.path.join(assets, file), value)
            drawn[tag] = (file, _image_size(value, fmt))

        def figure(tag: str, anchor: str, title: str, alt: str, caption: str, missing: str) -> hp.Figure:
            if tag not in drawn:
                return hp.Figure(anchor, title, None, "", missing)
            file, (w, h) = drawn[tag]
            return hp.Figure(anchor, title, hp.Image(hp.asset_url(assets_name, file), w, h, alt), caption)

        n_products = len(pieces)
        figures = [
            figure("map", "coverage-map", "", "map of the products' footprints",
                   f"The outline of each of the {n_products} products read, on GSHHS coastlines; "
                   "granules that failed have no product and are not drawn.",
                   "No product could be read: nothing to map." if not pieces else "The map could not be drawn."),
            figure("gain", "gain", "Band gains", "band gains over the campaign's time span",
                   "Per band, the gain the calibration table gives over the campaign's span (the long-term "
                   "trend times the mirror factor, as <code>kavu caltable trend</code> lists it); dashed lines "
                   f"mark where the table changes entry. {hp.esc(table_note)}",
                   "No gains: " + ("no product could be read." if not starts else
                                   "the calibration table could not be read (see Could not read).")),
            figure("striping", "striping", "Detector elements", "mean calibrated value per detector element",
                   "Per band, each detector element's mean calibrated value over all products read, as its "
                   "departure from the mean of the band's 96 elements. Elements that the calibration leaves "
                   "apart show as a saw-tooth (striping); a flat line is what a good calibration gives.",
                   "No product could be read."),
        ]

        rows = []
        for g in campaign.granules:
            p = pieces.get(g.name)
            row = hp.Row(name=shown(g.name), status=g.status, reason=shown(g.reason))
            if p is not None:
                row.start, row.end = p.get("start", ""), p.get("end", "")
                row.lines, row.pixels, row.entry = p.get("lines"), p.get("pixels"), p.get("entry")
                row.flags = p.get("flags")
                row.size = g.product_stat.st_size if g.product_stat else None
                t, q = p["thumb"], p["ql"]
                row.thumb = hp.Image(hp.asset_url(assets_name, t["file"]), t["width"], t["height"],
                                     f"quick-look of {shown(g.name)}")
                row.quicklook = hp.asset_url(assets_name, q["file"])
            rows.append(row)
        rows.sort(key=lambda r: (r.start == "", r.start, r.name))

        failures = [(shown(g.name), shown(g.reason) or "no reason recorded",
                     g.outcome.campaign_started if g.outcome else "") for g in campaign.granules
                    if g.status == "failed"]
        counts = {s: campaign.count(s) for s in rc.STATUSES}
        counts["granules"] = len(campaign.granules)
        counts["unreadable"] = len(problems)
        facts = _facts(campaign, pieces, starts, ends, hp)
        made = _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        text = hp.render(hp.Page(out_dir=shown(out_dir), made=made, counts=counts, facts=facts,
                                 failures=failures, problems=[shown(p) for p in problems],
                                 figures=figures, rows=rows))
        gr.write_whole(page, text.encode("utf-8"))

        # The pictures the new page no longer shows go (the cached pieces
        # of products that are gone or changed with them).
        keep = {f for f, _ in drawn.values()}
        for p in pieces.values():
            keep.update((p["thumb"]["file"], p["ql"]["file"], f"{p['key']}.json"))
        for f in os.listdir(assets):
            if f not in keep and ASSET_NAME.match(f):
                try:
                    os.unlink(os.path.join(assets, f))
                except OSError:
                    pass
        return Result(page=page, problems=problems, granules=len(campaign.granules))
    finally:
        lock.release()


FIGURES_VERSION = "1"  # changes whenever a figure is drawn otherwise


def _figure_key(tag: str, args: tuple, extra: str) -> str:
    """16 hex digits that change with everything a figure is drawn from."""
    import pickle

    h = hashlib.sha256(f"{FIGURES_VERSION}\0{tag}\0{extra}\0".encode("utf-8", "surrogateescape"))
    h.update(pickle.dumps(args, protocol=4))
    return h.hexdigest()[:16]


def _file_stamp(path: str) -> str:
    """Size and time stamp of a readable regular file, else ""."""
    try:
        st = os.stat(path)
    except OSError:
        return ""
    return f"{st.st_size}:{st.st_mtime_ns}" if stat.S_ISREG(st.st_mode) and os.access(path, os.R_OK) else ""


def _table_of(campaign: rc.Campaign, problems: list) -> tuple:
    """The calibration table most products were made with, (path, sha256),
    when it can still be read as it was; else None and a problem line."""
    used = collections.Counter((g.record.cal_path, g.record.cal_sha256) for g in campaign.granules
                               if g.record is not None)
    if not used:
        return None, ""
    (path, sha), n = used.most_common(1)[0]
    note = ""
    if len(used) > 1:
        note = (f"{n} of the {sum(used.values())} products were made with this table; "
                f"the others with {len(used) - 1} other{'s' if len(used) > 2 else ''}.")
    try:
        now = _sha256(path)
    except OSError as e:
        problems.append(f"{shown(path)}: the calibration table cannot be read ({e.strerror or e}); "
                        "no band gains shown")
        return None, note
    if now != sha:
        problems.append(f"{shown(path)}: the calibration table has changed since the products were made "
                        f"(SHA-256 {now[:12]}..., recorded {sha[:12]}...); no band gains shown")
        return None, note
    return (path, sha), note


def _facts(campaign: rc.Campaign, pieces: dict, starts: list, ends: list, hp) -> list:
    esc = hp.esc
    facts = []
    if starts:
        first, last = min(starts), max(ends)
        facts.append(("Time covered", f"{first:%Y-%m-%d %H:%M:%S} – {last:%Y-%m-%d %H:%M:%S} UTC "
                                      f"({hp.duration_text((last - first).total_seconds())})"))
    inputs = {g.record.input_path for g in campaign.granules if g.record is not None}
    inputs |= {g.outcome.input_path for g in campaign.granules if g.outcome is not None and g.outcome.input_path}
    if inputs:
        where = _common_dir(inputs)
        facts.append(("Inputs", f"{len(inputs)} Level-1A granule{'s' if len(inputs) != 1 else ''}"
                                + (f" in <code>{esc(shown(where))}</code>" if where else "")))
    tables = collections.Counter((g.record.cal_path, g.record.cal_sha256) for g in campaign.granules
                                 if g.record is not None)
    if tables:
        facts.append(("Calibration table", "<br>".join(
            f"<code>{esc(shown(p))}</code> (SHA-256 <span class=\"mono\">{esc(s[:12])}…</span>, "
            f"{n} product{'s' if n != 1 else ''})" for (p, s), n in tables.most_common())))
    versions = collections.Counter(g.record.version for g in campaign.granules if g.record is not None)
    if versions:
        facts.append(("Software", "<br>".join(f"{esc(shown(v))} ({n} product{'s' if n != 1 else ''})"
                                              for v, n in versions.most_common())))
    run = campaign.last_run
    if run is not None:
        bits = [f"{esc(hp.time_text(run.started))} – {esc(hp.time_text(run.finished))} UTC"]
        if run.seconds is not None:
            bits.append(f"{hp.duration_text(run.seconds)} wall time")
        if run.granules_per_second is not None:
            bits.append(f"{run.granules_per_second:.2f} granules/s")
        if run.engine:
            bits.append(f"on {esc(shown(run.engine))}")
        c = run.counts
        if c:
            bits.append(", ".join(f"{c.get(s, 0)} {s}" for s in rc.STATUSES))
        facts.append(("Last campaign", "; ".join(bits)))
        if len(campaign.runs) > 1:
            facts.append(("Campaigns", f"{len(campaign.runs)} runs, the first from "
                                       f"{esc(hp.time_text(campaign.runs[0].started))} UTC"))
    size = sum(g.product_stat.st_size for g in campaign.granules if g.product_stat is not None)
    facts.append(("Output directory", f"<code>{esc(shown(campaign.out_dir))}</code>"
                                      + (f", {hp.size_text(size)} of products" if size else "")))
    return facts


# ---------------------------------------------------------------------------
# At the end of a campaign


def campaign_ended(summary, html: Optional[str] = None, client=None, prog: str = "kavu-reprocess") -> int:
    """Called by kavu-reprocess when a campaign ends: keep its summary in
    its output directory and, when `html` is given, write the page there,
    its products' pieces made on `client`'s workers.  Returns 0, or 1 when
    the page could not be written (the reason on stderr)."""
    try:
        write_campaign_summary(summary.report(), summary.out_dir)
    except OSError as e:
        print(f"{prog}: {shown(summary.out_dir)}: cannot keep the campaign's summary there "
              f"({e.strerror or e}); the page will not list its failures", file=sys.stderr)
    if not html:
        return 0
    executor = OnDask(client) if client is not None else Processes(_cores())
    try:
        result = build_page(summary.out_dir, html, executor, progress=sys.stderr.isatty())
    except UsageError as e:
        print(f"{prog}: report: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"{prog}: report {shown(html)}: {e.strerror or e}", file=sys.stderr)
        return 1
    finally:
        executor.close()
    _tell(prog, result)
    return 0


def _tell(prog: str, result: Result) -> None:
    for line in result.problems:
        print(f"{prog}: could not read: {line}", file=sys.stderr)
    print(f"{prog}: wrote {shown(result.page)} ({result.granules} granules"
          + (f", {len(result.problems)} lines under 'could not read'" if result.problems else "") + ")",
          file=sys.stderr)


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:
        return os.cpu_count() or 1


# ---------------------------------------------------------------------------
# The command


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, exit 2
        raise UsageError(message)


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog=PROG, description="Write the HTML page of a reprocessing campaign from its output "
                "directory: summary, failures, coverage map, calibration, and every granule.")
    p.add_argument("out_dir", metavar="OUTDIR", help="the campaign's output directory (kavu-reprocess --out)")
    p.add_argument("-o", "--output", required=True, metavar="PAGE.html",
                   help="the page to write; its pictures go beside it, in PAGE_files/")
    p.add_argument("--workers", type=int, metavar="N", help="local processes reading the products "
                   "(default: one per core)")
    p.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                   help="read the products on this Dask cluster (its workers see the same paths)")
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    client = None
    try:
        a = _parser().parse_args(argv)
        if not os.path.isdir(a.out_dir):
            raise UsageError(f"{a.out_dir}: " + ("not a directory" if os.path.exists(a.out_dir)
                                                   else "no such directory"))
        if a.workers is not None and a.workers < 1:
            raise UsageError(f"--workers {a.workers}: must be at least 1")
        if a.workers is not None and a.scheduler:
            raise UsageError("--workers sizes the local pool; a cluster (--scheduler) has its own")
        check_page_path(a.output)
        if a.scheduler:
            from distributed import Client

            try:
                client = Client(a.scheduler, timeout="20s")
            except (OSError, TimeoutError) as e:
                raise UsageError(f"{a.scheduler}: cannot use this scheduler: {_one_line(e)}") from None
            executor: Any = OnDask(client)
        else:
            executor = Processes(a.workers or _cores())
        try:
            result = build_page(a.out_dir, a.output, executor, progress=sys.stderr.isatty())
        finally:
            executor.close()
    except UsageError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted; the page was not replaced", file=sys.stderr)
        return 130
    except OSError as e:
        print(f"{PROG}: error: {shown(e.filename or a.output)}: {e.strerror or e}", file=sys.stderr)
        return 2
    finally:
        if client is not None:
            client.close()
    _tell(PROG, result)
    return 1 if result.problems else 0


if __name__ == "__main__":
    from kavu import report as _module

    sys.exit(_module.main())
