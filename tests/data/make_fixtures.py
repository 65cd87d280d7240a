#!/usr/bin/python3
"""Writes the real-image fixtures into a folder, one raw file (one byte per pixel) each.

The pictures come from Debian packages at test time, so nothing of them is committed:
  - the grey test pictures that python3-skimage ships (camera, coins, moon, page, text);
  - the first page of a PDF manual from libtasn1-doc, rendered to 8-bit grey by Ghostscript.
Usage: make_fixtures.py OUTDIR
"""
import os
import subprocess
import sys

import numpy as np
from skimage import data

PDF = "/usr/share/doc/libtasn1-doc/libtasn1.pdf"


def write(outdir: str, name: str, pixels: np.ndarray) -> None:
    assert pixels.dtype == np.uint8 and pixels.ndim == 2, name
    path = os.path.join(outdir, name + ".raw")
    with open(path + ".tmp", "wb") as f:
        f.write(pixels.tobytes())
    os.replace(path + ".tmp", path)


def render_pdf_page(outdir: str) -> np.ndarray:
    pgm = os.path.join(outdir, "pdf_page.pgm")
    subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pgmraw", "-r72",
                    "-dFirstPage=1", "-dLastPage=1", "-o", pgm, PDF], check=True)
    with open(pgm, "rb") as f:
        raw = f.read()
    os.remove(pgm)
    # P5 header: magic, width, height, maxval, separated by white space and '#' comments.
    fields, offset = [], 0
    while len(fields) < 4:
        while raw[offset:offset + 1].isspace() or raw[offset:offset + 1] == b"#":
            if raw[offset:offset + 1] == b"#":
                offset = raw.index(b"\n", offset)
            offset += 1
        start = offset
        while not raw[offset:offset + 1].isspace():
            offset += 1
        fields.append(raw[start:offset])
    offset += 1
    width, height = int(fields[1]), int(fields[2])
    assert fields[0] == b"P5" and int(fields[3]) == 255
    return np.frombuffer(raw, np.uint8, width * height, offset).reshape(height, width)


def main() -> None:
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for name in ("camera", "coins", "moon", "page", "text"):
        write(outdir, name, getattr(data, name)())
    write(outdir, "pdf_page", render_pdf_page(outdir))


if __name__ == "__main__":
    main()
