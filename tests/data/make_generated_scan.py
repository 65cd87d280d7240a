#!/usr/bin/python3
"""Writes generated_scan.raw: a small synthetic grey scan (320 x 200, one byte per pixel).

Uneven light across the page, paper grain, dark strokes in rows like lines of text, and a soft
grey blob like a photo, so that the compressed-size curve has a real valley. Deterministic: the
same bytes on every run, so the committed file can be checked against this script.
"""
import sys

import numpy as np

WIDTH, HEIGHT = 320, 200


def make() -> np.ndarray:
    rng = np.random.default_rng(20261222)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64)
    paper = 215.0 + 25.0 * (x / WIDTH) - 30.0 * ((y - HEIGHT / 2) / HEIGHT) ** 2
    image = paper + rng.normal(0.0, 6.0, size=paper.shape)
    # Lines of "text": short dark strokes of random length along evenly spaced baselines.
    for baseline in range(18, 120, 14):
        cursor = 12
        while cursor < WIDTH - 20:
            word = int(rng.integers(8, 34))
            for stroke in range(cursor, min(cursor + word, WIDTH - 12), 3):
                top = baseline - int(rng.integers(5, 10))
                image[top:baseline, stroke:stroke + 2] = rng.normal(45.0, 12.0)
            cursor += word + int(rng.integers(5, 9))
    # A photo-like area: smooth shading with detail.
    cy, cx = 160.0, 220.0
    blob = np.exp(-(((x - cx) / 70.0) ** 2 + ((y - cy) / 28.0) ** 2))
    photo = 120.0 + 80.0 * np.sin(x / 9.0) * np.cos(y / 7.0)
    image = image * (1.0 - blob) + photo * blob
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "generated_scan.raw"
    with open(out, "wb") as f:
        f.write(make().tobytes())
