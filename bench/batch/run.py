#!/usr/bin/python3
"""Pages per second of `velloris auto` on a batch of A4 scans, side by side in one run.

    run.py --tool build/package/tool/velloris [--baseline OTHER/velloris] [--pages 30] [--procs 15]
    run.py --tool build/ci/tool/velloris --smoke

--tool is best a Release build: build/package/tool/velloris (`cmake --workflow --preset package`,
which scripts/test runs) or build/bench/tool/velloris (the preset bench).

30 text-like A4 pages at 300 dpi (2480 x 3508, grey PNG) are made by tests/support/page_maker.py,
and each run writes --map {stem}.tif (Group 4), the only output asked for:
  (a) one process of the tool on all pages, --jobs left to its default;
  (b) the pages shared out among --procs processes of --threads 1 under xargs -P;
  (c) one page with every core, the tool against --baseline (another build, e.g. main's);
  (d) per page, the processor time of everything but the sweep: the tool's CPU on five pages
      with --jobs 1 --threads 1 --method driver, less the CPU of the sweeps alone on the same
      pixels (sweep_cpu.c, the engine's velloris_auto_threshold on one thread), over five.
Whole-process wall times, the best of --repeat runs; processor times from getrusage of the
children. The targets: (a) at least 0.9 x (b) in pages/s, (c) no slower than the baseline,
(d) at most 0.15 s of CPU a page.
--smoke runs every step in seconds, on three small pages (A4 at 100 dpi) once each: it checks
that the script works (scripts/test runs it), and its figures mean nothing.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import page_maker  # noqa: E402


def page(seed, dpi=300):
    """A scan-like A4 page of text at `dpi`: the page maker's strokes page with paragraph gaps."""
    return Image.fromarray(page_maker.a4_scan(dpi, seed, paragraph_gaps=0.08), "L")


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, repeat, cwd, before=None):
    """(best wall seconds, CPU seconds of that run) of a command."""
    best = None
    for _ in range(repeat):
        if before:
            before()
        cpu = children_cpu()
        start = time.perf_counter()
        subprocess.run(command, cwd=cwd, check=True, shell=isinstance(command, str),
                       stdout=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        cpu = children_cpu() - cpu
        if best is None or wall < best[0]:
            best = (wall, cpu)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--baseline", help="another build of the tool, for (c)")
    parser.add_argument("--pages", type=int, default=30)
    parser.add_argument("--procs", type=int, default=15)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", help="make the pages in this folder (kept) instead")
    parser.add_argument("--smoke", action="store_true",
                        help="three small pages, each step once: seconds, to check the script")
    args = parser.parse_args()
    dpi = 300
    if args.smoke:
        dpi = 100
        args.pages, args.procs, args.repeat = 3, 2, 1
    tool = os.path.abspath(args.tool)
    work = args.keep or tempfile.mkdtemp(prefix="velloris-bench-batch-")
    os.makedirs(work, exist_ok=True)
    pages = os.path.join(work, "pages")
    os.makedirs(pages, exist_ok=True)
    names = []
    for n in range(args.pages):
        name = "page%02d.png" % n
        if not os.path.exists(os.path.join(pages, name)):
            page(n, dpi).save(os.path.join(pages, name), dpi=(dpi, dpi))
        names.append(name)
    out = os.path.join(work, "out")

    def fresh():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    common = ["-o", out, "--map", "{stem}.tif", "--quiet"]
    processors = len(os.sched_getaffinity(0))
    size = page_maker.a4(dpi)
    print("%d A4 pages (%d x %d, grey PNG), %d processors to run on, best of %d"
          % (len(names), *size, processors, args.repeat))

    wall_a, cpu_a = timed([tool, "auto", *names, *common], args.repeat, pages, fresh)
    share = -(-len(names) // args.procs)
    xargs = ("printf '%%s\\n' %s | xargs -P%d -n%d %s auto --threads 1 %s"
             % (" ".join(names), args.procs, share, tool, " ".join("'%s'" % c for c in common)))
    wall_b, cpu_b = timed(xargs, args.repeat, pages, fresh)
    rate_a, rate_b = len(names) / wall_a, len(names) / wall_b
    print("(a) one process, default --jobs:        %6.2f s  %5.2f pages/s  (CPU %.1f s)"
          % (wall_a, rate_a, cpu_a))
    print("(b) %2d processes of --threads 1, xargs: %6.2f s  %5.2f pages/s  (CPU %.1f s)"
          % (args.procs, wall_b, rate_b, cpu_b))
    print("    (a) / (b) = %.2f (target at least 0.90)" % (rate_a / rate_b))

    one = [names[0], *common]
    wall_c, _ = timed([tool, "auto", *one], args.repeat + 2, pages, fresh)
    print("(c) one page, every core:               %6.3f s" % wall_c)
    if args.baseline:
        wall_base, _ = timed([os.path.abspath(args.baseline), "auto", *one], args.repeat + 2,
                             pages, fresh)
        print("    the baseline:                       %6.3f s  (this / baseline = %.2f, "
              "target at most 1.00)" % (wall_base, wall_c / wall_base))

    sweep = os.path.join(work, "sweep_cpu")
    subprocess.run(["cc", "-O2", "-o", sweep, os.path.join(HERE, "sweep_cpu.c"),
                    "-I", os.path.join(ROOT, "lib"),
                    "-L", os.path.dirname(os.path.realpath(tool)) + "/../",
                    "-Wl,-rpath," + os.path.dirname(os.path.realpath(tool)) + "/..",
                    "-lvelloris"], check=True)
    # (d) over a batch of the first five pages in one process (its start counted once), the
    # least of --repeat runs, less the sweep of each page alone, the least of three.
    first = names[:5]
    sweep_total = 0.0
    for name in first:
        grey = os.path.join(work, name + ".raw")
        with Image.open(os.path.join(pages, name)) as picture:
            with open(grey, "wb") as f:
                f.write(picture.convert("L").tobytes())
        sweep_total += float(subprocess.run([sweep, grey], capture_output=True, text=True,
                                            check=True).stdout.split()[0])
    cpu_tool = min(timed([tool, "auto", *first, *common, "--jobs", "1", "--threads", "1",
                          "--method", "driver"], 1, pages, fresh)[1]
                   for _ in range(args.repeat))
    print("(d) %d pages, one job, one thread: tool CPU %.3f s, their sweeps %.3f s"
          % (len(first), cpu_tool, sweep_total))
    print("    the rest, %.3f s a page (target at most 0.15)"
          % ((cpu_tool - sweep_total) / len(first)))
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
