"""A C99 host of the page layer gives, on the same PNG, the map, method and numbers that
`velloris auto` writes: its summary line's fields and its PBM map, byte for byte.

    check_c_host.py C_HOST VELLORIS SAMPLE_PNG
"""
import csv
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image
from skimage import data


def pictures(folder, sample):
    """PNG pages on which the chain ends on each of its methods: the bundled page and a block of
    its text (evenly lit, where the driver's threshold holds), skimage's scanned text, page and
    pictures, and a faint copy of the text."""
    paths = [sample]
    block = os.path.join(folder, "block.png")
    Image.open(sample).convert("L").crop((60, 240, 460, 440)).save(block)
    paths.append(block)
    faint = (data.text().astype(np.float64) * 0.25 + 180).astype(np.uint8)
    for name, pixels in [("text", data.text()), ("page", data.page()), ("camera", data.camera()),
                         ("coins", data.coins()), ("faint", faint),
                         ("colour", data.astronaut())]:
        path = os.path.join(folder, name + ".png")
        Image.fromarray(pixels).save(path)
        paths.append(path)
    return paths


def main():
    c_host, tool, sample = sys.argv[1:4]
    failures = 0
    methods = set()
    with tempfile.TemporaryDirectory() as folder:
        for path in pictures(folder, sample):
            name = os.path.splitext(os.path.basename(path))[0]
            out = os.path.join(folder, "out-" + name)
            subprocess.run([tool, "auto", path, "-o", out, "--map", "tool.pbm",
                            "--summary", "summary.csv", "-q"], check=True)
            with open(os.path.join(out, "summary.csv"), newline="") as f:
                row = next(csv.DictReader(f))
            host = subprocess.run([c_host, path, os.path.join(out, "host.pbm")], check=True,
                                  capture_output=True, text=True).stdout.splitlines()[0]
            fields = ["width", "height", "found", "used", "method", "otsu", "white_fraction",
                      "status", "message"]
            want = ",".join(row[k] for k in fields)
            methods.add(row["method"])
            if host != want:
                print(f"{name}: the C host gives {host!r}, the tool {want!r}")
                failures += 1
            with open(os.path.join(out, "tool.pbm"), "rb") as a, \
                    open(os.path.join(out, "host.pbm"), "rb") as b:
                if a.read() != b.read():
                    print(f"{name}: the C host's map differs from the tool's")
                    failures += 1
    # The pictures are chosen so that every branch's map is compared.
    if methods != {"driver", "otsu", "sauvola"}:
        print(f"the pictures ended on {sorted(methods)} only")
        failures += 1
    print(f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
