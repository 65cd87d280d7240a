"""velloris-dask: one ``velloris auto`` batch run in shards on a Dask cluster.

The tool plans the batch (``velloris auto ... --list-inputs0``), so that folders, names and
collisions follow its own rules. The planned inputs are cut into shards; each shard is a Dask
task that runs the tool on its worker over its list (``--files-from``) with ``--skip-existing``,
writing into the shared output folder. Once every shard is done, one ``velloris auto`` over the
whole batch with ``--skip-existing`` on this machine writes the summary and the report in input
order, from what the shards left, as one run over the same inputs would.

Nothing here imports the driver's module: the workers need only Dask and the tool.
"""
import contextlib
import gc
import importlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import warnings

EXIT_FAILURE = 1  # a page failed, as the tool's own status says
EXIT_USAGE = 2
EXIT_CLUSTER = 3  # the batch could not be run to its end: a worker cannot see the folders, the
# scheduler went away, a shard's tool or the final run was killed by a signal
EXIT_SIGINT = 130

_PROGRESS_TOPIC = "velloris-dask-progress"
_EVENT_INTERVAL = 0.5  # seconds between two progress events of one shard
_WORKER_WAIT = 120  # seconds to wait for the cluster's first worker
# The scheduler's cost per task, about a millisecond, is small beside a shard of this many A4
# pages (about 0.3 s each on one thread), and the names a task carries stay a few kilobytes.
_MOST_SHARD_PAGES = 64
_RUNNER_OPTIONS = {"--scheduler", "--shard-pages", "--workers", "--velloris", "-o", "--out-dir",
                   "--summary", "--report", "--pdf"}
# The files of the whole run, which only the final run writes: a shard writing them would write
# its own pages' alone, to the one name.
_FINAL_ONLY = ("--summary", "--report", "--pdf")
# Options of the tool that the runner sets for each run itself.
_SET_BY_RUNNER = {"--skip-existing", "--list-inputs", "--list-inputs0", "--found-in-folder",
                  "--base-dir", "--progress-fd"}
_INPUT_OPTIONS = {"--files-from", "--null"}
# What a LocalCluster's worker imports before it joins: Dask itself, and the packages whose
# versions it reports to the scheduler when it registers (distributed.versions); those absent
# are passed over. pandas is not among them (see _WITHOUT_PANDAS).
_WORKER_IMPORTS = ["distributed", "dask", "msgpack", "cloudpickle", "tornado", "toolz", "numpy",
                   "lz4"]
# Dask imports pandas in every process of a cluster only to report its version: a third of a
# second in this process and in each worker before it joins, the longest part of a local
# cluster's start. Nothing a shard does uses pandas, so the program and its LocalCluster's
# workers go without it, all alike, and report none. A worker runs this (Dask's preload) before
# it registers.
_WITHOUT_PANDAS = "import sys\nsys.modules.setdefault('pandas', None)\n"
# Dask's setting of its own log level, which a worker takes from its environment as it imports
# Dask: its preload logs as it runs, before the LocalCluster's silence_logs reaches the worker.
_LOG_LEVEL = "DASK_LOGGING__DISTRIBUTED"

USAGE = """\
usage: velloris-dask auto INPUTS... -o OUT [--summary NAME.csv] [--report NAME.html]
                          [--scheduler ADDRESS] [--shard-pages N] [--workers N]
                          [--velloris PATH] [velloris auto options...]

Runs one `velloris auto` batch in shards on a Dask cluster: the cluster at ADDRESS
(tcp://host:8786), or without --scheduler a LocalCluster of worker processes on this machine.
Inputs and OUT must be seen at the same paths by every worker (a shared file system); the
summary and the report are those one `velloris auto` over the same inputs writes. Any other
option goes to every `velloris auto` run unchanged. See velloris-dask(1).

  --summary, --report, --pdf  written by the final run only, for the whole batch
  --scheduler ADDRESS  the scheduler of a running cluster (default: start a LocalCluster)
  --shard-pages N      inputs per shard (default: from the batch's size and the cluster's threads,
                       1 to 64)
  --workers N          worker processes of the LocalCluster (default: the most, up to 4,
                       that share the processors evenly)
  --velloris PATH      the velloris tool (default: $VELLORIS_CLI, else velloris on PATH); each
                       worker runs it at the same path
Exit status: 0 done, 1 a page failed (or, with --strict, got a warning), 2 usage error,
3 the batch could not be run to its end (a worker cannot see OUT, the scheduler went away,
a shard's tool or the final run was killed by a signal; the same command again resumes),
130 stopped by SIGINT.
"""


class UsageError(Exception):
    pass


class ClusterError(Exception):
    pass


class HelpAsked(Exception):
    pass


# ---- The command line ---------------------------------------------------------------------------


def tool_value_options(tool):
    """The names of the options of `velloris auto` that take a value, from the tool's own
    listing of what its parser takes (`velloris --list-options`). Raises UsageError for a tool
    that gives none."""
    done = subprocess.run([tool, "--list-options"], capture_output=True, check=False)
    try:
        listing = json.loads(done.stdout) if done.returncode == 0 else None
        options = listing["commands"]["auto"]["options"]
        return {name for option in options if option["value"] for name in option["names"]}
    except (ValueError, TypeError, KeyError):
        raise UsageError(f"{tool} lists no options (velloris --list-options): a velloris "
                         "that does is needed") from None


def parse_command_line(argv, value_options):
    """Splits argv (after the program's name) into the runner's settings, the inputs (names and
    --files-from), and the options passed through to every run. Raises UsageError."""
    if not argv:
        raise UsageError("give a command: velloris-dask auto INPUTS... -o OUT")
    if argv[0] != "auto":
        raise UsageError(f"unknown command '{argv[0]}': the command is auto")
    own = {}
    inputs = []
    passed = []
    words = list(argv[1:])
    i = 0
    while i < len(words):
        word = words[i]
        i += 1
        if word == "--":
            inputs.extend(words[i:])
            break
        if not word.startswith("-") or word == "-":
            inputs.append(word)
            continue
        name, equals, value = word.partition("=")
        takes_value = name in _RUNNER_OPTIONS or name in value_options
        if not equals and takes_value:
            if i >= len(words):
                raise UsageError(f"{name}: needs a value")
            value = words[i]
            i += 1
        elif equals and not takes_value:
            raise UsageError(f"{name}: takes no value")
        if name in _RUNNER_OPTIONS:
            own["--out-dir" if name == "-o" else name] = value
        elif name in _INPUT_OPTIONS:
            inputs.extend([name, value] if takes_value else [name])
        elif name in ("-q", "--quiet"):
            own["--quiet"] = True
        elif name in _SET_BY_RUNNER:
            continue
        else:
            passed.extend([name, value] if takes_value else [name])
    if "--out-dir" not in own:
        raise UsageError("-o OUT is needed: the folder every worker writes to")
    for option in ("--shard-pages", "--workers"):
        if option in own:
            text = own[option]
            if not text.isdigit() or int(text) < 1:
                raise UsageError(f"{option}: '{text}' is not a whole number of at least 1")
    return own, inputs, passed


def find_tool(given):
    """The velloris tool's absolute path: --velloris, $VELLORIS_CLI, else velloris on PATH."""
    for candidate in (given, os.environ.get("VELLORIS_CLI")):
        if candidate:
            path = shutil.which(candidate) or candidate
            if not os.access(path, os.X_OK):
                raise UsageError(f"{candidate}: no velloris tool there")
            return os.path.abspath(path)
    path = shutil.which("velloris")
    if path is None:
        raise UsageError("no velloris tool: install it, or name it with --velloris PATH")
    return os.path.abspath(path)


# ---- The plan -----------------------------------------------------------------------------------


def plan_batch(tool, inputs, out_options, passed):
    """The tool's plan of the batch: (base folder, [(kind, name), ...]) in input order."""
    done = subprocess.run([tool, "auto", *inputs, *out_options, *passed, "--list-inputs0"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        message = done.stderr.decode(errors="replace").strip()
        raise UsageError(message or f"velloris auto --list-inputs0 exited {done.returncode}")
    records = done.stdout.split(b"\0")
    if not records or records[-1] != b"" or not records[0].startswith(b"base-dir\t"):
        raise ClusterError("velloris --list-inputs0 gave no plan this version can read")
    base = os.fsdecode(records[0].partition(b"\t")[2])
    entries = []
    for record in records[1:-1]:
        kind, _, name = record.partition(b"\t")
        entries.append((kind.decode(), name))
    return base, entries


def cut_shards(entries, shard_pages, threads):
    """Consecutive inputs of one kind (given or found) a shard, shard_pages of them when given.
    Else each shard takes the inputs left over twice the cluster's threads, at least 1 and at
    most 64: large shards first, while there is work for every thread, and ever smaller ones
    towards the end, so that the last shards end together. Dask starts them in the order sent.
    Refused inputs are left to the final run, which fails them as one run does."""
    planned = [(kind, name) for kind, name in entries if kind != "refused"]
    shards = []
    size = 0
    for done, (kind, name) in enumerate(planned):
        if not shards or shards[-1][0] != kind or len(shards[-1][1]) >= size:
            left = len(planned) - done
            size = shard_pages or max(1, min(_MOST_SHARD_PAGES, -(-left // (2 * threads))))
            shards.append((kind, []))
        shards[-1][1].append(name)
    return shards


# ---- What runs on the workers -------------------------------------------------------------------


def _host(address):
    """The host of a Dask address such as tcp://10.0.0.1:40123."""
    return address.rpartition("://")[2].rpartition(":")[0]


def host_threads(workers):
    """The worker threads on each host, from the scheduler's table of workers."""
    threads = {}
    for address, worker in workers.items():
        host = _host(address)
        threads[host] = threads.get(host, 0) + worker.get("nthreads", 1)
    return threads


def _tied_to_worker(command, setpriv):
    """`command` and the preexec_fn to start it with, so that the tool is killed with its worker
    (the thread that starts it), and a worker killed mid-shard leaves no tool writing beside the
    shard's rerun elsewhere. `setpriv`, util-linux's, where the probe found one that knows
    --pdeathsig (2.33 and later), sets the signal and runs the tool in its place: a worker is a
    large process, and a preexec_fn makes Python fork all of it and run Python in the child
    (8 ms a shard here, against 1 ms). Without it the forked child sets the signal itself."""
    if setpriv:
        return [setpriv, "--pdeathsig", "KILL", "--", *command], None
    return command, _die_with_parent


def _die_with_parent():
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def probe_worker(cwd, out_dir, probe_name, token, tool, version):
    """Runs on each worker before any shard: reads the client's probe file in the output folder,
    writes one back, and runs the tool, through setpriv --pdeathsig where that works. Gives what
    is wrong (a str), or the file written back and the setpriv that works, or "" (a tuple)."""
    import distributed

    address = distributed.get_worker().address
    folder = os.path.join(cwd, out_dir)
    path = os.path.join(folder, probe_name)
    try:
        with open(path, encoding="ascii") as probe:
            if probe.read() != token:
                return f"{address}: {folder} is not the output folder this machine sees"
    except OSError as error:
        return f"{address}: cannot see the output folder {folder}: {error.strerror}"
    reply = f"{path}.{uuid.uuid4().hex}"
    try:
        with open(reply, "w", encoding="ascii") as answer:
            answer.write(token)
    except OSError as error:
        return f"{address}: cannot write in the output folder {folder}: {error.strerror}"
    setpriv = shutil.which("setpriv") or ""
    if setpriv:
        setpriv = os.path.abspath(setpriv)  # the shards run in cwd
        try:
            tied = subprocess.run([setpriv, "--pdeathsig", "KILL", "--", tool, "--version"],
                                  capture_output=True, text=True, check=False)
            setpriv = setpriv if tied.returncode == 0 and tied.stdout == version else ""
        except OSError:
            setpriv = ""
    if not setpriv:
        try:
            done = subprocess.run([tool, "--version"], capture_output=True, text=True,
                                  check=False)
        except OSError as error:
            return f"{address}: cannot run {tool}: {error.strerror}"
        if done.stdout != version:
            return f"{address}: {tool} is another version: {done.stdout.strip()!r}"
    return reply, setpriv


def run_shard(index, options, names, tool, cwd, threads_by_host, setpriv_by_worker):
    """One shard: the tool over `names` (bytes), with `options`. Reports the inputs done as
    progress events; gives (index, inputs, exit status). Raises when the tool ends other than
    done or a page failed, so that Dask runs the shard again. `threads_by_host` gives the worker
    threads of each host, by address, as the cluster had them when the shards were sent;
    `setpriv_by_worker` the setpriv that the probe found working on each worker, by address (a
    worker that joined since starts the tool without)."""
    import distributed

    worker = distributed.get_worker()
    threads = []
    if "--threads" not in options:
        # The threads of the host's workers share its processors, a shard running on each:
        # each shard's sweep gets its part.
        cores = len(os.sched_getaffinity(0))
        own = getattr(getattr(worker, "state", None), "nthreads", None) or worker.nthreads
        sharing = threads_by_host.get(_host(worker.address), own)
        threads = ["--threads", str(max(1, cores // max(1, sharing)))]
    with tempfile.NamedTemporaryFile(prefix="velloris-shard-", suffix=".lst") as listing, \
            tempfile.TemporaryFile(prefix="velloris-shard-") as errors:
        listing.write(b"".join(name + b"\0" for name in names))
        listing.flush()
        # The tool's progress comes on a pipe of its own as one JSON object a line
        # (--progress-fd); standard error, quiet, keeps the tool's errors for the message.
        read_end, write_end = os.pipe()
        command, preexec = _tied_to_worker(
            [tool, "auto", "--files-from", listing.name, "--null", *threads, *options, "-q",
             "--progress-fd", str(write_end)], setpriv_by_worker.get(worker.address))
        done = 0
        said = 0.0
        try:
            tool_run = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=errors,
                                        pass_fds=(write_end,), preexec_fn=preexec)
        except BaseException:
            os.close(read_end)
            raise
        finally:
            os.close(write_end)
        with tool_run, open(read_end, "rb") as stream:
            for line in stream:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue  # read to the end all the same, so that the tool never blocks
                if isinstance(event, dict) and event.get("event") == "input":
                    done = max(done, event["done"])
                    if time.monotonic() - said >= _EVENT_INTERVAL:
                        worker.log_event(_PROGRESS_TOPIC, (index, done))
                        said = time.monotonic()
        status = tool_run.returncode
        errors.seek(0)
        messages = [line.decode(errors="replace").rstrip()
                    for line in errors.read().splitlines()[-8:]]
    if status < 0:
        # Killed by a signal (a crash, the kernel's out-of-memory killer): the client tells it
        # apart from a tool that ended with a status of its own by the three arguments
        # (message, signal, worker).
        raise RuntimeError(f"shard {index}: velloris was killed by {signal_text(-status)}",
                           -status, worker.address)
    if status not in (0, EXIT_FAILURE):
        said = " / ".join(messages) or "it printed nothing"
        raise RuntimeError(f"shard {index}: velloris exited with status {status}: {said}")
    return index, len(names), status


def signal_text(number):
    """A signal's name and number, "SIGSEGV (signal 11)"."""
    try:
        return f"{signal.Signals(number).name} (signal {number})"
    except ValueError:
        return f"signal {number}"


# ---- Progress -----------------------------------------------------------------------------------


class Progress:
    """Inputs done of the total, inputs per second and workers, as one line redrawn on a terminal
    or a plain line now and then otherwise."""

    def __init__(self, total, workers, stream=sys.stderr, quiet=False):
        self.quiet = quiet
        self.total = total
        self.workers = workers
        self.stream = stream
        self.tty = stream.isatty()
        self.lock = threading.Lock()
        self.by_shard = {}
        self.start = time.monotonic()
        self.stopped = threading.Event()
        self.shown = 0.0
        self.thread = threading.Thread(target=self._show_now_and_then, daemon=True)

    def event(self, event):
        """A shard's progress event, from Dask's topic (timestamp, (shard, inputs done))."""
        index, done = event[1]
        with self.lock:
            self.by_shard[index] = max(self.by_shard.get(index, 0), done)

    def shard_done(self, index, inputs):
        with self.lock:
            self.by_shard[index] = inputs

    def line(self):
        with self.lock:
            done = sum(self.by_shard.values())
        seconds = max(time.monotonic() - self.start, 1e-9)
        return (f"velloris-dask: {done}/{self.total} images, {done / seconds:.1f} images/s, "
                f"{self.workers()} workers")

    def show(self):
        if self.quiet:
            return
        if self.tty:
            self.stream.write("\r\033[K" + self.line())
        else:
            self.stream.write(self.line() + "\n")
        self.stream.flush()
        self.shown = time.monotonic()

    def _show_now_and_then(self):
        interval = 0.5 if self.tty else 10.0
        while not self.stopped.wait(0.5):
            if time.monotonic() - self.shown >= interval:
                self.show()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join()
        self.show()
        if self.tty and not self.quiet:
            self.stream.write("\n")


# ---- The run ------------------------------------------------------------------------------------


def start_worker_forkserver():
    """Starts the process that the LocalCluster's workers are forked from, and lets it import
    what a worker needs while this process plans the batch and imports Dask itself. A worker
    spawned afresh takes most of a second to import Dask before it joins, and a quarter of one to
    stop; forked from this server it joins and stops in milliseconds. Gives False when the server
    cannot be started (its socket is made in the temporary folder): the workers are then spawned
    as Dask spawns them by default."""
    import multiprocessing
    from multiprocessing import forkserver

    multiprocessing.get_context("forkserver").set_forkserver_preload(_WORKER_IMPORTS)
    try:
        forkserver.ensure_running()
        return True
    except OSError:
        return False


@contextlib.contextmanager
def local_cluster_settings(program):
    """This process's settings while it runs a LocalCluster, undone when the run ends (a Nanny
    that starts a killed worker again reads them then): workers forked from a server
    (start_worker_forkserver), Dask's log level of errors in the workers' environment, and when
    this process is the program itself, no pandas (_WITHOUT_PANDAS); an other program calling
    main() keeps pandas for its own threads. Gives the workers' preload."""
    before = os.environ.get(_LOG_LEVEL)
    os.environ[_LOG_LEVEL] = "error"
    blocked = program and "pandas" not in sys.modules
    if blocked:
        sys.modules["pandas"] = None
    try:
        method = "forkserver" if start_worker_forkserver() else "spawn"
        import dask

        # Dask's defaults for distributed first, so that the setting below comes back to them
        # when the run ends, not to none.
        importlib.import_module("distributed")

        with dask.config.set({"distributed.worker.multiprocessing-method": method}):
            yield [_WITHOUT_PANDAS] if blocked else []
    finally:
        if blocked and sys.modules.get("pandas", 0) is None:
            del sys.modules["pandas"]
        if before is None:
            os.environ.pop(_LOG_LEVEL, None)
        else:
            os.environ[_LOG_LEVEL] = before


def start_client(scheduler, workers, preload):
    import logging

    import distributed

    quiet_dask_logs()
    if scheduler:
        try:
            return distributed.Client(scheduler), None
        except (OSError, TimeoutError) as error:
            raise ClusterError(f"cannot reach the scheduler {scheduler}: {error}") from error
    # The scheduler's HTTP endpoints take another port when 8787 is taken: no news to the user.
    warnings.filterwarnings("ignore", message="Port 8787 is already in use")
    cores = len(os.sched_getaffinity(0))
    # By default as many processes as divide the processors evenly, at most 4.
    processes = min(int(workers), cores) if workers else max(
        n for n in range(1, min(4, cores) + 1) if cores % n == 0)
    # Each worker thread runs one shard's tool at a time: together one a processor.
    cluster = distributed.LocalCluster(n_workers=processes,
                                       threads_per_worker=max(1, -(-cores // processes)),
                                       processes=True, dashboard_address=None,
                                       silence_logs=logging.ERROR, preload=preload)
    quiet_dask_logs()  # the cluster set its own level
    return distributed.Client(cluster), cluster


def quiet_dask_logs():
    """Dask's logs in this process off: what goes wrong with the cluster ends the run with one
    line of this program's own, where a lost scheduler would otherwise first give Dask's
    reconnection attempts and their tracebacks, some 70 lines."""
    import logging

    logging.getLogger("distributed").setLevel(logging.CRITICAL + 1)
    # Dask also logs the errors of its coroutines under the name of the module that awaited
    # them, which may lie outside its own tree: with a handler at the root that drops them,
    # they do not reach logging's last resort, which prints them on standard error.
    root = logging.getLogger()
    if not any(isinstance(handler, logging.NullHandler) for handler in root.handlers):
        root.addHandler(logging.NullHandler())
    for name, logger in list(logging.Logger.manager.loggerDict.items()):
        if name.startswith("distributed.") and isinstance(logger, logging.Logger):
            logger.setLevel(logging.NOTSET)


def check_workers(client, cwd, out_dir, tool):
    """Refuses a worker that cannot see the output folder (or run the tool) before any shard.
    Gives the setpriv that works on each worker, by address, where one does."""
    token = uuid.uuid4().hex
    probe_name = f".velloris-dask-probe-{token}"
    folder = os.path.join(cwd, out_dir)
    probe = os.path.join(folder, probe_name)
    version = subprocess.run([tool, "--version"], capture_output=True, text=True,
                             check=True).stdout
    with open(probe, "w", encoding="ascii") as file:
        file.write(token)
    try:
        answers = client.run(probe_worker, cwd, out_dir, probe_name, token, tool, version)
        if not answers:
            raise ClusterError("the cluster has no worker")
        problems = []
        setpriv_by_worker = {}
        for address, answer in sorted(answers.items()):
            if isinstance(answer, str):
                problems.append(answer)
                continue
            reply, setpriv = answer
            if setpriv:
                setpriv_by_worker[address] = setpriv
            try:
                with open(reply, encoding="ascii") as file:
                    seen = file.read() == token
                os.remove(reply)
            except OSError:
                seen = False
            if not seen:
                problems.append(f"{address}: writes its output folder elsewhere than {folder}")
        if problems:
            raise ClusterError("a worker cannot see the output folder; inputs and -o must be "
                               "on storage every worker shares at the same path:\n  " +
                               "\n  ".join(problems))
    finally:
        os.remove(probe)
    return setpriv_by_worker


def run(argv, program):
    if argv[:1] in (["-h"], ["--help"]) or (argv[:1] == ["auto"] and
                                           ("-h" in argv or "--help" in argv)):
        raise HelpAsked()
    tool_given = None
    for i, word in enumerate(argv):
        if word == "--velloris" and i + 1 < len(argv):
            tool_given = argv[i + 1]
        elif word.startswith("--velloris="):
            tool_given = word.partition("=")[2]
    tool = find_tool(tool_given)
    value_options = tool_value_options(tool)
    own, inputs, passed = parse_command_line(argv, value_options)
    if "--scheduler" in own:
        return run_batch(tool, own, inputs, passed, value_options, None)
    with local_cluster_settings(program) as preload:
        return run_batch(tool, own, inputs, passed, value_options, preload)


def run_batch(tool, own, inputs, passed, value_options, preload):
    out_dir = own["--out-dir"]
    out_options = ["-o", out_dir]
    finals = []
    for option in _FINAL_ONLY:
        if option in own:
            finals.extend([option, own[option]])
    cwd = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="velloris-dask-") as scratch:
        if "-" in [inputs[i + 1] for i, w in enumerate(inputs[:-1]) if w == "--files-from"]:
            # Standard input is read once, and both the plan and the final run need the list.
            kept = os.path.join(scratch, "files-from")
            with open(kept, "wb") as file:
                shutil.copyfileobj(sys.stdin.buffer, file)
            inputs = [kept if w == "-" and i > 0 and inputs[i - 1] == "--files-from" else w
                      for i, w in enumerate(inputs)]
        base, entries = plan_batch(tool, inputs, out_options + finals, passed)
        os.makedirs(out_dir, exist_ok=True)
        client, cluster = start_client(own.get("--scheduler"), own.get("--workers"), preload)
        try:
            shard_status = run_shards(client, own, tool, cwd, out_dir, base, entries, value_options,
                                      passed)
            # The whole batch once more on this machine, while the cluster stops: every page
            # the shards did is skipped, and the summary and the report are written in input
            # order.
            final = subprocess.Popen([tool, "auto", *inputs, *out_options, *finals, *passed,
                                      "--skip-existing", "-q"])
        except (OSError, TimeoutError) as error:  # the scheduler's connection among them
            raise ClusterError(f"the cluster failed: {error}; run the same command again to "
                               "resume") from error
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
        final.wait()
    if final.returncode < 0:
        raise ClusterError(f"the final run of velloris over the whole batch was killed by "
                           f"{signal_text(-final.returncode)}: no summary or report was written; "
                           f"the pages done are kept, so the same command again finishes the "
                           f"batch")
    if final.returncode not in (0, EXIT_FAILURE):
        return final.returncode
    return max(final.returncode, shard_status)


def run_shards(client, own, tool, cwd, out_dir, base, entries, value_options, passed):
    """Every shard on the cluster; gives EXIT_FAILURE when a shard kept failing (its pages are
    then the final run's), raises ClusterError when the scheduler went away or a shard's tool
    was killed by a signal on every try (the final run would most likely crash on the same
    pages, and its pages are not done)."""
    import distributed

    # A cluster's workers may still be starting (a batch system's jobs).
    try:
        client.wait_for_workers(1, timeout=_WORKER_WAIT)
    except TimeoutError:
        raise ClusterError(f"no worker joined the cluster in {_WORKER_WAIT} s") from None
    setpriv_by_worker = check_workers(client, cwd, out_dir, tool)
    sharing = host_threads(client.scheduler_info().get("workers", {}))
    shards = cut_shards(entries, int(own.get("--shard-pages") or 0),
                        max(1, sum(sharing.values())))
    total = sum(len(names) for _, names in shards)
    options = ["-o", out_dir, "--base-dir", base, "--skip-existing", *passed]
    if "--jobs" in value_options and "--jobs" not in passed:
        options += ["--jobs", "1"]  # the worker's threads are the jobs
    token = uuid.uuid4().hex[:8]
    # One graph of every shard, sent at once: sent one by one, each waits its turn for the
    # interpreter lock against the scheduler's thread that starts the shards sent before.
    # Dask starts independent tasks in the order of their keys (dask.order), which the index,
    # padded to one width, gives.
    width = len(str(len(shards)))
    futures = client.map(
        run_shard, range(len(shards)),
        [options + (["--found-in-folder"] if kind == "found" else []) for kind, _ in shards],
        [names for _, names in shards],
        key=[f"velloris-shard-{token}-{index:0{width}d}" for index in range(len(shards))],
        pure=False, retries=2, tool=tool, cwd=cwd, threads_by_host=sharing,
        setpriv_by_worker=setpriv_by_worker)
    progress = Progress(total, lambda: len(client.scheduler_info().get("workers", {})),
                        quiet="--quiet" in own)
    client.subscribe_topic(_PROGRESS_TOPIC, progress.event)
    failed = []
    killed = []
    with progress:
        for future in distributed.as_completed(futures):
            try:
                index, inputs, _ = future.result()
                progress.shard_done(index, inputs)
            except distributed.client.CancelledError:
                raise ClusterError("the scheduler went away (or the run was cancelled); run "
                                   "the same command again to resume") from None
            except Exception as error:  # the shard's own failure, after Dask's reruns
                if isinstance(error, RuntimeError) and len(error.args) == 3:
                    killed.append(error.args)
                else:
                    failed.append(str(error))
    client.unsubscribe_topic(_PROGRESS_TOPIC)
    if killed:
        message, _, address = killed[0]
        others = len(killed) - 1
        more = f" (and {others} more shard{'s' if others > 1 else ''})" if others else ""
        raise ClusterError(f"{message} on every try, last on {address}{more}; no summary was "
                           "written and the pages done are kept, so the same command again "
                           "resumes")
    for message in failed:
        print(f"velloris-dask: {message}", file=sys.stderr)
    return EXIT_FAILURE if failed else 0


def main(argv=None):
    """Runs the command line `argv` (by default the program's own) and gives its exit status."""
    program = argv is None
    try:
        return command(sys.argv[1:] if program else argv, program)
    finally:
        if program:
            # The program ends once this returns. Every object is kept from the collection that
            # the interpreter's exit would run over the whole of Dask's modules, a quarter of a
            # second after the run is done and closed.
            gc.freeze()


def command(argv, program):
    import cloudpickle

    # The shard's function travels to the workers by value: a worker needs Dask and the tool,
    # not this package.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        return run(argv, program)
    except HelpAsked:
        print(USAGE, end="")
        return 0
    except UsageError as error:
        print(f"velloris-dask: {error}\nRun 'velloris-dask --help' for the options.",
              file=sys.stderr)
        return EXIT_USAGE
    except ClusterError as error:
        print(f"velloris-dask: {error}", file=sys.stderr)
        return EXIT_CLUSTER
    except KeyboardInterrupt:
        print("velloris-dask: stopped; run the same command again to resume", file=sys.stderr)
        return EXIT_SIGINT


if __name__ == "__main__":
    sys.exit(main())
