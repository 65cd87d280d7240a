#!/usr/bin/python3
"""A batch killed with SIGKILL at many moments and resumed with --skip-existing until it ends
must leave what one uninterrupted run leaves.

    check_resume.py VELLORIS SAMPLE.png [SEED...]

Twelve noisy pages are made here from the sample, in several formats, three of them in one
multi-page TIFF. The reference is one run of `velloris auto --summary run.csv --report run.html`.
The other out folder first gets a whole run with other options (--method otsu), so that every
page's record there is stale and each page is made again over outputs that exist. Then the same
command as the reference's runs again and again with --skip-existing, each time killed: mostly
by SIGKILL as it is about to rename its n-th file into place or remove its n-th file (strace's
syscall injection, n drawn from a seeded generator, so the moments are counted in work, not
time), else after a drawn delay, until it exits 0; by default in two rounds, seeds 1 and 2. Whatever the moments, the
summary, the report, every map, raw file and picture must then be byte for byte the reference's
(and each journal a killed run leaves hold only the header and the reference's lines), every
picture must decode, every link of the report resolve, and nothing be left on its way: no
temporary file, no journal, no commit marker, no picture of the run with other options that no
page shows any more.
"""
import os
import random
import subprocess
import sys
import tempfile
import time
import urllib.parse

import numpy as np
from lxml import etree
from PIL import Image

XHTML = "{http://www.w3.org/1999/xhtml}"
MAX_ATTEMPTS = 80
RENAMES = "rename,renameat,renameat2"
UNLINKS = "unlink,unlinkat"
STRACE = ["strace", "-f", "-q", "-o", "/dev/null"]
# After this many attempts the run is let alone, so that the loop ends on any machine.
KILLED_ATTEMPTS = 60


def make_pages(sample, folder):
    """Twelve pages: crops of the sample with seeded noise, one file per format and a TIFF of
    three pages. Returns the input names, relative to `folder`."""
    rng = np.random.default_rng(24)
    page = np.asarray(Image.open(sample).convert("L"), dtype=np.int16)

    def crop(i):
        top, left = 40 * i % 600, 30 * i % 400
        part = page[top:top + 560, left:left + 400]
        noisy = part + rng.normal(0, 12, part.shape)
        return Image.fromarray(np.clip(noisy, 0, 255).astype(np.uint8))

    names = []
    for i, (name, options) in enumerate([("p01.png", {}), ("p02.jpg", {"quality": 90}),
                                         ("p03.pgm", {}), ("p04.bmp", {}),
                                         ("p05.webp", {"lossless": True}), ("p06.gif", {}),
                                         ("p07.tif", {"compression": "tiff_deflate"}),
                                         ("p08.png", {}), ("p09.jp2", {})]):
        crop(i).save(os.path.join(folder, name), **options)
        names.append(name)
    frames = [crop(9 + i) for i in range(3)]
    frames[0].save(os.path.join(folder, "pages.tif"), save_all=True, append_images=frames[1:],
                   compression="tiff_lzw")
    names.append("pages.tif")
    return names


def files_below(folder):
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = path
    return found


def check_report(report, rows):
    root = etree.parse(report).getroot()
    sections = list(root.iter(XHTML + "section"))
    assert len(sections) == len(rows), (len(sections), len(rows))
    for element in root.iter():
        for attribute in ("src", "href"):
            value = element.get(attribute)
            if value is None or value.startswith("#"):
                continue
            path = os.path.join(os.path.dirname(report), urllib.parse.unquote(value))
            assert os.path.isfile(path), (attribute, value)
            if attribute == "src" and path.endswith(".png"):
                with Image.open(path) as picture:
                    picture.load()
            elif attribute == "src":
                etree.parse(path)
    for section, row in zip(sections, rows):
        assert section.get("class") == row.split(",")[-2], (section.get("class"), row)
        assert len(list(section.iter(XHTML + "img"))) >= 3, row


def resume(tool, sample, seed):
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as folder:
        inputs = os.path.join(folder, "in")
        os.mkdir(inputs)
        names = make_pages(sample, inputs)
        command = [tool, "auto", *names, "--summary", "run.csv", "--report", "run.html",
                   "--quiet"]

        reference = os.path.join(folder, "reference")
        started = time.monotonic()
        done = subprocess.run(command + ["-o", reference], cwd=inputs, capture_output=True,
                              text=True, check=False)
        whole = time.monotonic() - started
        assert done.returncode == 0, done.stderr
        header, *rows = open(os.path.join(reference, "run.csv")).read().splitlines()
        assert len(rows) == 12 and all(",ok," in r or ",warning," in r for r in rows), rows

        out = os.path.join(folder, "resumed")
        other = subprocess.run(command + ["-o", out, "--method", "otsu"], cwd=inputs,
                               capture_output=True, text=True, check=False)
        assert other.returncode == 0, other.stderr
        attempts, cut_off = 0, 0
        while True:
            attempts += 1
            assert attempts <= MAX_ATTEMPTS, "the resumed run never ended"
            run = command + ["-o", out, "--skip-existing"]
            delay = None
            if attempts <= KILLED_ATTEMPTS:
                if attempts == 1 or rng.random() < 0.75:
                    # Killed as it is about to rename its n-th file into place, or to remove its
                    # n-th file (a commit marker, an earlier record).
                    calls, most = (RENAMES, 8) if rng.random() < 0.7 else (UNLINKS, 30)
                    run = [*STRACE, "-e", f"trace={calls}", "-e",
                           f"inject={calls}:signal=KILL:when={rng.randint(1, most)}", *run]
                else:
                    delay = rng.uniform(0, whole / 2)
            env = dict(os.environ)
            if run[0] == STRACE[0]:
                # A sanitizer build's leak check cannot run under ptrace and fails the run that
                # strace lets end.
                env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                             "detect_leaks=0"]))
            process = subprocess.Popen(run, cwd=inputs, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, env=env)
            if delay is not None:
                try:
                    process.wait(delay)
                except subprocess.TimeoutExpired:
                    process.kill()
            _, err = process.communicate()
            if process.returncode == 0:
                break
            # Killed: by SIGKILL, or strace reporting its tracee killed by it.
            assert process.returncode in (-9, 128 + 9), (process.returncode, err)
            markers = [n for n in os.listdir(os.path.join(out, ".velloris"))
                       if n.endswith(".commit")]
            cut_off += 1 if markers else 0
            # The journal holds the header and lines of the reference's summary only.
            journal = os.path.join(out, "run.csv.journal")
            if os.path.exists(journal):
                lines = open(journal).read().split("\n")
                assert lines[0] == header and lines[-1] == "", lines[:1] + lines[-1:]
                assert set(lines[1:-1]) <= set(rows), sorted(set(lines[1:-1]) - set(rows))

        # Byte for byte the reference: summary, report, maps, raw files, pictures, records but
        # for the options they name.
        expected, got = files_below(reference), files_below(out)
        assert sorted(got) == sorted(expected), sorted(set(got) ^ set(expected))
        for name, path in expected.items():
            if name.startswith(".velloris" + os.sep):
                continue
            with open(path, "rb") as a, open(got[name], "rb") as b:
                assert a.read() == b.read(), name
        check_report(os.path.join(out, "run.html"), rows)
    print(f"seed {seed}: {attempts} runs ({attempts - 1} killed, {cut_off} of them in a page's "
          f"commit) gave the uninterrupted run's summary, report and outputs")


def main(tool, sample, *seeds):
    for seed in seeds or (1, 2):
        resume(tool, sample, seed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], *(int(a) for a in sys.argv[3:])))
