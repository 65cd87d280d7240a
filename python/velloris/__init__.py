"""The velloris imaging driver for grey images held in numpy arrays.

    import velloris
    threshold, curves = velloris.auto_threshold(image)   # image: numpy array, 1-D or 2-D
    white = image > velloris.auto_threshold(image).level  # the same split, as a mask
    bw = velloris.binarize(image, threshold or 128)        # 0 and 255, the image's shape
    bits = velloris.binarize(image, 128, packed=True)      # ceil(n / 8) bytes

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

__all__ = ["AutoThresholdResult", "auto_threshold", "binarize", "driver_version"]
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
