#!/usr/bin/python3
"""Writes generated_scan.raw: a small synthetic grey scan (320 x 200, one byte per pixel).

Uneven light across the page, paper grain, dark strokes in rows like lines of text, and a soft
grey blob like a photo, so that the compressed-size curve has a real valley: the page maker's
strokes page at its defaults with a photo. Deterministic: the same bytes on every run, so the
committed file can be checked against this script (--check).

    /usr/bin/python3 tests/data/make_generated_scan.py [OUT]     # writes OUT (generated_scan.raw)
    /usr/bin/python3 tests/data/make_generated_scan.py --check   # exit 0 when the file is made again
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import page_maker  # noqa: E402

WIDTH, HEIGHT = 320, 200
COMMITTED = os.path.join(HERE, "generated_scan.raw")


def make():
    return page_maker.strokes_page(WIDTH, HEIGHT, 20261222, photo=(220.0, 160.0, 70.0, 28.0))


if __name__ == "__main__":
    if sys.argv[1:] == ["--check"]:
        with open(COMMITTED, "rb") as f:
            same = f.read() == make().tobytes()
        print("generated_scan.raw is reproduced" if same else "generated_scan.raw differs")
        sys.exit(0 if same else 1)
    out = sys.argv[1] if len(sys.argv) > 1 else "generated_scan.raw"
    with open(out, "wb") as f:
        f.write(make().tobytes())
