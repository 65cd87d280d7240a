#!/usr/bin/python3
"""The memory estimate of `velloris` against what decoding really takes, format by format.

    check_memory.py VELLORIS PEAK_MEMORY

For each format the largest fixture of its heaviest kind (RGBA, 16 bits, progressive, separate
planes, libtiff's RGBA interface, a GIF of millions of extension sub-blocks, ...) is made here
by Pillow, tiffcp or by hand. The tool is first run under address-space limits (RLIMIT_AS, as
`ulimit -v` sets) rising from 8 MiB until it refuses the page, saying how much it needs and how
much it has; then under a limit just above that need: the page must then be read and
binarized, not fail in a decoder that ran out of memory.
A page of a format whose file size bounds nothing is refused above 2^29 pixels unless
--max-pixels raises the limit, and then within the memory there is.
Then jobs side by side: a batch of four pages under a limit that holds one page's estimate and
not two must be done whole by four jobs (each waits for the memory the others hold) with the
outputs of one job. And the jobs the tool chooses for itself: under a limit that one job's batch
fits in, all its pages but one too large for the memory alone must be done.
And the estimate against the measured peak, format by format at two sizes each: the growth of the
tool's address space (VmPeak, read by PEAK_MEMORY as the tool exits) over a run on a 64 x 64 page
of the same kind, against the estimate the tool refuses the page with under a small limit plus
the file's bytes (held beside the page); the estimate must be at least the peak and at most 1.5
times it. The runs measured share one heap (MALLOC_ARENA_MAX=1: malloc makes no arena of its own
for a thread when the address space is short); the sweep's four threads are made before the
run's memory is measured, and so before the small page too. The estimate's fixed part (the libraries' state) is
matched by the small page's run; the sizes are large enough that the rest of it stays well within
the half.
Memory, not time, decides every result.
"""
import io
import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image
from skimage import data

MIB = 1 << 20
NEEDS = re.compile(r"needs about (\d+) MiB to decode and binarize, more than the (\d+) MiB")
UNREAD = re.compile(r"its (\d+) bytes do not fit in the memory available")


def run(tool, args, limit):
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    env = {k: v for k, v in os.environ.items() if k != "VELLORIS_THREADS"}
    return subprocess.run([tool, *args], capture_output=True, text=True, check=False,
                          preexec_fn=cap, env=env)


def fixtures(folder):
    """(name, path) of each format's heaviest fixture, about two million pixels each."""
    h, w = 1200, 1600
    rng = np.random.default_rng(7)
    picture = np.asarray(Image.fromarray(data.astronaut()).resize((w, h)))
    alpha = rng.integers(0, 256, (h, w), dtype=np.uint8)
    rgba = np.dstack([picture, alpha])
    made = []

    def pil(name, array, mode=None, **save):
        path = os.path.join(folder, name)
        image = Image.fromarray(array)
        (image.convert(mode) if mode else image).save(path, **save)
        made.append((name, path))
        return path

    pil("rgba.png", rgba)
    pil("interlaced.png", rgba, interlace=1)
    pil("progressive.jpg", picture, quality=90, progressive=True)
    pil("cmyk.jpg", picture, mode="CMYK", quality=90)
    source = pil("rgba.tif", rgba)
    for name, options in (("rgba-planar-tiled.tif", ["-p", "separate", "-t", "-c", "zip"]),
                          ("rgba-one-strip.tif", ["-r", str(h), "-c", "lzw"])):
        path = os.path.join(folder, name)
        subprocess.run(["tiffcp", *options, source, path], check=True)
        made.append((name, path))
    pil("cmyk.tif", picture, mode="CMYK")  # through libtiff's RGBA interface
    pil("ycbcr-jpeg.tif", picture, compression="jpeg")
    pil("palette.gif", picture, mode="P")
    pil("rgb.bmp", picture)
    pil("rgba.webp", rgba, lossless=True)
    pil("lossy.webp", picture, quality=80)
    pil("rgba.jp2", rgba)
    pil("rgb.jp2", picture, irreversible=True)
    # 4 x 4 pixels after a comment of 1.5 million sub-blocks of one byte (3 MB), which a
    # decoder that keeps every extension block would hold as 1.5 million allocations.
    small = io.BytesIO()
    Image.fromarray(picture[:4, :4]).convert("P").save(small, format="GIF")
    gif = small.getvalue()
    start = 13 + (3 << ((gif[10] & 7) + 1) if gif[10] & 0x80 else 0)
    path = os.path.join(folder, "blocks.gif")
    with open(path, "wb") as f:
        f.write(gif[:start] + b"\x21\xfe" + b"\x01x" * 1500000 + b"\x00" + gif[start:])
    made.append(("blocks.gif", path))
    path = os.path.join(folder, "rgb16.ppm")
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n65535\n" % (w, h) + (picture.astype(">u2") * 257).tobytes())
    made.append(("rgb16.ppm", path))
    path = os.path.join(folder, "maxval1000.ppm")
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n1000\n" % (w, h) + (picture.astype(">u2") * 3).tobytes())
    made.append(("maxval1000.ppm", path))
    return made


def fax_tiff(width, height):
    """A Group 4 TIFF of one strip of two bytes whose header claims width x height pixels."""
    entries = [(256, 4, width), (257, 4, height), (258, 3, 1), (259, 3, 4), (262, 3, 0),
               (273, 4, 8 + 2 + 12 * 9 + 4), (277, 3, 1), (278, 4, height), (279, 4, 2)]
    out = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
    for tag, kind, value in entries:
        out += struct.pack("<HHII", tag, kind, 1, value)
    return out + b"\0\0\0\0" + b"\0\0"


def jobs_wait_for_memory(tool, folder, failures):
    """Four pages, four jobs, and memory for one page at a time: each job waits for its share,
    none fails, and the outputs are those of one job without any limit."""
    h, w = 1200, 1600
    picture = np.asarray(Image.fromarray(data.astronaut()).convert("L").resize((w, h)))
    rng = np.random.default_rng(3)
    pages = []
    for k in range(4):
        path = os.path.join(folder, "page%d.png" % k)
        noisy = np.clip(picture.astype(int) + rng.integers(-20, 21, picture.shape), 0, 255)
        Image.fromarray(noisy.astype(np.uint8)).save(path)
        pages.append(path)

    def batch(limit, jobs):
        out = os.path.join(folder, "out%s" % jobs)
        shutil.rmtree(out, ignore_errors=True)
        args = ["auto", *pages, "-o", out, "--quiet", "--summary", "s.csv", "--jobs", jobs,
                "--threads", "1"]
        result = run(tool, args, limit)
        # The outputs, and the pages' records below .velloris/, by their path below `out`.
        outputs = {}
        for top, _, names in os.walk(out):
            for n in names:
                path = os.path.join(top, n)
                with open(path, "rb") as f:
                    outputs[os.path.relpath(path, out)] = f.read()
        return result, outputs

    one, expected = batch(resource.RLIM_INFINITY, "1")
    if one.returncode != 0 or sum(n.endswith("-bw.png") for n in expected) != 4:
        failures.append(f"jobs: one job without a limit: exit {one.returncode}, "
                        f"{sorted(expected)}, {one.stderr[-300:]}")
        return
    # Rising limits: every page is refused (each alone needs more than there is), until the
    # first limit at which none is. There the memory is at most 2 MiB more than the last
    # refusal said there was, less than one page's estimate and 2 MiB: far from two pages'.
    need, have = None, None
    for limit in range(8 * MIB, 2048 * MIB, 2 * MIB):
        result, outputs = batch(limit, "4")
        found = NEEDS.search(result.stderr)
        unread = UNREAD.search(result.stderr)
        if found:
            need, have = int(found.group(1)), int(found.group(2))
            continue
        if unread:
            # Too little even for the file's bytes.
            have = -(-int(unread.group(1)) // MIB)
            continue
        if need is None:
            continue  # too little even to start
        print(f"jobs: 4 pages of {need} MiB each by the estimate, 4 jobs under {limit // MIB} "
              f"MiB, at most {have + 2} MiB left for them: exit {result.returncode}")
        if have + 2 >= 2 * need:
            failures.append(f"jobs: {have + 2} MiB would hold two pages of {need} MiB")
        if result.returncode != 0 or outputs != expected:
            failures.append(f"jobs: 4 jobs under {limit // MIB} MiB: exit {result.returncode}, "
                            f"{sorted(outputs)}, {result.stderr.strip()[-400:]}")
        return
    failures.append(f"jobs: the batch was never done under any limit (last need {need})")


def chosen_jobs_fit(tool, folder, failures):
    """The jobs the tool chooses for itself (--jobs 0) leave the memory to the pages: a batch that
    one job does under a limit is done under a little more by the default, but for the page that
    does not fit alone, which alone fails."""
    rng = np.random.default_rng(5)
    pages = []
    for k in range(6):
        path = os.path.join(folder, "fit%d.png" % k)
        Image.fromarray(rng.integers(0, 256, (1500, 2000), dtype=np.uint8)).save(path)
        pages.append(path)
    big = os.path.join(folder, "big.png")
    Image.fromarray(rng.integers(0, 256, (4000, 4000), dtype=np.uint8)).save(big)

    def batch(names, limit, jobs):
        out = os.path.join(folder, "fit-out")
        shutil.rmtree(out, ignore_errors=True)
        result = run(tool, ["auto", *names, "-o", out, "--quiet", "--jobs", jobs], limit)
        done = sorted(n for n in os.listdir(out) if n.endswith("-bw.png")) \
            if os.path.isdir(out) else []
        return result, done

    fitted = None
    for limit in range(8 * MIB, 2048 * MIB, 4 * MIB):
        result, done = batch(pages, limit, "1")
        if result.returncode == 0 and len(done) == len(pages):
            fitted = limit
            break
    if fitted is None:
        failures.append("chosen jobs: one job never did the batch")
        return
    # The chosen jobs' own share (a sixteenth) and as much again.
    limit = fitted + fitted // 8
    result, done = batch(pages + [big], limit, "0")
    print(f"chosen jobs: one job does {len(pages)} pages under {fitted // MIB} MiB; the chosen "
          f"jobs under {limit // MIB} MiB with a page too large: exit {result.returncode}, "
          f"{len(done)} done")
    if len(done) != len(pages) or "fit" not in " ".join(done) or \
            "big.png: 4000 x 4000 pixels needs about" not in result.stderr:
        failures.append(f"chosen jobs under {limit // MIB} MiB: {done}, "
                        f"{result.stderr.strip()[-400:]}")


def table_fixture(folder, name, w, h):
    """A page of the kind `name` (grey, 1-bit, RGB, palette; how it is stored) of w x h pixels."""
    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:h, 0:w]
    grey = ((x * 7 + y * 3) % 256).astype(np.uint8)
    grey = np.where(rng.random((h, w)) < 0.1, 255 - grey, grey).astype(np.uint8)
    rgb = np.dstack([grey, grey[::-1], grey[:, ::-1]])
    kind, ext = name.split(".")
    image = {"g8": lambda: Image.fromarray(grey), "g1": lambda: Image.fromarray(grey).convert("1"),
             "rgb": lambda: Image.fromarray(rgb),
             "pal": lambda: Image.fromarray(rgb).convert("P")}[kind.split("_")[0]]()
    save = {"prog": {"progressive": True}, "lzw": {"compression": "tiff_lzw"},
            "g4": {"compression": "group4"}, "jpeg": {"compression": "jpeg"}}.get(
                kind.partition("_")[2], {})
    if ext == "jpg":
        save["quality"] = 90
    if ext == "webp":
        save["lossless"] = True
    if ext == "png":
        save["compress_level"] = 1
    path = os.path.join(folder, "%s-%d.%s" % (kind, w, ext))
    image.save(path, **save)
    return path


# Each kind at two sizes: the pixels that make a peak of some 30 MiB at least.
TABLE = [("g1.png", 4000, 5000), ("g8.png", 4000, 5000), ("rgb.png", 3000, 4000),
         ("rgb.jpg", 3000, 4000), ("rgb_prog.jpg", 3000, 4000), ("g8.tif", 4000, 5000),
         ("g1_g4.tif", 4000, 5000), ("rgb_jpeg.tif", 4000, 5000), ("rgb.ppm", 3000, 4000),
         ("g1.pbm", 4000, 5000), ("pal.gif", 4000, 5000), ("rgb.webp", 2500, 3500),
         ("rgb.jp2", 1500, 2500)]
PEAK = re.compile(r"peak_memory: VmPeak (\d+) kB")


def estimates_near_peaks(tool, peak_tool, folder, failures):
    """The estimate of each kind of page at least its measured peak, and at most 1.5 times it."""
    env = {k: v for k, v in os.environ.items() if k != "VELLORIS_THREADS"}
    env["MALLOC_ARENA_MAX"] = "1"
    out = os.path.join(folder, "table-out")
    os.makedirs(out, exist_ok=True)

    def peak(path, method):
        result = subprocess.run([peak_tool, tool, "auto", path, "-o", out, "--quiet", "--method",
                                 method, "--threads", "4"], capture_output=True, text=True,
                                env=env, check=False)
        found = PEAK.search(result.stderr)
        return (int(found.group(1)) * 1024 if found and result.returncode == 0 else None,
                result.stderr.strip()[-200:])

    def estimate(path, method):
        result = run(tool, ["auto", path, "-o", out, "--quiet", "--method", method, "--threads",
                            "4"], 24 * MIB + os.path.getsize(path))
        found = NEEDS.search(result.stderr)
        return int(found.group(1)) * MIB if found else None

    for name, *sizes in TABLE:
        for method in ("otsu", "sauvola") if name in ("g8.png", "rgb.jpg") else ("otsu",):
            small, _ = peak(table_fixture(folder, name, 64, 64), method)
            for w in sizes:
                path = table_fixture(folder, name, w, w)
                measured, said = peak(path, method)
                need = estimate(path, method)
                if measured is None or small is None or need is None:
                    failures.append(f"table {name} {w} {method}: peak {measured}, estimate "
                                    f"{need}: {said}")
                    continue
                grown = measured - small
                held = need + os.path.getsize(path)
                print(f"table: {name:13s} {w:5d}^2 {method:7s} estimate {need / MIB:6.1f} MiB + "
                      f"file {os.path.getsize(path) / MIB:5.1f}, peak {grown / MIB:6.1f} MiB: "
                      f"{held / grown:.2f}")
                if not grown <= held <= 1.5 * grown:
                    failures.append(f"table {name} {w}^2 {method}: estimate with the file "
                                    f"{held / MIB:.1f} MiB for a peak of {grown / MIB:.1f} MiB")
            os.remove(path)


def main(tool, peak_tool):
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "out")
        os.mkdir(out)
        for name, path in fixtures(folder):
            # Otsu's map: no local threshold whose work would hide the decoder's.
            args = ["auto", path, "-o", out, "--quiet", "--method", "otsu"]
            # The lowest limit, in steps, at which the tool starts and refuses the page.
            refusal = None
            for limit in range(8 * MIB, 1024 * MIB, 2 * MIB):
                result = run(tool, args, limit)
                found = NEEDS.search(result.stderr)
                if found:
                    refusal = (limit, int(found.group(1)), int(found.group(2)))
                    break
                if result.returncode == 0:
                    break
            if refusal is None:
                failures.append(f"{name}: never refused for want of memory")
                continue
            limit, need, have = refusal
            above = limit + (need - have + 2) * MIB
            result = run(tool, args, above)
            print(f"{name}: needs {need} MiB by the estimate; read under a limit {need - have + 2}"
                  f" MiB above the refusal's ({above // MIB} MiB): exit {result.returncode}")
            if result.returncode != 0:
                failures.append(f"{name}: under a limit just above the estimate, exit "
                                f"{result.returncode}: {result.stderr.strip()[-300:]}")

        # No bound from the file's size: 2^29 pixels at most unless --max-pixels raises it;
        # then the memory check stands (a limit of 1 GiB here).
        path = os.path.join(folder, "fax.tif")
        with open(path, "wb") as f:
            f.write(fax_tiff(30000, 20000))
        result = run(tool, ["auto", path, "-o", out], 1024 * MIB)
        if "30000 x 20000 pixels is more than the limit of 536870912 for a fax-coded TIFF" \
                not in result.stderr or result.returncode != 1:
            failures.append(f"fax.tif: {result.returncode}, {result.stderr!r}")
        result = run(tool, ["auto", path, "--max-pixels", "700000000", "-o", out], 1024 * MIB)
        if not NEEDS.search(result.stderr) or result.returncode != 1:
            failures.append(f"fax.tif with --max-pixels: {result.returncode}, {result.stderr!r}")
        if os.listdir(out) and any(n.startswith("fax") for n in os.listdir(out)):
            failures.append(f"fax.tif: wrote {sorted(os.listdir(out))}")
    with tempfile.TemporaryDirectory() as folder:
        jobs_wait_for_memory(tool, folder, failures)
    with tempfile.TemporaryDirectory() as folder:
        chosen_jobs_fit(tool, folder, failures)
    with tempfile.TemporaryDirectory() as folder:
        estimates_near_peaks(tool, peak_tool, folder, failures)
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
