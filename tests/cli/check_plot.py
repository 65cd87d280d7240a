#!/usr/bin/python3
"""The plot that `velloris auto --plot` writes, read by a real XML parser (lxml).

    check_plot.py VELLORIS SAMPLE.png

On the sample the plot must be well-formed SVG with the size curve (256 points), the three
difference rows (255 points each) and the marks named with the values the tool reported (Otsu's
threshold among them); on an
image with no valley it must say so and mark the threshold used instead.
"""
import os
import re
import subprocess
import sys
import tempfile

from lxml import etree

SVG = "{http://www.w3.org/2000/svg}"


def plot(tool, image, folder, *extra):
    # The driver's own road: the plot marks the threshold it found and the one used.
    result = subprocess.run([tool, "auto", image, "-o", folder, "--no-map", "--method", "driver",
                             "--plot", "p.svg", *extra], capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    tree = etree.parse(os.path.join(folder, "p.svg"))  # raises on anything not well-formed
    root = tree.getroot()
    assert root.tag == SVG + "svg", root.tag
    for attribute in ("width", "height", "viewBox"):
        assert root.get(attribute), attribute
    texts = [" ".join(t.itertext()) for t in root.iter(SVG + "text")]
    lines = [p.get("points").split() for p in root.iter(SVG + "polyline")]
    return result.stdout, texts, lines


def main(tool, sample):
    with tempfile.TemporaryDirectory() as folder:
        out, texts, lines = plot(tool, sample, folder)
        found = re.search(r"threshold found: (\d+) \(.*ends at (\d+), the rise starts at (\d+)\)",
                          out)
        assert found, out
        threshold, fall_end, rise_start = found.groups()
        otsu = re.search(r"Otsu's method gives (\d+)", out)
        assert otsu, out
        assert sorted(len(points) for points in lines) == [255, 255, 255, 256], lines
        for label in (f"threshold found: {threshold}", f"fall ends: {fall_end}",
                      f"rise starts: {rise_start}", "first long fall", "rise",
                      f"Otsu: {otsu.group(1)}"):
            assert label in texts, (label, texts)

        flat = os.path.join(folder, "flat & <odd>.raw")
        with open(flat, "wb") as f:
            f.write(bytes([200]) * 4096)
        out, texts, lines = plot(tool, flat, folder, "--raw", "flat.raw")
        assert "threshold found: 0 " in out, out
        assert "threshold used: 128" in texts, texts
        assert any(text.startswith("No valley:") for text in texts), texts
        assert any("flat & <odd>.raw" in text for text in texts), texts
    print("plots are well-formed SVG with their marks")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
