#!/usr/bin/python3
"""The maps of `velloris auto --method otsu|sauvola` against scikit-image's.

    check_methods.py VELLORIS SAMPLE.png

A part of the sample page, shaded from one side to the other, is binarized by the tool with
--method sauvola at two settings and compared with scikit-image's threshold_sauvola on the same
grey values stretched as the tool documents (the darkest and brightest 0.5% left out, then
linearly to 0..255, rounded): the maps must agree but for a few pixels where the two libraries
round a window's mean differently (under 1% of the pixels). --method otsu must give the map of the threshold rule at the
summary's `used`, which must split the pixels as scikit-image's threshold_otsu does.
"""
import csv
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image
from skimage.filters import threshold_otsu, threshold_sauvola


def stretched(grey):
    """The grey values from the darkest to the brightest, 0.5% left out at each end, to 0..255."""
    counts = np.bincount(grey.reshape(-1), minlength=256)
    tail = grey.size // 200
    low = int(np.argmax(np.cumsum(counts) > tail))
    high = 255 - int(np.argmax(np.cumsum(counts[::-1]) > tail))
    values = np.arange(256, dtype=np.float64)
    lut = np.where(values < low, 0, np.where(values > high, 255, np.floor(
        255.0 * (values - low) / (high - low) + 0.5)))
    return lut.astype(np.uint8)[grey]


def run(tool, folder, page, *extra):
    out = tempfile.mkdtemp(dir=folder)
    result = subprocess.run([tool, "auto", page, "-o", out, "--quiet", "--summary", "s.csv",
                             "--raw", "{stem}-bw.raw", *extra], capture_output=True, text=True,
                            check=False)
    assert result.returncode == 0, result.stderr
    row = next(csv.DictReader(open(os.path.join(out, "s.csv"))))
    white = np.asarray(Image.open(os.path.join(out, "page-bw.png")).convert("L")) > 0
    raw = np.fromfile(os.path.join(out, "page-bw.raw"), np.uint8).reshape(white.shape)
    assert np.array_equal(raw == 255, white), "the raw file and the picture differ"
    return row, white


def main(tool, sample):
    grey = np.asarray(Image.open(sample).convert("L"), dtype=np.float64)[240:637, 60:657]
    # Faint ink on grey paper, darker towards the right: the stretch matters.
    grey = 70 + grey * 0.6
    grey = np.rint(grey * np.linspace(1.0, 0.45, grey.shape[1])[None, :]).astype(np.uint8)
    with tempfile.TemporaryDirectory() as folder:
        page = os.path.join(folder, "page.png")
        Image.fromarray(grey).save(page)
        maps = []
        for window, k in ((51, 0.6), (31, 0.3)):
            row, white = run(tool, folder, page, "--method", "sauvola", "--window", str(window),
                             "--k", str(k))
            assert row["method"] == "sauvola" and row["used"] == "", row
            expected = stretched(grey) >= threshold_sauvola(stretched(grey), window_size=window,
                                                            k=k, r=128)
            differ = np.count_nonzero(white != expected) / white.size
            # Leptonica keeps a window's mean and spread as whole numbers (a threshold lower by a
            # fraction of a grey level), scikit-image in floating point.
            assert differ < 0.01, (window, k, differ)
            assert abs(float(row["white_fraction"]) - white.mean()) < 5e-7, row
            maps.append(white)
        assert np.count_nonzero(maps[0] != maps[1]) > 0.005 * grey.size, "--window, --k unused"

        row, white = run(tool, folder, page, "--method", "otsu")
        assert row["method"] == "otsu" and row["used"] == row["otsu"], row
        used = int(row["used"])
        assert np.array_equal(white, grey.astype(int) > 255 - used), "not the rule at used"
        assert np.array_equal(white, grey > threshold_otsu(grey)), "not Otsu's split"
    print("the sauvola and otsu maps agree with scikit-image's")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
