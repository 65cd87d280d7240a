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
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
import page_maker  # noqa: E402

DPI = 300  # A4 pages at this resolution


def use_dpi(dpi):
    """Pages at `dpi` from now on: an A4 page and text of the same point sizes."""
    global DPI
    DPI = dpi


KINDS = page_maker.KINDS
TOOL_METHODS = ["auto", "driver", "otsu", "sauvola"]
PEERS = ["skimage-otsu", "skimage-sauvola", "tesseract-grey"]


# ---- Pages: the shared page maker's typeset pages and their degradations ----------------------

def render_page(rng):
    """A white A4 page of black text at DPI: (greys, the text as printed, font, size)."""
    return page_maker.typeset_page(rng, DPI)


def degrade(kind, rng, page, other):
    return page_maker.degrade(kind, rng, page, other)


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
