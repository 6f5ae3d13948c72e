"""The campaign page itself: one HTML file, its style and a few lines of
plain JavaScript inside it, the pictures beside it.  Nothing is fetched
from anywhere else, so the page works offline and from a file:// URL."""

from __future__ import annotations

import dataclasses
import html
import math
from typing import Optional
from urllib.parse import quote

STATUS_TEXT = {"done": "done", "skipped": "skipped", "failed": "failed"}


def esc(text) -> str:
    return html.escape(str(text), quote=True)


@dataclasses.dataclass
class Image:
    src: str        # relative URL
    width: int
    height: int
    alt: str


@dataclasses.dataclass
class Row:
    name: str
    status: str
    start: str = ""         # ISO, UTC
    end: str = ""
    lines: Optional[int] = None
    pixels: Optional[int] = None
    entry: Optional[int] = None
    flags: Optional[dict] = None
    size: Optional[int] = None
    thumb: Optional[Image] = None
    quicklook: str = ""
    reason: str = ""


@dataclasses.dataclass
class Figure:
    anchor: str
    title: str
    image: Optional[Image]
    caption: str
    missing: str = ""       # why there is no picture


@dataclasses.dataclass
class Page:
    out_dir: str
    made: str
    counts: dict            # done, skipped, failed, granules, unreadable
    facts: list             # (term, html of the value)
    failures: list          # (name, reason, when)
    problems: list          # lines
    figures: list           # of Figure
    rows: list              # of Row


def asset_url(directory: str, file: str) -> str:
    return quote(directory) + "/" + quote(file)


def size_text(n: Optional[int]) -> str:
    if n is None:
        return ""
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{n} B"


def duration_text(seconds: Optional[float]) -> str:
    if seconds is None or not math.isfinite(seconds):
        return ""
    if seconds < 60:
        return f"{seconds:.1f} s"
    minutes, s = divmod(round(seconds), 60)
    hours, m = divmod(minutes, 60)
    days, h = divmod(hours, 24)
    if days:
        return f"{days} d {h} h {m} min"
    return f"{h} h {m} min {s} s" if h else f"{m} min {s} s"


def time_text(iso: str) -> str:
    """"2021-06-21T10:00:00.000Z" as "2021-06-21 10:00:00"."""
    return iso[:19].replace("T", " ") if len(iso) >= 19 else iso


def _percent(x: Optional[float]) -> tuple:
    if x is None:
        return "", ""
    if x == 0:
        return "0", "0"
    return f"{x:.6g}", ("< 0.01" if x < 1e-4 else f"{100 * x:.2f}")


CSS = """
:root { --ink: #1f2328; --muted: #59636e; --line: #d8dee4; --band: #f6f8fa; --accent: #0b5cad;
  --done: #2e7d32; --skipped: #607d8b; --failed: #c62828; --warn: #8a5a00; }
* { box-sizing: border-box; }
html { font: 15px/1.45 system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif; color: var(--ink); }
body { margin: 0; background: #fff; }
header { background: #14324f; color: #fff; padding: 18px 28px 14px; }
header h1 { margin: 0 0 2px; font-size: 1.45rem; font-weight: 600; }
header p { margin: 0; color: #c9d7e6; font-size: .9rem; word-break: break-all; }
nav { position: sticky; top: 0; z-index: 5; background: #fff; border-bottom: 1px solid var(--line);
  padding: 8px 28px; font-size: .92rem; }
nav a { color: var(--accent); text-decoration: none; margin-right: 18px; white-space: nowrap; }
nav a:hover { text-decoration: underline; }
main { max-width: 1280px; margin: 0 auto; padding: 8px 28px 40px; }
section { margin-top: 26px; }
h2 { font-size: 1.15rem; margin: 0 0 10px; padding-bottom: 4px; border-bottom: 2px solid var(--line); }
h2 .n { color: var(--muted); font-weight: normal; }
.tiles { display: flex; flex-wrap: wrap; gap: 12px; margin: 4px 0 16px; }
.tile { border: 1px solid var(--line); border-radius: 8px; padding: 8px 16px; min-width: 118px;
  border-top: 4px solid var(--muted); }
.tile b { display: block; font-size: 1.6rem; line-height: 1.2; }
.tile span { color: var(--muted); font-size: .85rem; }
.tile.done { border-top-color: var(--done); } .tile.skipped { border-top-color: var(--skipped); }
.tile.failed { border-top-color: var(--failed); } .tile.unreadable { border-top-color: var(--warn); }
.tile.failed.some b { color: var(--failed); }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 4px 18px; margin: 0; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; word-break: break-word; }
code, .mono { font-family: "DejaVu Sans Mono", ui-monospace, monospace; font-size: .86em; }
table { border-collapse: collapse; width: 100%; font-size: .9rem; }
th, td { padding: 5px 8px; border-bottom: 1px solid var(--line); text-align: left; vertical-align: middle; }
thead th { background: var(--band); font-weight: 600; vertical-align: bottom; }
#granules th, #granules td { padding: 4px 6px; }
tbody tr:nth-child(even) { background: #fbfcfd; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.reason { word-break: break-word; }
.ok { color: var(--done); }
td.st { font-weight: 600; font-size: .85rem; color: var(--muted); }
td.st::before { content: ""; display: inline-block; width: .62em; height: .62em; border-radius: 50%;
  margin-right: .4em; background: currentColor; }
td.st.done { color: var(--done); } td.st.failed { color: var(--failed); }
#failures table td:first-child { white-space: nowrap; font-weight: 600; }
#failures table td:last-child, #granules td { white-space: nowrap; }
#granules td.name { white-space: nowrap; }
h3 { font-size: .98rem; margin: 14px 0 6px; }
#unreadable ul { margin: 0; padding-left: 20px; }
#unreadable li { margin: 2px 0; word-break: break-word; }
figure { margin: 0 0 18px; }
figure img { display: block; max-width: 100%; height: auto; border: 1px solid var(--line); border-radius: 4px; }
figcaption { color: var(--muted); font-size: .86rem; margin-top: 4px; max-width: 980px; }
.missing { color: var(--warn); }
.controls { display: flex; flex-wrap: wrap; gap: 14px; align-items: center; margin: 0 0 10px; font-size: .92rem; }
.controls select, .controls input { font: inherit; padding: 3px 6px; border: 1px solid var(--line);
  border-radius: 4px; }
.controls .shown { color: var(--muted); }
/* The table is laid out and drawn only when it comes near the window: a
   page of a thousand granules opens as fast as one of ten. */
#granules { content-visibility: auto; }
#granules thead th { position: sticky; top: 37px; z-index: 2; }
#granules th button { font: inherit; font-weight: 600; background: none; border: 0; padding: 0; cursor: pointer;
  color: var(--ink); }
#granules th button::after { content: " \\2195"; color: #9aa4ae; font-weight: normal; }
#granules th[aria-sort=ascending] button::after { content: " \\2191"; color: var(--accent); }
#granules th[aria-sort=descending] button::after { content: " \\2193"; color: var(--accent); }
#granules td.thumb { width: 72px; padding: 3px 6px; }
#granules td.thumb img { display: block; max-width: 64px; max-height: 60px; width: auto; height: auto;
  image-rendering: pixelated; border-radius: 2px; }
#granules td.name { font-weight: 600; }
#granules tr.failed td.name { color: var(--failed); }
.sub { color: var(--muted); font-size: .8rem; font-weight: normal; }
footer { color: var(--muted); font-size: .8rem; margin-top: 36px; }
@media (max-width: 900px) { main, nav, header { padding-left: 12px; padding-right: 12px; } }
@media print {
  html { font-size: 10pt; }
  header { background: none; color: #000; padding: 0 0 6px; border-bottom: 2px solid #000; }
  header p { color: #333; }
  nav, .controls { display: none; }
  main { max-width: none; padding: 0; }
  section { break-inside: auto; }
  figure { break-inside: avoid; }
  #granules { content-visibility: visible; }
  #granules thead th { position: static; }
  #granule-table { font-size: 7.5pt; }
  #granules td { white-space: normal; }
  #granules td.name { word-break: break-all; }
  #granules th button::after { content: none; }
  #granules td.thumb img { max-width: 40px; max-height: 36px; }
  thead { display: table-header-group; }
  tr { break-inside: avoid; }
  a { color: inherit; text-decoration: none; }
}
"""

# Sorting by any column (numbers, times and text each in their own order,
# blanks last) and filtering by status and name, on the rows in place.
SCRIPT = """
(function () {
  var table = document.getElementById('granule-table');
  if (!table) return;
  var body = table.tBodies[0], heads = table.tHead.rows[0].cells;
  var rows = Array.prototype.slice.call(body.rows);
  var status = document.getElementById('status-filter'), name = document.getElementById('name-filter');
  var shown = document.getElementById('shown');
  function value(row, i, type) {
    var cell = row.cells[i], v = cell.getAttribute('data-v');
    if (v === null) v = cell.textContent.trim();
    if (v === '') return null;
    return type === 'num' ? parseFloat(v) : v.toLowerCase();
  }
  function sortBy(i, type, descending) {
    var keyed = rows.map(function (r, k) { return [value(r, i, type), k, r]; });
    keyed.sort(function (a, b) {
      if (a[0] === null || b[0] === null) return a[0] === b[0] ? a[1] - b[1] : (a[0] === null ? 1 : -1);
      var c = a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] - b[1];
      return descending ? -c : c;
    });
    // Reordered while out of the table: one change to the page, not one a row.
    table.removeChild(body);
    keyed.forEach(function (k) { body.appendChild(k[2]); });
    table.appendChild(body);
  }
  Array.prototype.forEach.call(heads, function (th, i) {
    var button = th.querySelector('button');
    if (!button) return;
    button.addEventListener('click', function () {
      var descending = th.getAttribute('aria-sort') === 'ascending';
      Array.prototype.forEach.call(heads, function (h) { h.removeAttribute('aria-sort'); });
      th.setAttribute('aria-sort', descending ? 'descending' : 'ascending');
      sortBy(i, th.getAttribute('data-type'), descending);
    });
  });
  function filter() {
    var s = status.value, n = name.value.trim().toLowerCase(), count = 0;
    rows.forEach(function (r) {
      var on = (s === 'all' || r.getAttribute('data-status') === s) &&
               (n === '' || r.getAttribute('data-name').toLowerCase().indexOf(n) >= 0);
      r.hidden = !on;
      if (on) count++;
    });
    shown.textContent = count + ' of ' + rows.length + ' granules shown';
  }
  status.addEventListener('change', filter);
  name.addEventListener('input', filter);
  filter();
})();
"""


def _figure_html(f: Figure) -> str:
    if f.image is None:
        body = f'<p class="missing">{esc(f.missing)}</p>'
    else:
        i = f.image
        body = (f'<img src="{esc(i.src)}" width="{i.width}" height="{i.height}" alt="{esc(i.alt)}">'
                f'<figcaption>{f.caption}</figcaption>')
    title = f"<h3>{esc(f.title)}</h3>" if f.title else ""
    return f'<figure id="{esc(f.anchor)}">{title}{body}</figure>'


def _row_html(r: Row) -> str:
    cells = []
    if r.thumb is not None:
        t = r.thumb
        cells.append(f'<td class="thumb"><a href="{esc(r.quicklook)}" title="full quick-look of {esc(r.name)}">'
                     f'<img src="{esc(t.src)}" width="{t.width}" height="{t.height}" loading="lazy" '
                     f'decoding="async" alt="{esc(t.alt)}"></a></td>')
    else:
        cells.append('<td class="thumb"></td>')
    cells.append(f'<td class="name">{esc(r.name)}</td>')
    cells.append(f'<td data-v="{esc(r.start)}">{esc(time_text(r.start))}</td>')
    end = time_text(r.end)
    if r.end[:10] and r.end[:10] == r.start[:10]:
        end = end[11:]
    cells.append(f'<td data-v="{esc(r.end)}">{esc(end)}</td>')
    shape = "" if r.lines is None else f"{r.lines} × {r.pixels}"
    cells.append(f'<td class="num" data-v="{"" if r.lines is None else r.lines}">{shape}</td>')
    cells.append(f'<td class="num">{"" if r.entry is None else r.entry}</td>')
    for k in ("off_earth", "no_calibration", "dark", "upper"):
        v, text = _percent(None if r.flags is None else r.flags.get(k))
        cells.append(f'<td class="num" data-v="{v}">{text}</td>')
    cells.append(f'<td class="num" data-v="{"" if r.size is None else r.size}">{esc(size_text(r.size))}</td>')
    cells.append(f'<td class="st {esc(r.status)}">{esc(STATUS_TEXT.get(r.status, r.status))}</td>')
    return (f'<tr class="{esc(r.status)}" data-status="{esc(r.status)}" data-name="{esc(r.name)}"'
            f'{f" title={chr(34)}{esc(r.reason)}{chr(34)}" if r.reason else ""}>' + "".join(cells) + "</tr>")


COLUMNS = [
    # (heading, sort type or None, class, note)
    ("Quick-look", None, "thumb", ""),
    ("Granule", "text", "", ""),
    ("Start (UTC)", "text", "", ""),
    ("End", "text", "", ""),
    ("Lines × pixels", "num", "num", "scan lines by pixels per line; sorts by lines"),
    ("Entry", "num", "num", "calibration entry"),
    ("Off Earth %", "num", "num", "line of sight misses the Earth, Earth behind the sensor, or no orbital frame"),
    ("No cal. %", "num", "num", "some band's count missing or out of range"),
    ("Dark %", "num", "num", "some band at or below its dark level"),
    ("Clamp %", "num", "num", "some band at the upper clamp"),
    ("Size", "num", "num", "product file size"),
    ("Status", "text", "", ""),
]


def render(page: Page) -> str:
    c = page.counts
    failed_class = " some" if c.get("failed") else ""
    tiles = "".join(
        f'<div class="tile {cls}"><b>{c.get(key, 0)}</b><span>{label}</span></div>'
        for cls, key, label in (("", "granules", "granules"), ("done", "done", "done"),
                                ("skipped", "skipped", "skipped"), (f"failed{failed_class}", "failed", "failed"),
                                ("unreadable", "unreadable", "could not read")))
    facts = "".join(f"<dt>{esc(term)}</dt><dd>{value}</dd>" for term, value in page.facts)

    if page.failures:
        failures = ("<table><thead><tr><th>Granule</th><th>Reason</th><th>Campaign</th></tr></thead><tbody>"
                    + "".join(f'<tr><td>{esc(n)}</td><td class="reason mono">{esc(r)}</td>'
                              f'<td>{esc(time_text(w))}</td></tr>' for n, r, w in page.failures)
                    + "</tbody></table>")
    else:
        failures = '<p class="ok">No granule failed.</p>'
    if page.problems:
        problems = "<ul>" + "".join(f'<li class="mono">{esc(p)}</li>' for p in page.problems) + "</ul>"
    else:
        problems = '<p class="ok">Every record, product and campaign summary could be read.</p>'

    heads = []
    for title, kind, cls, note in COLUMNS:
        attrs = f' class="{cls}"' if cls else ""
        if note:
            attrs += f' title="{esc(note)}"'
        if kind:
            heads.append(f'<th{attrs} data-type="{kind}"><button type="button">{esc(title)}</button></th>')
        else:
            heads.append(f"<th{attrs}>{esc(title)}</th>")
    options = "".join(f'<option value="{s}">{s} ({c.get(s, 0)})</option>' for s in ("done", "skipped", "failed"))
    rows = "\n".join(_row_html(r) for r in page.rows)
    figures = "".join(_figure_html(f) for f in page.figures if f.anchor == "coverage-map")
    calibration = "".join(_figure_html(f) for f in page.figures if f.anchor != "coverage-map")

    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Campaign {esc(page.out_dir)}</title>
<link rel="icon" href="data:,">
<style>{CSS}</style>
</head>
<body>
<header>
<h1>Reprocessing campaign</h1>
<p>{esc(page.out_dir)} &middot; page made {esc(page.made)}</p>
</header>
<nav>
<a href="#summary">Summary</a><a href="#failures">Failures ({c.get("failed", 0)})</a>
<a href="#unreadable">Could not read ({c.get("unreadable", 0)})</a><a href="#coverage">Coverage</a>
<a href="#calibration">Calibration</a><a href="#granules">Granules ({c.get("granules", 0)})</a>
</nav>
<main>
<section id="summary">
<h2>Summary</h2>
<div class="tiles">{tiles}</div>
<dl class="facts">{facts}</dl>
</section>
<section id="failures">
<h2>Failures <span class="n">({c.get("failed", 0)})</span></h2>
{failures}
</section>
<section id="unreadable">
<h2>Could not read <span class="n">({c.get("unreadable", 0)})</span></h2>
{problems}
</section>
<section id="coverage">
<h2>Coverage</h2>
{figures}
</section>
<section id="calibration">
<h2>Calibration over the campaign</h2>
{calibration}
</section>
<section id="granules" style="contain-intrinsic-size: auto {36 * len(page.rows) + 160}px">
<h2>Granules <span class="n">({c.get("granules", 0)})</span></h2>
<div class="controls">
<label>Status <select id="status-filter"><option value="all">all</option>{options}</select></label>
<label>Name <input id="name-filter" type="search" placeholder="part of a name"></label>
<span class="shown" id="shown"></span>
</div>
<table id="granule-table">
<thead><tr>{"".join(heads)}</tr></thead>
<tbody>
{rows}
</tbody>
</table>
</section>
<footer>Made by kavu-report from the records, products and campaign summaries in {esc(page.out_dir)}.
Flag percentages are of the product's pixels; the quick-looks show bands 5, 4 and 2 as red, green and blue.</footer>
</main>
<script>{SCRIPT}</script>
</body>
</html>
"""
