#!/usr/bin/python3
"""What --report costs on a batch of noisy A4 pages: time, bytes per page, and how long the
report takes to open in headless Chromium.

    bench/report/cost.py VELLORIS [PAGES] [ROUNDS]
    bench/report/cost.py VELLORIS --smoke

PAGES (default 30) grey 300 dpi A4 pages of text, typeset and degraded with noise (every third
page with all degradations combined) by tests/support/page_maker.py as bench/quality's are, are
written as PNG to a scratch folder.
The same batch then runs ROUNDS times (default 3) with and without --report, alternately, and
the best wall-clock time of each is printed with the ratio, the report's size (the HTML and its
pictures' folder) per page, and the time from navigation to the load event of the report in
headless Chromium (every picture decoded by then). VELLORIS is the tool, for example
build/ci/tool/velloris. --smoke runs every step in seconds, on two pages at 100 dpi once: it
checks that the script works (scripts/test runs it), and its figures mean nothing.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import page_maker  # noqa: E402

DPI = 300

LOAD_SCRIPT = """<script>
window.addEventListener('load', function () {
  var ok = 0;
  document.querySelectorAll('img').forEach(function (img) {
    if (img.complete && img.naturalWidth > 0) { ok += 1; }
  });
  var pre = document.createElement('pre');
  pre.id = 'load';
  pre.textContent = (performance.now()).toFixed(0) + ' ' + ok + ' ' +
                    document.querySelectorAll('img').length;
  document.body.appendChild(pre);
});
</script>"""


def make_pages(folder, count):
    rng = np.random.default_rng(30)
    names = []
    for i in range(count):
        page, _, _, _ = page_maker.typeset_page(rng, DPI)
        other, _, _, _ = page_maker.typeset_page(rng, DPI)
        kind = "combined" if i % 3 == 2 else "noise"
        grey = page_maker.degrade(kind, rng, page, other)
        name = os.path.join(folder, f"page{i + 1:02d}.png")
        Image.fromarray(grey).save(name, dpi=(300, 300))
        names.append(name)
    return names


def timed(command):
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def size_of(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(root, n)) for root, _, names in os.walk(path)
               for n in names)


def main(tool, pages=30, rounds=3):
    with tempfile.TemporaryDirectory() as folder:
        names = make_pages(folder, pages)
        plain, report = [], []
        for _ in range(rounds):
            for out, with_report, times in (("plain", False, plain), ("report", True, report)):
                target = os.path.join(folder, out)
                shutil.rmtree(target, ignore_errors=True)
                command = [tool, "auto", *names, "-o", target, "--quiet", "--summary", "run.csv"]
                if with_report:
                    command += ["--report", "run.html"]
                times.append(timed(command))
        html = os.path.join(folder, "report", "run.html")
        added = size_of(html) + size_of(os.path.join(folder, "report", "run_files"))
        probe = os.path.join(folder, "report", "probe.html")
        with open(html, encoding="utf-8") as f:
            text = f.read()
        with open(probe, "w", encoding="utf-8") as f:
            f.write(text.replace("</body>", LOAD_SCRIPT + "</body>"))
        browser = shutil.which("chromium") or shutil.which("chromium-browser")
        with tempfile.TemporaryDirectory() as profile:
            flags = ["--headless", "--disable-gpu", "--no-first-run", f"--user-data-dir={profile}",
                     "--window-size=1280,1000"]
            if os.geteuid() == 0:
                flags.append("--no-sandbox")
            start = time.monotonic()
            dom = subprocess.run([browser, *flags, "--dump-dom", "file://" + probe],
                                 capture_output=True, text=True, check=True).stdout
            whole = time.monotonic() - start
        load = dom.split('<pre id="load">')[1].split("</pre>")[0].split()
    print(f"{pages} A4 pages at {DPI} dpi: without --report {min(plain):.2f} s, "
          f"with {min(report):.2f} s "
          f"(x{min(report) / min(plain):.3f}); the report {added / pages / 1e6:.3f} MB per page "
          f"({added / 1e6:.1f} MB); in Chromium: load event after {load[0]} ms, {load[1]} of "
          f"{load[2]} pictures decoded, {whole:.1f} s for the whole browser process")
    return 0


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if "--smoke" in arguments:
        arguments.remove("--smoke")
        DPI = 100
        arguments[1:] = ["2", "1"]
    if not arguments or arguments[0].startswith("-"):
        sys.exit(__doc__)
    sys.exit(main(arguments[0], *(int(a) for a in arguments[1:])))
