"""The campaign page in a real browser: headless Chromium (Debian's
chromium and chromium-driver, through python3-selenium) opens the page
kavu-reprocess --report-html wrote for a small campaign (good granules,
one broken, one skipped, one damaged record in the directory), and the
test looks at it as a person would: no console error, no failed request,
nothing fetched but the page's own files, every picture decoded, one row
per granule, sorting and filtering, the failure named with its reason, a
print layout without the controls.  A screenshot of the page is kept in
KAVU_TEST_ARTEFACTS (the build tree's tests/python/artefacts under ctest).

Chromium and chromedriver are found on PATH, or named by KAVU_CHROMIUM and
KAVU_CHROMEDRIVER.
"""

from __future__ import annotations

import json
import os
import sys
from urllib.parse import urlparse
from urllib.request import url2pathname

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import report_helpers as helpers  # noqa: E402

TOOL = os.environ.get("KAVU_TOOL", "")
CHROMIUM = helpers.find_program("KAVU_CHROMIUM", "chromium", "chromium-browser")
CHROMEDRIVER = helpers.find_program("KAVU_CHROMEDRIVER", "chromedriver")

pytestmark = [
    pytest.mark.skipif(not (TOOL and os.path.isfile(TOOL)), reason="the kavu command is not built"),
    pytest.mark.skipif(not (CHROMIUM and CHROMEDRIVER), reason="chromium and chromedriver are not installed "
                       "(Debian packages chromium, chromium-driver)"),
]


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    """The page kavu-reprocess wrote of its campaign: g0 alone first, then
    the whole archive (g0 skipped, g1 and g2 done, "bad" failed), with a
    damaged record lying in the output directory."""
    pytest.importorskip("selenium")
    root = str(tmp_path_factory.mktemp("browser campaign"))
    path = os.path.join(root, "campaign page.html")

    def damage(out: str) -> None:
        with open(os.path.join(out, "junk.json"), "w") as f:
            f.write("{damaged")

    c = helpers.make_campaign(root, TOOL, page=path, between=damage)
    assert f"wrote {path}" in c.stderr
    return path, c.reason


@pytest.fixture(scope="module")
def browser():
    b = helpers.Browser(CHROMIUM, CHROMEDRIVER)
    yield b
    b.close()


def visible_names(driver) -> list:
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#granule-table tbody tr'))"
        ".filter(r => !r.hidden).map(r => r.getAttribute('data-name'));")


def test_the_page_in_chromium(page, browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    path, reason = page
    d = browser.driver
    d.set_window_size(1366, 900)
    # What the browser did before it was given the page is none of the page's.
    d.get("about:blank")
    d.get_log("performance")
    d.get_log("browser")
    d.get("file://" + path.replace(" ", "%20"))
    WebDriverWait(d, 60).until(lambda d: d.execute_script("return document.readyState") == "complete")

    # Every picture, scrolled into view as a reader would, has decoded.
    images = d.find_elements(By.TAG_NAME, "img")
    assert len(images) == 3 + 3  # map, gains, striping; thumbnails of g0, g1, g2
    for img in images:
        d.execute_script("arguments[0].scrollIntoView({block: 'center'});", img)
        WebDriverWait(d, 60).until(lambda d: d.execute_script("return arguments[0].complete;", img))
    sizes = [d.execute_script("return [arguments[0].naturalWidth, arguments[0].currentSrc];", i) for i in images]
    assert all(w > 0 for w, _ in sizes), sizes

    # No console error; every request was for one of the page's own files,
    # and none failed.
    console = [e for e in d.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
    assert console == [], console
    page_dir = os.path.dirname(path)
    requested, failed = {}, []
    for entry in d.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            requested[message["params"]["requestId"]] = message["params"]["request"]["url"]
        elif message["method"] == "Network.loadingFailed":
            failed.append((requested.get(message["params"]["requestId"]), message["params"]["errorText"]))
    assert failed == []
    assert requested
    for url in requested.values():
        u = urlparse(url)
        assert u.scheme == "data" or (u.scheme == "file" and os.path.abspath(url2pathname(u.path)).startswith(
            page_dir + os.sep)), url

    # One row per granule; sorting by a column, both ways, and by time
    # with the failed granule (no time) last.
    assert sorted(visible_names(d)) == ["bad", "g0", "g1", "g2"]

    def sort_by(heading: str) -> None:
        d.find_element(By.XPATH, f"//table[@id='granule-table']//th/button[normalize-space()='{heading}']").click()

    sort_by("Granule")
    assert visible_names(d) == ["bad", "g0", "g1", "g2"]
    sort_by("Granule")
    assert visible_names(d) == ["g2", "g1", "g0", "bad"]
    sort_by("Start (UTC)")
    assert visible_names(d) == ["g0", "g1", "g2", "bad"]
    sort_by("Start (UTC)")
    assert visible_names(d) == ["g2", "g1", "g0", "bad"]

    # Filtering by status and by name, without a reload.
    marker = d.execute_script("return window.kavuTestMarker = 'same page';")
    status = Select(d.find_element(By.ID, "status-filter"))
    for value, want in (("failed", ["bad"]), ("skipped", ["g0"]), ("done", ["g2", "g1"]),
                        ("all", ["g2", "g1", "g0", "bad"])):
        status.select_by_value(value)
        assert visible_names(d) == want, value
    name = d.find_element(By.ID, "name-filter")
    name.send_keys("g1")
    assert visible_names(d) == ["g1"]
    assert d.find_element(By.ID, "shown").text == "1 of 4 granules shown"
    name.clear()
    name.send_keys(" ")  # an input event with an empty filter shows all again
    assert len(visible_names(d)) == 4
    assert d.execute_script("return window.kavuTestMarker;") == marker

    # The failure is named with the reason the campaign recorded; the
    # damaged record is under "could not read".
    failures = d.find_element(By.ID, "failures").text
    assert "bad" in failures and reason and reason in failures
    assert "junk.json" in d.find_element(By.ID, "unreadable").text

    # In print, the page leaves out the navigation and the controls.
    d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    hidden = d.execute_script("return [getComputedStyle(document.querySelector('nav')).display,"
                              " getComputedStyle(document.querySelector('.controls')).display];")
    assert hidden == ["none", "none"]
    d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})

    # The whole page, as a test artefact.
    d.execute_script("window.scrollTo(0, 0);")
    height, chrome = d.execute_script("return [document.documentElement.scrollHeight,"
                                      " window.outerHeight - window.innerHeight];")
    d.set_window_size(1366, min(height + chrome, 16000))
    artefacts = os.environ.get("KAVU_TEST_ARTEFACTS") or os.path.join(os.getcwd(), "artefacts")
    os.makedirs(artefacts, exist_ok=True)
    shot = os.path.join(artefacts, "campaign-page.png")
    assert d.save_screenshot(shot)
    assert os.path.getsize(shot) > 10000
