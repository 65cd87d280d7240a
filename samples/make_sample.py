#!/usr/bin/python3
"""Makes samples/page.png, the grey page that `velloris auto` is shown on.

An A5 page at 150 dpi (874 x 1240, 8-bit grey): a newsletter page whose text, in several sizes
and faces, Ghostscript renders from a small PostScript program with its built-in fonts. numpy
then makes it look scanned: paper and ink tones, a photo-like picture, light that falls off
towards the spine and one corner, sensor noise, faint row streaks and a few specks of dust.

Deterministic: the same Ghostscript and numpy give the same bytes on every run (the committed
file was made with Ghostscript 10.00.0 and numpy 1.24.2 on Debian 12). The PNG is written here
with zlib directly so that no image library's version changes the file.

    /usr/bin/python3 samples/make_sample.py            # writes samples/page.png
    /usr/bin/python3 samples/make_sample.py OUT.png    # writes OUT.png
    /usr/bin/python3 samples/make_sample.py --check    # exit 0 when samples/page.png is reproduced
"""
import os
import struct
import subprocess
import sys
import zlib

import numpy as np

WIDTH, HEIGHT = 874, 1240  # A5 at 150 dpi
DPI = 150
PAGE_W, PAGE_H = WIDTH * 72.0 / DPI, HEIGHT * 72.0 / DPI  # in points
MARGIN = 34.0
SEED = 20261222
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "page.png")

# Where the picture goes, in points from the bottom left: the text flows round it on the left.
PHOTO = (222.0, 236.0, PAGE_W - MARGIN, 382.0)  # x0, y0, x1, y1

TITLE = "The Harbour Light Gazette"
SUBTITLE = "Notes on weather, tides and lamps - Spring issue, number 14"
BODY = [
    "The winter gales kept the lamp room busy this year. Between the first storm in November "
    "and the last frost of March the keepers logged one hundred and twelve nights of full "
    "watch, the highest count since the new lens was fitted. Salt on the glass had to be "
    "washed off twice a night on the worst of them, and the brass fittings were polished every "
    "morning whether or not anybody came to look at them.",
    "Readers have asked how the beam is timed. The clockwork that turns the lens is wound by "
    "hand every four hours. A falling weight drives a governor of two small vanes, which keeps "
    "the speed steady in spite of the wind that shakes the tower. The flash pattern, two short "
    "and one long, tells passing ships which light they are looking at.",
    "The old fog bell has been taken down at last. It will hang in the museum on Quay Street "
    "from the first of May, beside the logbooks of the three families who kept the light "
    "between them for more than a century. The museum is open on weekdays from ten until four.",
    "Our thanks go to the volunteers who repainted the gallery rail and to the harbour "
    "master for the loan of a ladder.",
]
TIDES = [
    "DATE    HIGH    LOW     HIGH    LOW",
    "Mar 03  04:12   10:31   16:40   22:55",
    "Mar 04  04:58   11:16   17:25   23:41",
    "Mar 05  05:47   12:02   18:13   --:--",
]
CAPTION = "Fig. 1. The tower seen from the east pier at dusk."
FOOTNOTE = ("Printed by the Harbour Light Society. Letters to the editor may be left at the "
            "lamp room door or sent care of the harbour office.")


def ps_string(text):
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def wrap(text, size, width_at):
    """Breaks text into lines no wider than width_at(line) points. The widths are estimates
    (0.47 em for Times, a little more than its average), so lines stay inside the margin."""
    lines, current, index = [], "", 0
    for word in text.split():
        trial = word if not current else current + " " + word
        if len(trial) * 0.47 * size > width_at(index) and current:
            lines.append(current)
            current, index = word, index + 1
        else:
            current = trial
    if current:
        lines.append(current)
    return lines


def postscript():
    out = ["%!PS", f"<< /PageSize [{PAGE_W:.3f} {PAGE_H:.3f}] >> setpagedevice",
           "1 setgray clippath fill 0 setgray"]

    def show(font, size, x, y, text):
        out.append(f"/{font} findfont {size} scalefont setfont {x:.2f} {y:.2f} moveto "
                   f"{ps_string(text)} show")

    y = PAGE_H - MARGIN - 22
    show("Helvetica-Bold", 22, MARGIN, y, TITLE)
    y -= 17
    show("Helvetica-Oblique", 10.5, MARGIN, y, SUBTITLE)
    y -= 9
    out.append(f"1.2 setlinewidth {MARGIN} {y:.2f} moveto {PAGE_W - MARGIN:.2f} {y:.2f} lineto "
               "stroke")
    y -= 24
    show("Helvetica-Bold", 13, MARGIN, y, "A hard winter at the lamp")
    y -= 18

    size, leading = 10.0, 12.6
    full = PAGE_W - 2 * MARGIN
    for number, paragraph in enumerate(BODY):
        if number == 2:
            y -= 8
            show("Helvetica-Bold", 13, MARGIN, y, "News from the quay")
            y -= 18
        top = y

        def width_at(index, top=top):
            line_y = top - index * leading
            beside_photo = PHOTO[1] - 14 < line_y < PHOTO[3] + 10
            return (PHOTO[0] - 14 - MARGIN) if beside_photo else full

        for index, line in enumerate(wrap(paragraph, size, width_at)):
            show("Times-Roman", size, MARGIN + (12 if index == 0 else 0), y, line)
            y -= leading
        y -= 4
    # The caption under the picture.
    show("Times-Italic", 8, PHOTO[0], PHOTO[1] - 11, CAPTION)

    y -= 12
    show("Helvetica-Bold", 11, MARGIN, y, "Tide table for the harbour mouth")
    y -= 15
    for line in TIDES:
        show("Courier", 8.5, MARGIN + 8, y, line)
        y -= 10.5

    y = MARGIN + 20
    out.append(f"0.6 setlinewidth {MARGIN} {y + 12:.2f} moveto {MARGIN + 120:.2f} {y + 12:.2f} "
               "lineto stroke")
    for line in wrap(FOOTNOTE, 7, lambda index: full):
        show("Times-Roman", 7, MARGIN, y, line)
        y -= 8.5
    show("Helvetica", 8, PAGE_W / 2 - 4, MARGIN - 12, "- 3 -")
    out.append("showpage")
    return "\n".join(out) + "\n"


def render_text():
    """The page as Ghostscript draws it: 255 paper, 0 ink, anti-aliased edges."""
    command = ["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pgmraw", f"-r{DPI}",
               f"-g{WIDTH}x{HEIGHT}", "-dTextAlphaBits=4", "-dGraphicsAlphaBits=4",
               "-sOutputFile=-", "-"]
    pgm = subprocess.run(command, input=postscript().encode("ascii"), stdout=subprocess.PIPE,
                         check=True).stdout
    # P5, width, height and maxval, each after white space and "#" comment lines.
    fields, at = [], 0
    while len(fields) < 4:
        while pgm[at:at + 1].isspace():
            at += 1
        if pgm[at:at + 1] == b"#":
            at = pgm.index(b"\n", at)
            continue
        start = at
        while not pgm[at:at + 1].isspace():
            at += 1
        fields.append(pgm[start:at])
    pixels = pgm[at + 1:]
    if fields != [b"P5", str(WIDTH).encode(), str(HEIGHT).encode(), b"255"] or len(
            pixels) != WIDTH * HEIGHT:
        raise SystemExit("unexpected output from Ghostscript")
    return np.frombuffer(pixels, dtype=np.uint8).reshape(HEIGHT, WIDTH)


def photo(rng, h, w):
    """A dusk harbour scene in grey: sky brightening towards the horizon, a dark sea with
    ripples, a headland, and the tower with its lit lamp. Values 0..1, 1 brightest."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    horizon = 0.58 * h
    sky = 0.22 + 0.3 * (y / horizon) ** 1.5
    sea = 0.12 + 0.06 * np.sin(x / 3.0 + 2.0 * np.sin(y / 5.0)) * (y / h)
    scene = np.where(y < horizon, sky, sea)
    land = horizon - (0.16 * h) * np.exp(-((x - 0.3 * w) / (0.22 * w)) ** 2) - 6 * np.sin(x / 17)
    scene = np.where((y > land) & (y < horizon + 0.06 * h) & (x < 0.62 * w), 0.08, scene)
    tower = (np.abs(x - 0.3 * w) < 0.025 * w + (y - 0.18 * h) * 0.02) & (y > 0.18 * h) & (
        y < horizon)
    scene = np.where(tower, 0.04, scene)
    lamp = np.exp(-(((x - 0.3 * w) ** 2 + (y - 0.17 * h) ** 2) / (0.02 * w) ** 2))
    scene = np.maximum(scene, lamp)
    scene += rng.normal(0.0, 0.03, size=scene.shape)  # film grain
    return np.clip(scene, 0.0, 1.0)


def make():
    rng = np.random.default_rng(SEED)
    ink_cover = 1.0 - render_text().astype(np.float64) / 255.0  # 1 where fully inked

    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64)
    # Light: falls off towards the bound edge on the left and towards the bottom right corner.
    light = (1.0 - 0.12 * np.exp(-x / 40.0) - 0.07 * (x / WIDTH) * (y / HEIGHT) ** 2
             + 0.04 * np.sin(y / HEIGHT * np.pi))
    paper, ink = 226.0, 22.0
    page = paper - (paper - ink) * ink_cover

    # The picture, placed in pixels, in place of the paper under it.
    x0, y0, x1, y1 = (int(round(v * DPI / 72.0)) for v in PHOTO)
    top, bottom = HEIGHT - y1, HEIGHT - y0
    page[top:bottom, x0:x1] = 30.0 + 190.0 * photo(rng, bottom - top, x1 - x0)

    page *= light

    page += rng.normal(0.0, 3.5, size=page.shape)  # sensor noise
    page += rng.normal(0.0, 1.2, size=(HEIGHT, 1))  # row streaks from the moving sensor
    for _ in range(40):  # dust
        cy, cx = rng.integers(0, HEIGHT), rng.integers(0, WIDTH)
        radius = rng.uniform(0.6, 2.2)
        speck = np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / radius ** 2)
        page -= 120.0 * speck
    return np.clip(np.rint(page), 0, 255).astype(np.uint8)


def png_bytes(pixels):
    """An 8-bit grey PNG, each row filtered with Sub, deflated at level 9."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    h, w = pixels.shape
    sub = pixels.astype(np.int16)
    sub[:, 1:] -= pixels[:, :-1]
    rows = np.hstack([np.ones((h, 1), dtype=np.uint8), (sub % 256).astype(np.uint8)])
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows.tobytes(), 9)) + chunk(b"IEND", b""))


def main(argv):
    if argv[1:] == ["--check"]:
        with open(DEFAULT_OUT, "rb") as f:
            same = f.read() == png_bytes(make())
        print("samples/page.png is reproduced" if same else "samples/page.png differs")
        return 0 if same else 1
    out = argv[1] if len(argv) > 1 else DEFAULT_OUT
    data = png_bytes(make())
    with open(out + ".tmp", "wb") as f:
        f.write(data)
    os.replace(out + ".tmp", out)
    print(f"wrote {out} ({WIDTH} x {HEIGHT}, {len(data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
