"""Synthetic grey pages for the tests and the benchmarks: every page either of them makes comes
from here, so that a kind of page means the same thing wherever it is asked for.

    strokes_page(width, height, seed, ...)  a text-like scan without fonts: paper with uneven
        light and grain, lines of dark strokes grouped in words, and on request a photo-like
        blob, paragraph gaps, specks, blur, faint ink and a grey wedge. Quick at any size.
    a4_scan(dpi, seed, ...)                 strokes_page on an A4 page, its layout in the sizes
        of 11 pt text at 300 dpi scaled to `dpi`.
    typeset_page(rng, dpi)                  an A4 page of real text set in TrueType fonts with
        Pillow, with the text as printed (for OCR scores); degrade(kind, ...) then makes it a
        poor scan of one of KINDS (shading, low contrast, blur, noise, bleed-through, JPEG,
        stains, all of them combined).
    newsletter_page()                       the bundled sample samples/page.png (Ghostscript).
    faint(grey, low, high)                  any page pressed into the greys low..high.
    png_bytes(pixels)                       an 8-bit grey PNG that no image library's version
        changes.

Every page is a function of its arguments alone: the same seed gives the same bytes on every run
(the fixtures tests/data/generated_scan.raw and samples/page.png are checked against this
module). Only numpy is needed at import; Pillow, scipy and Ghostscript only by the kinds that use
them. Import it from tests/support, e.g.

    sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
    import page_maker
"""
import os
import struct
import subprocess
import zlib

import numpy as np


def a4(dpi):
    """(width, height) in pixels of an A4 page (210 x 297 mm) at `dpi`."""
    return round(210 / 25.4 * dpi), round(297 / 25.4 * dpi)


# ---- Text-like scans without fonts ------------------------------------------------------------

def strokes_page(width, height, seed, *, paper=215.0, light_x=25.0, light_y=30.0, grain=6.0,
                 lines=(18, 120, 14), margins=(12, 12), word=(8, 34), gap=(5, 9),
                 stroke_pitch=3, stroke_width=2, stroke_height=(5, 10), ink=45.0,
                 ink_spread=12.0, paragraph_gaps=0.0, photo=None, specks=0.0, speck_grey=120,
                 blur=0.0, wedge=None):
    """A scan-like grey page (height x width uint8) of lines of text-like strokes.

    Paper: `paper` grey, `light_x` lighter at the right edge than at the left and `light_y`
    darker at the top and bottom edges than in the middle (a quadratic fall), plus normal grain
    of deviation `grain`. Text: baselines at range(*lines) (stop None: to the bottom margin, as
    far below the last line as the first is below the top); on each, words of word[0] <= n <
    word[1] pixels with gaps of gap[0] <= n < gap[1] between margins[0] from the left and
    margins[1] from the right, a new word started only where the shortest word fits. A word is
    vertical strokes every `stroke_pitch` pixels, `stroke_width` wide and stroke_height[0] <= n <
    stroke_height[1] high above the baseline, each of one grey drawn from normal(ink,
    ink_spread). The text density follows from the line pitch, word/gap lengths and stroke
    pitch; `paragraph_gaps` is the chance that a line is left blank.

    Optional, in this order: `photo` (cx, cy, rx, ry), a soft blob of detailed shading mixed in
    over a Gaussian of radii rx, ry; `specks`, the fraction of pixels set to `speck_grey`; `blur`,
    a Gaussian blur of that sigma (scipy); `wedge` (x, y), a 512 x 20 wedge of every grey 0..255,
    two columns each, so that every grey occurs. For faint ink bring `ink` near `paper`, or
    press the page with faint().

    The random numbers are drawn in one fixed order from numpy's default_rng(seed), and only for
    the options that are on, so the defaults (those of tests/data/generated_scan.raw) keep their
    bytes whatever options are added."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    image = paper + light_x * (x / width) - light_y * ((y - height / 2) / height) ** 2
    image = image + rng.normal(0.0, grain, size=image.shape)
    first, last, pitch = lines
    if last is None:
        last = height - first
    left, right = margins
    for baseline in range(first, last, pitch):
        if paragraph_gaps and rng.random() < paragraph_gaps:
            continue
        cursor = left
        while cursor < width - right - word[0]:
            length = int(rng.integers(*word))
            for stroke in range(cursor, min(cursor + length, width - right), stroke_pitch):
                top = baseline - int(rng.integers(*stroke_height))
                image[max(0, top):baseline, stroke:stroke + stroke_width] = rng.normal(
                    ink, ink_spread)
            cursor += length + int(rng.integers(*gap))
    if photo is not None:
        cx, cy, rx, ry = photo
        blob = np.exp(-(((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2))
        detail = 120.0 + 80.0 * np.sin(x / 9.0) * np.cos(y / 7.0)
        image = image * (1.0 - blob) + detail * blob
    if specks:
        image[rng.random(image.shape) < specks] = speck_grey
    if blur:
        from scipy import ndimage
        image = ndimage.gaussian_filter(image, blur)
    pixels = np.clip(np.rint(image), 0, 255).astype(np.uint8)
    if wedge is not None:
        wx, wy = wedge
        pixels[wy:wy + 20, wx:wx + 512] = (np.arange(512) // 2).astype(np.uint8)
    return pixels


def a4_scan(dpi=300, seed=0, **options):
    """strokes_page on an A4 page at `dpi`: lines 50 pixels apart at 300 dpi (11 pt text with
    its leading), strokes 22..34 high and 4 wide every 9, words of 40..199 and gaps of 18..37
    inside 200-pixel margins, light paper 212 with 7 of grain and ink 40; every length scaled to
    `dpi`. `options` are strokes_page's and override these."""
    width, height = a4(dpi)

    def px(n):
        return max(1, round(n * dpi / 300))

    layout = dict(paper=212.0, light_x=28.0, light_y=45.0, grain=7.0,
                  lines=(px(260), height - px(240), px(50)), margins=(px(200), px(200)),
                  word=(px(40), px(200)), gap=(px(18), px(38)), stroke_pitch=px(9),
                  stroke_width=px(4), stroke_height=(px(22), px(35)), ink=40.0, ink_spread=10.0)
    layout.update(options)
    return strokes_page(width, height, seed, **layout)


def faint(grey, low, high):
    """`grey` (0..255) pressed linearly into low..high, rounded to the nearest grey: faint ink on
    dull paper."""
    grey = np.asarray(grey, dtype=np.float64)
    return np.floor(low + grey * (high - low) / 255 + 0.5).astype(np.uint8)


# ---- Typeset pages and their degradations -------------------------------------------------------

KINDS = ["clean", "shading", "low-contrast", "blur", "noise", "bleed-through", "jpeg", "stain",
         "combined"]
FONT_DIRS = ["/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/liberation2",
             "/usr/share/fonts/truetype/liberation", "/usr/share/fonts/truetype/freefont"]
FONTS = ["DejaVuSans.ttf", "DejaVuSerif.ttf", "LiberationSerif-Regular.ttf",
         "LiberationSans-Regular.ttf", "LiberationMono-Regular.ttf", "FreeSerif.ttf",
         "FreeSans.ttf"]
SIZES_PT = [9, 10, 11, 12, 14]

# The printed text: sentences written for this benchmark, shuffled into paragraphs per page.
SENTENCES = """\
The harbour office kept its ledgers in a cold room above the fish market.
Every morning at seven the clerk unlocked the shutters and counted the boats.
In the spring of 1887 a storm tore the roof from the customs house.
Forty-two barrels of salted herring were lost, and the owners wrote long letters.
The letters are still there, tied with string and sorted by the name of the sender.
A visiting surveyor measured the quay and found it three feet shorter than the map.
Nobody could explain the difference, so the map was quietly drawn again.
Wages were paid on Fridays, in coins, from a green tin box with a brass lock.
The box was opened by two keys, one held by the clerk and one by the harbour master.
When the railway arrived, the number of ships fell by half within ten years.
Some of the merchants moved inland; others built warehouses beside the new station.
A school for the children of sailors opened in 1903 with eleven pupils.
Its first teacher, Margaret Holm, wrote the register in careful violet ink.
The register lists the pupils by age, their fathers' ships and the days they missed.
Winter absences were common, because the road along the cliffs was often closed.
The lighthouse keeper sent weekly reports on the weather and the state of the lamp.
His reports mention fog on nineteen days in November and a broken lens in March.
A new lens was ordered from a workshop in the capital and took four months to arrive.
During that time a lantern was hung from the gallery and watched through the night.
The fishing fleet returned each evening with gulls following close behind.
Prices for cod and mackerel were chalked on a board outside the auction hall.
In a good year the town sold more than 900 tons of fish to buyers from the south.
The parish council met on the first Tuesday of the month in the back of the inn.
Its minutes record arguments about drains, street lamps and a stray horse.
One entry, dated 14 June 1911, simply says that the horse has been found.
A photographer set up a studio near the church and sold postcards of the bay.
Many of his glass plates survived and were printed again a century later.
They show women mending nets, boys on the breakwater and a steamer at anchor.
The steamer carried mail, passengers and crates of oranges twice a week.
Timetables pinned to the office door gave the hours of departure in large type.
After the war the harbour was dredged and the old wooden piers were replaced.
Concrete blocks, each weighing six tons, were lowered into place by a floating crane.
The work took three summers and employed nearly two hundred men from the district.
A small museum now keeps the ledgers, the green tin box and the broken lens.
Visitors may read copies of the letters at a long table by the window.
The originals are too fragile to handle and rest in grey boxes on metal shelves.
Each box carries a label with a number, a date and a short description.
Volunteers are scanning the pages so that anyone can read them from home.
Faded ink, brown stains and thin paper make some pages hard to read on screen.
A clear black and white copy of each page is the first step towards a searchable archive.
""".splitlines()


def find_font(name):
    for folder in FONT_DIRS:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return path
    raise SystemExit(f"font {name} not found: install the packages in scripts/deps/bench.txt")


def typeset_page(rng, dpi=300):
    """A white A4 page at `dpi` of black text in one of FONTS at one of SIZES_PT, sentences of
    SENTENCES shuffled into lines and paragraphs, all drawn from `rng` (a numpy Generator):
    (the page as float64 greys, 0 ink .. 255 paper; the text as printed, a line a line; the
    font's file name; its size in points)."""
    from PIL import Image, ImageDraw, ImageFont
    size = a4(dpi)
    font_name = FONTS[rng.integers(len(FONTS))]
    size_pt = SIZES_PT[rng.integers(len(SIZES_PT))]
    font = ImageFont.truetype(find_font(font_name), round(size_pt * dpi / 72))
    heading = ImageFont.truetype(find_font(font_name), round(size_pt * 1.6 * dpi / 72))
    image = Image.new("L", size, 255)
    draw = ImageDraw.Draw(image)
    margin = dpi * 4 // 5  # 0.8 inch
    width = size[0] - 2 * margin
    y = margin
    lines = []
    order = rng.permutation(len(SENTENCES))
    title = SENTENCES[order[0]].split()[:4]
    title = " ".join(title).rstrip(".,;")
    draw.text((margin, y), title, font=heading, fill=0)
    lines.append(title)
    y += int(heading.size * 1.8)
    line_height = int(font.size * 1.35)
    words = []
    for index in order[1:]:
        words += SENTENCES[index].split()
    at = 0
    while y + line_height < size[1] - margin and at < len(words):
        line = words[at]
        at += 1
        while at < len(words) and draw.textlength(line + " " + words[at], font=font) <= width:
            line += " " + words[at]
            at += 1
        draw.text((margin, y), line, font=font, fill=0)
        lines.append(line)
        y += line_height
        if rng.random() < 0.12:
            y += line_height // 2  # a paragraph break
    return np.asarray(image, dtype=np.float64), "\n".join(lines), font_name, size_pt


def smooth_field(rng, shape, scale):
    """Smooth random values in [0, 1] varying over about `scale` pixels."""
    from PIL import Image
    small = (max(2, shape[0] // scale), max(2, shape[1] // scale))
    field = rng.random(small)
    field = np.asarray(Image.fromarray((field * 255).astype(np.uint8)).resize(
        (shape[1], shape[0]), Image.BICUBIC), dtype=np.float64) / 255
    return np.clip(field, 0, 1)


def ink_paper(page, ink, paper):
    """The rendered page (0 ink .. 255 paper) with the given ink and paper greys."""
    return ink + (paper - ink) * (page / 255)


def shading(rng, grey):
    h, w = grey.shape
    yy, xx = np.mgrid[0:h, 0:w]
    angle = rng.uniform(0, 2 * np.pi)
    ramp = (np.cos(angle) * xx / w + np.sin(angle) * yy / h)
    ramp = (ramp - ramp.min()) / (ramp.max() - ramp.min())
    dark = rng.uniform(0.45, 0.7)
    light = 1 - dark * ramp
    cx, cy = rng.uniform(0.2, 0.8) * w, rng.uniform(0.2, 0.8) * h
    vignette = 1 - 0.25 * (((xx - cx) / w) ** 2 + ((yy - cy) / h) ** 2)
    return grey * light * vignette


def low_contrast(rng, page):
    ink = rng.uniform(135, 160)
    paper = rng.uniform(190, 215)
    return ink_paper(page, ink, paper)


def blur(rng, grey):
    from scipy import ndimage
    return ndimage.gaussian_filter(grey, rng.uniform(2.0, 3.2))


def noise(rng, grey):
    out = grey + rng.normal(0, rng.uniform(22, 38), grey.shape)
    specks = rng.random(grey.shape)
    out[specks < 0.002] = 20
    out[specks > 0.998] = 250
    return out


def bleed_through(rng, grey, other_page):
    from scipy import ndimage
    back = ndimage.gaussian_filter(other_page[:, ::-1], 2.0)
    strength = rng.uniform(0.15, 0.3)
    return grey - strength * (255 - back) * (grey / 255)


def jpeg(rng, grey, quality=None):
    import io

    from PIL import Image
    size = grey.shape[::-1]
    quality = quality or int(rng.integers(6, 16))
    scale = rng.uniform(0.55, 0.8)
    image = Image.fromarray(np.clip(grey, 0, 255).astype(np.uint8))
    small = image.resize((int(size[0] * scale), int(size[1] * scale)), Image.BILINEAR)
    buffer = io.BytesIO()
    small.save(buffer, "JPEG", quality=quality)
    buffer.seek(0)
    back = Image.open(buffer).convert("L").resize(size, Image.BILINEAR)
    return np.asarray(back, dtype=np.float64)


def stains(rng, grey):
    h, w = grey.shape
    out = grey.copy()
    for _ in range(int(rng.integers(3, 7))):
        radius = rng.uniform(150, 550)
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        top, bottom = int(max(0, cy - 1.5 * radius)), int(min(h, cy + 1.5 * radius))
        left, right = int(max(0, cx - 1.5 * radius)), int(min(w, cx + 1.5 * radius))
        yy, xx = np.mgrid[top:bottom, left:right]
        wobble = smooth_field(rng, yy.shape, 60) * 0.5 + 0.75
        d = np.hypot((xx - cx) / (radius * rng.uniform(0.7, 1.3)), (yy - cy) / radius) / wobble
        depth = rng.uniform(0.3, 0.55)
        ring = np.clip(1 - d, 0, 1) ** 0.4 * depth + np.exp(-((d - 1) / 0.05) ** 2) * depth * 0.5
        out[top:bottom, left:right] *= 1 - ring
    return out


def degrade(kind, rng, page, other):
    """`page` (typeset_page's greys) as a scan of `kind`, one of KINDS, its ink, paper and
    degradation drawn from `rng`; `other` is the page whose text bleeds through. uint8 greys."""
    from scipy import ndimage
    paper = rng.uniform(225, 245)
    ink = rng.uniform(15, 50)
    grey = ink_paper(page, ink, paper)
    if kind == "shading":
        grey = shading(rng, grey)
    elif kind == "low-contrast":
        grey = low_contrast(rng, page)
        grey = ndimage.gaussian_filter(grey, 0.8)
    elif kind == "blur":
        grey = blur(rng, grey)
    elif kind == "noise":
        grey = noise(rng, grey)
    elif kind == "bleed-through":
        grey = bleed_through(rng, grey, other)
    elif kind == "jpeg":
        grey = jpeg(rng, grey)
    elif kind == "stain":
        grey = stains(rng, grey)
    elif kind == "combined":
        grey = ink_paper(page, rng.uniform(60, 100), rng.uniform(205, 230))
        grey = bleed_through(rng, grey, other)
        grey = stains(rng, grey)
        grey = shading(rng, grey)
        grey = ndimage.gaussian_filter(grey, rng.uniform(1.0, 1.6))
        grey = grey + rng.normal(0, rng.uniform(6, 12), grey.shape)
        grey = jpeg(rng, grey, int(rng.integers(25, 45)))
    return np.clip(np.rint(grey), 0, 255).astype(np.uint8)


# ---- The bundled sample ------------------------------------------------------------------------

SAMPLE_WIDTH, SAMPLE_HEIGHT = 874, 1240  # A5 at 150 dpi
SAMPLE_DPI = 150
_PAGE_W, _PAGE_H = SAMPLE_WIDTH * 72.0 / SAMPLE_DPI, SAMPLE_HEIGHT * 72.0 / SAMPLE_DPI  # in points
_MARGIN = 34.0
SAMPLE_SEED = 20261222

# Where the picture goes, in points from the bottom left: the text flows round it on the left.
_PHOTO = (222.0, 236.0, _PAGE_W - _MARGIN, 382.0)  # x0, y0, x1, y1

_TITLE = "The Harbour Light Gazette"
_SUBTITLE = "Notes on weather, tides and lamps - Spring issue, number 14"
_BODY = [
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
_TIDES = [
    "DATE    HIGH    LOW     HIGH    LOW",
    "Mar 03  04:12   10:31   16:40   22:55",
    "Mar 04  04:58   11:16   17:25   23:41",
    "Mar 05  05:47   12:02   18:13   --:--",
]
_CAPTION = "Fig. 1. The tower seen from the east pier at dusk."
_FOOTNOTE = ("Printed by the Harbour Light Society. Letters to the editor may be left at the "
            "lamp room door or sent care of the harbour office.")


def _ps_string(text):
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def _wrap(text, size, width_at):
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


def _postscript():
    out = ["%!PS", f"<< /PageSize [{_PAGE_W:.3f} {_PAGE_H:.3f}] >> setpagedevice",
           "1 setgray clippath fill 0 setgray"]

    def show(font, size, x, y, text):
        out.append(f"/{font} findfont {size} scalefont setfont {x:.2f} {y:.2f} moveto "
                   f"{_ps_string(text)} show")

    y = _PAGE_H - _MARGIN - 22
    show("Helvetica-Bold", 22, _MARGIN, y, _TITLE)
    y -= 17
    show("Helvetica-Oblique", 10.5, _MARGIN, y, _SUBTITLE)
    y -= 9
    out.append(f"1.2 setlinewidth {_MARGIN} {y:.2f} moveto {_PAGE_W - _MARGIN:.2f} {y:.2f} lineto "
               "stroke")
    y -= 24
    show("Helvetica-Bold", 13, _MARGIN, y, "A hard winter at the lamp")
    y -= 18

    size, leading = 10.0, 12.6
    full = _PAGE_W - 2 * _MARGIN
    for number, paragraph in enumerate(_BODY):
        if number == 2:
            y -= 8
            show("Helvetica-Bold", 13, _MARGIN, y, "News from the quay")
            y -= 18
        top = y

        def width_at(index, top=top):
            line_y = top - index * leading
            beside_photo = _PHOTO[1] - 14 < line_y < _PHOTO[3] + 10
            return (_PHOTO[0] - 14 - _MARGIN) if beside_photo else full

        for index, line in enumerate(_wrap(paragraph, size, width_at)):
            show("Times-Roman", size, _MARGIN + (12 if index == 0 else 0), y, line)
            y -= leading
        y -= 4
    # The caption under the picture.
    show("Times-Italic", 8, _PHOTO[0], _PHOTO[1] - 11, _CAPTION)

    y -= 12
    show("Helvetica-Bold", 11, _MARGIN, y, "Tide table for the harbour mouth")
    y -= 15
    for line in _TIDES:
        show("Courier", 8.5, _MARGIN + 8, y, line)
        y -= 10.5

    y = _MARGIN + 20
    out.append(f"0.6 setlinewidth {_MARGIN} {y + 12:.2f} moveto {_MARGIN + 120:.2f} {y + 12:.2f} "
               "lineto stroke")
    for line in _wrap(_FOOTNOTE, 7, lambda index: full):
        show("Times-Roman", 7, _MARGIN, y, line)
        y -= 8.5
    show("Helvetica", 8, _PAGE_W / 2 - 4, _MARGIN - 12, "- 3 -")
    out.append("showpage")
    return "\n".join(out) + "\n"


def _render_text():
    """The page as Ghostscript draws it: 255 paper, 0 ink, anti-aliased edges."""
    command = ["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pgmraw", f"-r{SAMPLE_DPI}",
               f"-g{SAMPLE_WIDTH}x{SAMPLE_HEIGHT}", "-dTextAlphaBits=4", "-dGraphicsAlphaBits=4",
               "-sOutputFile=-", "-"]
    pgm = subprocess.run(command, input=_postscript().encode("ascii"), stdout=subprocess.PIPE,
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
    if fields != [b"P5", str(SAMPLE_WIDTH).encode(), str(SAMPLE_HEIGHT).encode(), b"255"] or len(
            pixels) != SAMPLE_WIDTH * SAMPLE_HEIGHT:
        raise SystemExit("unexpected output from Ghostscript")
    return np.frombuffer(pixels, dtype=np.uint8).reshape(SAMPLE_HEIGHT, SAMPLE_WIDTH)


def _harbour_photo(rng, h, w):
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


def newsletter_page():
    """The bundled sample samples/page.png: an A5 newsletter page at 150 dpi (874 x 1240) whose
    text Ghostscript renders, made to look scanned with numpy (see samples/make_sample.py)."""
    rng = np.random.default_rng(SAMPLE_SEED)
    ink_cover = 1.0 - _render_text().astype(np.float64) / 255.0  # 1 where fully inked

    y, x = np.mgrid[0:SAMPLE_HEIGHT, 0:SAMPLE_WIDTH].astype(np.float64)
    # Light: falls off towards the bound edge on the left and towards the bottom right corner.
    light = (1.0 - 0.12 * np.exp(-x / 40.0) - 0.07 * (x / SAMPLE_WIDTH) * (y / SAMPLE_HEIGHT) ** 2
             + 0.04 * np.sin(y / SAMPLE_HEIGHT * np.pi))
    paper, ink = 226.0, 22.0
    page = paper - (paper - ink) * ink_cover

    # The picture, placed in pixels, in place of the paper under it.
    x0, y0, x1, y1 = (int(round(v * SAMPLE_DPI / 72.0)) for v in _PHOTO)
    top, bottom = SAMPLE_HEIGHT - y1, SAMPLE_HEIGHT - y0
    page[top:bottom, x0:x1] = 30.0 + 190.0 * _harbour_photo(rng, bottom - top, x1 - x0)

    page *= light

    page += rng.normal(0.0, 3.5, size=page.shape)  # sensor noise
    page += rng.normal(0.0, 1.2, size=(SAMPLE_HEIGHT, 1))  # row streaks from the moving sensor
    for _ in range(40):  # dust
        cy, cx = rng.integers(0, SAMPLE_HEIGHT), rng.integers(0, SAMPLE_WIDTH)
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
