#!/usr/bin/python3
"""velloris-dask with its LocalCluster default against one `velloris auto`, on generated A4 pages.

  bench/dask/run.py [--pages 300] [--workers 1,2,4] [--velloris build/ci/tool/velloris]
                    [--scratch DIR] [--repeat N]
  bench/dask/run.py --smoke

Every figure is a whole process's wall time, the cluster's start included: velloris-dask with
its default workers, then with each --workers given. Also measured: the
tool's time per page (one page, one thread), the cost of starting the tool, and the scheduler's
cost per task (no-op tasks on a LocalCluster), from which the shard size is argued.
The module is taken from PYTHONPATH (build/<preset>/python), else from build/ci/python.
--smoke runs every step in seconds, on six small pages (A4 at 100 dpi) once, with one worker:
it checks that the script works (scripts/test runs it), and its figures mean nothing.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import page_maker  # noqa: E402

DISTINCT = 10  # distinct pages, copied to make the batch


def make_pages(folder, count, dpi=300):
    """Clean A4 scans: the page maker's strokes pages without grain, each in one ink, with a
    little speckle, so that a page is quick for the tool and the runner's own cost shows. Ten
    distinct pages are copied to `count` files, so that making them stays quick; the tool works
    each file anew."""
    os.makedirs(folder, exist_ok=True)
    made = []
    for i in range(DISTINCT):
        page = page_maker.a4_scan(dpi, 300 + i, paper=212.0 - 2 * i, grain=0.0, ink=30.0 + 5 * i,
                                  ink_spread=0.0, specks=0.002)
        name = os.path.join(folder, f"distinct-{i}.png")
        Image.fromarray(page, "L").save(name, dpi=(dpi, dpi))
        made.append(name)
    pages = os.path.join(folder, "pages")
    os.makedirs(pages, exist_ok=True)
    for n in range(count):
        shutil.copyfile(made[n % DISTINCT], os.path.join(pages, f"page-{n:04d}.png"))
    return pages


def timed(command, env=None):
    start = time.monotonic()
    subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def scheduler_cost_per_task(tasks=2000):
    """Seconds of the scheduler's round trip per task: no-op tasks on a LocalCluster of 4
    workers, submitted at once and gathered."""
    import distributed

    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            client.gather(client.map(lambda x: x, range(100)))  # warm
            start = time.monotonic()
            client.gather(client.map(lambda x: x, range(tasks), pure=False))
            return (time.monotonic() - start) / tasks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pages", type=int, default=300)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--velloris", default=os.path.join(SOURCE, "build/ci/tool/velloris"))
    parser.add_argument("--scratch", default=None)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--smoke", action="store_true",
                        help="six small pages, each step once: seconds, to check the script")
    args = parser.parse_args()
    dpi, times, tasks = 300, 3, 2000
    if args.smoke:
        dpi, times, tasks = 100, 1, 20
        args.pages, args.workers, args.repeat = 6, "1", 1
    tool = os.path.abspath(args.velloris)
    env = dict(os.environ, VELLORIS_CLI=tool)
    if not any(os.path.isfile(os.path.join(p, "velloris", "dask_runner.py"))
               for p in env.get("PYTHONPATH", "").split(os.pathsep) if p):
        env["PYTHONPATH"] = os.pathsep.join(
            [os.path.join(SOURCE, "build/ci/python"), env.get("PYTHONPATH", "")])
    scratch = args.scratch or tempfile.mkdtemp(prefix="velloris-dask-bench-")
    print(f"scratch {scratch}; {os.cpu_count()} cores, {len(os.sched_getaffinity(0))} usable")
    pages = make_pages(os.path.join(scratch, "in"), args.pages, dpi)

    one = os.path.join(scratch, "distinct-one")
    os.makedirs(one, exist_ok=True)
    page = os.path.join(scratch, "in", "distinct-0.png")
    starts = [timed([tool, "--version"]) for _ in range(20 if times > 1 else 1)]
    single_page = [timed([tool, "auto", page, "-o", one, "-q", "--threads", "1"])
                   for _ in range(times)]
    print(f"tool start (velloris --version): {statistics.median(starts) * 1000:.1f} ms")
    print(f"one A4 page, one thread, whole process: {statistics.median(single_page):.2f} s")
    print(f"scheduler per no-op task: {scheduler_cost_per_task(tasks) * 1000:.2f} ms")
    # The runner's fixed cost, its cluster's start and stop among it: one page, whole process.
    lone = os.path.join(scratch, "distinct-lone")
    os.makedirs(lone, exist_ok=True)
    shutil.copyfile(page, os.path.join(lone, "page.png"))
    fixed = []
    for _ in range(times):
        shutil.rmtree(one)
        fixed.append(timed([sys.executable, "-m", "velloris.dask_runner", "auto", lone, "-o",
                            one, "-q"], env))
    print(f"velloris-dask on that one page, whole process: {statistics.median(fixed):.2f} s, "
          f"{statistics.median(fixed) - statistics.median(single_page):.2f} s more")

    rows = []
    for round_ in range(args.repeat):
        out = os.path.join(scratch, "out-single")
        shutil.rmtree(out, ignore_errors=True)
        seconds = timed([tool, "auto", pages, "-o", out, "-q"])
        rows.append(("velloris auto (default)", seconds))
        # Each run's outputs are removed once timed: with byte maps, 300 A4 pages write 2.6 GB.
        shutil.rmtree(out)
        for workers in [None] + [int(w) for w in args.workers.split(",")]:
            out = os.path.join(scratch, f"out-dask-{workers}")
            shutil.rmtree(out, ignore_errors=True)
            chosen = [] if workers is None else ["--workers", str(workers)]
            seconds = timed([sys.executable, "-m", "velloris.dask_runner", "auto", pages, "-o",
                             out, *chosen], env)
            rows.append(("velloris-dask (default)" if workers is None else
                         f"velloris-dask --workers {workers}", seconds))
            # What the final run costs once every page is done: the whole batch, each skipped.
            seconds = timed([tool, "auto", pages, "-o", out, "-q", "--skip-existing",
                             "--summary", "s.csv"])
            rows.append(("final run alone (all skipped)", seconds))
            shutil.rmtree(out)
    single = statistics.median(s for name, s in rows if name.startswith("velloris auto"))
    width, height = page_maker.a4(dpi)
    print(f"\n{args.pages} A4 pages ({width} x {height}), PNG in, default outputs; wall time "
          "of the whole command")
    print(f"{'command':32} {'seconds':>8} {'pages/s':>8} {'vs auto':>8}")
    for name in dict.fromkeys(name for name, _ in rows):
        seconds = statistics.median(s for n, s in rows if n == name)
        print(f"{name:32} {seconds:8.1f} {args.pages / seconds:8.2f} {single / seconds:8.2f}")
    if args.repeat > 1:
        # Each round against the tool's run of the same round, which the machine's other work
        # slowed about as much.
        tools = [s for n, s in rows if n.startswith("velloris auto")]
        for name in dict.fromkeys(n for n, _ in rows if n.startswith("velloris-dask")):
            mine = [s for n, s in rows if n == name]
            print(f"{name} by round: " + ", ".join(f"{t / m:.2f}" for t, m in zip(tools, mine)))
    if args.scratch is None:
        shutil.rmtree(scratch)
    else:
        shutil.rmtree(os.path.join(scratch, "distinct-one"))
        shutil.rmtree(os.path.join(scratch, "distinct-lone"))


if __name__ == "__main__":
    main()
