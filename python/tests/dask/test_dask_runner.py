"""velloris-dask against one `velloris auto` over the same pages, on a real cluster of
processes on 127.0.0.1: a dask-scheduler and two dask-worker processes, and the LocalCluster
default. One worker is killed with SIGKILL in the middle of a shard; the run must still end with
every page done once, as the single run did them.

The tool under test is $VELLORIS_CLI; the module is found on PYTHONPATH.
"""
import csv
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "support"))
import page_maker  # noqa: E402

PAGES = 40
# Only against a hang: a healthy run takes seconds.
TIMEOUT = 300
PYTHON = sys.executable

# Run instead of the tool: the first shard's run (the one with --base-dir) that starts once
# GATE_AFTER maps exist writes its own and its worker's process ids and waits, so that the test
# kills that worker while it is in the middle of a shard. Every other run is the tool's.
GATE = """#!/bin/bash
if [[ " $* " == *" --base-dir "* ]] && [ "$(find "$GATE_OUT" -name '*-bw.png' 2>/dev/null | wc -l)" -ge "$GATE_AFTER" ] &&
        mkdir "$GATE_DIR" 2>/dev/null; then
    echo "$$ $PPID" > "$GATE_DIR/pids.tmp" && mv "$GATE_DIR/pids.tmp" "$GATE_DIR/pids"
    for _ in $(seq 2400); do sleep 0.05; done
    touch "$GATE_DIR/outlived-its-worker"
fi
exec "$GATE_TOOL" "$@"
"""

# Run instead of the tool: kills itself with SIGSEGV where CRASH_IN says, in each shard's run
# (the runs with --base-dir) or in the final run (--skip-existing without --base-dir); every
# other run is the tool's.
CRASH = """#!/bin/bash
ulimit -c 0
shard=no; [[ " $* " == *" --base-dir "* ]] && shard=yes
if { [ "$CRASH_IN" = shard ] && [ $shard = yes ]; } ||
        { [ "$CRASH_IN" = final ] && [ $shard = no ] &&
          [[ " $* " == *" --skip-existing "* ]]; }; then
    kill -SEGV $$
fi
exec "$CRASH_TOOL" "$@"
"""

# Run instead of the tool: the tool with no help text and nothing on standard error, so that a
# runner that read either would go wrong.
TEXTLESS = """#!/bin/bash
for word in "$@"; do
    case "$word" in -h|--help) exit 0 ;; esac
done
exec "$TEXTLESS_TOOL" "$@" 2>/dev/null
"""

# The command velloris-dask as the Debian package installs it.
INSTALLED_COMMAND = (pathlib.Path(__file__).resolve().parents[3] / "cmake" / "debian" /
                     "python3" / "velloris-dask")


def progress_line(line):
    """Whether `line` is the progress line, which a run that is not quiet prints now and then and
    once at the end: "velloris-dask: 3/40 images, 12.0 images/s, 2 workers"."""
    head, _, rest = line.partition(" images, ")
    done, _, total = head.removeprefix("velloris-dask: ").partition("/")
    return head.startswith("velloris-dask: ") and done.isdigit() and total.isdigit() and rest


def ending(err):
    """Standard error without the progress lines: how the run ended."""
    return [line for line in err.splitlines() if not progress_line(line)]


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("VELLORIS_CLI", "")
    assert os.path.isfile(path), "set VELLORIS_CLI to the velloris tool of the same build"
    return os.path.abspath(path)


def write_pgm(path, grey):
    with open(path, "wb") as file:
        file.write(b"P5 %d %d 255\n" % (grey.shape[1], grey.shape[0]))
        file.write(grey.astype(np.uint8).tobytes())


@pytest.fixture(scope="session")
def pages(tmp_path_factory):
    """40 small pages of dark strokes on a lit, noisy ground, in two folders."""
    top = tmp_path_factory.mktemp("pages") / "scans"
    for i in range(PAGES):
        folder = top / ("box1" if i < PAGES // 2 else "box2")
        folder.mkdir(parents=True, exist_ok=True)
        grey = page_maker.strokes_page(200, 150, [25, i], paper=205.0 + i % 7, grain=9.0,
                                       lines=(14, 145, 11), margins=(6, 6), ink=50.0,
                                       ink_spread=18.0, paragraph_gaps=0.3)
        write_pgm(folder / f"{i % (PAGES // 2):04d}.pgm", grey)
    return top


@pytest.fixture(scope="session")
def single_run(tool, pages, tmp_path_factory):
    """The reference: one `velloris auto` over the same pages."""
    out = tmp_path_factory.mktemp("single") / "out"
    subprocess.run([tool, "auto", str(pages), "-o", str(out), "--summary", "s.csv", "--report",
                    "r.html", "-q"], check=True, timeout=TIMEOUT)
    return out


def summary_rows(path):
    """The summary's rows without timing columns, if the tool writes any."""
    with open(path, newline="") as file:
        rows = list(csv.DictReader(file))
    return [{k: v for k, v in row.items() if "second" not in k and "time" not in k}
            for row in rows]


@pytest.fixture(scope="session")
def keeps_skipped_rows(tool, pages, tmp_path_factory):
    """Whether the tool keeps a skipped page's earlier row with --skip-existing. Until it does,
    a resumed run's summary lists the pages done earlier as skipped without their numbers."""
    page = str(next(pages.rglob("*.pgm")))
    out = tmp_path_factory.mktemp("probe") / "out"
    for _ in range(2):
        subprocess.run([tool, "auto", page, "-o", str(out), "--summary", "s.csv",
                        "--skip-existing", "-q"], check=True, timeout=TIMEOUT)
    return summary_rows(out / "s.csv")[0]["status"] == "ok"


# The outputs compared byte for byte: maps, byte maps and pictures (the report's among them).
OUTPUTS = (".png", ".raw", ".pbm", ".tif", ".pdf", ".svg")


def maps(out):
    """The outputs by name. A tool killed with its worker leaves the temporary files of the page
    it was writing (.velloris-partial-PID-..., .velloris-save-PID-...) until a later run in that
    folder sees their process gone: no outputs, so left out."""
    return {p.relative_to(out): p.read_bytes() for p in out.rglob("*") if p.is_file()
            and p.name.endswith(OUTPUTS) and not p.name.startswith(".velloris-")}


def check_same_as_single_run(out, single, keeps_rows):
    """Every page done once, as the single run did it: the same outputs, byte for byte, and the
    same summary apart from timing."""
    reference = summary_rows(single / "s.csv")
    assert len(reference) == PAGES and {row["status"] for row in reference} == {"ok"}
    rows = summary_rows(out / "s.csv")
    assert maps(out) == maps(single)
    if keeps_rows:
        assert rows == reference
        return
    # The tool lists a page its outputs already held as skipped, without numbers: every row is
    # still there once, in input order, and says so.
    assert [(r["file"], r["page"]) for r in rows] == [(r["file"], r["page"]) for r in reference]
    assert {(r["status"], r["message"]) for r in rows} == {("skipped", "its outputs exist")}


def stop(processes):
    for process in processes:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()


class Cluster:
    """A dask-scheduler and dask-worker processes on 127.0.0.1, each in its own session."""

    def __init__(self, folder, env):
        self.folder = folder
        self.env = env
        self.scheduler_file = folder / "scheduler.json"
        self.workers = []
        self.scheduler = self._start(
            ["dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--scheduler-file", str(self.scheduler_file)], "scheduler")
        deadline = time.monotonic() + TIMEOUT
        while not self.scheduler_file.exists():
            assert self.scheduler.poll() is None, (folder / "scheduler.log").read_text()
            assert time.monotonic() < deadline
            time.sleep(0.05)
        self.address = json.loads(self.scheduler_file.read_text())["address"]

    def _start(self, command, name, prefix=(), env=None):
        log = open(self.folder / f"{name}.log", "wb")
        return subprocess.Popen([*prefix, *command], stdout=log, stderr=subprocess.STDOUT,
                                env=env or self.env, start_new_session=True)

    def add_worker(self, name, prefix=(), env=None):
        # No nanny: a killed worker stays dead, and its shard must go to the other one.
        self.workers.append(self._start(
            ["dask-worker", self.address, "--host", "127.0.0.1", "--nthreads", "1",
             "--no-nanny", "--no-dashboard", "--name", name], name, prefix, env))

    def wait_for_workers(self, count):
        import distributed

        with distributed.Client(self.address, timeout=TIMEOUT) as client:
            client.wait_for_workers(count, timeout=TIMEOUT)

    def stop(self):
        stop(self.workers + [self.scheduler])


@pytest.fixture
def env(tool, tmp_path):
    env = dict(os.environ, VELLORIS_CLI=tool, PYTHONDONTWRITEBYTECODE="1",
               DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="5s")
    return env


@pytest.fixture
def cluster(tmp_path, env):
    cluster = Cluster(tmp_path, env)
    yield cluster
    cluster.stop()


def gated(tool, tmp_path, env, out, after):
    """The tool behind GATE, and the environment that arms it."""
    gate = tmp_path / "gated-velloris"
    gate.write_text(GATE)
    gate.chmod(0o755)
    env = dict(env, GATE_TOOL=tool, GATE_OUT=str(out), GATE_AFTER=str(after),
               GATE_DIR=str(tmp_path / "gate"))
    return str(gate), env, tmp_path / "gate" / "pids"


def start_runner(args, env, cwd):
    return subprocess.Popen([PYTHON, "-m", "velloris.dask_runner", *args], cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)


def kill_gated_worker(pids, runner, worker_pids):
    """Waits until a gated run holds a shard, then kills its worker with SIGKILL; gives the gated
    run's own process id."""
    deadline = time.monotonic() + TIMEOUT
    while not pids.exists():
        assert runner.poll() is None, runner.communicate()
        assert time.monotonic() < deadline, "no shard was started after the gate's maps"
        time.sleep(0.02)
    gated_run, worker = (int(word) for word in pids.read_text().split())
    if worker_pids is not None:
        assert worker in worker_pids
    os.kill(worker, signal.SIGKILL)
    return gated_run


def wait_gone(pid, pids):
    """The gated run dies with its worker rather than run on beside the shard's rerun."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
        except FileNotFoundError:
            break
        time.sleep(0.02)
    assert not (pids.parent / "outlived-its-worker").exists()


def finish(runner):
    try:
        out, err = runner.communicate(timeout=TIMEOUT)
    finally:
        stop([runner])
    return runner.returncode, err.decode(errors="replace")


def test_a_worker_killed_mid_shard_loses_and_doubles_nothing(tool, pages, single_run, cluster,
                                                             env, tmp_path, keeps_skipped_rows):
    out = tmp_path / "out"
    gate, env, pids = gated(tool, tmp_path, env, out, after=10)
    cluster.add_worker("w1", env=env)
    cluster.add_worker("w2", env=env)
    cluster.wait_for_workers(2)
    runner = start_runner([
        "auto", str(pages), "-o", str(out), "--summary", "s.csv", "--report", "r.html",
        "--scheduler", cluster.address, "--shard-pages", "4", "--velloris", gate], env, tmp_path)
    gated_run = kill_gated_worker(pids, runner, [w.pid for w in cluster.workers])
    wait_gone(gated_run, pids)
    status, err = finish(runner)
    assert status == 0, err
    assert f"velloris-dask: {PAGES}/{PAGES} images" in err
    assert cluster.workers[0].poll() is not None or cluster.workers[1].poll() is not None
    check_same_as_single_run(out, single_run, keeps_skipped_rows)
    assert (out / "r.html").is_file()


def test_the_local_cluster_default_survives_a_killed_worker(tool, pages, single_run, env,
                                                            tmp_path, keeps_skipped_rows):
    out = tmp_path / "out"
    # Shards of one page: with at most 36 threads, later shards start only once earlier ones
    # have written their maps.
    gate, env, pids = gated(tool, tmp_path, env, out, after=4)
    runner = start_runner(["auto", str(pages), "-o", str(out), "--summary", "s.csv", "--report",
                           "r.html", "--workers", "2", "--shard-pages", "1", "--velloris", gate],
                          env, tmp_path)
    gated_run = kill_gated_worker(pids, runner, None)
    wait_gone(gated_run, pids)
    status, err = finish(runner)
    assert status == 0, err
    check_same_as_single_run(out, single_run, keeps_skipped_rows)


def test_the_scheduler_going_away_fails_the_run_and_a_rerun_resumes(
        tool, pages, single_run, cluster, env, tmp_path, keeps_skipped_rows):
    out = tmp_path / "out"
    gate, gate_env, pids = gated(tool, tmp_path, env, out, after=6)
    cluster.add_worker("w1", env=gate_env)
    cluster.wait_for_workers(1)
    args = ["auto", str(pages), "-o", str(out), "--summary", "s.csv", "--report", "r.html",
            "--shard-pages", "3"]
    runner = start_runner([*args, "--scheduler", cluster.address, "--velloris", gate],
                          gate_env, tmp_path)
    deadline = time.monotonic() + TIMEOUT
    while not pids.exists():
        assert runner.poll() is None and time.monotonic() < deadline, runner.communicate()
        time.sleep(0.02)
    os.killpg(cluster.scheduler.pid, signal.SIGKILL)
    status, err = finish(runner)
    assert status == 3, err
    # One line of the runner's, none of Dask's logs or tracebacks.
    assert len(ending(err)) == 1, err
    [line] = ending(err)
    assert line.startswith("velloris-dask: the scheduler went away"), err
    assert not (out / "s.csv").exists()
    cluster.stop()
    # The same command on a new scheduler: the pages done are skipped, the others done.
    (tmp_path / "again").mkdir()
    again = Cluster(tmp_path / "again", env)
    try:
        again.add_worker("w1")
        again.wait_for_workers(1)
        status, err = finish(start_runner([*args, "--scheduler", again.address], env, tmp_path))
        assert status == 0, err
    finally:
        again.stop()
    check_same_as_single_run(out, single_run, keeps_skipped_rows)


def test_a_worker_that_cannot_see_the_output_folder_is_refused(tool, pages, cluster, env,
                                                               tmp_path):
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        pytest.skip("no private mount namespace for an unprivileged user here (unshare -rm)")
    # A worker whose view of this test's folder is an empty file system of its own.
    hide = ["unshare", "-rm", "sh", "-c", f'mount -t tmpfs none "{tmp_path}" && exec "$@"', "-"]
    cluster.add_worker("blind", prefix=hide)
    cluster.wait_for_workers(1)
    out = tmp_path / "out"
    status, err = finish(start_runner(["auto", str(pages), "-o", str(out), "--summary", "s.csv",
                                       "--scheduler", cluster.address], env, tmp_path))
    assert status == 3, err
    assert "a worker cannot see the output folder" in err
    assert "blind" in err or "127.0.0.1" in err
    assert not [p for p in out.rglob("*") if p.is_file()], "a page was done for a blind worker"


def test_usage_errors_are_the_tools_and_nothing_starts(tool, pages, env, tmp_path):
    cases = [
        (["auto", str(pages)], "-o OUT is needed"),
        (["auto", str(pages), "-o", "out", "--summary", "s.txt"], "must end in .csv"),
        (["auto", str(pages), "-o", "out", "--method", "magic"], "--method"),
        (["auto", str(pages), "-o", "out", "--shard-pages", "0"], "--shard-pages"),
        (["binarize", str(pages), "-o", "out"], "the command is auto"),
    ]
    for args, message in cases:
        status, err = finish(start_runner(args, env, tmp_path))
        assert status == 2, (args, err)
        assert message in err, (args, err)
    assert not (tmp_path / "out").exists()


def test_a_failed_page_is_a_failed_row_as_in_the_tool(tool, pages, env, tmp_path,
                                                       keeps_skipped_rows):
    batch = tmp_path / "batch"
    batch.mkdir()
    for page in sorted(pages.rglob("*.pgm"))[:3]:
        shutil.copyfile(page, batch / page.name)
    (batch / "0001.pgm").write_bytes((batch / "0001.pgm").read_bytes()[:500])
    single = tmp_path / "single"
    done = subprocess.run([tool, "auto", str(batch), "-o", str(single), "--summary", "s.csv",
                           "-q"], capture_output=True, timeout=TIMEOUT)
    assert done.returncode == 1
    out = tmp_path / "out"
    status, err = finish(start_runner(["auto", str(batch), "-o", str(out), "--summary", "s.csv",
                                       "--workers", "1", "--shard-pages", "1"], env, tmp_path))
    assert status == 1, err
    assert maps(out) == maps(single)
    rows, reference = summary_rows(out / "s.csv"), summary_rows(single / "s.csv")
    assert [r["status"] for r in reference] == ["ok", "failed", "ok"]
    assert rows[1] == reference[1]
    if keeps_skipped_rows:
        assert rows == reference


def test_a_tool_killed_by_a_signal_ends_the_run_with_one_line(tool, pages, env, tmp_path):
    batch = tmp_path / "batch"
    batch.mkdir()
    for page in sorted(pages.rglob("*.pgm"))[:3]:
        shutil.copyfile(page, batch / page.name)
    crash = tmp_path / "crashing-velloris"
    crash.write_text(CRASH)
    crash.chmod(0o755)
    cases = [
        ("shard", "velloris-dask: shard 0: velloris was killed by SIGSEGV (signal 11) on every "
                  "try, last on tcp://"),
        ("final", "velloris-dask: the final run of velloris over the whole batch was killed by "
                  "SIGSEGV (signal 11): no summary or report was written"),
    ]
    for where, beginning in cases:
        out = tmp_path / f"out-{where}"
        status, err = finish(start_runner(
            ["auto", str(batch), "-o", str(out), "--summary", "s.csv", "--workers", "1",
             "--shard-pages", "3", "--velloris", str(crash)],
            dict(env, CRASH_IN=where, CRASH_TOOL=tool), tmp_path))
        assert status == 3, (where, err)
        [line] = ending(err)
        assert line.startswith(beginning), (where, err)
        assert not (out / "s.csv").exists(), where


def small_batch(pages, tmp_path):
    batch = tmp_path / "batch"
    batch.mkdir()
    for page in sorted(pages.rglob("*.pgm"))[:3]:
        shutil.copyfile(page, batch / page.name)
    return batch


def test_the_installed_command_runs_a_local_cluster_to_the_end(tool, pages, env, tmp_path):
    """The command's own file, which the LocalCluster's worker processes start from: only the
    program runs the batch, not each worker again (a run that never ends)."""
    batch = small_batch(pages, tmp_path)
    subprocess.run([tool, "auto", "batch", "-o", "single", "--summary", "s.csv", "-q"],
                   cwd=tmp_path, check=True, timeout=TIMEOUT)
    runner = subprocess.Popen([PYTHON, str(INSTALLED_COMMAND), "auto", "batch", "-o", "out",
                               "--summary", "s.csv", "--workers", "2", "--shard-pages", "1"],
                              cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, start_new_session=True)
    try:
        runner.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the installed velloris-dask did not end in 120 s")
    finally:
        stop([runner])
    assert runner.returncode == 0
    assert (tmp_path / "out" / "s.csv").read_bytes() == (tmp_path / "single" / "s.csv").read_bytes()
    assert maps(tmp_path / "out") == maps(tmp_path / "single")


def test_the_tools_text_is_not_read(tool, pages, env, tmp_path):
    """Options that take a value are known from the tool's listing of its options, and the
    shards' progress from its stream: a tool with no help text and silent on standard error is
    run as the tool itself is."""
    small_batch(pages, tmp_path)
    textless = tmp_path / "textless-velloris"
    textless.write_text(TEXTLESS)
    textless.chmod(0o755)
    options = ["--method", "sauvola", "--window", "31", "--k", "0.3", "--summary", "s.csv"]
    subprocess.run([tool, "auto", "batch", "-o", "single", *options, "-q"], cwd=tmp_path,
                   check=True, timeout=TIMEOUT)
    status, err = finish(start_runner(
        ["auto", "batch", "-o", "out", *options, "--workers", "1", "--shard-pages", "2",
         "--velloris", str(textless)], dict(env, TEXTLESS_TOOL=tool), tmp_path))
    assert status == 0, err
    assert "velloris-dask: 3/3 images" in err
    assert maps(tmp_path / "out") == maps(tmp_path / "single")
    rows = summary_rows(tmp_path / "out" / "s.csv")
    assert [r["method"] for r in rows] == ["sauvola"] * 3
    assert rows == summary_rows(tmp_path / "single" / "s.csv")


def test_a_shard_reports_the_inputs_done_from_the_tools_stream(tool, pages, tmp_path,
                                                                 monkeypatch):
    """A shard's progress events, sent to the client as it goes, count the inputs the tool's
    stream says are done, whatever the tool prints (here nothing at all)."""
    import distributed

    from velloris.dask_runner import run_shard

    class Worker:
        address = "tcp://127.0.0.1:1"
        nthreads = 1

        def __init__(self):
            self.events = []

        def log_event(self, topic, message):
            self.events.append((topic, message))

    worker = Worker()
    monkeypatch.setattr(distributed, "get_worker", lambda: worker)
    monkeypatch.setenv("TEXTLESS_TOOL", tool)
    textless = tmp_path / "textless-velloris"
    textless.write_text(TEXTLESS)
    textless.chmod(0o755)
    names = [os.fsencode(page) for page in sorted(pages.rglob("*.pgm"))[:3]]
    result = run_shard(7, ["-o", str(tmp_path / "out"), "--jobs", "1"], names, str(textless),
                       str(tmp_path), {}, {})
    assert result == (7, 3, 0)
    # The first input done is sent at once; later ones at most every half second.
    assert worker.events[0] == ("velloris-dask-progress", (7, 1))
    assert [done for _, (_, done) in worker.events] == sorted(done for _, (_, done) in
                                                              worker.events)


def test_shards_shrink_towards_the_end_and_keep_the_order():
    from velloris.dask_runner import cut_shards

    names = [b"p%d" % i for i in range(12)]
    entries = ([("found", n) for n in names[:10]] + [("refused", b"r")] +
               [("given", n) for n in names[10:]])
    # 12 inputs planned, 2 threads: 12/4 -> 3, 9/4 -> 3, 6/4 -> 2, 4/4 -> 1, ..., the given two
    # in a shard of their own.
    sizes = [("found", 3), ("found", 3), ("found", 2), ("found", 1), ("found", 1),
             ("given", 1), ("given", 1)]
    shards = cut_shards(entries, 0, 2)
    assert [(kind, len(part)) for kind, part in shards] == sizes
    assert [n for _, part in shards for n in part] == names
    assert [len(part) for _, part in cut_shards(entries, 4, 2)] == [4, 4, 2, 2]
    assert {len(part) for _, part in cut_shards([("found", b"x")] * 1000, 0, 1)} <= set(
        range(1, 65))
    assert len(cut_shards([("found", b"x")] * 1000, 0, 1)[0][1]) == 64


def test_the_tool_is_tied_to_its_worker_with_setpriv_and_without():
    """The parent death signal a shard's tool gets, read back in the started process itself
    (prctl PR_GET_PDEATHSIG): util-linux's setpriv where the probe found one, else the forked
    child's own prctl."""
    from velloris.dask_runner import _tied_to_worker

    read_back = [PYTHON, "-c", "import ctypes; s = ctypes.c_int(); "
                 "ctypes.CDLL(None).prctl(2, ctypes.byref(s)); print(s.value)"]
    setpriv = shutil.which("setpriv")
    for tie in [None] + ([os.path.abspath(setpriv)] if setpriv else []):
        command, preexec = _tied_to_worker(read_back, tie)
        done = subprocess.run(command, preexec_fn=preexec, capture_output=True, text=True,
                              check=True, timeout=TIMEOUT)
        assert done.stdout.strip() == str(int(signal.SIGKILL)), (tie, done.stdout)
