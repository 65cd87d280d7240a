"""The page layer (libvelloris-pages.so.0, velloris_pages.h) for the module: reading any image
file to the tool's grey, Otsu's threshold, Sauvola's map and the readable map of `velloris
auto`. The library is opened at the first call, beside the driver's library the module uses
(VELLORIS_PAGES_LIBRARY names another); ctypes lets go of the interpreter lock during each call
into it, and each thread keeps engines of its own for the size sweep."""

import ctypes
import io
import os
import threading
from typing import NamedTuple, Optional, Tuple

import numpy as np

_OK = 0
_STATUS_ERRORS = {1: ValueError, 2: MemoryError, 3: OSError, 4: ValueError, 5: ValueError,
                  6: ValueError, 7: MemoryError, 8: RuntimeError}
_METHODS = {"auto": 0, "driver": 1, "otsu": 2, "sauvola": 3}
_METHOD_NAMES = {v: k for k, v in _METHODS.items()}


class _Reason(ctypes.Structure):
    _fields_ = [("text", ctypes.c_char * 256)]


class _Limits(ctypes.Structure):
    _fields_ = [("max_pixels", ctypes.c_uint64), ("max_pixels_unbounded", ctypes.c_uint64),
                ("memory_bytes", ctypes.c_uint64), ("sauvola_window", ctypes.c_uint)]


class _Info(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("memory_need", ctypes.c_uint64), ("description", ctypes.c_char * 96)]


class _Grey(ctypes.Structure):
    _fields_ = [("pixels", ctypes.c_void_p), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("stride", ctypes.c_size_t)]


class _Settings(ctypes.Structure):
    _fields_ = [("method", ctypes.c_int), ("window", ctypes.c_uint), ("k", ctypes.c_double),
                ("width_known", ctypes.c_int)]


class _SetAside(ctypes.Structure):
    _fields_ = [("method", ctypes.c_int), ("threshold", ctypes.c_int), ("reason", ctypes.c_int),
                ("text", ctypes.c_char * 160)]


class _Result(ctypes.Structure):
    _fields_ = [("method", ctypes.c_int), ("threshold", ctypes.c_int), ("found", ctypes.c_int),
                ("otsu", ctypes.c_int), ("white_fraction", ctypes.c_double),
                ("warning", ctypes.c_int), ("warning_text", ctypes.c_char * 96),
                ("note", ctypes.c_char * 192), ("set_aside_count", ctypes.c_uint),
                ("set_aside", _SetAside * 4), ("curves", (ctypes.c_int32 * 256) * 4)]


class Page(NamedTuple):
    """One page of an image file, as velloris.read gives it.

    Attributes
    ----------
    pixels : numpy.ndarray
        uint8, shape (height, width): the page in the grey the velloris tool makes its maps
        from.
    dpi : float or None
        The file's pixels per inch across (the tool's first figure), None when it gives none.
    """

    pixels: np.ndarray
    dpi: Optional[float]


class PageMap(NamedTuple):
    """The readable map of a page and how it was made: the numbers of the tool's summary line.

    Attributes
    ----------
    map : numpy.ndarray
        bool, the image's shape: True white.
    method : str
        "driver", "otsu" or "sauvola": what made the map.
    threshold : int or None
        The global threshold used, in the driver's convention (pixel p white when
        p > 255 - threshold); None for Sauvola's local map.
    level : int or None
        scikit-image's convention, 255 - threshold (``image > level`` is the map); None with it.
    found : int
        AutoThreshold's threshold on the page, 0 when its size curve has no valley.
    otsu : int or None
        Otsu's threshold in the driver's convention.
    white_fraction : float
        The share of the map that is white.
    status : str
        "ok", or "warning" when the map has lost the page (more than 99.5% one colour on a page
        with contrast).
    set_aside : tuple of (str, str)
        (method, reason) for each method the chain set aside, in the order tried.
    """

    map: np.ndarray
    method: str
    threshold: Optional[int]
    level: Optional[int]
    found: int
    otsu: Optional[int]
    white_fraction: float
    status: str
    set_aside: Tuple[Tuple[str, str], ...]


_lock = threading.Lock()
_lib = None
_engines = threading.local()


def _reset_after_fork():
    global _lock
    _lock = threading.Lock()
    _engines.__dict__.clear()


os.register_at_fork(after_in_child=_reset_after_fork)


def _library(driver_path):
    """The page library, bound once: beside the driver's library, or VELLORIS_PAGES_LIBRARY."""
    global _lib
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is None:
            path = os.environ.get("VELLORIS_PAGES_LIBRARY") or os.path.join(
                os.path.dirname(driver_path()), "libvelloris-pages.so.0")
            if not os.path.isfile(path):
                raise OSError(f"velloris: {path} not found; the page layer comes with the "
                              "Debian package libvelloris-pages0 (set VELLORIS_PAGES_LIBRARY to "
                              "its path)")
            # The driver's library first, by its path, so that the page library binds to it and
            # not to another copy on the loader's path.
            ctypes.CDLL(driver_path(), mode=ctypes.RTLD_GLOBAL)
            lib = ctypes.CDLL(path)
            P, R = ctypes.POINTER, ctypes.c_int
            lib.velloris_pages_open_memory.argtypes = [ctypes.c_void_p, ctypes.c_size_t,
                                                       P(_Limits), P(ctypes.c_void_p), P(_Reason)]
            lib.velloris_pages_open_file.argtypes = [ctypes.c_char_p, P(_Limits),
                                                     P(ctypes.c_void_p), P(_Reason)]
            lib.velloris_pages_free.argtypes = [ctypes.c_void_p]
            lib.velloris_pages_free.restype = None
            lib.velloris_pages_count.argtypes = [ctypes.c_void_p]
            lib.velloris_pages_count.restype = ctypes.c_uint
            lib.velloris_pages_info.argtypes = [ctypes.c_void_p, ctypes.c_uint, P(_Info)]
            lib.velloris_pages_decode.argtypes = [
                ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p, ctypes.c_size_t,
                P(ctypes.c_double), P(ctypes.c_double), P(_Reason)]
            lib.velloris_otsu.argtypes = [P(_Grey), P(ctypes.c_int)]
            lib.velloris_sauvola.argtypes = [P(_Grey), ctypes.c_uint, ctypes.c_double,
                                             ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t,
                                             P(_Reason)]
            lib.velloris_page_map.argtypes = [
                ctypes.c_void_p, P(_Grey), P(_Settings), P(_Result), ctypes.c_void_p,
                ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, P(_Reason)]
            for name in ("velloris_pages_open_memory", "velloris_pages_open_file",
                         "velloris_pages_info", "velloris_pages_decode", "velloris_otsu",
                         "velloris_sauvola", "velloris_page_map"):
                getattr(lib, name).restype = R
            engine = ctypes.CDLL(driver_path())
            engine.velloris_engine_new.argtypes = [ctypes.c_uint]
            engine.velloris_engine_new.restype = ctypes.c_void_p
            lib.engine_new = engine.velloris_engine_new
            engine.velloris_engine_free.argtypes = [ctypes.c_void_p]
            engine.velloris_engine_free.restype = None
            lib.engine_free = engine.velloris_engine_free
            _lib = lib
        return _lib


def _raise(status, reason, what):
    text = reason.text.decode("utf-8", "replace")
    raise _STATUS_ERRORS.get(status, RuntimeError)(f"velloris: {what}: {text}")


def read(source, driver_path):
    """The pages of an image file given by path or as bytes; see velloris.read."""
    lib = _library(driver_path)
    handle = ctypes.c_void_p()
    reason = _Reason()
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
        status = lib.velloris_pages_open_memory(data, len(data), None, ctypes.byref(handle),
                                                ctypes.byref(reason))
        what = "the bytes given"
    else:
        path = os.fsencode(os.fspath(source))
        status = lib.velloris_pages_open_file(path, None, ctypes.byref(handle),
                                              ctypes.byref(reason))
        what = os.fsdecode(path)
    if status != _OK:
        _raise(status, reason, what)
    try:
        pages = []
        for page in range(lib.velloris_pages_count(handle)):
            info = _Info()
            lib.velloris_pages_info(handle, page, ctypes.byref(info))
            pixels = np.empty((info.height, info.width), np.uint8)
            x_dpi, y_dpi = ctypes.c_double(), ctypes.c_double()
            status = lib.velloris_pages_decode(handle, page, pixels.ctypes.data, info.width,
                                               ctypes.byref(x_dpi), ctypes.byref(y_dpi),
                                               ctypes.byref(reason))
            if status != _OK:
                _raise(status, reason, f"{what} page {page + 1}")
            pages.append(Page(pixels, x_dpi.value if x_dpi.value > 0 else None))
        return pages
    finally:
        lib.velloris_pages_free(handle)


def grey_of(image, pixels_of, driver_path):
    """A page for the page layer: a PIL image read as the tool reads a file of its mode, anything
    else as auto_threshold takes it. Gives the C-contiguous uint8 array and the shape to give
    the map."""
    if hasattr(image, "save") and hasattr(image, "mode") and hasattr(image, "size"):
        return _from_pil(image, driver_path)
    array, shape = pixels_of(image)
    return array, shape


def _from_pil(image, driver_path):
    # The image is handed over as the file the tool would be given: PNG for the modes it holds,
    # TIFF for the others, so that palette and colour become grey by the tool's own rule.
    buffer = io.BytesIO()
    if image.mode in ("1", "L", "LA", "P", "RGB", "RGBA", "I;16"):
        image.save(buffer, format="PNG")
    elif image.mode in ("CMYK", "YCbCr", "LAB"):
        image.save(buffer, format="TIFF")
    else:
        raise TypeError(f"velloris: a PIL image of mode {image.mode} is not read; convert it to "
                        "L, RGB or I;16 first")
    pixels = read(buffer.getvalue(), driver_path)[0].pixels
    return pixels, pixels.shape


def _grey(array):
    width = array.shape[-1] if array.ndim == 2 else array.shape[0]
    height = array.shape[0] if array.ndim == 2 else 1
    return _Grey(array.ctypes.data, width, height, width)


def otsu(array, driver_path):
    lib = _library(driver_path)
    threshold = ctypes.c_int()
    status = lib.velloris_otsu(ctypes.byref(_grey(array)), ctypes.byref(threshold))
    if status != _OK:
        _raise(status, _Reason(), "Otsu's threshold")
    return None if threshold.value < 0 else threshold.value


def _check_window(window, k):
    if isinstance(window, bool) or not isinstance(window, int):
        raise TypeError("velloris: window must be a whole number of pixels")
    if not 5 <= window <= 1 << 20:
        raise ValueError(f"velloris: window {window} is outside 5 to {1 << 20}")
    k = float(k)
    if not 0.0 <= k <= 1.0:
        raise ValueError(f"velloris: k {k} is outside 0 to 1")
    return k


def sauvola(array, shape, window, k, driver_path):
    k = _check_window(window, k)
    if array.ndim != 2:
        raise ValueError("velloris: Sauvola's map needs a 2-D image, whose rows it knows")
    lib = _library(driver_path)
    height, width = array.shape
    stride = (width + 7) // 8
    bits = np.empty((height, stride), np.uint8)
    reason = _Reason()
    status = lib.velloris_sauvola(ctypes.byref(_grey(array)), window, k, 1, bits.ctypes.data,
                                  stride, ctypes.byref(reason))
    if status != _OK:
        _raise(status, reason, "Sauvola's map")
    return np.unpackbits(bits, axis=1, count=width).view(np.bool_).reshape(shape)


class _Engine:
    """One engine of the thread's, given back when the thread ends (its local data goes)."""

    def __init__(self, lib, threads):
        self.handle = lib.engine_new(threads)
        if not self.handle:
            raise MemoryError("velloris: no memory for an engine")
        self.free = lib.engine_free

    def __del__(self):
        self.free(self.handle)


def _engine(lib, threads):
    # Kept for the thread's next pages, so that an engine's blocks are taken once.
    engines = _engines.__dict__.setdefault("by_threads", {})
    engine = engines.get(threads)
    if engine is None:
        engine = engines[threads] = _Engine(lib, threads)
    return engine.handle


def page_map(array, shape, method, window, k, threads, driver_path):
    if method not in _METHODS:
        raise ValueError(f"velloris: method {method!r} is not one of "
                         f"{', '.join(repr(m) for m in _METHODS)}")
    k = _check_window(window, k)
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError("velloris: threads must be a whole number")
    if not 0 <= threads <= 64:
        raise ValueError(f"velloris: threads {threads} is outside 0 to 64")
    lib = _library(driver_path)
    grey = _grey(array)
    settings = _Settings(_METHODS[method], window, k, 1 if array.ndim == 2 else 0)
    stride = (grey.width + 7) // 8
    bits = np.empty((grey.height, stride), np.uint8)
    result = _Result()
    reason = _Reason()
    status = lib.velloris_page_map(_engine(lib, threads), ctypes.byref(grey),
                                   ctypes.byref(settings), ctypes.byref(result),
                                   bits.ctypes.data, stride, None, 0, ctypes.byref(reason))
    if status != _OK:
        _raise(status, reason, "the page's map")
    white = np.unpackbits(bits, axis=1, count=grey.width).view(np.bool_).reshape(shape)
    threshold = None if result.threshold < 0 else result.threshold
    set_aside = tuple((_METHOD_NAMES[result.set_aside[i].method],
                       result.set_aside[i].text.decode("utf-8", "replace"))
                      for i in range(result.set_aside_count))
    return PageMap(white, _METHOD_NAMES[result.method], threshold,
                   None if threshold is None else 255 - threshold, result.found,
                   None if result.otsu < 0 else result.otsu, result.white_fraction,
                   "warning" if result.warning else "ok", set_aside)
