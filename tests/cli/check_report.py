#!/usr/bin/python3
"""The report that `velloris auto --report` writes, opened in a real browser.

    check_report.py VELLORIS SAMPLE.png

The run covers the sample page and a two-page TIFF made here. The page must be well-formed
XHTML (lxml's XML parser) whose every link is inside the page or a relative link to a file that
exists: the pictures in the folder beside the report, each thumbnail at most 480 pixels on its
long side (and exactly that for a larger page; the map used's the box means of the page's map
file, read back by Pillow, shrunk here with numpy), and the full-size files they open, the page's map
for the map used and the input for the grey one. It holds, per image page, the five thumbnails,
the plot and the summary's numbers.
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
import urllib.parse

import numpy as np
from lxml import etree
from PIL import Image

from thumbnails import thumbnail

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


def linked(report, value):
    """The file a relative link of the report names."""
    assert value and not value.startswith(("/", "data:")) and ":" not in value.split("/")[0], value
    return os.path.normpath(os.path.join(os.path.dirname(report), urllib.parse.unquote(value)))


def check_page(report, pages, maps):
    tree = etree.parse(report)  # raises on anything that is not well-formed
    root = tree.getroot()
    assert root.tag == XHTML + "html", root.tag
    for element in root.iter():
        for attribute in ("src", "href"):
            value = element.get(attribute)
            if value is not None and not value.startswith("#"):
                assert os.path.isfile(linked(report, value)), (attribute, value)
    assert not list(root.iter(XHTML + "link")) and not list(root.iter(XHTML + "script"))
    sections = list(root.iter(XHTML + "section"))
    assert len(sections) == len(pages), (len(sections), len(pages))
    for section, row, page_map in zip(sections, pages, maps):
        alts = [img.get("alt") for img in section.iter(XHTML + "img")]
        assert [a.split(":")[0] for a in alts] == list(CAPTIONS), alts
        text = " ".join(section.itertext())
        for column in ("used", "otsu", "white_fraction"):
            assert row[column] in text, (column, row[column])
        assert f"threshold used: {row['used']}" in alts, alts
        assert f"Otsu's threshold: {row['otsu']}" in alts, alts
        assert f"16 below: {int(row['used']) - 16}" in alts, alts
        longest = max(int(row["width"]), int(row["height"]))
        for img in section.iter(XHTML + "img"):
            path = linked(report, img.get("src"))
            assert os.path.dirname(path) == os.path.splitext(report)[0] + "_files", path
            if path.endswith(".svg"):
                etree.parse(path)
                continue
            with Image.open(path) as picture:
                picture.load()
                assert max(picture.size) == min(longest, 480), (path, picture.size, longest)
        # The map used shrunk as documented: the share of white of each box as a grey.
        used = [img for img in section.iter(XHTML + "img")
                if img.get("alt").startswith("threshold used")][0]
        with Image.open(page_map) as frames:
            frames.seek(int(row["page"]) - 1)
            bits = np.asarray(frames.convert("L"))
        with Image.open(linked(report, used.get("src"))) as picture:
            shown = np.asarray(picture.convert("L"))
        assert np.array_equal(shown, thumbnail(bits)), (page_map, row["page"])
        fulls = {figure.get("id").split("-", 1)[1]: linked(report, a.get("href"))
                 for figure in section.iter(XHTML + "figure")
                 for a in figure.iter(XHTML + "a") if a.get("class") == "full"}
        assert fulls == {"grey": os.path.abspath(row["file"]), "used": page_map}, fulls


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
        os.mkdir(os.path.join(folder, "in"))
        tiff = os.path.join(folder, "in", "two pages.tif")
        page = Image.open(sample).convert("L")
        first = page.crop((60, 260, 460, 560))
        second = page.crop((100, 700, 400, 1000)).rotate(90)
        first.save(tiff, save_all=True, append_images=[second], compression="tiff_lzw")
        report = os.path.join(folder, "run.html")
        result = subprocess.run([tool, "auto", sample, tiff, "-o", folder, "--quiet",
                                 "--method", "driver", "--report", "run.html", "--summary",
                                 "run.csv", "--map", "{stem}.tif"],
                                capture_output=True, text=True, check=False, cwd=folder)
        assert result.returncode == 0, result.stderr
        pages = list(csv.DictReader(open(os.path.join(folder, "run.csv"))))
        assert len(pages) == 3, pages
        # Each page's map used links to its map file; the TIFF's pages share theirs.
        maps = [os.path.join(folder, "page.tif")] + 2 * [os.path.join(folder, "two pages.tif")]
        check_page(report, pages, maps)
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
