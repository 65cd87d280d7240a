#!/usr/bin/python3
"""What a person at the command line meets beside the outputs themselves.

    check_usage.py VELLORIS SAMPLE.png

Mistyped commands and options, a standard error that is closed early, a terminal shared by the
progress line and the page text, a full disk, the report's overview, and the summary, report and
PDF kept safe to open and the same from run to run. Fixtures are made here with numpy and Pillow.
"""
import csv
import fcntl
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from lxml import etree
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import page_maker  # noqa: E402

TOOL = ""
SAMPLE = ""
XHTML = "{http://www.w3.org/1999/xhtml}"
CLEAR = b"\r\033[K"


def run(args, cwd, env=None, **kwargs):
    return subprocess.run([TOOL, *args], cwd=cwd, env=env, capture_output=True, check=False,
                          **kwargs)


def small(path, seed):
    """A small grey page with some contrast, as PGM."""
    rng = np.random.default_rng(seed)
    Image.fromarray(rng.integers(0, 256, (23, 37), dtype=np.uint8)).save(path, format="PPM")


def faint(path):
    """Text from the sample pressed into grey values 150..200, which the driver's own threshold
    (none found, so 128) turns all white: a warning with --method driver."""
    crop = np.asarray(Image.open(SAMPLE).convert("L"))[240:440, 60:460]
    Image.fromarray(page_maker.faint(crop, 150, 200)).save(path)


def read_terminal(master):
    shown = b""
    while True:
        try:
            got = os.read(master, 4096)
        except OSError:
            break  # EIO once the tool has closed the terminal's last descriptor
        if not got:
            break
        shown += got
    return shown


class Usage(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def test_mistyped_words_are_usage_errors_that_name_them(self):
        small(self.path("a.pgm"), 1)
        cases = [
            (["auto", "a.pgm", "-0", "out"], "velloris auto: unknown option -0"),
            (["auto", "a.pgm", "--frob"], "velloris auto: unknown option --frob"),
            (["binarize", "-t", "9", "a.pgm", "-x"], "velloris binarize: unknown option -x"),
            (["auot", "a.pgm"], "velloris: unknown command 'auot': the commands are auto and "
                                "binarize"),
            (["--frob", "auto", "a.pgm"], "velloris: unknown option --frob"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run(args, self.dir)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.pgm"], "nothing written")
        # A name that begins with '-' is still an input after "--", and a negative threshold
        # is still a threshold.
        result = run(["auto", "-q", "--", "a.pgm", "-0"], self.dir)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), "velloris: -0: cannot open: No such file or "
                                                 "directory\nvelloris: 1 of 2 images failed\n")
        result = run(["binarize", "-t", "-5", "a.pgm", "-q"], self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_folder_without_an_image_is_a_failure(self):
        os.mkdir(self.path("notes"))
        for name in ("a.txt", "b.txt"):
            with open(self.path("notes", name), "w") as f:
                f.write("no image\n")
        result = run(["auto", "notes", "-q", "--summary", "s.csv"], self.dir)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no image among the 2 files found", result.stderr.decode())
        # With an image beside them the others are only skipped.
        small(self.path("notes", "c.pgm"), 2)
        result = run(["auto", "notes", "-q", "--summary", "s.csv"], self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_closed_standard_error_does_not_end_the_run(self):
        names = [f"p{k}.pgm" for k in range(4)]
        for k, name in enumerate(names):
            small(self.path(name), k)
        # The reader is gone before the tool starts: each progress line it writes meets a pipe
        # that no one reads, as `2>&1 | head -1` leaves it after the first line.
        reader, writer = os.pipe()
        os.close(reader)
        child = subprocess.Popen([TOOL, "auto", *names, "--summary", "s.csv", "-o", "out"],
                                 cwd=self.dir, stdout=subprocess.DEVNULL, stderr=writer)
        os.close(writer)
        self.assertEqual(child.wait(), 0)
        with open(self.path("out", "s.csv"), newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual([row[0] for row in rows[1:]], names)
        for k in range(4):
            self.assertTrue(os.path.exists(self.path("out", f"p{k}-bw.png")))

    def test_a_page_message_on_a_terminal_clears_the_progress_line_first(self):
        names = ["a.pgm", "b.pgm", "c.pgm"]
        for k, name in enumerate(names):
            small(self.path(name), k)
        master, slave = pty.openpty()
        child = subprocess.Popen([TOOL, "auto", *names, "-o", "out"], cwd=self.dir,
                                 stdout=slave, stderr=slave)
        os.close(slave)
        shown = read_terminal(master)
        os.close(master)
        self.assertEqual(child.wait(), 0)
        for name in names:
            text = name.encode() + b": "  # the first line of the page's text
            at = shown.find(text)
            self.assertGreater(at, 0, shown)
            self.assertEqual(shown[at - len(CLEAR):at], CLEAR, shown)
        self.assertIn(b"[3/3] c.pgm", shown)

    def test_the_stop_message_on_a_terminal_clears_the_progress_line_first(self):
        names = ["a.pgm", "b.pgm"]
        for k, name in enumerate(names):
            small(self.path(name), k)
        # Standard output is a pipe that is full before the tool starts, so that its first page
        # text waits until the tool is stopped; the progress line is drawn before it.
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        try:
            while True:
                os.write(writer, b"x" * 65536)
        except BlockingIOError:
            pass
        os.set_blocking(writer, True)
        master, slave = pty.openpty()
        child = subprocess.Popen([TOOL, "auto", *names, "-o", "out"], cwd=self.dir,
                                 stdout=writer, stderr=slave)
        os.close(slave)
        os.close(writer)
        shown = b""
        while b"[1/2] a.pgm" not in shown:
            shown += os.read(master, 4096)
        child.send_signal(signal.SIGINT)
        shown += read_terminal(master)
        os.close(master)
        os.close(reader)
        self.assertEqual(child.wait(), 130)
        self.assertIn(CLEAR + b"velloris: stopped; the unfinished outputs were removed", shown)

    def test_a_full_disk_is_named(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        full = self.path("full")
        os.mkdir(full)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", full],
                          capture_output=True, check=False).returncode != 0:
            self.skipTest("no tmpfs can be mounted here")
        try:
            result = run(["auto", SAMPLE, "-o", full, "--method", "otsu"], self.dir)
            self.assertEqual(result.returncode, 1)
            err = result.stderr.decode()
            self.assertIn(os.path.join(full, "page-bw.png"), err)
            self.assertIn(os.strerror(28), err)  # ENOSPC
            self.assertNotIn("page-bw.png", os.listdir(full))
        finally:
            subprocess.run(["umount", full], check=False)

    def test_the_report_opens_with_an_overview(self):
        os.mkdir(self.path("in"))
        small(self.path("in", "a.pgm"), 1)
        faint(self.path("in", "faint.png"))
        with open(self.path("in", "notes.txt"), "w") as f:
            f.write("no image\n")
        pages = [Image.fromarray(np.full((20, 30), v, np.uint8)) for v in (40, 220)]
        pages[0].save(self.path("in", "t.tif"), save_all=True, append_images=pages[1:])
        result = run(["auto", "in", "missing.png", "--method", "driver", "--report", "r.html",
                      "--no-map", "-q"], self.dir)
        self.assertEqual(result.returncode, 1, result.stderr)
        root = etree.parse(self.path("r.html")).getroot()
        # Four images (the text file is none), of 1, 1 and 2 pages and none for the missing one.
        title = "velloris auto: 4 images, 4 pages"
        self.assertEqual(root.find(f"{XHTML}head/{XHTML}title").text, title)
        body = root.find(XHTML + "body")
        self.assertEqual(body[0].text, title)
        overview = body[1]
        self.assertEqual(overview.get("id"), "overview")
        counts = overview.find(f"{XHTML}p").text
        self.assertEqual(counts, "3 ok, 1 warning, 1 failed, 1 skipped")
        sections = {s.get("id"): s for s in body.iter(XHTML + "section")}
        flagged = {i for i, s in sections.items() if s.get("class") in ("failed", "warning")}
        self.assertEqual(len(flagged), 2)
        links = [a.get("href") for a in overview.iter(XHTML + "a")]
        self.assertEqual({link.lstrip("#") for link in links}, flagged)
        self.assertEqual(len(links), 2)
        for link in links:
            self.assertEqual(link[0], "#")
        named = {sections[link[1:]].find(XHTML + "h2").text: link for link in links}
        self.assertEqual(set(named), {os.path.join("in", "faint.png"), "missing.png"})

    def test_summary_cells_that_a_spreadsheet_would_run_are_kept_text(self):
        names = ["=1+1.pgm", "+a.pgm", "@b.pgm", "-c.pgm", "plain.pgm"]
        for k, name in enumerate(names):
            small(self.path(name), k)
        result = run(["binarize", "-t", "-5", "--summary", "s.csv", "-q", "--", *names,
                      "=gone.png"], self.dir)
        self.assertEqual(result.returncode, 1)
        with open(self.path("s.csv"), newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual([row[0] for row in rows[1:]],
                         ["'=1+1.pgm", "'+a.pgm", "'@b.pgm", "'-c.pgm", "plain.pgm",
                          "'=gone.png"])
        self.assertEqual([row[5] for row in rows[1:6]], ["-5"] * 5, "a number stays a number")
        self.assertEqual(rows[6][10], "'=gone.png: cannot open: No such file or directory")

    def test_names_in_another_encoding_are_shown_escaped_in_the_report(self):
        name = b"caf\xe9 \xff.pgm"
        small(os.path.join(os.fsencode(self.dir), name), 1)
        result = run([b"auto", name, b"--report", b"r.html", b"-q"], self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        root = etree.parse(self.path("r.html")).getroot()  # raises on bytes that are no UTF-8
        h2 = [h.text for h in root.iter(XHTML + "h2")]
        self.assertEqual(h2, ["caf\\xE9 \\xFF.pgm"])

    def test_decoder_warnings_name_the_file_and_obey_quiet(self):
        # A JPEG with stray bytes before its end marker: libjpeg decodes it and warns.
        Image.open(SAMPLE).convert("L").save(self.path("whole.jpg"), quality=80)
        with open(self.path("whole.jpg"), "rb") as f:
            data = f.read()
        self.assertEqual(data[-2:], b"\xff\xd9")
        with open(self.path("stray.jpg"), "wb") as f:
            f.write(data[:-2] + b"\x00\x00\x00\xff\xd9")
        result = run(["auto", "stray.jpg", "--no-map", "--summary", "s.csv"], self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.decode().splitlines()
        self.assertTrue(lines, "the warning is shown")
        for line in lines:
            self.assertTrue(line.startswith("velloris: warning: stray.jpg: "), lines)
        self.assertIn("extraneous bytes", result.stderr.decode())
        result = run(["auto", "stray.jpg", "--no-map", "--summary", "s.csv", "-q"], self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")

    def check_cross_references(self, data):
        start = int(re.search(rb"startxref\s+(\d+)", data).group(1))
        self.assertTrue(data[start:].startswith(b"xref"))
        first, count = map(int, re.match(rb"xref\s+(\d+)\s+(\d+)", data[start:]).groups())
        entries = re.findall(rb"(\d{10}) (\d{5}) n", data[start:])
        self.assertEqual(len(entries), count - 1)
        for number, (offset, _) in enumerate(entries, start=first + 1):
            self.assertTrue(data[int(offset):].startswith(b"%d 0 obj" % number))

    def test_the_pdf_does_not_depend_on_the_clock(self):
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        small(self.path("a.pgm"), 1)
        result = run(["auto", "a.pgm", SAMPLE, "--pdf", "a.pdf", "-q"], self.dir, env)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("a.pdf"), "rb") as f:
            data = f.read()
        self.assertFalse(b"/CreationDate" in data, "a date from the clock")
        self.check_cross_references(data)
        # 86400 seconds after the epoch: 2 January 1970, midnight UTC.
        env["SOURCE_DATE_EPOCH"] = "86400"
        for name in ("b.pdf", "c.pdf"):
            result = run(["auto", "a.pgm", SAMPLE, "--pdf", name, "-q"], self.dir, env)
            self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("b.pdf"), "rb") as f:
            data = f.read()
        with open(self.path("c.pdf"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertIn(b"/CreationDate (D:19700102000000", data)
        self.check_cross_references(data)


if __name__ == "__main__":
    TOOL, SAMPLE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
