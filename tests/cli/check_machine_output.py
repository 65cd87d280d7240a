#!/usr/bin/python3
"""What the tool gives a program that runs it: the listing of its options (--list-options)
against what its parser takes, and the progress stream (--progress-fd) against the summary the
same run writes.

    check_machine_output.py VELLORIS

Fixtures are made here with numpy and Pillow.
"""
import csv
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

TOOL = ""

# A value each option that takes one accepts, for a run that only lists its inputs.
VALUES = {
    "--files-from": "empty.lst", "--base-dir": ".", "--width": "80", "--max-pixels": "100000",
    "--out-dir": "out", "--raw": "{stem}.raw", "--map": "{stem}-bw.png", "--pdf": "all.pdf",
    "--summary": "s.csv", "--jobs": "1", "--progress-fd": "2", "--curve": "{stem}.csv",
    "--plot": "{stem}.svg", "--report": "r.html", "--threads": "1", "--method": "otsu",
    "--window": "51", "--k": "0.5", "--threshold": "128",
}


def run(args, cwd, **kwargs):
    return subprocess.run([TOOL, *args], cwd=cwd, capture_output=True, check=False, **kwargs)


def page(seed):
    """A small grey page: dark strokes on a lit, noisy ground."""
    rng = np.random.default_rng(seed)
    grey = rng.normal(200, 8, (40, 64))
    grey[10:14, 5:50] = 40
    grey[25:28, 12:60] = 60
    return Image.fromarray(np.clip(grey, 0, 255).astype(np.uint8))


class OptionListing(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.cwd = self.folder.name
        page(1).save(os.path.join(self.cwd, "in.pgm"))
        open(os.path.join(self.cwd, "empty.lst"), "wb").close()
        done = run(["--list-options"], self.cwd)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, b"")
        self.listing = json.loads(done.stdout)

    def tearDown(self):
        self.folder.cleanup()

    def listed_inputs(self, command, words):
        """The names of the inputs a run that lists them gives for `words` before in.pgm, or
        None when the command line is refused. A summary is asked for (else --no-map, or
        --raw-input without --width, would write nothing), and binarize's threshold given."""
        base = [] if words[:1] == ["--summary"] else ["--summary", "s.csv"]
        if command == "binarize" and words[:1] not in (["-t"], ["--threshold"]):
            base += ["-t", "128"]
        done = run([command, *base, *words, "in.pgm", "--list-inputs"], self.cwd)
        if done.returncode != 0:
            return None
        # --list-inputs0 ends each record in NUL instead.
        records = done.stdout.split(b"\0" if b"\0" in done.stdout else b"\n")
        return [record.decode().split("\t", 1)[1] for record in records[1:] if record]

    def test_the_commands_and_their_options_are_those_the_parser_takes(self):
        top = {name for option in self.listing["options"] for name in option["names"]}
        self.assertEqual(top, {"-h", "--help", "--version", "--list-options"})
        self.assertEqual(sorted(self.listing["commands"]), ["auto", "binarize"])
        for command, entry in self.listing["commands"].items():
            for option in entry["options"]:
                self.assertIn(option["name"], option["names"])
                for name in option["names"]:
                    with self.subTest(command=command, option=name):
                        if name in ("-h", "--help"):
                            self.assertEqual(run([command, name], self.cwd).returncode, 0)
                            continue
                        given = [name, VALUES[option["name"]]] if option["value"] else [name]
                        # A value taken by the option is no input, and a flag takes none: the
                        # one input is in.pgm either way.
                        self.assertEqual(self.listed_inputs(command, given), ["in.pgm"])
                        twice = self.listed_inputs(command, given + given)
                        self.assertEqual(twice is not None, option["repeatable"], twice)
            # And nothing else is an option of the command.
            self.assertIsNone(self.listed_inputs(command, ["--no-such-option"]))

    def test_the_listing_is_given_alone(self):
        done = run(["--list-options", "auto"], self.cwd)
        self.assertEqual(json.loads(done.stdout), self.listing)
        self.assertEqual(run(["auto", "--list-options", "in.pgm"], self.cwd).returncode, 2)


class ProgressStream(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.cwd = self.folder.name
        batch = os.path.join(self.cwd, "batch")
        os.mkdir(batch)
        page(2).save(os.path.join(batch, "a.pgm"))
        page(3).save(os.path.join(batch, "b.tif"), save_all=True, append_images=[page(4)])
        with open(os.path.join(batch, "notes.txt"), "w") as notes:
            notes.write("no image\n")
        with open(os.path.join(batch, "c.pgm"), "wb") as cut:
            cut.write(b"P5 64 40 255\n" + bytes(100))  # cut short: the page fails
        # One input given as well as the folder: five inputs, four pages and a file skipped.
        page(5).save(os.path.join(self.cwd, "d.png"))
        self.args = ["auto", "batch", "d.png", "--summary", "s.csv", "--jobs", "2"]

    def tearDown(self):
        self.folder.cleanup()

    def stream(self, args, out, **kwargs):
        """The run's exit status, standard output and error, and its stream's lines."""
        read_end, write_end = os.pipe()
        with subprocess.Popen([TOOL, *args, "-o", out, "--progress-fd", str(write_end)],
                              cwd=self.cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              pass_fds=(write_end,), **kwargs) as tool:
            os.close(write_end)
            with open(read_end, "rb") as stream:
                text = stream.read()
            stdout, stderr = tool.communicate()
        self.assertTrue(text.endswith(b"\n"), text)
        return tool.returncode, stdout, stderr, [json.loads(line) for line in text.splitlines()]

    def test_the_stream_gives_the_summary_as_pages_finish(self):
        status, _, _, events = self.stream(self.args, "out")
        self.assertEqual(status, 1)  # c.pgm failed
        with open(os.path.join(self.cwd, "out", "s.csv"), newline="") as file:
            rows = list(csv.DictReader(file))
        listed = run(["auto", "batch", "d.png", "--list-inputs"], self.cwd)
        inputs = [line.split("\t", 1)[1] for line in listed.stdout.decode().splitlines()[1:]]
        self.assertEqual(events[0], {"event": "start", "command": "auto", "inputs": 5})
        self.assertEqual(events[-1], {"event": "end", "exit_status": 1, "images": 4, "pages": 4,
                                      "ok": 4, "warning": 0, "failed": 1, "skipped": 1})
        pages = [e for e in events if e["event"] == "page"]
        ended = [e for e in events if e["event"] == "input"]
        self.assertEqual(len(pages) + len(ended) + 2, len(events))
        # Each input ends once, after its pages, the count going up by one.
        self.assertEqual(sorted(e["input"] for e in ended), [1, 2, 3, 4, 5])
        self.assertEqual([e["done"] for e in ended], [1, 2, 3, 4, 5])
        for e in ended:
            self.assertEqual(e["file"], inputs[e["input"] - 1])
            mine = [i for i, p in enumerate(events) if p.get("input") == e["input"]]
            self.assertEqual(events[mine[-1]], e)
        self.assertEqual({e["file"]: e["status"] for e in ended},
                         {"batch/a.pgm": "ok", "batch/b.tif": "ok", "batch/c.pgm": "failed",
                          "batch/notes.txt": "skipped", "d.png": "ok"})
        # The pages, in input order, are the summary's rows, numbers and all.
        pages.sort(key=lambda e: (e["input"], e["page"] or 0))
        self.assertEqual(len(pages), len(rows))
        for event, row in zip(pages, rows):
            with self.subTest(file=row["file"], page=row["page"]):
                self.assertEqual(event["file"], row["file"])
                self.assertEqual(event["file"], inputs[event["input"] - 1])
                for key in ("page", "width", "height", "found", "used", "otsu"):
                    self.assertEqual(event[key], int(row[key]) if row[key] else None, key)
                self.assertEqual(event["method"], row["method"] or None)
                self.assertEqual(event["white_fraction"],
                                 float(row["white_fraction"]) if row["white_fraction"] else None)
                self.assertEqual((event["status"], event["message"]),
                                 (row["status"], row["message"]))
                self.assertEqual(event["pixels"], event["width"] * event["height"]
                                 if event["width"] else None)
        self.assertEqual([(e["file"], e["page"], e["pixels"]) for e in pages if e["pixels"]],
                         [("batch/a.pgm", 1, 40 * 64), ("batch/b.tif", 1, 40 * 64),
                          ("batch/b.tif", 2, 40 * 64), ("d.png", 1, 40 * 64)])

    def test_the_human_output_is_unchanged_and_quiet_leaves_the_stream(self):
        without = run([*self.args, "-o", "plain"], self.cwd)
        status, stdout, stderr, _ = self.stream(self.args, "plain2")
        self.assertEqual(status, without.returncode)
        self.assertEqual(stdout.replace(b"plain2/", b"plain/"), without.stdout)
        self.assertEqual(stderr, without.stderr)
        status, stdout, stderr, events = self.stream([*self.args, "-q"], "quiet")
        self.assertEqual((status, stdout), (1, b""))
        self.assertEqual([e["event"] for e in events].count("input"), 5)
        self.assertEqual(events[-1]["event"], "end")

    def test_a_descriptor_not_open_for_writing_is_a_usage_error(self):
        for fd, extra in (("9", {}), ("0", {"input": b""})):  # 0: the read end of a pipe
            done = run([*self.args, "-o", "never", "--progress-fd", fd], self.cwd, **extra)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn(b"--progress-fd " + fd.encode(), done.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.cwd, "never")))

    def test_names_that_are_no_utf8_text_still_give_json(self):
        name = b"scan-\xff\x22.pgm"
        page(6).save(os.path.join(os.fsencode(self.cwd), name).decode(errors="surrogateescape"))
        _, _, _, events = self.stream(["auto", os.fsdecode(name)], "odd")
        [event] = [e for e in events if e["event"] == "page"]
        self.assertEqual(event["file"], "scan-\ufffd\".pgm")


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
