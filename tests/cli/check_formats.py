#!/usr/bin/python3
"""`velloris auto` on every image format it reads, checked against an independent decoding.

    check_formats.py VELLORIS SAMPLE.png

The fixtures are made here at test time from the bundled sample page and the real pictures that
python3-skimage ships: each is written by Pillow (or by hand, or joined by tiffcp) in one format
and kind (grey, RGB, palette, 16-bit, 1-bit, alpha, several pages). The grey the tool gave the
driver is read back from its report (the "grey input" picture) and compared with the documented
conversion applied here, with numpy, to Pillow's own decoding of the same file:
Rec. 601 luma rounded, the high byte of 16-bit samples, 0 and 255 for 1-bit, a palette through
its colours, alpha over white. The binarized raw file must be the threshold rule on that grey,
and the summary's otsu column Otsu's threshold computed here (scikit-image), as t = 255 - g.
Each file cut short must be refused with a message naming it, and nothing written.
"""
import base64
import csv
import io
import os
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np
from lxml import etree
from PIL import Image
from skimage import data
from skimage.filters import threshold_otsu

XHTML = "{http://www.w3.org/1999/xhtml}"


def grey_of(rgb, alpha=None):
    """The documented conversion, in whole numbers: 1000 x luma, over white, rounded once."""
    rgb = rgb.astype(np.int64)
    luma1000 = 299 * rgb[..., 0] + 587 * rgb[..., 1] + 114 * rgb[..., 2]
    a = np.full(luma1000.shape, 255, np.int64) if alpha is None else alpha.astype(np.int64)
    scaled = luma1000 * a + 255000 * (255 - a)
    return ((2 * scaled + 255000) // 510000).astype(np.uint8)


def expected_grey(image):
    """Pillow's decoding of one frame, turned into grey by the documented rules."""
    mode = image.mode
    if mode == "L":
        return np.asarray(image, np.uint8)
    if mode == "1":
        return np.where(np.asarray(image), 255, 0).astype(np.uint8)
    if mode in ("I;16", "I;16B", "I"):
        return (np.asarray(image).astype(np.uint32) >> 8).astype(np.uint8)
    if mode == "LA":
        la = np.asarray(image)
        return grey_of(np.dstack([la[..., 0]] * 3), la[..., 1])
    if mode == "P":
        has_alpha = "transparency" in image.info
        image = image.convert("RGBA" if has_alpha else "RGB")
        mode = image.mode
    if mode == "RGBA":
        rgba = np.asarray(image)
        return grey_of(rgba[..., :3], rgba[..., 3])
    if mode == "RGB":
        return grey_of(np.asarray(image))
    raise AssertionError("fixture mode not handled: " + mode)


def chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload +
            struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))


def write_png16(path, grey16):
    """A 16-bit grey PNG written here with zlib, so that no library decides the samples."""
    h, w = grey16.shape
    rows = b"".join(b"\0" + grey16[y].astype(">u2").tobytes() for y in range(h))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make_fixtures(folder, sample):
    """(name, file, expected grey of each page, dpi or None)."""
    page = np.asarray(Image.open(sample).convert("L"))[300:540, 80:400]  # text and a picture
    astronaut = data.astronaut()[::3, ::3]  # 171 x 171 RGB
    coffee = data.coffee()[::3, ::3]
    camera = data.camera()[::3, ::3]
    rng = np.random.default_rng(20261224)
    fixtures = []

    def pil(name, array, mode=None, **save):
        path = os.path.join(folder, name)
        image = Image.fromarray(array) if mode is None else Image.fromarray(array).convert(mode)
        image.save(path, **save)
        frames = []
        with Image.open(path) as decoded:
            for n in range(getattr(decoded, "n_frames", 1)):
                decoded.seek(n)
                frames.append(expected_grey(decoded))
        fixtures.append((name, path, frames, save.get("dpi")))

    pil("page.png", page, dpi=(300, 300))
    pil("astronaut.png", astronaut)
    alpha = np.linspace(0, 255, astronaut.shape[1]).astype(np.uint8)
    pil("astronaut-alpha.png", np.dstack([astronaut, np.tile(alpha, (astronaut.shape[0], 1))]))
    pil("page-alpha.png", np.dstack([page, page[::-1]]), mode="LA")
    pil("coffee-palette.png", coffee, mode="P")
    palette = Image.fromarray(coffee).convert("P", palette=Image.ADAPTIVE, colors=16)
    palette.info["transparency"] = 3
    path = os.path.join(folder, "coffee-palette-alpha.png")
    palette.save(path, transparency=3)
    fixtures.append(("coffee-palette-alpha.png", path, [expected_grey(Image.open(path))], None))
    pil("page-1bit.png", page, mode="1")
    deep = camera.astype(np.uint16) * 257 + rng.integers(0, 256, camera.shape, dtype=np.uint16)
    deep = np.minimum(deep, 65535).astype(np.uint16)
    write_png16(os.path.join(folder, "camera16.png"), deep)
    fixtures.append(("camera16.png", os.path.join(folder, "camera16.png"), [deep >> 8], None))

    pil("camera.jpg", camera, quality=85, dpi=(200, 200))
    pil("astronaut.jpg", astronaut, quality=85)
    pil("page-lzw.tif", page, compression="tiff_lzw", dpi=(150, 150))
    pil("coffee-deflate.tif", coffee, compression="tiff_adobe_deflate")
    pil("page-g4.tif", page, mode="1", compression="group4", dpi=(300, 300))
    pil("camera16.tif", deep, mode=None)
    # Uncompressed TIFF, whose samples the file's size must hold, at 1 bit and in colour.
    pil("page-1bit.tif", page, mode="1")
    pil("coffee.tif", coffee)
    # JPEGs of one flat grey with optimised Huffman codes, near the fewest bytes a JPEG of
    # their size can take (two bits a block, one in a progressive file's DC scan).
    flat = np.full((1200, 1600), 200, np.uint8)
    pil("flat.jpg", flat, quality=5, optimize=True)
    pil("flat-progressive.jpg", flat, quality=5, optimize=True, progressive=True)
    pil("page.pgm", page)
    pil("coffee.ppm", coffee)
    pil("page.pbm", page, mode="1")
    pil("page.bmp", page)
    pil("coffee.bmp", coffee)
    pil("coffee.gif", coffee, mode="P")
    pil("coffee.webp", coffee, lossless=True)
    pil("camera-lossy.webp", camera, quality=60)
    pil("camera.jp2", camera)

    # Plain (text) PGM and 16-bit binary PGM, written by hand.
    small = rng.integers(0, 256, (9, 13), dtype=np.uint8)
    path = os.path.join(folder, "plain.pgm")
    with open(path, "w") as f:
        f.write("P2\n# plain\n13 9\n255\n" +
                "\n".join(" ".join(str(v) for v in row) for row in small) + "\n")
    fixtures.append(("plain.pgm", path, [small], None))
    wide = rng.integers(0, 65536, (9, 13), dtype=np.uint16)
    path = os.path.join(folder, "deep.pgm")
    with open(path, "wb") as f:
        f.write(b"P5\n13 9\n65535\n" + wide.astype(">u2").tobytes())
    fixtures.append(("deep.pgm", path, [(wide >> 8).astype(np.uint8)], None))

    # Several pages in one TIFF, joined by tiffcp: grey LZW, RGB Deflate, 1-bit Group 4.
    path = os.path.join(folder, "pages.tif")
    subprocess.run(["tiffcp", os.path.join(folder, "page-lzw.tif"),
                    os.path.join(folder, "coffee-deflate.tif"),
                    os.path.join(folder, "page-g4.tif"), path], check=True)
    frames = [f[2][0] for f in fixtures
              if f[0] in ("page-lzw.tif", "coffee-deflate.tif", "page-g4.tif")]
    fixtures.append(("pages.tif", path, frames, None))
    return fixtures


def report_pictures(report, caption):
    """Every picture of the report with this caption, decoded, in page order."""
    tree = etree.parse(report)
    pictures = []
    for img in tree.iter(XHTML + "img"):
        if img.get("alt") == caption:
            src = img.get("src")
            assert src.startswith("data:image/png;base64,"), src[:40]
            pictures.append(np.asarray(Image.open(io.BytesIO(base64.b64decode(src[22:])))))
    return pictures


def main(tool, sample):
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        fixtures = make_fixtures(folder, sample)
        for name, path, frames, dpi in fixtures:
            out = os.path.join(folder, "out-" + name)
            os.mkdir(out)
            # The driver's road, so that the raw file is the threshold rule at `used`.
            result = subprocess.run([tool, "auto", path, "-o", out, "--quiet", "--method",
                                     "driver", "--summary", "s.csv", "--report", "r.html",
                                     "--map", "{stem}.png"],
                                    capture_output=True, text=True, check=False)
            if result.returncode != 0:
                failures.append(f"{name}: exit {result.returncode}: {result.stderr}")
                continue
            greys = report_pictures(os.path.join(out, "r.html"), "grey input")
            rows = list(csv.DictReader(open(os.path.join(out, "s.csv"))))
            if len(greys) != len(frames) or len(rows) != len(frames):
                failures.append(f"{name}: {len(greys)} pages in the report, {len(rows)} in the "
                                f"summary, {len(frames)} in the file")
                continue
            for number, (grey, expected, row) in enumerate(zip(greys, frames, rows), 1):
                where = f"{name} page {number}"
                if grey.shape != expected.shape:
                    failures.append(f"{where}: {grey.shape} pixels, expected {expected.shape}")
                    continue
                wrong = np.count_nonzero(grey != expected)
                if wrong:
                    at = np.argwhere(grey != expected)[0]
                    failures.append(f"{where}: {wrong} grey values differ, first at {tuple(at)}: "
                                    f"{grey[tuple(at)]} for {expected[tuple(at)]}")
                    continue
                used = int(row["used"])
                suffix = f"-{number}" if len(frames) > 1 else ""
                raw = np.fromfile(os.path.join(out, f"{name.rsplit('.', 1)[0]}-bw{suffix}.raw"),
                                  np.uint8)
                rule = np.where(expected.reshape(-1).astype(int) > 255 - used, 255, 0)
                if not np.array_equal(raw, rule):
                    failures.append(f"{where}: the binarized raw file is not the rule at {used}")
                if len(np.unique(expected)) > 1:
                    # Where the histogram has empty bins between the two classes every cut in
                    # the gap splits alike (Leptonica cuts at its far end, scikit-image at its
                    # near end), so the split is compared, and the number must lie in the gap.
                    cut = int(threshold_otsu(expected))
                    otsu = int(row["otsu"])
                    if not np.array_equal(expected > 255 - otsu, expected > cut):
                        failures.append(f"{where}: otsu {otsu} splits the pixels otherwise than "
                                        f"scikit-image's cut at {cut} (t = {255 - cut})")
                white = np.count_nonzero(rule) / rule.size
                if abs(float(row["white_fraction"]) - white) > 5e-7:
                    failures.append(f"{where}: white_fraction {row['white_fraction']}, "
                                    f"expected {white:.6f}")
            if dpi:
                with Image.open(os.path.join(out, name.rsplit(".", 1)[0] + ".png")) as m:
                    got = tuple(round(v) for v in m.info.get("dpi", (0, 0)))
                if got != tuple(dpi):
                    failures.append(f"{name}: map PNG has {got} dpi, the input {dpi}")
        # Each file cut to two thirds of its length (for pages.tif that drops its later pages): a
        # clear error naming the file, and nothing written.
        for name, path, _, _ in fixtures:
            cut = os.path.join(folder, "cut", name)
            os.makedirs(os.path.dirname(cut), exist_ok=True)
            with open(path, "rb") as f:
                whole = f.read()
            with open(cut, "wb") as f:
                f.write(whole[:len(whole) * 2 // 3])
            out = os.path.join(folder, "out-cut-" + name)
            os.mkdir(out)
            result = subprocess.run([tool, "auto", cut, "-o", out, "--quiet"],
                                    capture_output=True, text=True, check=False)
            said = result.stderr.strip().splitlines()[-1:] or [""]
            if (result.returncode != 1 or not said[0].startswith(f"velloris: {cut}: ")
                    or not any(word in said[0] for word in ("truncated", "damaged"))):
                failures.append(f"{name} cut short: exit {result.returncode}, {result.stderr!r}")
            if os.listdir(out):
                failures.append(f"{name} cut short: wrote {sorted(os.listdir(out))}")
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(fixtures) - len({f.split(':')[0].split(' page')[0] for f in failures})} of "
          f"{len(fixtures)} fixtures read as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
