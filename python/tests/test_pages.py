"""The page layer from Python: velloris.read against Pillow's and numpy's pixels, and
velloris.page_map, otsu and sauvola against the velloris tool's summary line and map of the same
file."""
import csv
import io
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image
from skimage import data

import velloris

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(ROOT, "samples", "page.png")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import page_maker  # noqa: E402


def save_png(folder, name, pixels, **options):
    path = os.path.join(folder, name + ".png")
    Image.fromarray(pixels).save(path, **options)
    return path


def tool_summary(tool, path, folder, *options):
    """The tool's summary row for the first page of `path`, and its map as a bool array."""
    subprocess.run([tool, "auto", path, "-o", folder, "--map", "map.pbm", "--summary", "s.csv",
                    "-q", *options], check=True)
    with open(os.path.join(folder, "s.csv"), newline="") as f:
        row = next(csv.DictReader(f))
    # PBM's 1 is black; Pillow gives 255 for white.
    white = np.asarray(Image.open(os.path.join(folder, "map.pbm")).convert("L")) == 255
    return row, white


def as_summary(result):
    """A PageMap put as the tool's summary fields."""
    def field(value):
        return "" if value is None else str(value)
    return {"found": str(result.found), "used": field(result.threshold), "method": result.method,
            "otsu": field(result.otsu), "white_fraction": f"{result.white_fraction:.6f}",
            "status": result.status}


class TestRead:
    def test_a_grey_png_reads_as_its_pixels_with_its_dpi(self, tmp_path):
        pixels = data.camera()[:100, :130]
        path = save_png(str(tmp_path), "camera", pixels, dpi=(300, 300))
        for source in (path, pathlib.Path(path), open(path, "rb").read()):
            pages = velloris.read(source)
            assert len(pages) == 1
            assert pages[0].pixels.dtype == np.uint8
            np.testing.assert_array_equal(pages[0].pixels, pixels)
            assert pages[0].dpi == pytest.approx(300, abs=0.01)
        assert velloris.read(save_png(str(tmp_path), "plain", pixels))[0].dpi is None

    def test_every_page_of_a_tiff(self, tmp_path):
        first, second = data.coins()[:50, :60], data.text()[:40, :70]
        path = os.path.join(str(tmp_path), "two.tif")
        Image.fromarray(first).save(path, save_all=True, append_images=[Image.fromarray(second)])
        pages = velloris.read(path)
        assert [p.pixels.shape for p in pages] == [(50, 60), (40, 70)]
        np.testing.assert_array_equal(pages[1].pixels, second)

    def test_a_jpeg_libjpeg_makes_good_reads_without_a_word_on_stderr(self, capfd):
        # Stray bytes before the end marker, after a comment so that they are not taken for
        # entropy-coded data: libjpeg warns of them after the last row, decodes every pixel, and
        # the library must keep that warning to itself.
        buffer = io.BytesIO()
        Image.fromarray(data.camera()[:120, :90]).save(buffer, format="JPEG", quality=80)
        whole = buffer.getvalue()
        assert whole[-2:] == b"\xff\xd9"
        capfd.readouterr()
        pages = velloris.read(whole[:-2] + b"\xff\xfe\x00\x04hi" + b"\x00\x00\x00\xff\xd9")
        out, err = capfd.readouterr()
        assert (out, err) == ("", "")
        np.testing.assert_array_equal(pages[0].pixels, np.asarray(Image.open(io.BytesIO(whole))))

    def test_refusals_name_their_reason(self, tmp_path):
        with pytest.raises(ValueError, match="velloris: the bytes given: .*text"):
            velloris.read(b"just some words\n")
        with pytest.raises(OSError, match="No such file"):
            velloris.read(os.path.join(str(tmp_path), "missing.png"))
        truncated = open(save_png(str(tmp_path), "t", data.camera()), "rb").read()[:300]
        with pytest.raises(ValueError):
            velloris.read(truncated)


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    """Pages on which the chain ends on each of its methods (see the C host's check)."""
    folder = str(tmp_path_factory.mktemp("pictures"))
    block = os.path.join(folder, "block.png")
    Image.open(SAMPLE).convert("L").crop((60, 240, 460, 440)).save(block)
    faint = page_maker.faint(data.text(), 180, 244)
    return [SAMPLE, block, save_png(folder, "text", data.text()),
            save_png(folder, "faint", faint), save_png(folder, "astronaut", data.astronaut())]


class TestPageMap:
    def test_the_tools_summary_line_and_map_are_rebuilt(self, tool, pictures, tmp_path):
        methods = set()
        for n, path in enumerate(pictures):
            row, white = tool_summary(tool, path, str(tmp_path / str(n)))
            page = velloris.read(path)[0]
            result = velloris.page_map(page.pixels)
            assert as_summary(result) == {k: row[k] for k in as_summary(result)}, path
            np.testing.assert_array_equal(result.map, white)
            assert result.map.dtype == np.bool_
            if result.threshold is not None:
                assert result.level == 255 - result.threshold
                np.testing.assert_array_equal(result.map, page.pixels > result.level)
            methods.add(result.method)
        assert methods == {"driver", "otsu", "sauvola"}

    def test_a_pil_image_is_taken_as_the_tool_takes_its_file(self, tool, pictures, tmp_path):
        # A colour picture and a palette one: grey by the tool's rule, never palette indices.
        colour = Image.open(pictures[-1])
        palette = colour.convert("P", palette=Image.ADAPTIVE, colors=64)
        for n, image in enumerate((colour, palette)):
            path = os.path.join(str(tmp_path), f"as-file-{n}.png")
            image.save(path)
            row, white = tool_summary(tool, path, str(tmp_path / f"out{n}"))
            result = velloris.page_map(image)
            assert as_summary(result) == {k: row[k] for k in as_summary(result)}
            np.testing.assert_array_equal(result.map, white)

    def test_otsu_and_sauvola_are_the_chains_own(self, tool, pictures, tmp_path):
        page = velloris.read(pictures[0])[0].pixels
        row, _ = tool_summary(tool, pictures[0], str(tmp_path / "otsu"))
        assert str(velloris.otsu(page)) == row["otsu"]
        forced = velloris.page_map(page, method="sauvola", window=31, k=0.4)
        assert forced.method == "sauvola" and forced.threshold is None and forced.level is None
        np.testing.assert_array_equal(velloris.sauvola(page, window=31, k=0.4), forced.map)
        row, white = tool_summary(tool, pictures[0], str(tmp_path / "sauvola"),
                                  "--method", "sauvola", "--window", "31", "--k", "0.4")
        np.testing.assert_array_equal(forced.map, white)

    def test_a_1d_image_has_no_rows_and_no_local_map(self):
        page = velloris.read(SAMPLE)[0].pixels
        result = velloris.page_map(page.reshape(-1))
        assert result.method != "sauvola"
        assert result.map.shape == (page.size,)
        np.testing.assert_array_equal(result.map, page.reshape(-1) > result.level)

    @pytest.mark.parametrize("arguments, error", [
        ({"method": "best"}, ValueError), ({"window": 3}, ValueError), ({"k": 1.5}, ValueError),
        ({"threads": 65}, ValueError), ({"window": 5.5}, TypeError), ({"threads": "2"}, TypeError),
    ])
    def test_bad_arguments_are_refused(self, arguments, error):
        with pytest.raises(error):
            velloris.page_map(data.text(), **arguments)

    def test_threads_do_not_change_the_result(self):
        image = data.page()
        one = velloris.page_map(image, threads=1)
        four = velloris.page_map(image, threads=4)
        assert one[1:] == four[1:]
        np.testing.assert_array_equal(one.map, four.map)


def test_other_threads_run_while_the_page_map_is_made():
    # As the module's own lock test: with the interpreter never asking a thread for the lock (a
    # switch interval of 1000 s), the main thread can see the worker's flag up only if the call
    # lets go of the lock. The flag is up only around the call into the page library itself
    # (its function wrapped), so numpy's work and the module's other calls, which may let go of
    # the lock on their own, do not count. The worker calls again until the main thread has
    # seen it inside (at most 100 calls), so how soon the main thread wakes does not matter.
    code = """
        import sys, threading, time
        import numpy as np
        from skimage import data
        import velloris
        from velloris import _pages
        page = np.tile(data.page(), (4, 3))
        velloris.page_map(page, threads=1)
        lib = _pages._library(velloris._library_path)
        call = lib.velloris_page_map
        inside = seen = False
        over = threading.Event()

        def flagged(*args):
            global inside
            inside = True
            try:
                return call(*args)
            finally:
                inside = False
        lib.velloris_page_map = flagged
        sys.setswitchinterval(1000)

        def work():
            for _ in range(100):
                if seen:
                    break
                velloris.page_map(page, threads=1)
            over.set()

        worker = threading.Thread(target=work)
        worker.start()
        while not over.is_set():
            if inside:
                seen = True
            time.sleep(0)  # gives the lock back, so that the worker can leave its call
        worker.join()
        print("the main thread ran during the call:", seen)
        """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "the main thread ran during the call: True" in done.stdout, done.stdout
