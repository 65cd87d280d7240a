"""The velloris imaging driver for grey images held in numpy arrays.

The readable black-and-white map of a page, as the velloris tool makes it:

    import velloris
    page = velloris.read("scan.png")[0]      # any image file (or its bytes), in the tool's grey
    result = velloris.page_map(page.pixels)  # also a numpy array or a PIL image of your own
    result.map                               # bool, True white
    result.method, result.threshold          # what made it: "driver", "otsu" or "sauvola"
    result.set_aside                         # what the chain tried first, and why it did not do

The driver's own threshold, from the compressed size of the bit map at every threshold (it finds
none, 0, on many pictures and rendered pages; page_map then takes another method):

    threshold, curves = velloris.auto_threshold(image)   # image: numpy array, 1-D or 2-D
    white = image > velloris.auto_threshold(image).level  # the same split, as a mask
    bw = velloris.binarize(image, threshold or 128)        # 0 and 255, the image's shape
    bits = velloris.binarize(image, 128, packed=True)      # ceil(n / 8) bytes, one stream
    rows = velloris.binarize(image, 128, packed=True, padded_rows=True)  # each row to whole bytes

Two ways to say the same threshold:

  * the driver's threshold t: pixel p is white when p > 255 - t, so t counts the grey values
    that are white (0 all black, 256 all white); auto_threshold gives it as .threshold and
    binarize takes it;
  * scikit-image's level: pixel p is white when p > level; auto_threshold gives it as .level,
    which is 255 - threshold, so `image > result.level` is the white mask.

The module calls the C interface of libvelloris.so.0 (velloris_engine.h) through its C
extension velloris._velloris, which opens the library at the first call and looks up its
functions once: the array's buffer goes straight to the library (a C-contiguous uint8 array is
not copied; anything else is copied once), the results come back in arrays of the module's,
and nothing is written to disk. There is no module-wide lock, and the interpreter lock is let
go of inside the library: each thread has engines of its own, which keep their working blocks
between calls, and calls on different threads run at once. A forked child works at once,
whatever another thread of the parent was doing.

Which library is used, the first that applies:
  1. VELLORIS_LIBRARY, when set: the path of the library file;
  2. the library of the build or installation this module came with: the build tree's own
     library for build/<preset>/python, the copy that `pip install ./python` bundles, or
     lib/<triplet>/libvelloris.so.0 beside the Debian package's lib/python3/dist-packages (also
     when that tree is unpacked elsewhere);
  3. /usr/lib/<triplet>/libvelloris.so.0, the library of the Debian package libvelloris0.
Nothing is looked for in the current folder or along the dynamic loader's search path.
"""

# The annotations stay as written, so that help() and inspect.signature show
# ``image: 'npt.ArrayLike'`` rather than the whole union that numpy spells it as.
from __future__ import annotations

import os
import sysconfig
import threading
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

try:
    from . import _config
except ImportError as error:  # the source tree's copy, never built
    raise ImportError("velloris: this copy has no _config.py; import the build tree's copy "
                      "(build/<preset>/python) or an installed one") from error
# The extension comes with the module; the library itself is opened at the first call.
from . import _velloris  # noqa: E402
from . import _pages  # noqa: E402  (the page layer, opened at its first call)

__all__ = ["AutoThresholdResult", "Page", "PageMap", "auto_threshold", "binarize",
           "driver_version", "otsu", "page_map", "read", "sauvola"]
__version__: str = _config.VERSION

_MAX_PIXELS = 2**32 - 1
_ACCEPTED = "uint8, bool or uint16"

# Taken only while the library is opened, once per process (and made anew in a forked child).
_open_lock = threading.Lock()
# The extension once it has bound the library, and its two calls that __init__.py wraps; the
# library's resolved path.
_extension = None
_c_auto_threshold = _c_driver_version = None
_library_path_found = None


class AutoThresholdResult(NamedTuple):
    """What auto_threshold found; unpacks as ``threshold, curves``.

    Attributes
    ----------
    threshold : int
        The driver's threshold in the first valley of the size curve, 17 to 249, or 0 when the
        curve has none. Pixel p is white when p > 255 - threshold.
    curves : numpy.ndarray
        int32, shape (4, 256), read-only: row 0 the compressed size in bytes of the bit map at
        every threshold 0 to 255, rows 1 to 3 ten times its change over 1, 2 and 3 steps (entry
        255 of rows 1 to 3 is 0).
    """

    threshold: int
    curves: np.ndarray

    @property
    def level(self) -> int:
        """scikit-image's convention: 255 - threshold, so ``image > level`` is the white mask."""
        return 255 - self.threshold

    def __repr__(self) -> str:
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


def _reset_after_fork():
    global _open_lock
    _open_lock = threading.Lock()


os.register_at_fork(after_in_child=_reset_after_fork)


def _find_library():
    """The path of the library to use, or OSError naming the places tried."""
    tried = []
    for path in _library_candidates():
        if os.path.isfile(path):
            return path
        tried.append(path)
    raise OSError("velloris: libvelloris.so.0 not found (tried: " + ", ".join(tried) +
                  "); set VELLORIS_LIBRARY to its path")


def _open_library():
    """The extension, with the library bound at the first call of the process."""
    global _extension, _c_auto_threshold, _c_driver_version, _library_path_found
    extension = _extension
    if extension is not None:
        return extension
    with _open_lock:
        if _extension is None:
            path = _find_library()
            _velloris.bind(path, _pixels)
            _library_path_found = os.path.realpath(path)
            _c_auto_threshold = _velloris.auto_threshold
            _c_driver_version = _velloris.driver_version
            _extension = _velloris
        return _extension


def _library_path():
    """The resolved path of the library in use, or of the one the first call will open."""
    if _library_path_found is not None:
        return _library_path_found
    return os.path.realpath(_find_library())


def _pixels(image):
    """The image as a C-contiguous uint8 array of 1 or 2 dimensions, and the shape it had.
    The extension takes a C-contiguous uint8 array as it is and hands every other image here."""
    given_array = isinstance(image, np.ndarray)
    array = np.asarray(image)
    shape = array.shape
    if not given_array and array.dtype.kind in "iu" and array.size:
        # A list (or other sequence) of whole numbers holds grey values; numpy makes them int64.
        low, high = int(array.min()), int(array.max())
        if low < 0 or high > 255:
            raise ValueError(f"velloris: an image given as a sequence holds grey values 0 to "
                             f"255, not {low if low < 0 else high}")
        array = array.astype(np.uint8)
    if array.ndim == 3 and shape[2] == 1:
        array = array[:, :, 0]
    if array.dtype == np.uint8:
        pass
    elif array.dtype == np.bool_ or array.dtype.type is np.uint16:  # uint16 of either byte order
        if array.size > _MAX_PIXELS:
            raise ValueError(f"velloris: {array.size} pixels; the library takes at most "
                             f"{_MAX_PIXELS}")
        # Converted in one step, which is the one copy: bool as 0 and 255, uint16 by its high
        # byte as the velloris tool reads 16-bit images.
        if array.dtype == np.bool_:
            array = np.multiply(array, np.uint8(255), dtype=np.uint8)
        else:
            # Shifted in uint16 and stored straight into the uint8 array, without a uint16
            # intermediate of the whole image.
            wide = array
            array = np.empty(wide.shape, np.uint8)
            np.right_shift(wide, 8, out=array, casting="unsafe")
    else:
        raise TypeError(f"velloris: the image must be a numpy array of {_ACCEPTED}, "
                        f"not {array.dtype}")
    if array.ndim not in (1, 2):
        raise ValueError(f"velloris: the image must be 1-D or 2-D (or 2-D with a last axis of "
                         f"length 1), not of shape {shape}")
    if array.size == 0:
        raise ValueError("velloris: the image is empty")
    if array.size > _MAX_PIXELS:
        raise ValueError(f"velloris: {array.size} pixels; the library takes at most {_MAX_PIXELS}")
    return np.ascontiguousarray(array), shape


def auto_threshold(image: npt.ArrayLike, *, threads: int = 0) -> AutoThresholdResult:
    """Chooses a threshold for `image` from the compressed size of its bit maps.

    The bit map is measured at every threshold 0 to 255; the threshold found lies between the
    end of the size curve's first long fall and the rise after it, exactly as the driver's
    AutoThreshold and the velloris tool find it.

    Parameters
    ----------
    image : array_like
        numpy uint8 (as it is), bool (False 0, True 255) or uint16 of either byte order (its
        high byte); or a list (or other sequence) of grey values 0 to 255 or of bools; 1-D,
        2-D, or 2-D with a last axis of length 1; any strides; 1 to 2**32 - 1 pixels.
    threads : int, keyword only
        0 (the default) every processor the process may run on, as the tool does; 1 this
        thread alone; 2 to 64 up to that many. The result is the same for every value.

    Returns
    -------
    AutoThresholdResult
        A frozen result: ``.threshold`` (0 when the curve has no valley), ``.curves`` (int32,
        4 x 256, read-only) and ``.level`` (255 - threshold). It unpacks as
        ``threshold, curves``.

    Raises
    ------
    TypeError
        for another dtype, or threads that is not a whole number.
    ValueError
        for an empty image, one of 3 or more dimensions or 2**32 pixels or more, a sequence
        with a value outside 0 to 255, or threads outside 0 to 64.
    MemoryError
        when the library cannot get its working block; the interpreter carries on.

    Examples
    --------
    A flat image has no valley in its size curve, so no threshold is found:

    >>> import numpy as np, velloris
    >>> result = velloris.auto_threshold(np.full((64, 64), 230, np.uint8), threads=1)
    >>> result.threshold, result.level
    (0, 255)
    >>> threshold, curves = result
    >>> curves.shape, curves.dtype.name
    ((4, 256), 'int32')
    """
    found, curves = (_c_auto_threshold or _open_library().auto_threshold)(image, threads)
    return AutoThresholdResult(found, curves)


# binarize is the extension's own function, with its docstring there: a Python function in front
# of it would cost more than the rest of the module's work on a 512 x 512 image. It binds the
# library at the first call of the process, as the calls below do through _open_library.
binarize = _velloris.binarize


def __dir__():
    # The module's own names, not those it imports (os, np, threading...) or keeps privately.
    return sorted(__all__ + ["__version__", "__doc__", "__file__", "__name__", "__path__",
                             "__all__"])


def driver_version() -> str:
    """The driver's own version text, "Velloris 32 bits Driver Version 0.02".

    Returns
    -------
    str
        What the driver's GetDllDriverVersion gives; the package's own version is
        ``velloris.__version__``.
    """
    return (_c_driver_version or _open_library().driver_version)()


# ---- The page layer: any image file, and the readable map ----------------------------------
# Page and PageMap are named tuples of velloris._pages, which calls libvelloris-pages.so.0.
Page = _pages.Page
PageMap = _pages.PageMap


def read(source) -> list:
    """The pages of an image file, in the grey the velloris tool makes its maps from.

    Parameters
    ----------
    source : str, os.PathLike or bytes
        A file's path, or its bytes. Any format the tool reads (PNG, JPEG, TIFF with all its
        pages, PNM, BMP, GIF, WebP, JPEG 2000), found from its content.

    Returns
    -------
    list of Page
        One ``Page(pixels, dpi)`` a page: ``pixels`` a 2-D uint8 array, ``dpi`` the file's
        pixels per inch across, or None.

    Raises
    ------
    OSError
        when the file cannot be read.
    ValueError
        for bytes in no format that is read, a damaged file, or a page over the size limits.
    MemoryError
        when a page needs more memory than there is.
    """
    return _pages.read(source, _library_path)


def page_map(image, *, method: str = "auto", window: int = 51, k: float = 0.6,
             threads: int = 0) -> "PageMap":
    """The readable black-and-white map of a page, as `velloris auto` makes it.

    The size sweep gives AutoThreshold's threshold; with method "auto" it is taken when the
    page's grey values say it is plausible (the map at least half white, at most 99.5% one
    colour, the paper kept white, and no more than 1.6 times the black of Otsu's map), else
    Otsu's threshold when it passes the same checks, else Sauvola's local map.

    Parameters
    ----------
    image : array_like or PIL.Image.Image
        What auto_threshold takes (a 1-D image has no rows, so no local map), or a PIL image,
        taken as the tool takes a file of its mode: palette and colour to grey by the tool's
        rule, never palette indices.
    method : {"auto", "driver", "otsu", "sauvola"}, keyword only
        "driver" takes AutoThreshold's threshold, or 128 when it finds none.
    window, k : keyword only
        Sauvola's window side in pixels (5 or more) and its k (0 to 1).
    threads : int, keyword only
        For the sweep, as auto_threshold takes them; the result is the same for every value.

    Returns
    -------
    PageMap
        ``map`` (bool, the image's shape, True white), ``method``, ``threshold`` and ``level``
        (None for Sauvola's map), ``found``, ``otsu``, ``white_fraction``, ``status`` ("ok" or
        "warning") and ``set_aside`` ((method, reason) pairs in the order tried): the numbers
        of the tool's summary line.
    """
    array, shape = _pages.grey_of(image, _pixels, _library_path)
    return _pages.page_map(array, shape, method, window, k, threads, _library_path)


def otsu(image) -> "int | None":
    """Otsu's global threshold of the image in the driver's convention (pixel p white when
    p > 255 - threshold), as the tool's summary gives it; None for an image without pixels.
    `image` as page_map takes it."""
    array, _ = _pages.grey_of(image, _pixels, _library_path)
    return _pages.otsu(array, _library_path)


def sauvola(image, *, window: int = 51, k: float = 0.6) -> np.ndarray:
    """Sauvola's local map of a 2-D image (bool, True white), its grey first stretched from its
    darkest to its brightest value as `velloris auto` does. `image` as page_map takes it."""
    array, shape = _pages.grey_of(image, _pixels, _library_path)
    return _pages.sauvola(array, shape, window, k, _library_path)
