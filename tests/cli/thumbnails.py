"""The report's thumbnails as documented, made here with numpy for the checks to compare."""
import numpy as np

SIDE = 480


def thumbnail(grey, side=SIDE):
    """A picture whose long side is over `side` pixels shrunk to it (each side rounded), each
    pixel the mean, rounded half up, of the source pixels whose position scaled down falls on
    it; a smaller one unchanged. A bit map comes as 0 and 255."""
    height, width = grey.shape
    longest = max(width, height)
    if longest <= side:
        return grey
    sizes = [max(1, (n * side + longest // 2) // longest) for n in (height, width)]
    starts = [[-(-i * n // size) for i in range(size)] for n, size in zip((height, width), sizes)]
    sums = np.add.reduceat(np.add.reduceat(grey.astype(np.int64), starts[0], axis=0),
                           starts[1], axis=1)
    counts = np.outer(np.diff(starts[0] + [height]), np.diff(starts[1] + [width]))
    return ((sums + counts // 2) // counts).astype(np.uint8)
