/*
 * velloris_engine.h - the reentrant C interface of the velloris imaging driver.
 *
 * The same sweep and binarization as the driver's exported functions (velloris.h), with the
 * pixels handed over in the caller's buffer and the results written into the caller's buffers:
 * no file, no process-wide state and no environment variable. A pixel p is white when
 * p > 255 - threshold, compared as whole numbers.
 *
 * Conventions shared by every function below:
 *   - A call that fails returns its status and writes nothing behind its pointers. No call
 *     prints, ends the process or aborts.
 *   - pixels may be NULL only when count is 0. An image of 0 pixels is valid.
 *   - An engine is used by one thread at a time; different engines may be used on different
 *     threads at once. The functions without an engine may be called from any thread.
 *   - Nothing is kept of the caller's buffers after a call returns.
 *   - C linkage; the header compiles as C99 and as C++ and includes only standard headers.
 *   - On Linux the functions are exported by libvelloris.so.0. The Windows DLL does not have them.
 */
#ifndef VELLORIS_ENGINE_H
#define VELLORIS_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) && !defined(_WIN32)
#define VELLORIS_ENGINE_API __attribute__((visibility("default")))
#else
#define VELLORIS_ENGINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An engine: the working blocks of the sweep and its setting of threads. Opaque. */
typedef struct velloris_engine velloris_engine;

typedef enum {
    VELLORIS_OK = 0,
    VELLORIS_INVALID = 1, /* a null pointer where data is needed, or a value out of range */
    VELLORIS_NO_MEMORY = 2,
    VELLORIS_TOO_LARGE = 3 /* 2^32 pixels or more */
} velloris_status;

/*
 * velloris_engine_new - a new engine.
 *   threads: 1, the caller's thread alone (no thread is ever created); 2 to 64, up to that many
 *            threads, the caller's among them; 0, as many as the processors the process may run
 *            on (its affinity mask), at most 64.
 * The engine takes its working blocks at its first call and keeps them: after it, a call on an
 * image of the same or fewer pixels takes nothing from the heap.
 * Result: the engine, to be given back with velloris_engine_free; NULL when threads is above 64
 * or the heap cannot supply the engine's record.
 */
VELLORIS_ENGINE_API velloris_engine *velloris_engine_new(unsigned threads);

/*
 * velloris_engine_free - give back an engine and all its blocks. NULL is allowed and does
 * nothing. The engine must not be in use on another thread.
 */
VELLORIS_ENGINE_API void velloris_engine_free(velloris_engine *engine);

/*
 * velloris_auto_threshold - the compressed-size curve of an image and the threshold in its
 * first valley, as the driver's AutoThreshold gives them.
 *   engine:  from velloris_engine_new; its blocks are used and kept.
 *   pixels:  count grey values, read only during the call.
 *   curves:  4 x 256 entries of the caller's, written whole on success: row 0[t] the length in
 *            bytes of the LZW stream of the bit map at threshold t (0..255); rows 1, 2, 3 at
 *            t = 0..254 ten times size(t + 1) - size(t), size(t + 2) - size(t) and
 *            size(t + 3) - size(t), 0 where t + k passes 255, in 32-bit two's complement; entry
 *            255 of rows 1 to 3 is 0.
 *   found:   receives the threshold found (17 to 249), or 0 when the curve has no valley.
 * The results are the same for every setting of threads and equal the driver's on the same
 * pixels (whose table keeps the caller's entry 255 of rows 1 to 3).
 * Result: VELLORIS_OK; VELLORIS_INVALID when engine, curves or found is NULL, or pixels is NULL
 * with count above 0; VELLORIS_TOO_LARGE when count is 2^32 or more; VELLORIS_NO_MEMORY when the
 * heap cannot supply the engine's working block. On failure curves and *found are not written
 * and the engine keeps the blocks it had. A thread or a block for a thread beside the caller
 * that cannot be had means fewer threads, never a failure.
 */
VELLORIS_ENGINE_API velloris_status velloris_auto_threshold(velloris_engine *engine,
                                                            const unsigned char *pixels,
                                                            size_t count, int32_t curves[4][256],
                                                            int *found);

/*
 * velloris_binarize - the black-and-white maps of an image at a threshold.
 *   pixels:     count grey values, read only during the call.
 *   threshold:  any int: pixel p is white when p > 255 - threshold, so 0 and below give all
 *               black, 256 and above all white.
 *   byte_map:   NULL, or count bytes of the caller's: 0x00 black, 0xFF white.
 *   bit_map:    NULL, or ceil(count / 8) bytes of the caller's: pixel j in bit 7 - j % 8 of
 *               byte j / 8, 1 white; the spare low bits of a partial last byte are 0.
 * At least one of the maps must be given. Takes nothing from the heap and starts no thread.
 * Result: VELLORIS_OK; VELLORIS_INVALID when both maps are NULL, or pixels is NULL with count
 * above 0; VELLORIS_TOO_LARGE when count is 2^32 or more. On failure no map is written.
 */
VELLORIS_ENGINE_API velloris_status velloris_binarize(const unsigned char *pixels, size_t count,
                                                      int threshold, unsigned char *byte_map,
                                                      unsigned char *bit_map);

/*
 * velloris_status_text - a short English text for a status, "unknown status" for a value that
 * is none of them. Never NULL; the text is static and must not be written to.
 */
VELLORIS_ENGINE_API const char *velloris_status_text(velloris_status status);

/*
 * velloris_version - the package version, "0.3.0" (the driver's own text, from
 * GetDllDriverVersion, stays "... Driver Version 0.02"). Static; never NULL.
 */
VELLORIS_ENGINE_API const char *velloris_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VELLORIS_ENGINE_H */
