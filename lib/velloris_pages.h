/*
 * velloris_pages.h - the page layer of velloris: any image file to the driver's grey, and the
 * readable black-and-white map of a page.
 *
 * Reading: an image file or a buffer of its bytes, in any format the velloris tool reads (PNG,
 * JPEG, TIFF with all its pages, PNM, BMP, GIF, WebP, JPEG 2000), recognised by its content and
 * checked for size from its headers before a pixel is decoded, gives its pages in 8-bit grey:
 * the same grey, byte for byte, as the tool's maps are made from.
 *
 * Maps: Otsu's global threshold, Sauvola's local map, and the chain of `velloris auto`, which
 * takes the driver's AutoThreshold threshold when the page's grey values say it is plausible,
 * else Otsu's, else Sauvola's map, and says why it set each one aside. Thresholds are in the
 * driver's convention: a pixel p is white when p > 255 - threshold, so a threshold t makes the t
 * highest grey values white. Maps come back as bit maps with each row padded to whole bytes
 * (pixel x of a row in bit 7 - x % 8 of byte x / 8, 1 white, the spare low bits of a row's last
 * byte 0, as PBM and TIFF store them) and, when asked for, as byte maps (0x00 black, 0xFF
 * white).
 *
 * Conventions shared by every function below:
 *   - A call that fails returns its status and writes nothing behind its pointers but the
 *     reason, when one is given. No call ends the process or aborts, and none prints.
 *   - reason may be NULL everywhere; when given, it receives a short English text naming why a
 *     call failed (without the file's name, which the caller knows), and "" on success.
 *   - An opened image may be read by one thread at a time; different images and every function
 *     without an image may be used on different threads at once. The library keeps no state of
 *     its own between calls. One thing it changes in the process: on its first read it sets
 *     Leptonica's message handler (leptSetStderrHandler), which Leptonica has one of for the
 *     whole process, to keep Leptonica's messages from standard error. libtiff's process-wide
 *     error and warning handlers are not touched: the library reads every TIFF through libtiff
 *     handles with handlers of their own (never through Leptonica), and a host's handlers go
 *     on hearing the host's libtiff calls alone.
 *   - Nothing is kept of the caller's buffers after a call returns.
 *   - C linkage; the header compiles as C99 and as C++ and includes only standard headers and
 *     velloris_engine.h.
 *   - The functions are exported by libvelloris-pages.so.0, which stands on libvelloris.so.0
 *     (pkg-config velloris-pages; CMake velloris::velloris-pages).
 */
#ifndef VELLORIS_PAGES_H
#define VELLORIS_PAGES_H

#include <stddef.h>
#include <stdint.h>

#include "velloris_engine.h"

#if defined(__GNUC__) && !defined(_WIN32)
#define VELLORIS_PAGES_API __attribute__((visibility("default")))
#else
#define VELLORIS_PAGES_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VELLORIS_PAGES_OK = 0,
    VELLORIS_PAGES_INVALID = 1,      /* a null pointer where data is needed, a page number past
                                        the last, a stride shorter than a row, bad settings */
    VELLORIS_PAGES_NO_MEMORY = 2,    /* the heap could not supply the call's blocks */
    VELLORIS_PAGES_UNREADABLE = 3,   /* the file cannot be opened or read */
    VELLORIS_PAGES_NOT_AN_IMAGE = 4, /* the bytes are in no format that is read */
    VELLORIS_PAGES_DAMAGED = 5,      /* a header or the pixels cannot be decoded */
    VELLORIS_PAGES_TOO_LARGE = 6,    /* a page has more pixels than the limits or the file's
                                        size allow, or none */
    VELLORIS_PAGES_OVER_MEMORY = 7,  /* decoding and working a page needs more memory than the
                                        limits give */
    VELLORIS_PAGES_FAILED = 8        /* an image library or the driver's sweep failed */
} velloris_pages_status;

/* Why a call failed, in words. */
typedef struct {
    char text[256];
} velloris_pages_reason;

/*
 * velloris_pages_status_text - a short English text for a status, "unknown status" for a value
 * that is none of them. Never NULL; static.
 */
VELLORIS_PAGES_API const char *velloris_pages_status_text(velloris_pages_status status);

/* ---- Reading ------------------------------------------------------------------------------ */

/* An image file's bytes and its pages' headers, checked. Opaque. */
typedef struct velloris_pages velloris_pages;

/* What an image may claim before it is refused. A field of 0 takes its default. */
typedef struct {
    uint64_t max_pixels;           /* pixels of one page at most; default 2^32 - 1, which is
                                      also the most there may be */
    uint64_t max_pixels_unbounded; /* pixels of one page at most for the formats whose file size
                                      bounds nothing (fax-coded TIFF, arithmetic or lossless
                                      JPEG, run-length BMP, WebP, JPEG 2000); default 2^29 */
    uint64_t memory_bytes;         /* memory that decoding one page, and the driver's work on
                                      it, may take by the estimate; default no bound */
    unsigned sauvola_window;       /* when above 0, Sauvola's work at this window is counted in
                                      the estimate too */
} velloris_read_limits;

/*
 * velloris_pages_open_file / velloris_pages_open_memory - an image, its format found from its
 * first bytes and every page's header checked against the limits.
 *   path:    a file name, read whole during the call (a pipe or a /proc file to its end).
 *   bytes:   size bytes of a file's content, copied during the call.
 *   limits:  NULL for every default.
 *   pages:   receives the image, to be given back with velloris_pages_free.
 * Result: VELLORIS_PAGES_OK; INVALID when pages is NULL, or path is NULL, or bytes is NULL with
 * size above 0; UNREADABLE when the file cannot be read (reason: the system's word);
 * NOT_AN_IMAGE (reason: what the bytes look like); DAMAGED, TOO_LARGE, OVER_MEMORY,
 * NO_MEMORY. On failure *pages is not written.
 */
VELLORIS_PAGES_API velloris_pages_status
velloris_pages_open_file(const char *path, const velloris_read_limits *limits,
                         velloris_pages **pages, velloris_pages_reason *reason);
VELLORIS_PAGES_API velloris_pages_status
velloris_pages_open_memory(const void *bytes, size_t size, const velloris_read_limits *limits,
                           velloris_pages **pages, velloris_pages_reason *reason);

/* velloris_pages_free - give back an image. NULL is allowed and does nothing. */
VELLORIS_PAGES_API void velloris_pages_free(velloris_pages *pages);

/*
 * velloris_pages_format - "PNG", "JPEG", "TIFF", "PNM", "BMP", "GIF", "WebP" or "JPEG 2000".
 * Valid as long as the image. velloris_pages_count - its number of pages, at least 1.
 */
VELLORIS_PAGES_API const char *velloris_pages_format(const velloris_pages *pages);
VELLORIS_PAGES_API unsigned velloris_pages_count(const velloris_pages *pages);

/* What a page's header says, before it is decoded. */
typedef struct {
    uint32_t width;
    uint32_t height;
    uint64_t memory_need; /* the estimate its header was checked against, beside the file */
    char description[96]; /* as stored: "RGB, 8 bits per sample" and the like */
} velloris_page_info;

/*
 * velloris_pages_info - page `page` (0-based) as its header describes it.
 * Result: OK; INVALID when pages or info is NULL or page is past the last. On failure *info is
 * not written.
 */
VELLORIS_PAGES_API velloris_pages_status velloris_pages_info(const velloris_pages *pages,
                                                             unsigned page,
                                                             velloris_page_info *info);

/*
 * velloris_pages_decode - page `page` (0-based) in 8-bit grey.
 *   pixels:  height rows of the caller's, `stride` bytes apart (stride >= width); each row's
 *            first width bytes are written, the rest of a row is left as it is.
 *   x_dpi, y_dpi: NULL, or receive the page's pixels per inch, 0 when the file gives none.
 * Result: OK; INVALID when pages or pixels is NULL (with pixels to write), page is past the
 * last or stride is below the width; DAMAGED for damaged or truncated data; NO_MEMORY. On
 * failure neither the pixels nor the dpi are written.
 */
VELLORIS_PAGES_API velloris_pages_status velloris_pages_decode(const velloris_pages *pages,
                                                               unsigned page, unsigned char *pixels,
                                                               size_t stride, double *x_dpi,
                                                               double *y_dpi,
                                                               velloris_pages_reason *reason);

/* ---- Maps --------------------------------------------------------------------------------- */

/* A grey page of the caller's: height rows of width pixels, stride bytes apart. */
typedef struct {
    const unsigned char *pixels;
    uint32_t width;
    uint32_t height;
    size_t stride; /* at least width */
} velloris_grey;

/*
 * velloris_otsu - Otsu's global threshold of the page's grey values, in the driver's
 * convention (the t highest grey values white).
 *   threshold: receives it, 1 to 256; -1 for a page without pixels, which has none.
 * Result: OK; INVALID when page or threshold is NULL or the page's buffer is missing or too
 * short; NO_MEMORY. On failure *threshold is not written.
 */
VELLORIS_PAGES_API velloris_pages_status velloris_otsu(const velloris_grey *page, int *threshold);

/*
 * velloris_sauvola - Sauvola's local map of the page.
 *   window:  side of the square window in pixels, odd or even (its half is window / 2), 5 to
 *            2^20; the page must be at least window / 2 * 2 + 3 pixels wide and high, and
 *            under 2^31 pixels (what the image library holds).
 *   k:       how far below the window's mean the threshold sits where it has no contrast,
 *            0 to 1 (0.6 in velloris auto).
 *   stretch: non-zero to stretch the grey values from the page's darkest to its brightest (each
 *            past its 0.5% tail) to 0..255 first, as velloris auto does, so that k means the
 *            same on a faint page as on one of full contrast.
 *   bits:    height rows of the caller's, bits_stride bytes apart (bits_stride >=
 *            ceil(width / 8)): the map, rows padded to whole bytes.
 * Result: OK; INVALID for NULL pointers, a short stride, a window below 5 or a page smaller
 * than it asks, k outside 0..1; NO_MEMORY; FAILED when the image library fails. On failure the
 * map is not written.
 */
VELLORIS_PAGES_API velloris_pages_status velloris_sauvola(const velloris_grey *page,
                                                          unsigned window, double k, int stretch,
                                                          unsigned char *bits, size_t bits_stride,
                                                          velloris_pages_reason *reason);

typedef enum {
    VELLORIS_METHOD_AUTO = 0,    /* the chain below */
    VELLORIS_METHOD_DRIVER = 1,  /* AutoThreshold's threshold, the fallback when it finds none */
    VELLORIS_METHOD_OTSU = 2,    /* Otsu's threshold */
    VELLORIS_METHOD_SAUVOLA = 3, /* Sauvola's local map */
    VELLORIS_METHOD_GIVEN = 4    /* a threshold the caller gave (velloris_threshold_map only) */
} velloris_method;

/* The threshold the driver's road takes when AutoThreshold finds no valley. */
#define VELLORIS_FALLBACK_THRESHOLD 128

/* Why the chain set a method aside. */
typedef enum {
    VELLORIS_SET_ASIDE_NO_VALLEY = 1,       /* AutoThreshold found no valley */
    VELLORIS_SET_ASIDE_ONE_COLOUR = 2,      /* its map is more than 99.5% one colour */
    VELLORIS_SET_ASIDE_LITTLE_WHITE = 3,    /* its map is less than half white */
    VELLORIS_SET_ASIDE_DARK_BACKGROUND = 4, /* it turns more than 0.2% of the page's background
                                               (the brightest pixel of each 32 x 32 block)
                                               black */
    VELLORIS_SET_ASIDE_MORE_BLACK = 5,      /* more than 1.6 times the black of Otsu's map */
    VELLORIS_SET_ASIDE_NONE_FOUND = 6       /* there is no such threshold (an empty page) */
} velloris_set_aside_reason;

/* The structs below hold their methods and reasons as int, so that their layout is the same
   whatever size a compiler gives an enum, and a value a host stores is never outside its type. */
typedef struct {
    int method;     /* a velloris_method: DRIVER or OTSU */
    int threshold;  /* the threshold set aside; -1 when there was none */
    int reason;     /* a velloris_set_aside_reason */
    char text[160]; /* the reason in words, as the tool prints it */
} velloris_set_aside;

typedef struct {
    int method;      /* a velloris_method: what to make the map with; AUTO the chain */
    unsigned window; /* Sauvola's window; velloris_page_settings_default gives 51 */
    double k;        /* Sauvola's k; default 0.6 */
    int width_known; /* 0 when the pixels are one stream of unknown rows (a raw file
                        without its width): the page is then taken as one row, the
                        background check and Sauvola's map are not made */
} velloris_page_settings;

/* velloris_page_settings_default - AUTO, window 51, k 0.6, width known. */
VELLORIS_PAGES_API void velloris_page_settings_default(velloris_page_settings *settings);

typedef struct {
    int method;               /* a velloris_method: what made it, DRIVER, OTSU or SAUVOLA (GIVEN
                                 from velloris_threshold_map) */
    int threshold;            /* the global threshold used; -1 for Sauvola's local map */
    int found;                /* AutoThreshold's threshold, 0 when it found none */
    int otsu;                 /* Otsu's threshold, -1 for a page without pixels */
    double white_fraction;    /* share of the map's pixels that are white */
    int warning;              /* 1 when the map has lost the page: more than 99.5% one
                                 colour on a page with contrast; 0 (ok) otherwise */
    char warning_text[96];    /* "the map is 99.9% white", or "" */
    char note[192];           /* why the chain ended early (a page of unknown width, an
                                 empty page), or "" */
    unsigned set_aside_count; /* entries of set_aside in the order tried */
    velloris_set_aside set_aside[4];
    int32_t curves[4][256]; /* the size curves AutoThreshold's threshold comes from */
} velloris_page_result;

/* A bits_stride that asks for the map with its rows run on rather than padded to whole bytes. */
#define VELLORIS_BITS_RUN_ON ((size_t)-1)

/*
 * velloris_page_map - the readable map of a grey page: the size sweep (as AutoThreshold on the
 * same pixels), Otsu's threshold, the method the settings ask for or the chain's choice, and
 * its map.
 *   engine:   from velloris_engine_new, whose blocks and threads the sweep uses; NULL to make
 *             one of every processor for the call.
 *   page:     the grey page; with width_known 0 its rows are taken as one stream.
 *   settings: NULL for velloris_page_settings_default's.
 *   result:   receives what was chosen and why.
 *   bits:     NULL, or height rows of bits_stride >= ceil(width / 8) bytes: the map, rows
 *             padded to whole bytes; with bits_stride VELLORIS_BITS_RUN_ON, ceil(width * height /
 *             8) bytes: the map with its rows run on, as velloris_binarize packs it (pixel j of the
 * page in bit 7 - j % 8 of byte j / 8, the spare low bits of the last byte 0). bytes:    NULL, or
 * height rows of bytes_stride >= width bytes: the map as bytes. Result: OK; INVALID for NULL page
 * or result, a short stride or bad settings; NO_MEMORY; FAILED when the sweep or Sauvola's map
 * fails. On failure nothing is written but the reason.
 */
VELLORIS_PAGES_API velloris_pages_status velloris_page_map(
    velloris_engine *engine, const velloris_grey *page, const velloris_page_settings *settings,
    velloris_page_result *result, unsigned char *bits, size_t bits_stride, unsigned char *bytes,
    size_t bytes_stride, velloris_pages_reason *reason);

/* Where the size curve's valley lies, as AutoThreshold's search finds it. */
typedef struct {
    int has_fall;   /* 1 when the curve falls at 17 positions in a row, 0 when it never does (the
                       fields below are then 0) */
    int fall_start; /* the first of those 17 positions */
    int fall_end;   /* the first position after that fall that does not fall; 255 when the fall
                       lasts to the end */
    int rise_count; /* rising positions in a row where the search for the rise stopped: 10, or
                       fewer (0 for none) when it reached the end */
    int rise_end;   /* the position after the last one the search for the rise looked at:
                       rise_end - rise_count is where the rise starts, 255 when it reached the
                       end */
    int threshold;  /* (fall_end + rise_end - 10) / 2 when rise_count is above 0, AutoThreshold's
                       threshold; 0 when there is no valley */
} velloris_size_valley;

/*
 * velloris_find_valley - the valley of a curve table as velloris_auto_threshold and
 * velloris_page_map fill it, by the search that gives AutoThreshold's threshold: on the same
 * table, valley->threshold is the threshold they found.
 *   curves: 4 rows of 256 values, row r from curves + 256 * r (&result.curves[0][0]); rows 1..3
 *           at positions 0..254 are read, nothing else.
 *   valley: receives the valley.
 * Result: OK; INVALID when either pointer is NULL, and *valley is not written.
 */
VELLORIS_PAGES_API velloris_pages_status velloris_find_valley(const int32_t *curves,
                                                              velloris_size_valley *valley);

/*
 * velloris_threshold_map - the map of a grey page at a threshold the caller gives, and what
 * velloris_page_map says of such a map: no sweep and no chain.
 *   page:        the grey page; with width_known 0 its rows are taken as one stream.
 *   threshold:   any value: a pixel p is white when p > 255 - threshold (0 or less makes every
 *                pixel black, 256 or more every pixel white).
 *   width_known: as in velloris_page_settings.
 *   result:      receives method VELLORIS_METHOD_GIVEN, the threshold, Otsu's threshold, the
 *                white fraction and the warning as velloris_page_map gives them; found 0, note
 *                "", no set-aside entries and every curve 0.
 *   bits, bits_stride, bytes, bytes_stride, reason: as for velloris_page_map.
 * Result: OK; INVALID for NULL page or result or a short stride; NO_MEMORY; FAILED when the map
 * fails. On failure nothing is written but the reason.
 */
VELLORIS_PAGES_API velloris_pages_status
velloris_threshold_map(const velloris_grey *page, int threshold, int width_known,
                       velloris_page_result *result, unsigned char *bits, size_t bits_stride,
                       unsigned char *bytes, size_t bytes_stride, velloris_pages_reason *reason);

/* velloris_method_name - "auto", "driver", "otsu", "sauvola" or "given"; "unknown" otherwise.
 * Static. */
VELLORIS_PAGES_API const char *velloris_method_name(velloris_method method);

#ifdef __cplusplus
}
#endif

#endif /* VELLORIS_PAGES_H */
