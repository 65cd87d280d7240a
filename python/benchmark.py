"""Measures the module on the C interface against its targets; prints one line per figure.

    PYTHONPATH=$PWD/build/default/python /usr/bin/python3 python/benchmark.py [--rounds N]

  1. the module's own cost per call of auto_threshold and binarize: the whole call against the
     C function called directly through ctypes with everything prepared, on 512 x 512 (skimage's
     camera) and on an A4 page at 300 dpi (2480 x 3508); target under 5% of the C call;
  2. binarize on the A4 page against numpy's own `image > 255 - t`; target within 1.5 times;
  3. 8 Python threads on 32 images with threads=1 against one thread on the same 32; target at
     least 6 times as fast on 15 cores (the figure depends on the cores this machine has);
  4. strace: the files opened and the writes made during 50 calls after the first; target none.
Each time is the best of --rounds runs (default 7), so that other work on the machine counts
as little as it can.
"""
import argparse
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

# This folder holds the source copy of the package, which has no _config.py: the module comes
# from PYTHONPATH (a build tree) or an installation instead.
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != os.path.dirname(__file__)]
import velloris  # noqa: E402


def a4_page(seed=3):
    """Light paper with grain and rows of dark strokes, 2480 x 3508."""
    rng = np.random.default_rng(seed)
    height, width = 3508, 2480
    x = np.arange(width)
    page = 200 + (x * 40 // width)[np.newaxis, :] + rng.integers(-4, 5, (height, width))
    rows = (np.arange(height) % 24 > 14)[:, np.newaxis]
    strokes = (((x // 3) % 5 < 2) & ((x // 40) % 3 != 0))[np.newaxis, :]
    page = np.where(rows & strokes, 30 + rng.integers(0, 40, (height, width)), page)
    return page.clip(0, 255).astype(np.uint8)


def best(function, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def module_cost(image, rounds):
    library = velloris._open_library()
    engine = velloris._engine(library, 1)
    pixels = np.ascontiguousarray(image)
    curves = np.empty((4, 256), np.int32)
    found = ctypes.c_int()
    byte_map = np.empty(image.shape, np.uint8)

    # Every address worked out before: the C call alone, through ctypes.
    handle, source, count = engine.handle, pixels.ctypes.data, pixels.size
    table, found_at, target = curves.ctypes.data, ctypes.addressof(found), byte_map.ctypes.data

    def c_auto():
        library.auto_threshold(handle, source, count, table, found_at)

    def c_binarize():
        library.binarize(source, count, 128, target, None)

    results = {}
    for name, module_call, c_call in (
            ("auto_threshold", lambda: velloris.auto_threshold(image, threads=1), c_auto),
            ("binarize", lambda: velloris.binarize(image, 128), c_binarize)):
        module_call()
        c_call()
        whole = best(module_call, rounds)
        direct = best(c_call, rounds)
        results[name] = (whole, direct)
    return results


def threads_speedup(rounds):
    rng = np.random.default_rng(5)
    images = [rng.integers(0, 256, (512, 512), dtype=np.uint8) // (1 + k % 4) * (1 + k % 4)
              for k in range(32)]
    for image in images:
        velloris.auto_threshold(image, threads=1)

    def one_thread():
        for image in images:
            velloris.auto_threshold(image, threads=1)

    def eight_threads():
        def work(part):
            for image in part:
                velloris.auto_threshold(image, threads=1)
        threads = [threading.Thread(target=work, args=(images[k::8],)) for k in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    eight_threads()
    single = best(one_thread, rounds)
    eight = best(eight_threads, rounds)
    # The processors the eight threads had: CPU time over wall time of one more run.
    cpu = time.process_time()
    wall = time.perf_counter()
    eight_threads()
    busy = (time.process_time() - cpu) / (time.perf_counter() - wall)
    return single, eight, busy


STRACE_CHILD = """
import os, numpy as np, velloris
image = np.random.default_rng(1).integers(0, 256, (512, 512), dtype=np.uint8)
velloris.auto_threshold(image); velloris.binarize(image, 100); velloris.binarize(image, 9, packed=True)
os.write(1, b"velloris-begin\\n")
for i in range(50):
    velloris.auto_threshold(image)
    velloris.binarize(image, i)
    velloris.binarize(image, i, packed=True)
os.write(1, b"velloris-end\\n")
"""


def strace_calls():
    """The openat/open/creat calls and the writes other than the two markers, between them."""
    if shutil.which("strace") is None:
        return None
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "strace.log")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,creat,write,pwrite64",
                        "-o", log, sys.executable, "-c", STRACE_CHILD], check=True,
                       stdout=subprocess.DEVNULL)
        with open(log, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    inside = False
    seen = []
    for line in lines:
        if "velloris-begin" in line:
            inside = True
            continue
        if "velloris-end" in line:
            break
        if inside and re.search(r"\b(open|openat|creat|write|pwrite64)\(", line):
            seen.append(line)
    return seen


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    rounds = parser.parse_args().rounds
    from skimage import data
    images = {"512 x 512": data.camera(), "A4 300 dpi": a4_page()}
    print(f"velloris {velloris.__version__} on {os.cpu_count()} processors "
          f"({len(os.sched_getaffinity(0))} usable), best of {rounds}")
    for label, image in images.items():
        for name, (whole, direct) in module_cost(image, rounds).items():
            share = (whole - direct) / direct * 100
            print(f"{label:10} {name:14} module {whole * 1e3:9.3f} ms, C call "
                  f"{direct * 1e3:9.3f} ms: the module's own cost {share:5.1f}% (target < 5%)")
    page = images["A4 300 dpi"]
    ours = best(lambda: velloris.binarize(page, 128), rounds)
    numpys = best(lambda: page > 255 - 128, rounds)
    print(f"A4 binarize {ours * 1e3:.3f} ms, numpy image > 255 - t {numpys * 1e3:.3f} ms: "
          f"{ours / numpys:.2f} times numpy's (target <= 1.5)")
    single, eight, busy = threads_speedup(rounds)
    print(f"32 images of 512 x 512, threads=1: one Python thread {single * 1e3:.1f} ms, "
          f"8 threads {eight * 1e3:.1f} ms: {single / eight:.2f} times as fast "
          f"(target >= 6 on 15 cores); the 8 threads kept {busy:.1f} processors busy, "
          f"load average {os.getloadavg()[0]:.1f}")
    seen = strace_calls()
    if seen is None:
        print("strace: not installed")
    else:
        print(f"strace: {len(seen)} opens or writes during 150 calls (target 0)")
        for line in seen[:10]:
            print("   ", line)


if __name__ == "__main__":
    main()
