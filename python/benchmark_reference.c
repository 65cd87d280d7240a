/*
 * The reference figures of benchmark.py: the C functions of libvelloris.so.0 called from C in a
 * loop, with every buffer made before, so that a call is the C call alone. benchmark.py
 * compiles this file into a scratch folder and calls it through ctypes once per loop, which
 * spreads the cost of that one call over the whole loop.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "velloris_engine.h"
#include "velloris_pages.h"

static velloris_engine *(*engine_new)(unsigned threads);
static void (*engine_free)(velloris_engine *engine);
static velloris_status (*auto_threshold)(velloris_engine *engine, const unsigned char *pixels,
                                         size_t count, int32_t curves[4][256], int *found);
static velloris_status (*binarize)(const unsigned char *pixels, size_t count, int threshold,
                                   unsigned char *byte_map, unsigned char *bit_map);

/* Binds the functions from the library at path; 0 when it cannot. */
int reference_bind(const char *path) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        return 0;
    }
    *(void **)&engine_new = dlsym(library, "velloris_engine_new");
    *(void **)&engine_free = dlsym(library, "velloris_engine_free");
    *(void **)&auto_threshold = dlsym(library, "velloris_auto_threshold");
    *(void **)&binarize = dlsym(library, "velloris_binarize");
    return engine_new && engine_free && auto_threshold && binarize;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Seconds per call of velloris_binarize over `repeats` calls; negative when a call fails. */
double reference_binarize(const unsigned char *pixels, size_t count, int threshold,
                          unsigned char *byte_map, unsigned char *bit_map, long repeats) {
    const double start = now();
    for (long i = 0; i < repeats; ++i) {
        if (binarize(pixels, count, threshold, byte_map, bit_map) != VELLORIS_OK) {
            return -1;
        }
    }
    return (now() - start) / (double)repeats;
}

/* The same with the byte map allocated before each call and released after it, as a C function
 * that hands a new map to its caller does; negative when a call fails. */
double reference_binarize_fresh(const unsigned char *pixels, size_t count, int threshold,
                                long repeats) {
    const double start = now();
    for (long i = 0; i < repeats; ++i) {
        unsigned char *byte_map = malloc(count);
        if (byte_map == NULL || binarize(pixels, count, threshold, byte_map, NULL) != VELLORIS_OK) {
            free(byte_map);
            return -1;
        }
        free(byte_map);
    }
    return (now() - start) / (double)repeats;
}

/* Seconds per call of velloris_auto_threshold on one engine that has made a call before;
 * negative when a call fails. */
double reference_auto_threshold(unsigned threads, const unsigned char *pixels, size_t count,
                                long repeats) {
    static int32_t curves[4][256];
    int found;
    velloris_engine *engine = engine_new(threads);
    if (engine == NULL || auto_threshold(engine, pixels, count, curves, &found) != VELLORIS_OK) {
        engine_free(engine);
        return -1;
    }
    const double start = now();
    for (long i = 0; i < repeats; ++i) {
        if (auto_threshold(engine, pixels, count, curves, &found) != VELLORIS_OK) {
            engine_free(engine);
            return -1;
        }
    }
    const double seconds = (now() - start) / (double)repeats;
    engine_free(engine);
    return seconds;
}

/* ---- The readable map of a page ------------------------------------------------------------ */

static velloris_pages_status (*page_map)(velloris_engine *engine, const velloris_grey *page,
                                         const velloris_page_settings *settings,
                                         velloris_page_result *result, unsigned char *bits,
                                         size_t bits_stride, unsigned char *bytes,
                                         size_t bytes_stride, velloris_pages_reason *reason);
/* Kept from call to call, as the module keeps a thread's engine for its next pages. */
static velloris_engine *page_engine;
static unsigned page_engine_threads;

/* Binds velloris_page_map from the page library at path (which stands on the library that
 * reference_bind bound); 0 when it cannot. */
int reference_bind_pages(const char *path) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        return 0;
    }
    *(void **)&page_map = dlsym(library, "velloris_page_map");
    return page_map != NULL;
}

/* Seconds per call of velloris_page_map with the default settings on a width x height page,
 * over `repeats` calls into a bit map of rows padded to whole bytes made before; negative when
 * a call fails. The engine of `threads` is made at the first call and kept for the next. */
double reference_page_map(unsigned threads, const unsigned char *pixels, uint32_t width,
                          uint32_t height, long repeats) {
    if (page_engine == NULL || page_engine_threads != threads) {
        engine_free(page_engine);
        page_engine = engine_new(threads);
        page_engine_threads = threads;
        if (page_engine == NULL) {
            return -1;
        }
    }
    const size_t stride = ((size_t)width + 7) / 8;
    unsigned char *bits = malloc(stride * height);
    if (bits == NULL) {
        return -1;
    }
    const velloris_grey page = {pixels, width, height, width};
    velloris_page_result result;
    const double start = now();
    for (long i = 0; i < repeats; ++i) {
        if (page_map(page_engine, &page, NULL, &result, bits, stride, NULL, 0, NULL) !=
            VELLORIS_PAGES_OK) {
            free(bits);
            return -1;
        }
    }
    const double seconds = (now() - start) / (double)repeats;
    free(bits);
    return seconds;
}

/* ---- The ceiling of the threads figure ---------------------------------------------------- */

typedef struct {
    const unsigned char *const *images;
    size_t count; /* pixels of each image */
    int images_count;
    atomic_int next; /* the next image left, taken as a pool of workers takes it */
    atomic_int failed;
} sweep_work;

static void *sweep_worker(void *context) {
    sweep_work *work = context;
    static _Thread_local int32_t curves[4][256];
    int found;
    velloris_engine *engine = engine_new(1);
    if (engine == NULL) {
        atomic_store(&work->failed, 1);
        return NULL;
    }
    for (int i; (i = atomic_fetch_add(&work->next, 1)) < work->images_count;) {
        if (auto_threshold(engine, work->images[i], work->count, curves, &found) != VELLORIS_OK) {
            atomic_store(&work->failed, 1);
        }
    }
    engine_free(engine);
    return NULL;
}

/* Seconds for `workers` threads, each with an engine of threads=1 made in the thread, to sweep
 * all the images; negative on a failure. */
double reference_sweeps(int workers, const unsigned char *const *images, int images_count,
                        size_t count) {
    sweep_work work = {images, count, images_count, 0, 0};
    pthread_t threads[64];
    if (workers < 1 || workers > 64) {
        return -1;
    }
    const double start = now();
    int started = 0;
    for (; started < workers; ++started) {
        if (pthread_create(&threads[started], NULL, sweep_worker, &work) != 0) {
            atomic_store(&work.failed, 1);
            break;
        }
    }
    for (int i = 0; i < started; ++i) {
        pthread_join(threads[i], NULL);
    }
    const double seconds = now() - start;
    return atomic_load(&work.failed) ? -1 : seconds;
}
