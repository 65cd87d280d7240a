"""Measures the module on the C interface against its targets; prints one line per figure.

    PYTHONPATH=$PWD/build/ci/python /usr/bin/python3 python/benchmark.py [--rounds N] [--smoke]

  1. the module's own cost per call of auto_threshold and binarize: a loop of calls of the
     module against a loop in C of calls of the same C function on the same pixels with every
     buffer made before (benchmark_reference.c, compiled here with cc and bound to the library
     the module uses), on 512 x 512 (skimage's camera) and on an A4 page at 300 dpi
     (2480 x 3508); target under 5% of the C call;
     binarize is also set against a C loop that allocates its byte map before each call and
     releases it after, as the module hands a new array back each time: malloc then gives it
     the very block the module's arrays take, while the first C loop's map lies elsewhere, and
     where the map lies alone moves a binarization of 512 x 512 by up to a tenth here (six
     maps made one after another took 2.57 to 2.85 us a call, each the same from round to
     round), which the first figure counts as the module's;
     page_map on A4 pages at 300 dpi (--pages of them, default 9, each made with its own grain
     and timed once by each side, the side that goes first taking turns): the module's call
     against a C call of velloris_page_map with the default settings on the same page, into a
     bit map made before, on an engine kept from page to page as the module keeps its own;
     the ratio's median and its range over the pages, with the sweep on every processor
     (threads=0, the default) and on one; target within 1.05; and the module's own work
     around its call into the library, timed within the same calls;
  2. binarize on the A4 page against numpy's own `image > 255 - t`; target within 1.5 times;
  3. 8 Python threads on 32 images with threads=1 against one thread on the same 32; target at
     least 6 times as fast on 15 cores (the figure depends on the cores this machine has); the
     same with the 8 threads started before the clock; and the same from C, 8 pthreads against
     one, each with its own engine: the ceiling the module can reach on this machine, with the
     processor time an image takes in each; and the bound that the images' unequal costs set;
  4. strace: the files opened and the writes made during 50 calls after the first; target none.
Each time is the best of --rounds runs (default 7; 10 times as many pairs of loops for the
module's cost of calls under 10 ms), so that other work on the machine counts as little as it
can. --smoke runs every step in seconds, once, on small images (an A4 page at 100 dpi, 8 images
of 128 x 128 for the threads): it checks that the script works (scripts/test runs it), and its
figures mean nothing.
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import page_maker  # noqa: E402


# The threads' images: how many, and their side (--smoke makes them fewer and smaller).
THREAD_IMAGES = (32, 512)


def a4_page(seed=3, dpi=300):
    """A scan-like A4 page of text from the shared page maker, 2480 x 3508 at 300 dpi."""
    return page_maker.a4_scan(dpi, seed)


def best(function, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def c_reference(folder):
    """benchmark_reference.c compiled and bound to the module's library."""
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.join(folder, "reference.so")
    subprocess.run(["cc", "-O2", "-std=c11", "-shared", "-fPIC", "-pthread",
                    "-I", os.path.join(os.path.dirname(here), "lib"),
                    os.path.join(here, "benchmark_reference.c"), "-o", built, "-ldl"], check=True)
    reference = ctypes.CDLL(built)
    reference.reference_bind.argtypes = [ctypes.c_char_p]
    reference.reference_binarize.restype = ctypes.c_double
    reference.reference_binarize.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                                             ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long]
    reference.reference_binarize_fresh.restype = ctypes.c_double
    reference.reference_binarize_fresh.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                                                   ctypes.c_long]
    reference.reference_auto_threshold.restype = ctypes.c_double
    reference.reference_auto_threshold.argtypes = [ctypes.c_uint, ctypes.c_void_p,
                                                   ctypes.c_size_t, ctypes.c_long]
    reference.reference_sweeps.restype = ctypes.c_double
    reference.reference_sweeps.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                                           ctypes.c_size_t]
    reference.reference_bind_pages.argtypes = [ctypes.c_char_p]
    reference.reference_page_map.restype = ctypes.c_double
    reference.reference_page_map.argtypes = [ctypes.c_uint, ctypes.c_void_p, ctypes.c_uint32,
                                             ctypes.c_uint32, ctypes.c_long]
    velloris.driver_version()  # opens the library
    if not reference.reference_bind(velloris._library_path().encode()):
        raise SystemExit(f"benchmark: {velloris._library_path()} has no C interface")
    pages = velloris._pages._library(velloris._library_path)._name
    if not reference.reference_bind_pages(os.fsencode(pages)):
        raise SystemExit(f"benchmark: {pages} has no velloris_page_map")
    return reference


def per_call(function, args, keywords, repeats):
    """Seconds per call of function(*args, **keywords) over a loop of `repeats` calls, as a
    program calls it: straight from its loop."""
    start = time.perf_counter()
    for _ in range(repeats):
        function(*args, **keywords)
    return (time.perf_counter() - start) / repeats


def module_cost(reference, image, rounds):
    pixels = np.ascontiguousarray(image)
    byte_map = np.empty(image.shape, np.uint8)
    source, count = pixels.ctypes.data, pixels.size

    def c_auto(repeats):
        return reference.reference_auto_threshold(1, source, count, repeats)

    def c_binarize(repeats):
        return reference.reference_binarize(source, count, 128, byte_map.ctypes.data, None,
                                            repeats)

    def c_binarize_fresh(repeats):
        return reference.reference_binarize_fresh(source, count, 128, repeats)

    def median(values):
        return sorted(values)[len(values) // 2]

    results = {}
    for name, call, c_loops in (
            ("auto_threshold", (velloris.auto_threshold, (image,), {"threads": 1}), [c_auto]),
            ("binarize", (velloris.binarize, (image, 128), {}), [c_binarize, c_binarize_fresh])):
        per_call(*call, 1)
        # Short loops (about 10 ms, at least one call), the module's and the C loops in turn:
        # the loops of a round see the same machine (its clock and the other work on it change
        # from one second to the next), so the module's cost is the median over the rounds of
        # the module's loop against the C loop.
        repeats = max(1, int(0.01 / max(c_loops[0](1), 1e-9)))
        whole, direct = [], [[] for _ in c_loops]
        for _ in range(rounds if repeats == 1 or rounds == 1 else 10 * rounds):
            whole.append(per_call(*call, repeats))
            for loop, times in zip(c_loops, direct):
                times.append(loop(repeats))
        if min(min(times) for times in direct) < 0:
            raise SystemExit(f"benchmark: the C call of {name} failed")
        results[name] = (min(whole), min(direct[0]),
                         median([m / c - 1 for m, c in zip(whole, direct[0])]),
                         *(median([m / c - 1 for m, c in zip(whole, times)])
                           for times in direct[1:]))
    return results


def page_map_cost(reference, pages, threads):
    """page_map in the module over velloris_page_map from C, each page timed once by each:
    the ratios' median, lowest and highest; the median times of the two; and the median share
    of the module's own work, timed around its call into the library in the same call (which
    leaves out how the C call itself varies from one call to the next)."""
    height, width = pages[0].shape
    # The engines' blocks are made at their first page, on both sides, before the clock.
    velloris.page_map(pages[0], threads=threads)
    if reference.reference_page_map(threads, pages[0].ctypes.data, width, height, 1) < 0:
        raise SystemExit("benchmark: the C call of velloris_page_map failed")
    library = velloris._pages._library(velloris._library_path)
    call = library.velloris_page_map
    inner = [0.0]

    def timed(*args):
        start = time.perf_counter()
        try:
            return call(*args)
        finally:
            inner[0] = time.perf_counter() - start

    ratios, own, module_times, c_times = [], [], [], []
    library.velloris_page_map = timed
    try:
        for n, page in enumerate(pages):
            def module():
                start = time.perf_counter()
                velloris.page_map(page, threads=threads)
                return time.perf_counter() - start

            def c_call():
                return reference.reference_page_map(threads, page.ctypes.data, width, height, 1)
            # Whichever goes second finds the page in the caches the first left, so they take
            # turns.
            if n % 2 == 0:
                whole = module()
                direct = c_call()
            else:
                direct = c_call()
                whole = module()
            if direct < 0:
                raise SystemExit("benchmark: the C call of velloris_page_map failed")
            ratios.append(whole / direct)
            own.append(whole / inner[0] - 1)
            module_times.append(whole)
            c_times.append(direct)
    finally:
        library.velloris_page_map = call

    def median(values):
        return sorted(values)[len(values) // 2]
    return (median(ratios), min(ratios), max(ratios), median(module_times), median(c_times),
            median(own), max(own))


def thread_images():
    count, side = THREAD_IMAGES
    rng = np.random.default_rng(5)
    return [rng.integers(0, 256, (side, side), dtype=np.uint8) // (1 + k % 4) * (1 + k % 4)
            for k in range(count)]


def c_threads_speedup(reference, rounds):
    """The same sweeps from C: one pthread against 8, each with its own engine."""
    images = thread_images()
    table = (ctypes.c_void_p * len(images))(*(image.ctypes.data for image in images))
    times, cpu = {}, {}
    for workers in (1, 8):
        runs = []
        for _ in range(rounds):
            processor = time.process_time()
            wall = reference.reference_sweeps(workers, table, len(images), images[0].size)
            runs.append((wall, (time.process_time() - processor) / len(images)))
        times[workers], cpu[workers] = min(runs)
        if times[workers] < 0:
            raise SystemExit("benchmark: a C sweep failed")
    return times[1], times[8], cpu


def threads_speedup(rounds):
    images = thread_images()
    for image in images:
        velloris.auto_threshold(image, threads=1)

    def one_thread():
        for image in images:
            velloris.auto_threshold(image, threads=1)

    def eight_threads(before_the_clock=False):
        # Each thread takes the next image left, as a pool of workers does: the images differ in
        # cost, and a fixed share per thread would time the thread that drew the dearest ones.
        # With before_the_clock, the threads are started before the time taken (returned), as
        # those of a pool that exists already are: the time Python takes to start a thread
        # (each start waits until the new thread runs, which a loaded machine can delay by
        # milliseconds) is left out.
        left = iter(images)
        lock = threading.Lock()
        go = threading.Barrier(9 if before_the_clock else 1)

        def work():
            go.wait()
            while True:
                with lock:
                    image = next(left, None)
                if image is None:
                    return
                velloris.auto_threshold(image, threads=1)
        threads = [threading.Thread(target=work) for _ in range(8)]
        for thread in threads:
            thread.start()
        start = time.perf_counter()
        if before_the_clock:
            go.wait()
        for thread in threads:
            thread.join()
        return time.perf_counter() - start

    eight_threads()
    single = best(one_thread, rounds)
    eight = best(eight_threads, rounds)
    pool = min(eight_threads(before_the_clock=True) for _ in range(rounds))
    # The processors the eight threads had: CPU time over wall time of one more run.
    cpu = time.process_time()
    wall = time.perf_counter()
    eight_threads()
    busy = (time.process_time() - cpu) / (time.perf_counter() - wall)
    # The most 8 workers taking the images in turn could give, with each image costing what
    # it costs alone: the images' sum over the busiest worker's share.
    costs = [best(lambda image=image: velloris.auto_threshold(image, threads=1), 3)
             for image in images]
    workers = [0.0] * 8
    for cost in costs:
        workers[workers.index(min(workers))] += cost
    return single, eight, pool, busy, sum(costs) / max(workers)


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
    parser.add_argument("--pages", type=int, default=9,
                        help="A4 pages for the page_map figure, each timed once")
    parser.add_argument("--smoke", action="store_true",
                        help="small images, each step once: seconds, to check the script")
    args = parser.parse_args()
    rounds, page_count, dpi = args.rounds, max(1, args.pages), 300
    from skimage import data
    images = {"512 x 512": data.camera(), "A4 300 dpi": a4_page()}
    if args.smoke:
        global THREAD_IMAGES
        rounds, THREAD_IMAGES, page_count, dpi = 1, (8, 128), 2, 100
        images = {"128 x 128": data.camera()[::4, ::4].copy(), "A4 100 dpi": a4_page(dpi=100)}
    print(f"velloris {velloris.__version__} on {os.cpu_count()} processors "
          f"({len(os.sched_getaffinity(0))} usable), best of {rounds}")
    with tempfile.TemporaryDirectory() as folder:
        reference = c_reference(folder)
        for label, image in images.items():
            for name, (whole, direct, share, *fresh) in module_cost(reference, image,
                                                                    rounds).items():
                print(f"{label:10} {name:14} module {whole * 1e3:9.4f} ms, C call "
                      f"{direct * 1e3:9.4f} ms (best of each): the module's own cost "
                      f"{share * 100:5.1f}% (median of the pairs; target < 5%)")
                if fresh:
                    # The C loop above writes into one map made before; the module hands a new
                    # array back from each call, as a C function that allocates its result does
                    # (into the same block as the module's arrays).
                    print(f"{'':25} against a C call that allocates its byte map each time "
                          f"(malloc and free, the module's block): {fresh[0] * 100:5.1f}%")
        pages = [a4_page(seed=11 + n, dpi=dpi) for n in range(page_count)]
        for threads in (0, 1):
            ratio, low, high, whole, direct, own, most = page_map_cost(reference, pages, threads)
            print(f"A4 {dpi} dpi page_map, threads={threads}: module {whole * 1e3:.2f} ms, C call "
                  f"{direct * 1e3:.2f} ms (medians of {len(pages)} pages, each timed once): "
                  f"module / C call {ratio:.3f}, from {low:.3f} to {high:.3f} (target <= 1.05)")
            print(f"{'':25} the module's work around its call into the library: "
                  f"{own * 100:.2f}% of that call (median; at most {most * 100:.2f}%)")
        c_single, c_eight, c_cpu = c_threads_speedup(reference, rounds)
    page = list(images.values())[1]
    ours = best(lambda: velloris.binarize(page, 128), rounds)
    numpys = best(lambda: page > 255 - 128, rounds)
    print(f"A4 binarize {ours * 1e3:.3f} ms, numpy image > 255 - t {numpys * 1e3:.3f} ms: "
          f"{ours / numpys:.2f} times numpy's (target <= 1.5)")
    single, eight, pool, busy, schedule = threads_speedup(rounds)
    count, side = THREAD_IMAGES
    print(f"{count} images of {side} x {side}, threads=1: one Python thread "
          f"{single * 1e3:.1f} ms, 8 threads {eight * 1e3:.1f} ms: {single / eight:.2f} times as fast "
          f"(target >= 6 on 15 cores); the 8 threads kept {busy:.1f} processors busy, "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"    8 threads started before the clock: {pool * 1e3:.1f} ms, "
          f"{single / pool:.2f} times as fast")
    print(f"the same from C, 8 pthreads against one: {c_single * 1e3:.1f} ms against "
          f"{c_eight * 1e3:.1f} ms, {c_single / c_eight:.2f} times as fast (the ceiling); the "
          f"images' costs allow at most {schedule:.2f} times to 8 workers taking them in turn")
    print(f"    the processor time of an image from C, one pthread against 8: "
          f"{c_cpu[1] * 1e3:.2f} ms against {c_cpu[8] * 1e3:.2f} ms")
    seen = strace_calls()
    if seen is None:
        print("strace: not installed")
    else:
        print(f"strace: {len(seen)} opens or writes during 150 calls (target 0)")
        for line in seen[:10]:
            print("   ", line)


if __name__ == "__main__":
    main()
