"""The velloris module against the velloris tool, the library bound on its own, and numpy's
reading of the pixel rule and the bit order."""
import ctypes
import ctypes.util
import inspect
import os
import pydoc
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest
from skimage import data

import velloris

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
GENERATED_SCAN = os.path.join(ROOT, "tests", "data", "generated_scan.raw")


def fixture_images():
    images = {name: getattr(data, name)() for name in ("camera", "coins", "moon", "page", "text")}
    images["generated_scan"] = np.fromfile(GENERATED_SCAN, np.uint8)
    return images


IMAGES = fixture_images()


def byte_map_rule(image, threshold):
    """White where p > 255 - threshold, compared as whole numbers."""
    return np.where(image.astype(np.int64) > 255 - threshold, 255, 0).astype(np.uint8)


def run_tool(tool, command, image, folder, *options):
    """Runs the tool on `image` saved as a raw file; returns its stdout and the saved map."""
    raw = os.path.join(folder, "image.raw")
    image.tofile(raw)
    done = subprocess.run([tool, command, raw, "-o", folder, "--no-map",
                           "--raw", "{stem}-bw.raw", *options],
                          capture_output=True, text=True, check=True)
    saved = np.fromfile(os.path.join(folder, "image-bw.raw"), np.uint8)
    return done.stdout, saved


def read_curve_csv(path):
    with open(path, encoding="ascii") as f:
        lines = f.read().splitlines()
    assert lines[0] == "threshold,size,diff1,diff2,diff3"
    table = np.zeros((4, 256), np.int64)
    for t, line in enumerate(lines[1:]):
        fields = line.split(",")
        assert int(fields[0]) == t
        for row, field in enumerate(fields[1:]):
            table[row, t] = int(field) if field else 0
    assert len(lines) == 257
    return table


@pytest.mark.parametrize("name", sorted(IMAGES))
def test_auto_threshold_and_maps_match_the_tool(tool, tmp_path, name):
    image = IMAGES[name]
    result = velloris.auto_threshold(image)
    # The driver's own road: the threshold found, else 128.
    stdout, saved = run_tool(tool, "auto", image, str(tmp_path), "--method", "driver", "--curve",
                             "curve.csv")
    found = int(re.search(r"threshold found: (\d+)", stdout).group(1))
    assert result.threshold == found
    assert isinstance(result.threshold, int)
    assert result.curves.dtype == np.int32 and result.curves.shape == (4, 256)
    np.testing.assert_array_equal(result.curves, read_curve_csv(str(tmp_path / "curve.csv")))
    assert not result.curves[1:, 255].any()

    used = found or 128
    byte_map = velloris.binarize(image, used)
    assert byte_map.shape == image.shape and byte_map.dtype == np.uint8
    np.testing.assert_array_equal(byte_map.ravel(), saved)
    np.testing.assert_array_equal(byte_map, byte_map_rule(image, used))
    bit_map = velloris.binarize(image, used, packed=True)
    np.testing.assert_array_equal(bit_map, np.packbits(image.ravel() > 255 - used))


@pytest.mark.parametrize("threshold", [1, 77, 200, 256])
def test_binarize_matches_the_tool(tool, tmp_path, threshold):
    image = IMAGES["coins"]
    _, saved = run_tool(tool, "binarize", image, str(tmp_path), "--threshold", str(threshold))
    np.testing.assert_array_equal(velloris.binarize(image, threshold).ravel(), saved)


@pytest.mark.parametrize("threshold", [-2**31, -1, 0, 1, 2, 127, 128, 129, 255, 256, 257,
                                       2**31 - 1, np.int64(100), np.uint8(3)])
def test_binarize_follows_the_pixel_rule_and_bit_order(threshold):
    every_value = np.arange(256, dtype=np.uint8)
    for image in (every_value, every_value[::-1].reshape(16, 16), np.tile(every_value, 3)[:701]):
        np.testing.assert_array_equal(velloris.binarize(image, threshold),
                                      byte_map_rule(image, int(threshold)))
        bits = velloris.binarize(image, threshold, packed=True)
        assert bits.ndim == 1 and bits.size == (image.size + 7) // 8
        np.testing.assert_array_equal(bits, np.packbits(byte_map_rule(image, int(threshold))
                                                        .ravel() == 255))


@pytest.mark.parametrize("size", range(1, 18))
def test_bit_map_length_and_spare_bits(size):
    image = np.full(size, 255, np.uint8)
    bits = velloris.binarize(image, 1, packed=True)
    assert bits.size == (size + 7) // 8
    assert bits[-1] == (0xFF << (8 - (size % 8 or 8))) & 0xFF


# Widths that end on a byte and widths that do not, a row narrower than a byte, a page past
# the size from which the interpreter lock is let go, and the other shapes and kinds of image.
PADDED_IMAGES = {
    "8 wide": np.arange(256, dtype=np.uint8).reshape(32, 8),
    "1 wide": np.arange(256, dtype=np.uint8).reshape(256, 1),
    "3 wide": np.arange(255, dtype=np.uint8).reshape(85, 3),
    "9 wide": np.arange(256, dtype=np.uint8)[:252].reshape(28, 9),
    "one row": np.arange(256, dtype=np.uint8)[np.newaxis, :21],
    "camera 512": data.camera(),
    "coins 303 x 384": data.coins()[:, :303],
    "text 172 x 448": data.text(),
    "page 1025 x 1100": np.tile(data.page(), (6, 3))[:1100, :1025],
    "a last axis of 1": data.coins()[:50, :77, np.newaxis],
    "strided": data.camera()[::3, 1::5],
    "bool": data.text() > 100,
    "uint16": data.camera()[:40, :45].astype(np.uint16) * 257,
}


@pytest.mark.parametrize("name", sorted(PADDED_IMAGES))
def test_padded_rows_pack_each_row_as_numpy_packbits_along_the_rows(name):
    image = PADDED_IMAGES[name]
    grey = np.asarray(image)
    grey = (grey.astype(np.uint8) * 255 if grey.dtype == np.bool_ else
            (grey >> 8).astype(np.uint8) if grey.dtype == np.uint16 else grey)
    grey = grey.reshape(grey.shape[0], grey.shape[1])
    for threshold in (1, 100, 128, 255):
        white = byte_map_rule(grey, threshold) == 255
        bits = velloris.binarize(image, threshold, packed=True, padded_rows=True)
        assert bits.dtype == np.uint8 and bits.shape == (grey.shape[0], (grey.shape[1] + 7) // 8)
        np.testing.assert_array_equal(bits, np.packbits(white, axis=1))
    # Without it, the single stream stays the bit map.
    np.testing.assert_array_equal(velloris.binarize(image, 100, packed=True),
                                  np.packbits(byte_map_rule(grey, 100).ravel() == 255))


@pytest.mark.parametrize("image, keywords, match", [
    (data.camera(), {"padded_rows": True}, "needs packed=True"),
    (data.camera(), {"packed": False, "padded_rows": True}, "needs packed=True"),
    (np.arange(256, dtype=np.uint8), {"packed": True, "padded_rows": True}, "needs a 2-D image"),
    ([0, 255, 9], {"packed": True, "padded_rows": True}, "needs a 2-D image"),
])
def test_padded_rows_are_refused_without_the_bit_map_or_rows(image, keywords, match):
    with pytest.raises(ValueError, match=match):
        velloris.binarize(image, 128, **keywords)


def test_the_largest_image_packs_to_the_end_of_its_bit_map():
    # 2^32 - 1 pixels, the most the library takes; np.zeros leaves all but the last page
    # unbacked. The last byte of the bit map holds pixels 2^32 - 8 to 2^32 - 2.
    image = np.zeros(2**32 - 1, np.uint8)
    image[-7:] = [255, 0, 255, 0, 255, 0, 255]
    bits = velloris.binarize(image, 128, packed=True)
    assert bits.size == 2**29
    assert bits[-1] == 0b10101010
    assert not bits[:-1].any()


def test_any_strides_give_the_results_of_the_contiguous_copy():
    camera = IMAGES["camera"]
    views = [camera.T, camera[::3, ::-2], camera[:, 100], np.broadcast_to(camera[7], (40, 512)),
             np.asfortranarray(camera[:200, :300])]
    for view in views:
        copy = np.ascontiguousarray(view)
        assert velloris.auto_threshold(view).threshold == velloris.auto_threshold(copy).threshold
        np.testing.assert_array_equal(velloris.auto_threshold(view).curves,
                                      velloris.auto_threshold(copy).curves)
        np.testing.assert_array_equal(velloris.binarize(view, 100), byte_map_rule(copy, 100))
        np.testing.assert_array_equal(velloris.binarize(view, 100, packed=True),
                                      np.packbits(copy.ravel() > 155))
    # The caller's array is never written to.
    before = camera.copy()
    velloris.binarize(camera, 128)
    np.testing.assert_array_equal(camera, before)


HUGE = np.broadcast_to(np.uint8(0), (65536, 65536))  # 2**32 pixels that take no memory
REFUSED_IMAGES = [
    (np.zeros(10, np.float32), TypeError),
    (np.zeros(10, np.int16), TypeError),
    (np.zeros(10, np.int8), TypeError),
    (np.zeros(10, np.uint32), TypeError),
    ([1.0, 2.0, 3.0], TypeError),
    ([1, 2, 256], ValueError),
    ([[0, -1], [2, 3]], ValueError),
    (np.zeros(0, np.uint8), ValueError),
    (np.zeros((0, 5), np.uint8), ValueError),
    (np.zeros((2, 2, 2), np.uint8), ValueError),
    (np.zeros((2, 2, 1, 1), np.uint8), ValueError),
    (np.zeros((4, 1, 3), np.uint8), ValueError),
    (np.uint8(7), ValueError),
    (HUGE, ValueError),
]


@pytest.mark.parametrize("image,error", REFUSED_IMAGES,
                         ids=[f"{type(i).__name__}-{getattr(i, 'dtype', '')}-"
                              f"{getattr(i, 'shape', '')}" for i, _ in REFUSED_IMAGES])
def test_refused_images(image, error, tmp_path, monkeypatch):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    with pytest.raises(error):
        velloris.auto_threshold(image)
    with pytest.raises(error):
        velloris.binarize(image, 128)
    with pytest.raises(error):
        velloris.binarize(image, 128, packed=True)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("threshold,error", [(1.5, TypeError), ("128", TypeError),
                                             (None, TypeError), (2**31, ValueError),
                                             (-2**31 - 1, ValueError)])
def test_refused_thresholds(threshold, error):
    with pytest.raises(error):
        velloris.binarize(np.zeros(8, np.uint8), threshold)


def _python_binarize(image, threshold, *, packed=False, padded_rows=False):
    """A Python function of binarize's signature: Python's own binding of its arguments."""
    return image, threshold, packed, padded_rows


@pytest.mark.parametrize("args,kwargs", [
    ((), {}), ((IMAGES["coins"],), {}), ((IMAGES["coins"], 100), {}),
    ((IMAGES["coins"], 100), {"packed": True}), ((IMAGES["coins"], 100, True), {}),
    ((), {"image": IMAGES["coins"], "threshold": 100}),
    ((IMAGES["coins"],), {"threshold": 100, "packed": True}),
    ((IMAGES["coins"],), {"image": IMAGES["coins"], "threshold": 100}),
    ((IMAGES["coins"], 100), {"threshold": 100}), ((IMAGES["coins"], 100), {"pack": True}),
    ((), {"threshold": 100, "packed": False}), ((IMAGES["coins"], 100, True, 1), {}),
    ((IMAGES["coins"], 100), {"packed": True, "padded_rows": True}),
    ((), {"padded_rows": False, "threshold": 100, "image": IMAGES["coins"], "packed": True}),
    ((IMAGES["coins"], 100), {"padded_rows": True, "padded_row": True}),
    ((IMAGES["coins"], 100, True, True), {}),
])
def test_binarize_takes_its_arguments_as_its_signature_says(args, kwargs):
    # binarize(image, threshold, *, packed=False, padded_rows=False): a call is refused with
    # TypeError exactly when Python would refuse it for a function of that signature, and
    # otherwise gives what the call with every argument given gives.
    try:
        image, threshold, packed, padded_rows = _python_binarize(*args, **kwargs)
    except TypeError:
        with pytest.raises(TypeError, match="binarize"):
            velloris.binarize(*args, **kwargs)
        return
    expected = velloris.binarize(image, threshold, packed=packed, padded_rows=padded_rows)
    np.testing.assert_array_equal(velloris.binarize(*args, **kwargs), expected)
    assert expected.shape == ((image.shape[0], (image.shape[1] + 7) // 8) if padded_rows else
                              ((image.size + 7) // 8,) if packed else image.shape)


def test_binarize_as_the_first_call_opens_the_library(tmp_path):
    done = run_python("""
        import numpy as np
        import velloris
        print(velloris.binarize(np.array([0, 127, 128, 255], np.uint8), threshold=128).tolist())
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[0, 0, 255, 255]"
    # A library without the C interface, found at that first call, is an OSError there.
    env = dict(os.environ, VELLORIS_LIBRARY=sys.executable)
    done = run_python("""
        import numpy as np
        import velloris
        try:
            velloris.binarize(np.zeros(8, np.uint8), 1)
        except OSError as error:
            print("OSError", error)
        """, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("OSError velloris: cannot load"), done.stdout


def test_versions():
    # The driver's own text stays "Version 0.02"; the package is at 0.3.0.
    assert velloris.driver_version() == "Velloris 32 bits Driver Version 0.02"
    assert velloris.__version__ == "0.3.0"


class OwnBinding:
    """The same library bound by the test itself: dlopen hands back the module's handle, so
    this sees (and sets) the one driver state of the process."""

    def __init__(self):
        self.lib = ctypes.CDLL(velloris._library_path())

    def call(self, name, *args):
        return getattr(self.lib, name)(*args)

    def query(self, name):
        value = ctypes.c_int(-1)
        assert self.call(name, ctypes.byref(value)) == 1
        return value.value


def test_module_agrees_with_the_library_called_directly(tmp_path):
    own = OwnBinding()
    for name in ("camera", "generated_scan"):
        path = tmp_path / (name + ".raw")
        IMAGES[name].tofile(path)
        count = ctypes.c_uint32(0)
        assert own.call("_Z9LoadImagePjPc", ctypes.byref(count), str(path).encode()) == 1
        assert count.value == IMAGES[name].size
        table = (ctypes.c_int32 * 1024)()
        found = ctypes.c_int(-1)
        assert own.call("_Z13AutoThresholdPA256_iPi", table, ctypes.byref(found)) == 1
        result = velloris.auto_threshold(IMAGES[name])
        assert result.threshold == found.value
        np.testing.assert_array_equal(result.curves.ravel(), np.frombuffer(table, np.int32))


def test_calls_leave_the_driver_state_alone():
    # The module works through the C interface: the exports' one driver state is not touched.
    own = OwnBinding()
    image = IMAGES["coins"]

    def lent_map():
        count = ctypes.c_uint32(0)
        address = ctypes.c_void_p()
        assert own.call("_Z6GetMapiPjPPh", 0, ctypes.byref(count), ctypes.byref(address)) == 1
        return count.value, address.value

    for acquire in ("_Z13EnableAcquirev", "_Z14DisableAcquirev"):
        assert own.call(acquire) == 1
        flag = own.query("_Z17QueryAcquireValuePi")
        assert own.call("_Z12SetThresholdi", 77) == 1
        before = lent_map()
        velloris.auto_threshold(image)
        velloris.binarize(image, 201)
        velloris.binarize(image, 5, packed=True)
        velloris.driver_version()
        assert own.query("_Z19QueryThresholdValuePi") == 77
        assert own.query("_Z17QueryAcquireValuePi") == flag
        assert lent_map() == before, "the driver's image and maps are as they were"


def resident_kib():
    with open("/proc/self/status", encoding="ascii") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


def test_a_thousand_calls_leave_no_file_and_no_growth(tmp_path, monkeypatch):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    image = IMAGES["camera"][::4, ::4]  # 128 x 128, not contiguous
    expected = velloris.auto_threshold(image).threshold

    def calls(rounds):
        for i in range(rounds):
            assert velloris.auto_threshold(image).threshold == expected
            velloris.binarize(image, i % 300, packed=bool(i % 2))

    calls(100)
    before = resident_kib()
    calls(1000)
    grown = resident_kib() - before
    assert os.listdir(tmp_path) == []
    # A copy of the image or of the curve table kept per call would add over 4 MiB.
    assert grown < 1024, f"resident memory grew by {grown} KiB over 1000 rounds"


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, **kwargs)


def test_no_memory_is_a_memory_error_and_the_interpreter_lives_on():
    # Room for the module's own work but not for the engine's working block of a 64 MiB image
    # (about 2 MiB): MemoryError, and with the room back the same call works.
    done = run_python("""
        import re, resource
        import numpy as np
        import velloris
        image = np.full(64 << 20, 200, np.uint8)
        small = np.full(100, 7, np.uint8)
        velloris.auto_threshold(small, threads=1)
        with open("/proc/self/status") as f:
            size = int(re.search(r"VmSize:\\s+(\\d+)", f.read()).group(1)) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 10), resource.RLIM_INFINITY))
        try:
            velloris.auto_threshold(image, threads=1)
        except MemoryError as error:
            print("MemoryError", error)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print("then:", velloris.auto_threshold(image, threads=1).threshold)
        """, env=os.environ)
    assert done.returncode == 0, done.stderr
    assert "MemoryError velloris: auto_threshold: out of memory" in done.stdout, done.stdout
    assert "then: 0" in done.stdout, done.stdout


@pytest.mark.parametrize("name", ["camera", "moon"])
def test_input_types_as_documented(name):
    image = IMAGES[name]
    expected = velloris.auto_threshold(image)
    # uint16 by its high byte, whatever the low byte holds; a last axis of length 1 dropped.
    wide = image.astype(np.uint16) * 256 + (np.arange(image.size, dtype=np.uint16)
                                            .reshape(image.shape) % 256)
    # uint16 of either byte order, and a list of grey values, give the same.
    same_images = (wide, wide.astype(">u2"), wide.astype("<u2"), image[:, :, np.newaxis],
                   wide[:, :, np.newaxis], image.tolist())
    for same in same_images:
        result = velloris.auto_threshold(same)
        assert result.threshold == expected.threshold
        np.testing.assert_array_equal(result.curves, expected.curves)
        np.testing.assert_array_equal(velloris.binarize(same, 100).reshape(image.shape),
                                      byte_map_rule(image, 100))
        assert velloris.binarize(same, 100).shape == np.shape(same)
    # bool as 0 and 255.
    mask = image > 100
    as_bytes = np.where(mask, 255, 0).astype(np.uint8)
    np.testing.assert_array_equal(velloris.auto_threshold(mask).curves,
                                  velloris.auto_threshold(as_bytes).curves)
    np.testing.assert_array_equal(velloris.binarize(mask, 1), as_bytes)
    np.testing.assert_array_equal(velloris.binarize(mask.tolist(), 1), as_bytes)
    with pytest.raises(TypeError, match="uint8, bool or uint16"):
        velloris.auto_threshold(image.astype(np.float64))


def test_help_shows_readable_signatures_and_dir_the_modules_own_names():
    signatures = {name: str(inspect.signature(getattr(velloris, name)))
                  for name in ("auto_threshold", "binarize", "driver_version")}
    assert signatures == {
        "auto_threshold": "(image: 'npt.ArrayLike', *, threads: 'int' = 0) "
                          "-> 'AutoThresholdResult'",
        "binarize": "(image, threshold, *, packed=False, padded_rows=False)",
        "driver_version": "() -> 'str'",
    }
    shown = pydoc.render_doc(velloris, renderer=pydoc.plaintext)
    assert "auto_threshold(image: 'npt.ArrayLike', *, threads: 'int' = 0)" in shown
    assert "binarize(image, threshold, *, packed=False, padded_rows=False)" in shown
    public = [name for name in dir(velloris) if not name.startswith("_")]
    assert public == ["AutoThresholdResult", "Page", "PageMap", "auto_threshold", "binarize",
                      "driver_version", "otsu", "page_map", "read", "sauvola"]
    assert "__version__" in dir(velloris)


def test_the_result_unpacks_is_frozen_and_gives_both_conventions():
    image = IMAGES["coins"]
    result = velloris.auto_threshold(image)
    threshold, curves = result
    assert threshold == result.threshold and curves is result.curves
    assert result.level == 255 - result.threshold
    # The white mask of the driver's threshold is scikit-image's image > level.
    np.testing.assert_array_equal(velloris.binarize(image, threshold) == 255,
                                  image > result.level)
    with pytest.raises(AttributeError):
        result.threshold = 5
    with pytest.raises(ValueError):
        result.curves[0, 0] = 1


@pytest.mark.parametrize("threads", [0, 1, 2, 7, 64])
def test_every_setting_of_threads_gives_the_same_result(threads):
    image = IMAGES["generated_scan"]
    reference = velloris.auto_threshold(image, threads=1)
    result = velloris.auto_threshold(image, threads=threads)
    assert result.threshold == reference.threshold
    np.testing.assert_array_equal(result.curves, reference.curves)


@pytest.mark.parametrize("threads,error", [(-1, ValueError), (65, ValueError),
                                           (1.5, TypeError), ("2", TypeError)])
def test_refused_threads(threads, error):
    with pytest.raises(error):
        velloris.auto_threshold(IMAGES["coins"], threads=threads)


def test_a_library_that_is_not_velloris_is_an_oserror(tmp_path):
    # libc is a shared library without the C interface.
    other = ctypes.util.find_library("m")
    assert other
    libm = next(p for p in (os.path.join("/usr/lib", sysconfig.get_config_var("MULTIARCH"), other),
                            os.path.join("/lib", sysconfig.get_config_var("MULTIARCH"), other))
                if os.path.isfile(p))
    env = dict(os.environ, VELLORIS_LIBRARY=libm)
    done = run_python("""
        import numpy as np
        import velloris
        try:
            velloris.auto_threshold(np.zeros(8, np.uint8))
        except OSError as error:
            print("OSError", error)
        """, env=env)
    assert done.returncode == 0, done.stderr
    assert "is not a velloris library" in done.stdout, done.stdout


def test_fork_with_a_thread_inside_a_call_leaves_a_working_child():
    # A thread keeps calling into the library on a large image while the main thread forks;
    # each child calls the module itself and must come back. Run in a process of its own with
    # a generous bound, so that a hang fails the test instead of stopping the suite.
    done = run_python("""
        import os, threading
        import numpy as np
        import velloris
        big = np.random.default_rng(1).integers(0, 256, 3 << 20, dtype=np.uint8)
        small = np.arange(256, dtype=np.uint8).repeat(40)
        expected = velloris.auto_threshold(small, threads=2).threshold
        stop = threading.Event()
        started = threading.Event()
        def busy():
            while not stop.is_set():
                started.set()
                velloris.auto_threshold(big, threads=4)
        worker = threading.Thread(target=busy)
        worker.start()
        started.wait()
        bad = 0
        for _ in range(20):
            pid = os.fork()
            if pid == 0:
                ok = velloris.auto_threshold(small, threads=2).threshold == expected
                ok = ok and velloris.binarize(small, 3).max() == 255
                os._exit(0 if ok else 1)
            _, status = os.waitpid(pid, 0)
            bad += status != 0
        stop.set()
        worker.join()
        print("bad children:", bad)
        """, env=os.environ, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "bad children: 0" in done.stdout, done.stdout
def copy_of_module(folder, library_dir):
    """A copy of the module, with its extension, whose build names `library_dir` (None: no
    library of its own)."""
    package = os.path.join(folder, "velloris")
    os.makedirs(package)
    shutil.copy(velloris.__file__, package)
    shutil.copy(velloris._pages.__file__, package)
    shutil.copy(velloris._velloris.__file__, package)
    with open(os.path.join(package, "_config.py"), "w", encoding="ascii") as f:
        f.write(f"VERSION = {velloris.__version__!r}\nLIBRARY_DIR = {library_dir!r}\n")
    return folder


def test_library_is_found_as_documented(tmp_path):
    real = velloris._library_path()
    module = copy_of_module(str(tmp_path / "module"), None)
    work = tmp_path / "work"
    work.mkdir()
    shutil.copy(real, work / "libvelloris.so.0")  # bait: neither the folder nor the loader's path
    env = {k: v for k, v in os.environ.items() if k != "VELLORIS_LIBRARY"}
    env.update(PYTHONPATH=module, LD_LIBRARY_PATH=str(work))
    probe = "import velloris\ntry:\n print(velloris._library_path())\nexcept OSError as e:\n print(e)"
    system = os.path.join("/usr/lib", sysconfig.get_config_var("MULTIARCH"), "libvelloris.so.0")
    found = run_python(probe, env=env, cwd=work, check=True).stdout.strip()
    if os.path.exists(system):
        assert found == os.path.realpath(system)
    else:
        assert found.startswith("velloris: libvelloris.so.0 not found"), found
    # VELLORIS_LIBRARY comes first; a missing file there is an error, with no fallback.
    env["VELLORIS_LIBRARY"] = real
    assert run_python(probe, env=env, check=True).stdout.strip() == os.path.realpath(real)
    env["VELLORIS_LIBRARY"] = str(tmp_path / "missing.so")
    assert "not found" in run_python(probe, env=env, cwd=work, check=True).stdout
    # The library named relative to the package's folder, as the Debian package does.
    relative = os.path.relpath(os.path.dirname(real), os.path.join(module, "velloris"))
    module2 = copy_of_module(str(tmp_path / "module2"), relative)
    del env["VELLORIS_LIBRARY"]
    env["PYTHONPATH"] = module2
    assert run_python(probe, env=env, check=True).stdout.strip() == os.path.realpath(real)


def test_threads_each_get_their_own_image():
    # ctypes lets go of the interpreter lock inside the driver, so without the module's own lock
    # another thread's LoadImage would land between a load and the map it should give.
    import threading
    work = [(IMAGES[name], threshold) for name, threshold in
            (("camera", 90), ("coins", 140), ("moon", 200), ("text", 30))]
    failures = []

    def run(image, threshold):
        expected = byte_map_rule(image, threshold)
        found = velloris.auto_threshold(image).threshold
        for _ in range(30):
            if not np.array_equal(velloris.binarize(image, threshold), expected):
                failures.append((image.shape, threshold))
            if velloris.auto_threshold(image).threshold != found:
                failures.append((image.shape, "auto"))

    threads = [threading.Thread(target=run, args=item) for item in work]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_the_documented_examples_hold():
    import doctest
    outcome = doctest.testmod(velloris, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert outcome.attempted >= 6 and outcome.failed == 0, outcome
    for name in ("auto_threshold", "binarize", "driver_version"):
        text = getattr(velloris, name).__doc__
        assert "Parameters" in text or name == "driver_version"
        assert "Returns" in text


@pytest.mark.parametrize("call", ["velloris.auto_threshold(big, threads=1)",
                                  "velloris.binarize(big, 128)",
                                  "velloris.binarize(big, 128, packed=True)",
                                  "velloris.binarize(big[:4095 * 2047].reshape(4095, 2047), 128, "
                                  "packed=True, padded_rows=True)"])
def test_other_threads_run_while_a_call_is_inside_the_library(call):
    # With the interpreter never asking a thread for the lock (a switch interval of 1000 s),
    # the main thread can hold the lock while the worker's flag says "inside" only if the call
    # lets go of it: the worker sets the flag, calls and clears it without ever giving the lock
    # up otherwise. The worker calls again until the main thread has seen it inside (at most
    # 100 calls), so how soon the main thread wakes up does not matter.
    done = run_python(f"""
        import sys, threading, time
        import numpy as np
        import velloris
        big = np.random.default_rng(2).integers(0, 256, 1 << 23, dtype=np.uint8)
        velloris.auto_threshold(big[:1000], threads=1)
        velloris.binarize(big[:1000], 1)
        sys.setswitchinterval(1000)
        inside = False
        seen = False
        over = threading.Event()

        def work():
            global inside
            for _ in range(100):
                if seen:
                    break
                inside = True
                {call}
                inside = False
            over.set()

        worker = threading.Thread(target=work)
        worker.start()
        while not over.is_set():
            if inside:
                seen = True
            time.sleep(0)  # gives the lock back, so that the worker can leave its call
        worker.join()
        print("the main thread ran during the call:", seen)
        """, env=os.environ, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "the main thread ran during the call: True" in done.stdout, done.stdout


def test_a_thread_that_ends_gives_its_engines_back():
    # Each thread makes engines of its own at its first call; they are given back when the
    # thread ends, so threads that come and go take no more of the heap than one does.
    done = run_python("""
        import ctypes, threading
        import numpy as np
        import velloris

        class MallInfo2(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in
                        ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                         "uordblks", "fordblks", "keepcost")]

        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallInfo2

        def heap_in_use():
            info = libc.mallinfo2()
            return info.uordblks + info.hblkhd

        image = np.tile(np.arange(256, dtype=np.uint8), 1 << 12)  # 1 MiB that codes quickly

        def rounds(count):
            for _ in range(count):
                worker = threading.Thread(target=velloris.auto_threshold, args=(image,),
                                          kwargs={"threads": 1})
                worker.start()
                worker.join()

        rounds(3)
        before = heap_in_use()
        rounds(20)
        print("grown by", (heap_in_use() - before) >> 10, "KiB")
        """, env=os.environ, timeout=300)
    assert done.returncode == 0, done.stderr
    grown = int(re.search(r"grown by (-?\d+) KiB", done.stdout).group(1))
    # Engines kept after their threads end would hold 20 working blocks of a 1 MiB image, about
    # 35 MiB. join() returns once Python is done with a thread, a moment before the thread
    # itself ends and gives its engines back: one thread's engines may be on their way.
    assert grown < 8 << 10, done.stdout
