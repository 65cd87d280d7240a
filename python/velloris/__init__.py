"""The velloris imaging driver for grey images held in numpy arrays.

    import velloris
    result = velloris.auto_threshold(image)       # image: numpy uint8, 1-D or 2-D
    result.threshold                              # the threshold found, 0 when none was
    result.curves                                 # int32 (4, 256): sizes and differences
    bw = velloris.binarize(image, result.threshold or 128)          # 0 and 255, image's shape
    bits = velloris.binarize(image, 128, packed=True)               # ceil(n / 8) bytes

The module drives libvelloris.so.0 through ctypes and its exported functions alone, the way
any host does: the pixels reach LoadImage through a private temporary file, which is removed
before the call returns, whatever happens. The driver has one state per process, so one lock
serializes every call of this module. A call changes only what it needs: the driver's image
and, for binarize, its threshold (AutoThreshold puts its threshold back itself); the acquire
flag and everything else stay as they were.

Which library is used, the first that applies:
  1. VELLORIS_LIBRARY, when set: the path of the library file;
  2. the library of the build or installation this module came with: the build tree's own
     library for build/<preset>/python, or lib/<triplet>/libvelloris.so.0 beside the Debian
     package's lib/python3/dist-packages (also when that tree is unpacked elsewhere);
  3. /usr/lib/<triplet>/libvelloris.so.0, the library of the Debian package libvelloris0.
Nothing is looked for in the current folder or along the dynamic loader's search path.
"""

import ctypes
import operator
import os
import sysconfig
import tempfile
import threading

import numpy as np

try:
    from . import _config
except ImportError as error:  # the source tree's copy, never built
    raise ImportError("velloris: this copy has no _config.py; import the build tree's copy "
                      "(build/<preset>/python) or an installed one") from error

__all__ = ["AutoThresholdResult", "auto_threshold", "binarize", "driver_version"]
__version__ = _config.VERSION

_MAX_PIXELS = 2**32 - 1
_INT32 = (-(2**31), 2**31 - 1)
_lock = threading.Lock()
_driver = None
_driver_path = None


class AutoThresholdResult:
    """What auto_threshold found: .threshold (int, 0 when the size curve has no valley) and
    .curves (numpy int32, shape (4, 256)): row 0 the compressed size of the bit map at every
    threshold, rows 1 to 3 ten times its change over 1, 2 and 3 steps (entry 255 is 0)."""

    __slots__ = ("threshold", "curves")

    def __init__(self, threshold, curves):
        self.threshold = threshold
        self.curves = curves

    def __repr__(self):
        return f"AutoThresholdResult(threshold={self.threshold}, curves=<int32 4 x 256>)"


def _library_candidates():
    explicit = os.environ.get("VELLORIS_LIBRARY")
    if explicit:
        return [explicit]
    candidates = []
    here = os.path.dirname(os.path.abspath(__file__))
    if _config.LIBRARY_DIR:
        candidates.append(os.path.join(here, _config.LIBRARY_DIR, "libvelloris.so.0"))
    triplet = sysconfig.get_config_var("MULTIARCH")
    if triplet:
        candidates.append(os.path.join("/usr/lib", triplet, "libvelloris.so.0"))
    return candidates


class _Driver:
    """The entry points this module calls, bound by their decorated names."""

    def __init__(self, path):
        library = ctypes.CDLL(path)
        # VellorisULong and VellorisLong are 32 bits everywhere; their C++ names follow `long`.
        long32 = ctypes.sizeof(ctypes.c_ulong) == 4
        ulong, slong = ("m", "l") if long32 else ("j", "i")
        u32p = ctypes.POINTER(ctypes.c_uint32)
        int_p = ctypes.POINTER(ctypes.c_int)

        def bind(name, argtypes):
            function = getattr(library, name)
            function.restype = ctypes.c_int
            function.argtypes = argtypes
            return function

        self.library = library
        self.load_image = bind(f"_Z9LoadImageP{ulong}Pc", [u32p, ctypes.c_char_p])
        self.set_threshold = bind("_Z12SetThresholdi", [ctypes.c_int])
        self.get_map = bind(f"_Z6GetMapiP{ulong}PPh",
                            [ctypes.c_int, u32p, ctypes.POINTER(ctypes.c_void_p)])
        self.auto_threshold = bind(f"_Z13AutoThresholdPA256_{slong}Pi",
                                   [ctypes.c_void_p, int_p])
        self.get_version = bind("_Z19GetDllDriverVersionPPc",
                                [ctypes.POINTER(ctypes.c_char_p)])


def _open_driver():
    """The bound driver, opened at the first call; call with the lock held."""
    global _driver, _driver_path
    if _driver is None:
        tried = []
        for path in _library_candidates():
            if os.path.isfile(path):
                _driver = _Driver(path)
                _driver_path = os.path.realpath(path)
                break
            tried.append(path)
        else:
            raise OSError("velloris: libvelloris.so.0 not found (tried: " + ", ".join(tried) +
                          "); set VELLORIS_LIBRARY to its path")
    return _driver


def _library_path():
    """The resolved path of the library in use (it is opened if it was not yet)."""
    with _lock:
        _open_driver()
        return _driver_path


def _pixels(image):
    """The image as a C-ordered uint8 array, after the checks every function makes."""
    array = np.asarray(image)
    if array.dtype != np.uint8:
        raise TypeError(f"velloris: the image must be a numpy uint8 array, not {array.dtype}")
    if array.ndim not in (1, 2):
        raise ValueError(f"velloris: the image must be 1-D or 2-D, not {array.ndim}-D")
    if array.size == 0:
        raise ValueError("velloris: the image is empty")
    if array.size > _MAX_PIXELS:
        raise ValueError(f"velloris: {array.size} pixels; the driver takes at most {_MAX_PIXELS}")
    return np.ascontiguousarray(array)


def _load(driver, pixels):
    """Hands the pixels to LoadImage through a temporary file that only this user can read."""
    descriptor, path = tempfile.mkstemp(prefix="velloris-", suffix=".raw")
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(memoryview(pixels.reshape(-1)))
        count = ctypes.c_uint32(0)
        loaded = driver.load_image(ctypes.byref(count), os.fsencode(path))
    finally:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    if loaded != 1:
        raise OSError(f"velloris: the driver could not load the image ({pixels.size} pixels "
                      "through a temporary file)")
    if count.value != pixels.size:
        raise OSError(f"velloris: the driver loaded {count.value} pixels of {pixels.size}")


def _copy_map(driver, selector, length):
    count = ctypes.c_uint32(0)
    address = ctypes.c_void_p()
    if driver.get_map(selector, ctypes.byref(count), ctypes.byref(address)) != 1:
        raise OSError("velloris: the driver lent no map")
    result = np.empty(length, np.uint8)
    if length:
        ctypes.memmove(result.ctypes.data, address.value, length)
    return result


def auto_threshold(image):
    """Has the driver choose a threshold for `image` (numpy uint8, 1-D or 2-D, any strides).

    Returns an AutoThresholdResult. Raises TypeError for another dtype, ValueError for an empty
    or 3-D image or one of 2**32 pixels or more, OSError when the driver refuses the image and
    MemoryError when it runs out of memory."""
    pixels = _pixels(image)
    curves = np.zeros((4, 256), np.int32)
    found = ctypes.c_int(0)
    with _lock:
        driver = _open_driver()
        _load(driver, pixels)
        if driver.auto_threshold(curves.ctypes.data, ctypes.byref(found)) != 1:
            raise MemoryError("velloris: the driver ran out of memory in AutoThreshold")
    return AutoThresholdResult(found.value, curves)


def binarize(image, threshold, packed=False):
    """The black-and-white map of `image` at `threshold`: pixel p is white when
    p > 255 - threshold, so threshold t makes the t highest grey values white.

    Returns the byte map (uint8, 0 or 255, the image's shape), or with packed=True the bit map:
    a 1-D uint8 array of ceil(n / 8) bytes, pixel j in bit 7 - j % 8 of byte j // 8, 1 white.
    `threshold` is any whole number that fits 32 bits. Raises as auto_threshold does, and
    TypeError or ValueError for a threshold that is not such a number."""
    value = operator.index(threshold)
    if not _INT32[0] <= value <= _INT32[1]:
        raise ValueError(f"velloris: the threshold {value} does not fit 32 bits")
    pixels = _pixels(image)
    with _lock:
        driver = _open_driver()
        _load(driver, pixels)
        if driver.set_threshold(value) != 1:
            raise MemoryError("velloris: the driver ran out of memory in SetThreshold")
        if packed:
            return _copy_map(driver, 1, (pixels.size + 7) // 8)
        return _copy_map(driver, 0, pixels.size).reshape(pixels.shape)


def driver_version():
    """The driver's own version text, "Velloris 32 bits Driver Version 0.02"."""
    text = ctypes.c_char_p()
    with _lock:
        if _open_driver().get_version(ctypes.byref(text)) != 1:
            raise OSError("velloris: the driver gave no version")
    return text.value.decode("ascii")
