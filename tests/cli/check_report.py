#!/usr/bin/python3
"""The report that `velloris auto --report` writes, opened in a real browser.

    check_report.py VELLORIS SAMPLE.png

The run covers the sample page and a two-page TIFF made here. The page must be well-formed
XHTML (lxml's XML parser), self-contained (every picture a data: URI, every link inside the
page) and hold, per image page, the five thumbnails, the plot and the summary's numbers.
Headless Chromium then lays it out twice at the same size: once a copy with a script added
that reports where each picture is and whether it decoded, once the page itself as a
screenshot (PNG). Each thumbnail's region of the screenshot must show the picture, not the
page's background.
"""
import csv
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from lxml import etree
from PIL import Image

XHTML = "{http://www.w3.org/1999/xhtml}"
BACKGROUND = (0xDD, 0xE3, 0xEA)  # the report's page and thumbnail background
WIDTH = 1280
CAPTIONS = ("grey input", "threshold used", "Otsu's threshold", "16 below", "16 above",
            "size curve")

LAYOUT_SCRIPT = """<script>
window.addEventListener('load', function () {
  var out = [];
  document.querySelectorAll('img').forEach(function (img) {
    var r = img.getBoundingClientRect();
    out.push([img.alt, Math.round(r.left + scrollX), Math.round(r.top + scrollY),
              Math.round(r.width), Math.round(r.height), img.complete, img.naturalWidth].join('|'));
  });
  var pre = document.createElement('pre');
  pre.id = 'layout';
  pre.textContent = document.documentElement.scrollHeight + '\\n' + out.join('\\n');
  document.body.appendChild(pre);
});
</script>"""


def chromium(*args):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    assert browser, "chromium is not on PATH"
    with tempfile.TemporaryDirectory() as profile:
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--hide-scrollbars", "--force-device-scale-factor=1"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        result = subprocess.run([browser, *flags, *args], capture_output=True, text=True,
                                timeout=120, check=False)
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


def check_page(report, pages):
    tree = etree.parse(report)  # raises on anything that is not well-formed
    root = tree.getroot()
    assert root.tag == XHTML + "html", root.tag
    for element in root.iter():
        for attribute in ("src", "href"):
            value = element.get(attribute)
            if value is not None:
                assert value.startswith("data:") or value.startswith("#"), (attribute, value[:60])
    assert not list(root.iter(XHTML + "link")) and not list(root.iter(XHTML + "script"))
    sections = list(root.iter(XHTML + "section"))
    assert len(sections) == len(pages), (len(sections), len(pages))
    for section, row in zip(sections, pages):
        alts = [img.get("alt") for img in section.iter(XHTML + "img")]
        assert [a.split(":")[0] for a in alts] == list(CAPTIONS), alts
        text = " ".join(section.itertext())
        for column in ("used", "otsu", "white_fraction"):
            assert row[column] in text, (column, row[column])
        assert f"threshold used: {row['used']}" in alts, alts
        assert f"Otsu's threshold: {row['otsu']}" in alts, alts
        assert f"16 below: {int(row['used']) - 16}" in alts, alts


def check_policy(tool, sample, folder):
    """The default method on the sample, whose dark picture neither global threshold keeps: the
    report names the method, why each threshold was set aside, and shows the map of each."""
    result = subprocess.run([tool, "auto", sample, "-o", folder, "--no-map", "--quiet",
                             "--report", "auto.html", "--summary", "auto.csv"],
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    row = next(csv.DictReader(open(os.path.join(folder, "auto.csv"))))
    assert row["method"] == "sauvola" and row["used"] == "", row
    section = next(etree.parse(os.path.join(folder, "auto.html")).getroot().iter(
        XHTML + "section"))
    cells = {}
    for tr in section.iter(XHTML + "tr"):
        name, value = ("".join(cell.itertext()) for cell in tr)
        cells.setdefault(name, []).append(value)
    assert cells["method"] == ["sauvola"], cells
    aside = cells["set aside"]
    assert len(aside) == 2, aside
    assert aside[0].startswith(f"the driver's threshold {row['found']}: "), aside
    assert aside[1].startswith(f"Otsu's threshold {row['otsu']}: "), aside
    alts = [img.get("alt") for img in section.iter(XHTML + "img")]
    assert alts == ["grey input", "map used: sauvola",
                    f"set aside: the driver's threshold {row['found']}",
                    f"set aside: Otsu's threshold {row['otsu']}", "size curve"], alts


def main(tool, sample):
    with tempfile.TemporaryDirectory() as folder:
        tiff = os.path.join(folder, "two pages.tif")
        page = Image.open(sample).convert("L")
        first = page.crop((60, 260, 460, 560))
        second = page.crop((100, 700, 400, 1000)).rotate(90)
        first.save(tiff, save_all=True, append_images=[second], compression="tiff_lzw")
        report = os.path.join(folder, "run.html")
        result = subprocess.run([tool, "auto", sample, tiff, "-o", folder, "--no-map", "--quiet",
                                 "--method", "driver", "--report", "run.html", "--summary",
                                 "run.csv"],
                                capture_output=True, text=True, check=False)
        assert result.returncode == 0, result.stderr
        pages = list(csv.DictReader(open(os.path.join(folder, "run.csv"))))
        assert len(pages) == 3, pages
        check_page(report, pages)
        check_policy(tool, sample, folder)

        # Where each picture is laid out, and whether it decoded.
        with open(report, encoding="utf-8") as f:
            html = f.read()
        probe = os.path.join(folder, "probe.html")
        with open(probe, "w", encoding="utf-8") as f:
            f.write(html.replace("</body>", LAYOUT_SCRIPT + "</body>"))
        dom = chromium("--window-size=%d,1000" % WIDTH, "--dump-dom", "file://" + probe)
        layout = etree.fromstring(dom.encode("utf-8"), etree.HTMLParser()).find(
            ".//pre[@id='layout']").text.split("\n")
        height = int(layout[0])
        pictures = [line.split("|") for line in layout[1:]]
        assert len(pictures) == 6 * len(pages), len(pictures)
        for alt, _, _, w, h, complete, natural in pictures:
            assert complete == "true" and int(natural) > 0, (alt, complete, natural)
            assert int(w) > 100 and int(h) > 100, (alt, w, h)

        # The page itself, as a person sees it.
        shot = os.path.join(folder, "shot.png")
        chromium("--window-size=%d,%d" % (WIDTH, height), "--screenshot=" + shot,
                 "file://" + report)
        pixels = np.asarray(Image.open(shot).convert("RGB")).astype(int)
        assert pixels.shape[0] >= height - 1 and pixels.shape[1] == WIDTH, pixels.shape
        for alt, x, y, w, h, _, _ in pictures:
            x, y, w, h = int(x), int(y), int(w), int(h)
            region = pixels[y + 2:y + h - 2, x + 2:x + w - 2]
            shown = np.any(np.abs(region - BACKGROUND) > 6, axis=2).mean()
            # A picture fills its box but for the margins that keep its proportions.
            assert shown > 0.5, (alt, x, y, w, h, shown)
            if alt.startswith(("threshold used", "16 ", "Otsu")):
                dark = (region.max(axis=2) < 80).mean()
                light = (region.min(axis=2) > 200).mean()
                assert dark > 0.001 and light > 0.2, (alt, dark, light)
    print(f"report of {len(pages)} pages is well formed, self-contained, and shows its "
          f"{len(pictures)} pictures in Chromium")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
