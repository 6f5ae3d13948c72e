"""The campaign page (kavu-report): what it says about a small real
campaign and about every kind of damage, its pictures against the `kavu`
command's, its gains against `kavu caltable trend`, products read by
dimension names, pieces reused and pruned, the page whole or not at all,
and a map drawn with no network.  The page in a browser: test_report_browser.
"""

from __future__ import annotations

import csv
import datetime as dt
import errno
import hashlib
import html.parser
import io
import json
import os
import socket
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import report_helpers as helpers  # noqa: E402
from kavu import _report_figures as figs  # noqa: E402
from kavu import _report_granule as gr  # noqa: E402
from kavu import report  # noqa: E402

TOOL = os.environ.get("KAVU_TOOL", "")


def processor_available() -> bool:
    if not (TOOL and os.path.isfile(TOOL)):
        return False
    try:
        from kavu import l1b

        l1b.library_version()
    except (ImportError, OSError):
        return False
    return True


pytestmark = pytest.mark.skipif(not processor_available(), reason="the L1B processor and kavu are not built")


@pytest.fixture(scope="module")
def campaign(tmp_path_factory):
    return helpers.make_campaign(str(tmp_path_factory.mktemp("small campaign")), TOOL)


class PageParser(html.parser.HTMLParser):
    """The parts of the page the tests look at: the granule rows (name,
    status), the failures' cells, the "could not read" lines, every URL."""

    def __init__(self):
        super().__init__()
        self.rows, self.failure_cells, self.unreadable, self.urls = [], [], [], []
        self.section, self.in_li, self.in_td = None, False, False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "section":
            self.section = a.get("id")
        if tag == "tr" and "data-status" in a:
            self.rows.append((a["data-name"], a["data-status"]))
        if tag in ("img", "script", "link", "a", "source", "iframe"):
            for k in ("src", "href"):
                if a.get(k):
                    self.urls.append(a[k])
        self.in_li = self.in_li or (tag == "li" and self.section == "unreadable")
        if tag == "td" and self.section == "failures":
            self.in_td = True
            self.failure_cells.append("")

    def handle_endtag(self, tag):
        if tag == "li":
            self.in_li = False
        if tag == "td":
            self.in_td = False

    def handle_data(self, data):
        if self.in_li:
            self.unreadable.append(data)
        if self.in_td and self.section == "failures":
            self.failure_cells[-1] += data


def parse_page(path: str) -> PageParser:
    p = PageParser()
    with open(path, encoding="utf-8") as f:
        p.feed(f.read())
    return p


def run_report(out: str, page: str, capsys, *extra: str) -> tuple:
    code = report.main([out, "-o", page, *extra])
    captured = capsys.readouterr()
    return code, captured.err


def local_files(page: str, urls) -> list:
    from urllib.parse import unquote

    base = os.path.dirname(page)
    return [os.path.join(base, unquote(u)) for u in urls if not u.startswith(("#", "data:"))]


def test_page_of_a_campaign_with_damage_of_every_kind(campaign, tmp_path, capsys):
    c = helpers.copy_campaign(campaign, str(tmp_path))
    out = c.out
    with open(os.path.join(out, "junk.json"), "w") as f:
        f.write("{not json")
    with open(os.path.join(out, "deep.json"), "w") as f:
        f.write("[" * 100000 + "]" * 100000)
    os.mkfifo(os.path.join(out, "pipe.json"))            # must be passed over, never opened to block
    with open(os.path.join(out, "g2.nc"), "r+b") as f:   # the record stands, the product is cut short
        f.truncate(5000)
    with open(os.path.join(out, "orphan.nc"), "wb") as f:
        f.write(b"CDF\x01")
    with open(os.path.join(out, ".kavu-campaigns", "zz-damaged.json"), "w") as f:
        f.write('{"format": "kavu-reprocess-report/1", "results": 7}')
    page = os.path.join(str(tmp_path), "the page.html")

    code, err = run_report(out, page, capsys, "--workers", "2")
    assert code == 1  # written, with lines under "could not read"
    p = parse_page(page)
    assert sorted(p.rows) == [("bad", "failed"), ("g0", "skipped"), ("g1", "done"), ("g2", "done")]
    assert p.failure_cells[0] == "bad" and c.reason and p.failure_cells[1] == c.reason
    expected = {"junk.json": "not JSON", "deep.json": "nested too deep", "pipe.json": "not a regular file",
                "g2.nc": "cannot be read", "orphan.nc": "without a record",
                "zz-damaged.json": "damaged campaign summary"}
    assert len(p.unreadable) == len(expected), p.unreadable
    for name, fault in expected.items():
        lines = [u for u in p.unreadable if name in u]
        assert len(lines) == 1 and fault in lines[0], (name, p.unreadable)
        assert sum(1 for e in err.splitlines() if name in e) == 1, err
    # Everything the page refers to lies beside it, and is there.
    assert p.urls and all("://" not in u and not u.startswith("/") for u in p.urls), p.urls
    for f in local_files(page, p.urls):
        assert os.path.isfile(f), f
    thumbs = [u for u in p.urls if u.endswith("-thumb.png")]
    assert len(thumbs) == 2  # g0 and g1; g2's product cannot be read, "bad" has none
    assert not [f for f in os.listdir(str(tmp_path)) if f.endswith(".tmp")]


@pytest.mark.parametrize("case", ["empty directory", "missing directory", "not a page name", "page is a FIFO",
                                  "page's directory missing"])
def test_what_is_refused_and_what_is_reported(case, tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    page = str(tmp_path / "page.html")
    if case == "empty directory":
        code, err = run_report(str(out), page, capsys)
        assert code == 1
        p = parse_page(page)
        assert p.rows == [] and len(p.unreadable) == 1 and "holds no campaign" in p.unreadable[0]
        return
    if case == "missing directory":
        out = tmp_path / "nowhere"
    elif case == "not a page name":
        page = str(tmp_path / "page.json")
    elif case == "page is a FIFO":
        os.mkfifo(page)
    else:
        page = str(tmp_path / "no such dir" / "page.html")
    code, err = run_report(str(out), page, capsys)
    assert code == 2 and len(err.strip().splitlines()) == 1 and err.startswith("kavu-report: error: "), err
    if case == "page is a FIFO":
        import stat

        assert stat.S_ISFIFO(os.stat(page).st_mode)
    else:
        assert not os.path.exists(page)
    assert not os.path.exists(report.assets_dir_for(page))


def test_a_failed_write_leaves_the_old_page_whole(campaign, tmp_path, capsys, monkeypatch):
    page = str(tmp_path / "report.html")
    assert run_report(campaign.out, page, capsys, "--workers", "1")[0] == 0
    with open(page, "rb") as f:
        before = f.read()
    # The product changes, so the new page would show new pictures and drop
    # the old ones, but the disk fills up as the page is renamed into place.
    c = helpers.copy_campaign(campaign, str(tmp_path / "second"))
    os.utime(os.path.join(c.out, "g1.nc"))
    real_replace = os.replace

    def full(src, dst):
        if dst == page:
            raise OSError(errno.ENOSPC, "No space left on device", dst)
        return real_replace(src, dst)

    monkeypatch.setattr(gr.os, "replace", full)
    code, err = run_report(c.out, page, capsys, "--workers", "1")
    assert code == 2 and "No space left on device" in err and len(err.strip().splitlines()) == 1
    with open(page, "rb") as f:
        assert f.read() == before
    for f in local_files(page, parse_page(page).urls):
        assert os.path.isfile(f), f
    leftovers = [f for d, _, files in os.walk(str(tmp_path)) for f in files if f.endswith(".tmp")]
    assert leftovers == []


def test_pieces_are_kept_while_the_product_is_the_same(campaign, tmp_path, capsys, monkeypatch):
    c = helpers.copy_campaign(campaign, str(tmp_path))
    page = str(tmp_path / "report.html")
    assert run_report(c.out, page, capsys, "--workers", "1")[0] == 0
    assets = report.assets_dir_for(page)
    first = set(os.listdir(assets))

    made = []
    real = gr.granule_piece
    monkeypatch.setattr(gr, "granule_piece", lambda *a: made.append(a[1]) or real(*a))
    assert report.build_page(c.out, page, report.Inline()).problems == []
    assert made == [] and set(os.listdir(assets)) == first

    # g1 processed again (new bytes, new record): its piece alone is made
    # anew, and its old pictures go.
    from kavu import l1b

    l1b.process_granule(os.path.join(c.l1a, "g1.hdf"), c.cal, os.path.join(c.out, "g1.nc"), threads=1)
    record = os.path.join(c.out, "g1.json")
    with open(record) as f:
        r = json.load(f)
    with open(os.path.join(c.out, "g1.nc"), "rb") as f:
        r["output"]["sha256"] = hashlib.file_digest(f, "sha256").hexdigest()
    with open(record, "w") as f:
        json.dump(r, f)
    assert report.build_page(c.out, page, report.Inline()).problems == []
    assert made == ["g1"]
    now = set(os.listdir(assets))
    gone, new = first - now, now - first
    assert len(gone) == 3 and len(new) == 3, (gone, new)  # the piece and its two pictures


def test_quicklook_is_the_picture_kavu_quicklook_draws(campaign, tmp_path):
    import netCDF4
    from PIL import Image

    product = os.path.join(campaign.out, "g1.nc")
    with netCDF4.Dataset(product) as ds:
        cal = gr._by_dims(ds.variables["calibrated"], ("line", "band", "pixel"))
    for reduce in (1, 2, 3, 7, 64):  # 48 x 40 pixels: whole blocks, partial ones dropped, one block
        png = str(tmp_path / f"ql{reduce}.png")
        subprocess.run([TOOL, "quicklook", product, "-o", png, "--bands", "5,4,2", "--reduce", str(reduce)],
                       check=True, capture_output=True)
        theirs = np.asarray(Image.open(png).convert("RGB"))
        ours = gr.composite(cal, (5, 4, 2), reduce)
        assert ours.shape == theirs.shape and np.array_equal(ours, theirs), reduce
        assert np.array_equal(np.asarray(Image.open(io.BytesIO(gr.png_bytes(ours)))), ours)


def test_gains_are_those_kavu_caltable_trend_lists(campaign):
    # The sample table's entries: 2 from 2004-060 12:00, 3 from 2008-001,
    # none before 1997-182.
    for start, end, step in (("2004-059", "2004-061", "0.125"), ("2007-365", "2008-002", "0.25"),
                             ("1997-180", "1997-184", "1"), ("2021-172", "2021-173", "0.5")):
        text = subprocess.run([TOOL, "caltable", "trend", campaign.cal, "--from", start, "--to", end,
                               "--step", step], check=True, capture_output=True, text=True).stdout
        rows = list(csv.DictReader(io.StringIO(text)))
        times = [dt.datetime(int(r["year"]), 1, 1, tzinfo=dt.timezone.utc)
                 + dt.timedelta(days=int(r["day"]) - 1, milliseconds=int(r["msec"])) for r in rows]
        index, gains = figs.gain_series(campaign.cal, times)
        assert list(index) == [int(r["entry"]) for r in rows]
        for r, g in zip(rows, gains):
            if int(r["entry"]) < 0:
                assert np.isnan(g).all()
            else:
                want = np.array([float(r[f"gain{b}"]) for b in range(8)], dtype=np.float32)
                assert np.array_equal(g, want), (r, g)  # %.9g gives a float32 back exactly
    assert len(set(index)) >= 1


def test_products_are_read_by_dimension_names(campaign, tmp_path):
    """The same product with its arrays stored in another order of
    dimensions gives the same piece, pictures and all."""
    import netCDF4

    src = os.path.join(campaign.out, "g1.nc")
    dst = str(tmp_path / "transposed.nc")
    with netCDF4.Dataset(src) as a, netCDF4.Dataset(dst, "w") as b:
        for name, d in a.dimensions.items():
            b.createDimension(name, len(d))
        for name, v in a.variables.items():
            v.set_auto_maskandscale(False)
            dims = tuple(reversed(v.dimensions))
            w = b.createVariable(name, v.dtype, dims, fill_value=getattr(v, "_FillValue", None))
            w.set_auto_maskandscale(False)
            w.setncatts({k: v.getncattr(k) for k in v.ncattrs() if k != "_FillValue"})
            w[...] = np.transpose(v[...])
        b.setncatts({k: a.getncattr(k) for k in a.ncattrs()})
    one, two = tmp_path / "one", tmp_path / "two"
    one.mkdir()
    two.mkdir()
    p1 = gr.compute_piece(src, "g1", "k" * 24, str(one))
    p2 = gr.compute_piece(dst, "g1", "k" * 24, str(two))
    assert p1 == p2
    for f in os.listdir(one):
        assert (one / f).read_bytes() == (two / f).read_bytes(), f

    # The sums per element against a plain loop over the lines.
    with netCDF4.Dataset(src) as ds:
        ds.set_auto_maskandscale(False)
        v = ds["calibrated"]
        cal = np.moveaxis(v[...], [v.dimensions.index("line"), v.dimensions.index("band")], [0, 1])
        det = ds["detector"][...]
    want = np.zeros((8, 96))
    for i in range(cal.shape[0]):
        for b in range(8):
            row = cal[i, b].astype(np.float64)
            want[b, det[i]] += row[row != -999.0].sum()
    # Summed in another order: equal to rounding, far below any striping.
    np.testing.assert_allclose(np.array(p1["det_sum"]), want, rtol=1e-12, atol=0)
    assert np.array(p1["det_count"]).sum() == np.count_nonzero(cal != -999.0)


def test_the_map_is_drawn_without_the_network(monkeypatch, tmp_path):
    def no_network(*args, **kwargs):
        raise AssertionError("the map reached for the network")

    monkeypatch.setattr(socket.socket, "connect", no_network)
    monkeypatch.setattr(socket, "getaddrinfo", no_network)
    across = [[175.0, 10.0], [185.0, 10.0], [185.0, 14.0], [175.0, 14.0]]   # over the antimeridian
    here = [[3.0, 36.0], [25.0, 36.0], [27.0, 41.0], [2.0, 42.0]]
    png, problems = figs.map_figure([across, here], [1.6e9, 1.6e9 + 600], figs.cartopy_data_dir())
    assert problems == [] and png.startswith(b"\x89PNG")
    # Without the data, a map all the same and one line that says why.
    png, problems = figs.map_figure([here], [1.6e9], str(tmp_path))
    assert png.startswith(b"\x89PNG") and len(problems) == 1 and "python-cartopy-data" in problems[0]
