/*
 * velloris._velloris - the calls of the velloris module into the C interface of libvelloris.so.0
 * (velloris_engine.h), written against the Python and numpy C APIs.
 *
 * The library is opened by path with dlopen and its functions are looked up once (bind), so
 * that the module can take the library that VELLORIS_LIBRARY names, and tell a file that is not
 * velloris by the functions it lacks; every call then goes through those pointers. The
 * interpreter lock is let go of during each call into the library, and each thread keeps its
 * own engines (one per setting of threads) in thread-specific data, given back when the thread
 * ends. A forked child keeps the forking thread's engines; those of the parent's other threads
 * are not reachable in it, and none of them is ever used by two threads.
 *
 * The Python side (__init__.py) finds the library and converts the images that are not
 * already C-contiguous uint8 arrays (_pixels); threads, threshold, packed and padded_rows are
 * checked here.
 * binarize is velloris.binarize itself, with the package's docstring; auto_threshold and
 * driver_version are wrapped by __init__.py.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include "velloris.h"
#include "velloris_engine.h"

#define MAX_THREADS 64
#define MOST_PIXELS 0xFFFFFFFFull

/* The library's functions, set once by bind and never changed or cleared after. */
static struct {
    velloris_engine *(*engine_new)(unsigned threads);
    void (*engine_free)(velloris_engine *engine);
    velloris_status (*auto_threshold)(velloris_engine *engine, const unsigned char *pixels,
                                      size_t count, int32_t curves[4][256], int *found);
    velloris_status (*binarize)(const unsigned char *pixels, size_t count, int threshold,
                                unsigned char *byte_map, unsigned char *bit_map);
    const char *(*status_text)(velloris_status status);
    VellorisGetDllDriverVersionFn driver_version;
    int bound;
} api;

/* __init__.py's _pixels: an image of any other kind as a C-contiguous uint8 array and its
 * shape, or the TypeError or ValueError that names what is wrong with it. */
static PyObject *convert_pixels;

/* ---- Engines, one per thread and setting of threads ------------------------------------- */

typedef struct {
    velloris_engine *engines[MAX_THREADS + 1];
} thread_engines;

static pthread_key_t engines_key;

static void free_thread_engines(void *data) {
    thread_engines *own = data;
    for (size_t i = 0; i <= MAX_THREADS; ++i) {
        api.engine_free(own->engines[i]);
    }
    free(own);
}

/* This thread's engine for `threads`, made at its first use; NULL with MemoryError set. */
static velloris_engine *thread_engine(unsigned threads) {
    thread_engines *own = pthread_getspecific(engines_key);
    if (own == NULL) {
        own = calloc(1, sizeof *own);
        if (own == NULL || pthread_setspecific(engines_key, own) != 0) {
            free(own);
            PyErr_SetString(PyExc_MemoryError, "velloris: no memory for an engine");
            return NULL;
        }
    }
    velloris_engine *engine = own->engines[threads];
    if (engine == NULL) {
        engine = own->engines[threads] = api.engine_new(threads);
        if (engine == NULL) {
            PyErr_SetString(PyExc_MemoryError, "velloris: no memory for an engine");
        }
    }
    return engine;
}

/* ---- Binding the library ------------------------------------------------------------------ */

static PyObject *bind(PyObject *module, PyObject *args) {
    (void)module;
    PyObject *path_object, *convert;
    if (!PyArg_ParseTuple(args, "O&O:bind", PyUnicode_FSDecoder, &path_object, &convert)) {
        return NULL;
    }
    if (api.bound) {
        Py_DECREF(path_object);
        PyErr_SetString(PyExc_RuntimeError, "velloris: the library is bound already");
        return NULL;
    }
    PyObject *encoded = PyUnicode_EncodeFSDefault(path_object);
    if (encoded == NULL) {
        Py_DECREF(path_object);
        return NULL;
    }
    /* RTLD_LOCAL: the library's names are for this module alone. The handle is kept for the
     * life of the process (the engines of ending threads are given back through it). */
    void *library = dlopen(PyBytes_AS_STRING(encoded), RTLD_NOW | RTLD_LOCAL);
    Py_DECREF(encoded);
    if (library == NULL) {
        const char *why = dlerror();
        PyErr_Format(PyExc_OSError, "velloris: cannot load %U: %s", path_object,
                     why ? why : "unknown error");
        Py_DECREF(path_object);
        return NULL;
    }
    static const char *const names[6] = {
        "velloris_engine_new", "velloris_engine_free", "velloris_auto_threshold",
        "velloris_binarize",   "velloris_status_text", VELLORIS_NAME_GetDllDriverVersion,
    };
    void *found[6];
    for (size_t i = 0; i < 6; ++i) {
        found[i] = dlsym(library, names[i]);
        if (found[i] == NULL) {
            PyErr_Format(PyExc_OSError,
                         "velloris: %U is not a velloris library with the C interface (0.3 or "
                         "later): it has no %s",
                         path_object, names[i]);
            Py_DECREF(path_object);
            dlclose(library);
            return NULL;
        }
    }
    Py_DECREF(path_object);
    if (pthread_key_create(&engines_key, free_thread_engines) != 0) {
        dlclose(library);
        return PyErr_NoMemory();
    }
    /* Object pointers to function pointers, as POSIX defines dlsym's result. */
    *(void **)&api.engine_new = found[0];
    *(void **)&api.engine_free = found[1];
    *(void **)&api.auto_threshold = found[2];
    *(void **)&api.binarize = found[3];
    *(void **)&api.status_text = found[4];
    *(void **)&api.driver_version = found[5];
    Py_INCREF(convert);
    Py_XSETREF(convert_pixels, convert);
    api.bound = 1;
    Py_RETURN_NONE;
}

/* ---- Images ------------------------------------------------------------------------------- */

typedef struct {
    PyArrayObject *array; /* C-contiguous uint8, owned */
    int ndim;             /* the shape the image had, for the byte map */
    npy_intp shape[3];
} pixels;

/* The image as C-contiguous uint8 pixels: a C-contiguous uint8 array of 1 to 2**32 - 1 pixels
 * and 1 or 2 dimensions (or 2 and a last of length 1) as it is, anything else through
 * _pixels. 0 with an exception set when it is refused. */
static int get_pixels(PyObject *image, pixels *out) {
    if (PyArray_CheckExact(image)) {
        PyArrayObject *array = (PyArrayObject *)image;
        const int ndim = PyArray_NDIM(array);
        const npy_intp *dims = PyArray_DIMS(array);
        const npy_intp size = PyArray_SIZE(array);
        if (PyArray_TYPE(array) == NPY_UINT8 && PyArray_IS_C_CONTIGUOUS(array) &&
            (ndim == 1 || ndim == 2 || (ndim == 3 && dims[2] == 1)) && size > 0 &&
            (unsigned long long)size <= MOST_PIXELS) {
            Py_INCREF(image);
            out->array = array;
            out->ndim = ndim;
            for (int i = 0; i < ndim; ++i) {
                out->shape[i] = dims[i];
            }
            return 1;
        }
    }
    PyObject *converted = PyObject_CallOneArg(convert_pixels, image);
    if (converted == NULL) {
        return 0;
    }
    PyObject *array, *shape;
    if (!PyArg_ParseTuple(converted, "O!O!", &PyArray_Type, &array, &PyTuple_Type, &shape) ||
        PyTuple_GET_SIZE(shape) < 1 || PyTuple_GET_SIZE(shape) > 3) {
        Py_DECREF(converted);
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "velloris: _pixels gave no array and shape");
        }
        return 0;
    }
    out->ndim = (int)PyTuple_GET_SIZE(shape);
    for (int i = 0; i < out->ndim; ++i) {
        out->shape[i] = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape, i));
    }
    if (PyErr_Occurred()) {
        Py_DECREF(converted);
        return 0;
    }
    Py_INCREF(array);
    Py_DECREF(converted);
    out->array = (PyArrayObject *)array;
    return 1;
}

static PyObject *status_error(velloris_status status, const char *call) {
    const char *text = api.status_text(status);
    PyObject *type = status == VELLORIS_NO_MEMORY ? PyExc_MemoryError
                     : status == VELLORIS_INVALID || status == VELLORIS_TOO_LARGE ? PyExc_ValueError
                                                                                  : PyExc_OSError;
    if (type == PyExc_OSError) {
        PyErr_Format(type, "velloris: %s: status %d: %s", call, (int)status, text);
    } else {
        PyErr_Format(type, "velloris: %s: %s", call, text);
    }
    return NULL;
}

static int check_bound(void) {
    if (!api.bound) {
        PyErr_SetString(PyExc_RuntimeError, "velloris: the library is not bound");
        return 0;
    }
    return 1;
}

/* check_bound, binding the library first when no call has bound it yet. */
static int ensure_bound(void) {
    if (api.bound) {
        return 1;
    }
    PyObject *package = PyImport_ImportModule("velloris");
    PyObject *opened = package ? PyObject_CallMethod(package, "_open_library", NULL) : NULL;
    Py_XDECREF(package);
    if (opened == NULL) {
        return 0;
    }
    Py_DECREF(opened);
    return check_bound();
}

/* Letting the lock go and taking it back costs 0.1 to 0.15 microseconds, 5% of binarizing a
 * 512 x 512 image (about 2.5 microseconds) and under 1.5% from 2 ** 20 pixels (about 10). Below
 * that the lock is kept: other threads would gain too little time to pay for it. */
#define RELEASE_FROM_PIXELS (1u << 20)

/* ---- The calls ---------------------------------------------------------------------------- */

/* A whole number as operator.index takes it (int and numpy's integers, not float or str) in
 * lowest to highest. 0 with TypeError set when it is not one, 0 with nothing set when it is
 * out of range. */
static int whole_number(PyObject *object, long lowest, long highest, long *value) {
    int overflow;
    if (PyLong_CheckExact(object)) {
        *value = PyLong_AsLongAndOverflow(object, &overflow);
    } else {
        PyObject *whole = PyNumber_Index(object);
        if (whole == NULL) {
            return 0;
        }
        *value = PyLong_AsLongAndOverflow(whole, &overflow);
        Py_DECREF(whole);
    }
    return !overflow && *value >= lowest && *value <= highest;
}

/* auto_threshold(image, threads): (found, curves), curves int32 4 x 256 and read-only. */
static PyObject *auto_threshold(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    (void)module;
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "auto_threshold takes image and threads");
        return NULL;
    }
    long threads;
    if (!whole_number(args[1], 0, MAX_THREADS, &threads)) {
        return PyErr_Occurred()
                   ? NULL
                   : PyErr_Format(PyExc_ValueError, "velloris: threads must be 0 to %d, not %S",
                                  MAX_THREADS, args[1]);
    }
    if (!check_bound()) {
        return NULL;
    }
    pixels image;
    if (!get_pixels(args[0], &image)) {
        return NULL;
    }
    velloris_engine *engine = thread_engine((unsigned)threads);
    npy_intp dims[2] = {4, 256};
    PyArrayObject *curves = engine ? (PyArrayObject *)PyArray_SimpleNew(2, dims, NPY_INT32) : NULL;
    if (curves == NULL) {
        Py_DECREF(image.array);
        return NULL;
    }
    int found = 0;
    velloris_status status;
    PyThreadState *saved = PyEval_SaveThread();
    status = api.auto_threshold(engine, PyArray_DATA(image.array),
                                (size_t)PyArray_SIZE(image.array), PyArray_DATA(curves), &found);
    PyEval_RestoreThread(saved);
    Py_DECREF(image.array);
    if (status != VELLORIS_OK) {
        Py_DECREF(curves);
        return status_error(status, "auto_threshold");
    }
    PyArray_CLEARFLAGS(curves, NPY_ARRAY_WRITEABLE);
    return Py_BuildValue("(iN)", found, curves);
}

/* The arguments of binarize(image, threshold, *, packed=False, padded_rows=False) as Python
 * passes them to a function of its own: image and threshold by position or by name, packed and
 * padded_rows by name alone. 0 with the TypeError a Python function would raise when they do
 * not fit. */
static int binarize_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                              PyObject *found[4]) {
    static const char *const names[4] = {"image", "threshold", "packed", "padded_rows"};
    found[0] = found[1] = NULL;
    found[2] = found[3] = Py_False;
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "binarize() takes 2 positional arguments but %zd were given",
                     nargs);
        return 0;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        found[i] = args[i];
    }
    const Py_ssize_t named = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < named; ++k) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        int which = 0;
        while (which < 4 && PyUnicode_CompareWithASCIIString(name, names[which]) != 0) {
            ++which;
        }
        if (which == 4) {
            PyErr_Format(PyExc_TypeError, "binarize() got an unexpected keyword argument '%U'",
                         name);
            return 0;
        }
        if (which < nargs) {
            PyErr_Format(PyExc_TypeError, "binarize() got multiple values for argument '%s'",
                         names[which]);
            return 0;
        }
        found[which] = args[nargs + k];
    }
    if (found[0] == NULL && found[1] == NULL) {
        PyErr_SetString(PyExc_TypeError,
                        "binarize() missing 2 required positional arguments: "
                        "'image' and 'threshold'");
        return 0;
    }
    if (found[0] == NULL || found[1] == NULL) {
        PyErr_Format(PyExc_TypeError, "binarize() missing 1 required positional argument: '%s'",
                     names[found[0] == NULL ? 0 : 1]);
        return 0;
    }
    return 1;
}

/* The bit map of `height` rows of `width` pixels with each row packed to whole bytes, row y at
 * bit_map + y * ceil(width / 8). A width that ends on a byte gives the single stream already;
 * any other is one call a row, each starting on a byte and leaving the spare low bits of its
 * last byte 0, as the library does at the end of every map. */
static velloris_status binarize_rows(const unsigned char *source, size_t width, size_t height,
                                     int threshold, unsigned char *bit_map) {
    if (width % 8 == 0) {
        return api.binarize(source, width * height, threshold, NULL, bit_map);
    }
    const size_t row_bytes = (width + 7) / 8;
    for (size_t y = 0; y < height; ++y) {
        const velloris_status status =
            api.binarize(source + y * width, width, threshold, NULL, bit_map + y * row_bytes);
        if (status != VELLORIS_OK) {
            return status;
        }
    }
    return VELLORIS_OK;
}

/* velloris.binarize itself, called by programs without a Python function in between: that
 * function's frame cost about 60 ns a call, 2.5% of binarizing 512 x 512. The first call of
 * the process binds the library through __init__.py's _open_library. */
static PyObject *binarize(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
    (void)self;
    PyObject *given[4];
    if (!binarize_arguments(args, nargs, kwnames, given)) {
        return NULL;
    }
    long threshold;
    if (!whole_number(given[1], INT32_MIN, INT32_MAX, &threshold)) {
        return PyErr_Occurred()
                   ? NULL
                   : PyErr_Format(PyExc_ValueError,
                                  "velloris: the threshold %S does not fit 32 bits", given[1]);
    }
    const int packed = PyObject_IsTrue(given[2]);
    const int padded_rows = packed < 0 ? -1 : PyObject_IsTrue(given[3]);
    if (padded_rows < 0) {
        return NULL;
    }
    if (padded_rows && !packed) {
        PyErr_SetString(PyExc_ValueError,
                        "velloris: padded_rows=True pads the rows of the bit map, so it needs "
                        "packed=True");
        return NULL;
    }
    if (!ensure_bound()) {
        return NULL;
    }
    pixels image;
    if (!get_pixels(given[0], &image)) {
        return NULL;
    }
    if (padded_rows && image.ndim == 1) {
        Py_DECREF(image.array);
        PyErr_SetString(PyExc_ValueError,
                        "velloris: padded_rows=True needs a 2-D image; a 1-D image has no rows "
                        "(its bit map is the single stream of packed=True alone)");
        return NULL;
    }
    const npy_intp count = PyArray_SIZE(image.array);
    /* The rows as the image had them: its first axis, and the rest across. */
    const npy_intp height = image.shape[0], width = count / image.shape[0];
    npy_intp bytes = (count + 7) / 8;
    npy_intp rows[2] = {height, (width + 7) / 8};
    PyArrayObject *map =
        padded_rows ? (PyArrayObject *)PyArray_SimpleNew(2, rows, NPY_UINT8)
        : packed    ? (PyArrayObject *)PyArray_SimpleNew(1, &bytes, NPY_UINT8)
                    : (PyArrayObject *)PyArray_SimpleNew(image.ndim, image.shape, NPY_UINT8);
    if (map == NULL) {
        Py_DECREF(image.array);
        return NULL;
    }
    const unsigned char *source = PyArray_DATA(image.array);
    unsigned char *target = PyArray_DATA(map);
    PyThreadState *saved = (size_t)count < RELEASE_FROM_PIXELS ? NULL : PyEval_SaveThread();
    const velloris_status status =
        padded_rows ? binarize_rows(source, (size_t)width, (size_t)height, (int)threshold, target)
                    : api.binarize(source, (size_t)count, (int)threshold, packed ? NULL : target,
                                   packed ? target : NULL);
    if (saved != NULL) {
        PyEval_RestoreThread(saved);
    }
    Py_DECREF(image.array);
    if (status != VELLORIS_OK) {
        Py_DECREF(map);
        return status_error(status, "binarize");
    }
    return (PyObject *)map;
}

static PyObject *driver_version(PyObject *module, PyObject *unused) {
    (void)module;
    (void)unused;
    if (!check_bound()) {
        return NULL;
    }
    char *text = NULL;
    if (api.driver_version(&text) != 1 || text == NULL) {
        PyErr_SetString(PyExc_OSError, "velloris: the driver gave no version");
        return NULL;
    }
    return PyUnicode_DecodeASCII(text, (Py_ssize_t)strlen(text), "strict");
}

static PyMethodDef methods[] = {
    {"bind", bind, METH_VARARGS,
     "bind(path, convert_pixels, /)\n--\n\n"
     "Opens the library at path and looks up its functions, once per process; OSError when it "
     "cannot be loaded or is not velloris. convert_pixels(image) gives any other image as a "
     "C-contiguous uint8 array and its shape."},
    {"auto_threshold", (PyCFunction)(void (*)(void))auto_threshold, METH_FASTCALL,
     "auto_threshold(image, threads, /)\n--\n\n"
     "(threshold found, curves) of the image, with this thread's engine for threads."},
    {"driver_version", driver_version, METH_NOARGS,
     "driver_version()\n--\n\nThe driver's version text, from GetDllDriverVersion."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "velloris._velloris",
    "The velloris module's calls into the C interface of libvelloris.so.0.",
    -1,
    methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

/* velloris.binarize as the package shows it: its __module__ is velloris, where help() and
 * doctest look for it. */
static PyMethodDef binarize_definition = {
    "binarize", (PyCFunction)(void (*)(void))binarize, METH_FASTCALL | METH_KEYWORDS,
    "binarize(image, threshold, *, packed=False, padded_rows=False)\n--\n\n"
    "The black-and-white map of `image` at the driver's `threshold`.\n"
    "\n"
    "Pixel p is white when p > 255 - threshold, so threshold t makes the t highest grey values\n"
    "white (scikit-image's ``image > level`` with level = 255 - t).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "image : array_like\n"
    "    As for auto_threshold.\n"
    "threshold : int\n"
    "    Any whole number that fits 32 bits: 0 and below give all black, 256 and above all\n"
    "    white.\n"
    "packed : bool, keyword only\n"
    "    False (the default) for the byte map, True for the bit map.\n"
    "padded_rows : bool, keyword only\n"
    "    With packed=True and a 2-D image: True packs each row to whole bytes, as PBM and TIFF\n"
    "    store them; False (the default) packs the pixels as one stream, rows running on.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    The byte map: uint8, 0 or 255, the image's shape. With packed=True the bit map: 1-D\n"
    "    uint8 of ceil(n / 8) bytes, pixel j in bit 7 - j % 8 of byte j // 8, 1 white, the spare\n"
    "    low bits of the last byte 0 (numpy.packbits of the white mask). With padded_rows=True\n"
    "    too: uint8 of shape (height, ceil(width / 8)), pixel x of a row in bit 7 - x % 8 of\n"
    "    byte x // 8 of its row, the spare low bits of each row's last byte 0\n"
    "    (numpy.packbits(white, axis=1)).\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError, ValueError\n"
    "    as auto_threshold does, and for a threshold that is not a whole number of 32 bits.\n"
    "ValueError\n"
    "    for padded_rows=True without packed=True, or with a 1-D image.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np, velloris\n"
    ">>> velloris.binarize(np.array([0, 127, 128, 255], np.uint8), 128)\n"
    "array([  0,   0, 255, 255], dtype=uint8)\n"
    ">>> velloris.binarize(np.array([0, 127, 128, 255], np.uint8), 128, packed=True)\n"
    "array([48], dtype=uint8)\n"
    ">>> velloris.binarize(np.array([[0, 255, 255], [255, 0, 255]], np.uint8), 128,\n"
    "...                   packed=True, padded_rows=True)\n"
    "array([[ 96],\n"
    "       [160]], dtype=uint8)\n"};

PyMODINIT_FUNC PyInit__velloris(void) {
    import_array();
    PyObject *module = PyModule_Create(&module_definition);
    PyObject *package = PyUnicode_FromString("velloris");
    PyObject *function = package ? PyCFunction_NewEx(&binarize_definition, NULL, package) : NULL;
    Py_XDECREF(package);
    if (module == NULL || function == NULL ||
        PyModule_AddObject(module, "binarize", function) < 0) {
        Py_XDECREF(function);
        Py_XDECREF(module);
        return NULL;
    }
    return module;
}
