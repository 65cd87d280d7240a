#!/usr/bin/python3
"""How readable the tool's maps are: grey 300 dpi A4 pages with known text, degraded as scans
are, binarized by every --method of `velloris auto` and by scikit-image's Otsu and Sauvola, each
map read back with Tesseract and scored by its character and word error rates (CER, WER)
against the text that was printed.

    bench/quality/run.py [--tool build/ci/tool/velloris] [--seed 22] [--pages 5] [--jobs 8]
    bench/quality/run.py --smoke

Everything comes from --seed: the same seed gives the same pages. Not part of the tests: it
needs tesseract-ocr (scripts/deps/bench.txt) and takes minutes. --smoke runs every step in
seconds, on one clean and one combined page at 100 dpi: it checks that the script works
(scripts/test runs it), and its scores mean nothing.
"""

import argparse
import csv
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from PIL import Image, ImageDraw, ImageFont
from scipy import ndimage

DPI = 300
PAGE = (2480, 3508)  # A4 at 300 dpi


def use_dpi(dpi):
    """Pages at `dpi` from now on: an A4 page and text of the same point sizes."""
    global DPI, PAGE
    DPI = dpi
    PAGE = (round(210 / 25.4 * dpi), round(297 / 25.4 * dpi))

KINDS = ["clean", "shading", "low-contrast", "blur", "noise", "bleed-through", "jpeg", "stain",
         "combined"]
TOOL_METHODS = ["auto", "driver", "otsu", "sauvola"]
PEERS = ["skimage-otsu", "skimage-sauvola", "tesseract-grey"]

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


# ---- Pages -----------------------------------------------------------------------------------

def find_font(name):
    for folder in FONT_DIRS:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return path
    raise SystemExit(f"font {name} not found: install the packages in scripts/deps/bench.txt")


def render_page(rng):
    """A white A4 page of black text: (grey uint8 array, the text as printed, font, size)."""
    font_name = FONTS[rng.integers(len(FONTS))]
    size_pt = SIZES_PT[rng.integers(len(SIZES_PT))]
    font = ImageFont.truetype(find_font(font_name), round(size_pt * DPI / 72))
    heading = ImageFont.truetype(find_font(font_name), round(size_pt * 1.6 * DPI / 72))
    image = Image.new("L", PAGE, 255)
    draw = ImageDraw.Draw(image)
    margin = DPI * 4 // 5  # 0.8 inch
    width = PAGE[0] - 2 * margin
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
    while y + line_height < PAGE[1] - margin and at < len(words):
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
    return ndimage.gaussian_filter(grey, rng.uniform(2.0, 3.2))


def noise(rng, grey):
    out = grey + rng.normal(0, rng.uniform(22, 38), grey.shape)
    specks = rng.random(grey.shape)
    out[specks < 0.002] = 20
    out[specks > 0.998] = 250
    return out


def bleed_through(rng, grey, other_page):
    back = ndimage.gaussian_filter(other_page[:, ::-1], 2.0)
    strength = rng.uniform(0.15, 0.3)
    return grey - strength * (255 - back) * (grey / 255)


def jpeg(rng, grey, quality=None):
    quality = quality or int(rng.integers(6, 16))
    scale = rng.uniform(0.55, 0.8)
    image = Image.fromarray(np.clip(grey, 0, 255).astype(np.uint8))
    small = image.resize((int(PAGE[0] * scale), int(PAGE[1] * scale)), Image.BILINEAR)
    buffer = io.BytesIO()
    small.save(buffer, "JPEG", quality=quality)
    buffer.seek(0)
    back = Image.open(buffer).convert("L").resize(PAGE, Image.BILINEAR)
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


# ---- Scores ----------------------------------------------------------------------------------

def edit_distance(a, b):
    """Levenshtein distance between two sequences of ints, one numpy row at a time."""
    a = np.asarray(a, dtype=np.int64)
    b = np.asarray(b, dtype=np.int64)
    if len(a) == 0 or len(b) == 0:
        return max(len(a), len(b))
    steps = np.arange(len(b) + 1)
    row = steps.copy()
    for i, symbol in enumerate(a, 1):
        best = np.empty_like(row)
        best[0] = i
        best[1:] = np.minimum(row[1:] + 1, row[:-1] + (b != symbol))
        # Insertions run along the row: cur[j] = min over k <= j of best[k] + (j - k).
        row = np.minimum.accumulate(best - steps) + steps
    return int(row[-1])


REPLACE = {"\u2018": "'", "\u2019": "'", "\u201c": '"', "\u201d": '"', "\u2014": "-",
           "\u2013": "-", "\ufb01": "fi", "\ufb02": "fl", "\u00a0": " "}


def normalise(text):
    for old, new in REPLACE.items():
        text = text.replace(old, new)
    return " ".join(text.split())


def scores(truth, read):
    truth, read = normalise(truth), normalise(read)
    cer = edit_distance([ord(c) for c in truth], [ord(c) for c in read]) / max(1, len(truth))
    vocabulary = {}
    words = [[vocabulary.setdefault(w, len(vocabulary)) for w in t.split()] for t in (truth, read)]
    wer = edit_distance(words[0], words[1]) / max(1, len(words[0]))
    return min(cer, 1.0), min(wer, 1.0)


def ocr(path):
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    done = subprocess.run(["tesseract", path, "stdout", "--psm", "3", "--dpi", str(DPI), "-l",
                           "eng"], capture_output=True, text=True, env=env)
    return done.stdout


# ---- One page --------------------------------------------------------------------------------

def read_png_bits(path):
    return np.asarray(Image.open(path).convert("L"))


def save_map(path, white):
    Image.fromarray(np.where(white, 255, 0).astype(np.uint8)).convert("1").save(
        path, dpi=(DPI, DPI))


def run_page(job):
    index, kind, seed, tool, keep, window, k = job
    rng = np.random.default_rng([seed, index])
    page, text, font, size = render_page(rng)
    other, _, _, _ = render_page(rng)
    grey = degrade(kind, rng, page, other)
    folder = keep if keep else tempfile.mkdtemp(prefix="vq-")
    stem = f"p{index:03d}-{kind}"
    grey_path = os.path.join(folder, stem + ".png")
    Image.fromarray(grey).save(grey_path, dpi=(DPI, DPI))
    rows = []
    record = {"page": index, "kind": kind, "font": font, "size": size}

    def score(method, map_path, seconds, extra=None):
        cer, wer = scores(text, ocr(map_path))
        row = dict(record, method=method, cer=cer, wer=wer, seconds=seconds)
        row.update(extra or {})
        rows.append(row)

    for method in tool_methods(tool):
        map_path = os.path.join(folder, f"{stem}-{method}.png")
        summary = os.path.join(folder, f"{stem}-{method}.csv")
        command = [tool, "auto", grey_path, "-o", folder, "--map", os.path.basename(map_path),
                   "--raw", f"{stem}-{method}.raw", "--summary", os.path.basename(summary),
                   "--threads", "1"]
        if tool_has_methods(tool):
            command += ["--method", method]
        start = time.perf_counter()
        done = subprocess.run(command, capture_output=True, text=True)
        seconds = time.perf_counter() - start
        if done.returncode not in (0,) and not os.path.exists(map_path):
            print(f"{stem} {method}: {done.stderr.strip()}", file=sys.stderr)
            continue
        with open(summary, newline="") as f:
            line = next(csv.DictReader(f))
        os.remove(os.path.join(folder, f"{stem}-{method}.raw"))
        extra = {key: line.get(key, "") for key in ("found", "used", "otsu", "white_fraction",
                                                     "status", "message")}
        extra["chosen"] = line.get("method", "")
        extra["set_aside"] = "; ".join(l.strip() for l in done.stdout.splitlines()
                                       if "set aside:" in l)
        score(method, map_path, seconds, extra)

    from skimage.filters import threshold_otsu, threshold_sauvola
    start = time.perf_counter()
    white = grey > threshold_otsu(grey)
    seconds = time.perf_counter() - start
    path = os.path.join(folder, f"{stem}-skimage-otsu.png")
    save_map(path, white)
    score("skimage-otsu", path, seconds, {"white_fraction": white.mean()})
    start = time.perf_counter()
    white = grey > threshold_sauvola(grey, window_size=window, k=k)
    seconds = time.perf_counter() - start
    path = os.path.join(folder, f"{stem}-skimage-sauvola.png")
    save_map(path, white)
    score("skimage-sauvola", path, seconds, {"white_fraction": white.mean()})
    score("tesseract-grey", grey_path, 0.0)
    if not keep:
        # The tool keeps its records of the pages done in a folder of the output folder.
        shutil.rmtree(folder)
    return rows


_HAS_METHODS = {}


def tool_methods(tool):
    """The tool's methods; a tool without --method has only its one road, shown as auto."""
    return TOOL_METHODS if tool_has_methods(tool) else ["auto"]


def tool_has_methods(tool):
    if tool not in _HAS_METHODS:
        done = subprocess.run([tool, "auto", "--help"], capture_output=True, text=True)
        _HAS_METHODS[tool] = "--method" in done.stdout
    return _HAS_METHODS[tool]


# ---- Table -----------------------------------------------------------------------------------

def mean(values):
    return sum(values) / len(values) if values else float("nan")


def table(rows, methods, kinds):
    """Mean CER and WER of each method, then the CER and the WER of each kind."""
    header = f"{'method':<16} {'CER':>6} {'WER':>6}  " + " ".join(f"{k[:12]:>12}" for k in kinds)
    out = []
    for metric in ("cer", "wer"):
        out += ["", f"{metric.upper()} in percent by kind (mean over pages); first the means of "
                    "CER and WER over all pages", header]
        for method in methods:
            mine = [r for r in rows if r["method"] == method]
            if not mine:
                continue
            per_kind = [mean([r[metric] for r in mine if r["kind"] == kind]) for kind in kinds]
            out.append(f"{method:<16} {100 * mean([r['cer'] for r in mine]):6.2f} "
                       f"{100 * mean([r['wer'] for r in mine]):6.2f}  " +
                       " ".join(f"{100 * v:12.2f}" for v in per_kind))
    return "\n".join(out)


def against_peers(rows, kinds):
    """How auto compares with the best peer on each kind, in CER points."""
    out = []
    for kind in kinds:
        auto = mean([r["cer"] for r in rows if r["method"] == "auto" and r["kind"] == kind])
        peers = {m: mean([r["cer"] for r in rows if r["method"] == m and r["kind"] == kind])
                 for m in ("skimage-otsu", "skimage-sauvola")}
        best = min(peers, key=peers.get)
        out.append(f"  {kind:<14} auto {100 * auto:6.2f}  best peer {best} {100 * peers[best]:6.2f}"
                   f"  difference {100 * (auto - peers[best]):+6.2f}")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", default="build/ci/tool/velloris", help="the velloris tool")
    parser.add_argument("--seed", type=int, default=22)
    parser.add_argument("--pages", type=int, default=5, help="pages per kind (default 5)")
    parser.add_argument("--kinds", default=",".join(KINDS), help="comma-separated kinds")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--window", type=int, default=51, help="skimage Sauvola's window")
    parser.add_argument("--k", type=float, default=0.2, help="skimage Sauvola's k")
    parser.add_argument("--keep", help="keep the pages and maps in this folder")
    parser.add_argument("--csv", help="write one line per page and method to this file")
    parser.add_argument("--smoke", action="store_true",
                        help="one clean and one combined page at 100 dpi: seconds, to check "
                             "the script")
    args = parser.parse_args()
    if args.smoke:
        use_dpi(100)
        args.pages, args.kinds, args.jobs = 1, "clean,combined", min(args.jobs, 2)
    kinds = args.kinds.split(",")
    for kind in kinds:
        if kind not in KINDS:
            parser.error(f"unknown kind {kind}; kinds: {', '.join(KINDS)}")
    tool = os.path.abspath(args.tool)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    tool_has_methods(tool)
    jobs = [(i * len(KINDS) + KINDS.index(kind), kind, args.seed, tool, args.keep, args.window,
             args.k) for kind in kinds for i in range(args.pages)]
    start = time.time()
    rows = []
    with ProcessPoolExecutor(args.jobs) as pool:
        for page_rows in pool.map(run_page, jobs):
            rows += page_rows
    methods = tool_methods(tool) + PEERS
    print(f"{len(jobs)} pages, seed {args.seed}, {time.time() - start:.0f} s")
    print(table(rows, methods, kinds))
    if "auto" in methods:
        print("\nauto against the best of scikit-image's Otsu and Sauvola, CER points by kind")
        print(against_peers(rows, kinds))
    tool_rows = [r for r in rows if r["method"] == "auto"]
    if tool_rows:
        per_page = sum(r["seconds"] for r in tool_rows) / len(tool_rows)
        print(f"\nvelloris auto --threads 1: {per_page:.2f} s per page (whole process)")
        silent = [r for r in tool_rows if r.get("status") == "ok" and
                  (float(r["white_fraction"]) > 0.995 or float(r["white_fraction"]) < 0.005)]
        print(f"pages over 99.5% white or black with status ok: {len(silent)}")
    if args.csv:
        keys = sorted({key for row in rows for key in row})
        with open(args.csv, "w", newline="") as f:
            writer = csv.DictWriter(f, keys)
            writer.writeheader()
            writer.writerows(rows)


if __name__ == "__main__":
    main()
