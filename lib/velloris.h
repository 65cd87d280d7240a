/*
 * velloris.h - the public interface of the velloris imaging driver.
 *
 * The driver holds one grey image per process (one unsigned 8-bit value per pixel, loaded from
 * a raw file with no header) and two black-and-white forms of it, rebuilt whenever the image or
 * the threshold changes:
 *   - the byte map: one byte per pixel, 0x00 black or 0xFF white;
 *   - the bit map: eight pixels per byte, pixel j in bit 7 - (j % 8) of byte j / 8, 1 = white,
 *     the low bits of a partial last byte 0. Its length is ceil(pixelCount / 8) bytes.
 * A pixel p is white when p > 255 - threshold, so a threshold t from 0 to 256 makes the t
 * highest grey values white; 0 and below give an all-black map, 256 and above an all-white one.
 *
 * Conventions shared by every function below:
 *   - The result is 1 when the call did its work and 0 when it refused or failed. A call that
 *     returns 0 has changed nothing: not the driver's state, not the maps, not the pointers
 *     already handed out, and nothing behind its out-pointers.
 *   - A null out-pointer is refused with 0 (nothing is written); other invalid pointers are the
 *     host's fault and are not detected.
 *   - There is one driver state per process, shared by all threads. Make one call at a time and
 *     read no map while another thread's call is loading or rebinarizing. Nothing is locked.
 *   - At load every value is zero: no image, pixel count 0, threshold 0 (not 128), acquire flag
 *     0. Loading the library does no work. No call needs another first.
 *   - The buffers go with the library. Unloading it (FreeLibrary, dlclose) gives the image and
 *     both maps back, and a map pointer from GetMap dies with them: read no map after the
 *     unload. That release is the only work done at unload (velloris.dll destroys its private
 *     heap), and none is done when threads start or end. At process exit the Windows DLL
 *     releases nothing; the Linux library releases after the host's exit handlers and static
 *     destructors (no host thread may still be in a call then), leaving the load-time state.
 *   - The entry points never print and never end the process: a lack of memory is a 0.
 *
 * The functions have C++ linkage on purpose: hosts bind them by their names decorated with the
 * full signature (and, on Windows, by ordinal 1 to 13 in alphabetical order), so a C++ host
 * declares them exactly as below. A C compiler sees no prototypes, since a C declaration of
 * these names could never link; a C host binds at run time instead, with the pointer types and
 * the exported names and ordinals given at the end of this header.
 */
#ifndef VELLORIS_H
#define VELLORIS_H

#include <limits.h>

#if defined(_WIN32)
#define VELLORIS_API
/* <windows.h> maps LoadImage to user32's LoadImageA/W. A C++ host that includes this header wants
 * the driver's function, declared below, so there the macro goes (call LoadImageA or LoadImageW
 * by name for user32's). C sees no declaration of the driver's functions, so the macro stays and
 * a C host keeps user32's LoadImage; it binds the driver's through a pointer of its own. */
#if defined(__cplusplus) && defined(LoadImage)
#undef LoadImage
#endif
#else
#define VELLORIS_API __attribute__((visibility("default")))
#endif

/*
 * The pixel count and the curve-table entries are 32 bits wide on every platform. Where `long`
 * is 32 bits (32- and 64-bit Windows, 32-bit Unix) these types are exactly `long` and
 * `unsigned long`, so the functions keep the signatures, and therefore the decorated names, that
 * Windows hosts bind. Where `long` is 64 bits (64-bit Linux) they are `int` and `unsigned int`,
 * which keeps the 32-bit layout a host shares with the library.
 */
#if ULONG_MAX == 0xFFFFFFFFUL
typedef long VellorisLong;
typedef unsigned long VellorisULong;
#else
typedef int VellorisLong;
typedef unsigned int VellorisULong;
#endif

/* The caller-owned table that AutoThreshold fills: 4 rows of 256 entries, row-major. */
typedef VellorisLong CurveTable[4][256];

/*
 * The calling convention. On Windows every function is __cdecl, which is what the "YA" in its
 * decorated name records, so a host compiled with another default still asks for the names
 * velloris.dll exports and calls the functions the way they return: /Gz, /Gr, /Gv or clang's
 * -mrtd on x86, /Gv on x64 (whose default is otherwise the one x64 convention, which __cdecl
 * names there). Unix has one convention, and the macro is empty there.
 */
#if defined(_WIN32)
#define VELLORIS_CALL __cdecl
#else
#define VELLORIS_CALL
#endif

#ifdef __cplusplus
/* C++ linkage even when a host includes this header inside extern "C". */
extern "C++" {

/*
 * AutoThreshold - choose a threshold from the compressed size of the bit map.
 *   curves:          4 x 256 writable entries, owned by the caller; not kept after the call.
 *   foundThreshold:  receives the threshold found, or 0 when the size curve shows no valley.
 * Binarizes the image at every threshold t = 0..255 and measures the LZW-compressed length of
 * each bit map. Writes row 0[t] = size(t) for t = 0..255; row 1[t] = 10*(size(t+1)-size(t)),
 * row 2[t] = 10*(size(t+2)-size(t)), row 3[t] = 10*(size(t+3)-size(t)) for t = 0..254, with the
 * entries whose partner lies past 255 set to 0. Row 1..3 entry 255 is left as the caller left it.
 * The threshold found is the midpoint (rounded down) between the end of the first run of at
 * least 17 falling positions and the start of the first run of 10 rising positions after it
 * (a rise that reaches the end of the curve counts from position 245); 0 when there is none.
 * Afterwards the threshold is the one from before the call (also outside 0..255) and both maps
 * are rebuilt at it; the image, pixel count and acquire flag are unchanged. Map pointers taken
 * before the call must be fetched again.
 * Result: 1. 0 when a pointer is null, or when the heap cannot supply the maps at the image's
 * size or the sweep's working block (one block of under 4 MiB); everything the call needs is
 * taken before anything changes, so on 0 the table and *foundThreshold are not written, and the
 * threshold, the maps, the pointers handed out and every other value are as before the call.
 * Threads: by default the whole call runs on the calling thread and no thread is created. The
 * environment variable VELLORIS_THREADS, read at every call, lets the sweep use more: a decimal
 * number N from 2 to 64 (digits only: no sign, spaces or leading zeros) shares it among up to N
 * threads, the calling one among them; 0 among as many as the processors the process may run on
 * (its affinity mask on Linux and Windows), at most 64; unset, empty, 1 or any other text means
 * the calling thread alone. Every result, the table, the threshold found and the state after
 * the call, is the same for every N. Each thread beside the caller takes a block of under
 * 512 KiB; a block or a thread that cannot be had only means fewer threads. The threads are
 * created with the call and have ended when it returns, except on Windows under the loader lock
 * (called from a DllMain), where no new thread runs until the lock is released: the call never
 * waits for a thread to begin, so there it does the whole sweep itself, and each thread it
 * created ends later without doing anything, keeping velloris.dll loaded until it has. No code
 * of the library runs when a host's thread starts or ends.
 */
VELLORIS_API int VELLORIS_CALL AutoThreshold(VellorisLong (*const curves)[256],
                                             int *foundThreshold);

/*
 * DecreaseThreshold - step the threshold one down and rebuild both maps.
 * Result: 1; 0 (nothing changed) when the threshold is 0 or less, or when the maps cannot be
 * rebuilt for lack of memory. Map pointers taken earlier are invalid after a 1.
 */
VELLORIS_API int VELLORIS_CALL DecreaseThreshold(void);

/* DisableAcquire - set the acquire flag to 0. Nothing else reads or changes it. Result: 1. */
VELLORIS_API int VELLORIS_CALL DisableAcquire(void);

/* EnableAcquire - set the acquire flag to 1. Nothing else reads or changes it. Result: 1. */
VELLORIS_API int VELLORIS_CALL EnableAcquire(void);

/*
 * GetDllDriverVersion - hand out the version text "Velloris 32 bits Driver Version 0.02"
 * ("Velloris 64 bits Driver Version 0.02" from the 64-bit Windows DLL).
 *   version: receives a pointer to the zero-terminated text, the same pointer on every call.
 *            The text lives as long as the library and must not be written to.
 * Result: 1; 0 when version is null.
 */
VELLORIS_API int VELLORIS_CALL GetDllDriverVersion(char **version);

/*
 * GetMap - lend one of the two maps.
 *   selector:    0 for the byte map, any other value for the bit map.
 *   pixelCount:  receives the pixel count (for either map; the bit map is ceil(count/8) bytes).
 *   map:         receives the library's own buffer; nothing is copied. Null before the first
 *                rebuild, and possibly null for a map of 0 bytes.
 * The pointer stays valid until the next LoadImage, SetThreshold, IncreaseThreshold or
 * DecreaseThreshold that returns 1, the next AutoThreshold, or the unloading of the library.
 * After InitDriver the old maps are still lent, with a pixel count of 0.
 * Result: 1; 0 when pixelCount or map is null (neither is written).
 */
VELLORIS_API int VELLORIS_CALL GetMap(int selector, VellorisULong *pixelCount, unsigned char **map);

/*
 * IncreaseThreshold - step the threshold one up and rebuild both maps.
 * Result: 1; 0 (nothing changed) when the threshold is 256 or more, or when the maps cannot be
 * rebuilt for lack of memory. Map pointers taken earlier are invalid after a 1.
 */
VELLORIS_API int VELLORIS_CALL IncreaseThreshold(void);

/*
 * InitDriver - threshold 128, pixel count 0.
 * Does not rebuild the maps: they keep their old contents and pointers, lent with a count of 0,
 * until the next rebuild empties them. The image buffer and the acquire flag are unchanged.
 * Result: 1.
 */
VELLORIS_API int VELLORIS_CALL InitDriver(void);

/*
 * LoadImage - read a raw image file and rebuild both maps at the current threshold.
 *   pixelCount:  receives the pixel count, which is the file's length in bytes.
 *   path:        zero-terminated name handed to the system's open call (the C runtime's fopen
 *                on Windows); not kept or changed.
 * Every length from 0 to 2^32 - 1 is accepted; every byte is one pixel, in file order. The file
 * is read to its end, so a file whose reported length is not what it holds (those under /proc
 * report 0) loads the bytes it delivers.
 * Only a regular file is read: a pipe, a FIFO or a device is no stored image, and reading one
 * could wait without end. Such a name is refused without reading from it or waiting for a writer.
 * Result: 1; 0 when a pointer is null, the name is empty, the file cannot be opened or is not a
 * regular file (a directory, a pipe, a device), it reports or delivers 2^32 bytes or more, a read
 * fails, or memory runs out. On 0 nothing has changed: the previous image,
 * its maps, the pointers handed out and *pixelCount are all as before. On 1 earlier map pointers
 * are invalid.
 */
VELLORIS_API int VELLORIS_CALL LoadImage(VellorisULong *pixelCount, char *path);

/*
 * QueryAcquireValue - report the acquire flag.
 *   value: receives 0 or 1.
 * Result: 1; 0 when value is null.
 */
VELLORIS_API int VELLORIS_CALL QueryAcquireValue(int *value);

/*
 * QueryThresholdValue - report the current threshold.
 *   value: receives the threshold, which may lie outside 0..256 after SetThreshold.
 * Result: 1; 0 when value is null.
 */
VELLORIS_API int VELLORIS_CALL QueryThresholdValue(int *value);

/*
 * SaveRawThresholdedImage - write the byte map as a raw file (pixel count bytes, 0x00/0xFF).
 *   (first parameter): ignored, never read or written; null is fine. Hosts pass the pixel-count
 *                      variable they gave LoadImage.
 *   path:              zero-terminated name of the file to write; not kept or changed.
 * A regular file, or a missing one, is replaced whole and atomically: the bytes go to a
 * temporary file in the same folder, which is renamed over the target only once every byte is
 * written and the file closed without error. Its name is ".velloris-save-" followed by the
 * process id in decimal, '-' and 8 hex digits, so that a host can tell one that a killed process
 * left from one that a live process is writing. On Windows, where that name would make the path
 * longer than both the target's and MAX_PATH - 1 characters, it is '~', the process id in hex,
 * '-' and 1 to 8 hex digits, as many as keep it no longer than the target's own name, so that a
 * path LoadImage takes can be saved to. A symbolic link keeps
 * pointing at the file it names, which is replaced; a link whose file cannot be named is refused,
 * and a link to nothing creates the file it names. Anything else that exists (a device, a pipe)
 * is written in place.
 * The save writes what the last rebuild left: after InitDriver it writes an empty file.
 * Result: 1; 0 when path is null or empty, the file cannot be created, or a write or close
 * fails. On 0 an earlier file is left byte for byte as it was and no temporary file remains.
 * The driver's state is never changed.
 */
VELLORIS_API int VELLORIS_CALL SaveRawThresholdedImage(VellorisULong *, char *path);

/*
 * SetThreshold - set the threshold to any value and rebuild both maps, also when the value is
 * the current one.
 * Result: 1; 0 when the maps cannot be rebuilt for lack of memory, in which case the threshold,
 * the maps and the pointers handed out are as before. Map pointers taken earlier are invalid
 * after a 1.
 */
VELLORIS_API int VELLORIS_CALL SetThreshold(int value);

} /* extern "C++" */
#endif /* __cplusplus */

/*
 * Binding at run time (GetProcAddress, dlsym), from C or C++. For each function F above:
 *   Velloris<F>Fn         a pointer to F, of F's exact type and calling convention;
 *   VELLORIS_NAME_<F>     the name F is exported under on this platform, as a string literal:
 *                         the 32-bit or the 64-bit Windows C++ name in velloris.dll, the GNU C++
 *                         name in libvelloris.so;
 *   VELLORIS_ORDINAL_<F>  F's ordinal in velloris.dll, 1 to 13 in alphabetical order, the same
 *                         on x86 and x64: GetProcAddress(module, MAKEINTRESOURCEA(ordinal)).
 * The name and the ordinal give the same address, which stays valid until the library is
 * unloaded. The build checks these names against its own list of the library's exports.
 */
typedef int(VELLORIS_CALL *VellorisAutoThresholdFn)(VellorisLong (*curves)[256],
                                                    int *foundThreshold);
typedef int(VELLORIS_CALL *VellorisDecreaseThresholdFn)(void);
typedef int(VELLORIS_CALL *VellorisDisableAcquireFn)(void);
typedef int(VELLORIS_CALL *VellorisEnableAcquireFn)(void);
typedef int(VELLORIS_CALL *VellorisGetDllDriverVersionFn)(char **version);
typedef int(VELLORIS_CALL *VellorisGetMapFn)(int selector, VellorisULong *pixelCount,
                                             unsigned char **map);
typedef int(VELLORIS_CALL *VellorisIncreaseThresholdFn)(void);
typedef int(VELLORIS_CALL *VellorisInitDriverFn)(void);
typedef int(VELLORIS_CALL *VellorisLoadImageFn)(VellorisULong *pixelCount, char *path);
typedef int(VELLORIS_CALL *VellorisQueryAcquireValueFn)(int *value);
typedef int(VELLORIS_CALL *VellorisQueryThresholdValueFn)(int *value);
typedef int(VELLORIS_CALL *VellorisSaveRawThresholdedImageFn)(VellorisULong *pixelCount,
                                                              char *path);
typedef int(VELLORIS_CALL *VellorisSetThresholdFn)(int value);

#define VELLORIS_ORDINAL_AutoThreshold 1
#define VELLORIS_ORDINAL_DecreaseThreshold 2
#define VELLORIS_ORDINAL_DisableAcquire 3
#define VELLORIS_ORDINAL_EnableAcquire 4
#define VELLORIS_ORDINAL_GetDllDriverVersion 5
#define VELLORIS_ORDINAL_GetMap 6
#define VELLORIS_ORDINAL_IncreaseThreshold 7
#define VELLORIS_ORDINAL_InitDriver 8
#define VELLORIS_ORDINAL_LoadImage 9
#define VELLORIS_ORDINAL_QueryAcquireValue 10
#define VELLORIS_ORDINAL_QueryThresholdValue 11
#define VELLORIS_ORDINAL_SaveRawThresholdedImage 12
#define VELLORIS_ORDINAL_SetThreshold 13

#if defined(_WIN64) /* 64-bit Windows C++ names (pointers decorate as PEA) */
#define VELLORIS_NAME_AutoThreshold "?AutoThreshold@@YAHQEAY0BAA@JPEAH@Z"
#define VELLORIS_NAME_DecreaseThreshold "?DecreaseThreshold@@YAHXZ"
#define VELLORIS_NAME_DisableAcquire "?DisableAcquire@@YAHXZ"
#define VELLORIS_NAME_EnableAcquire "?EnableAcquire@@YAHXZ"
#define VELLORIS_NAME_GetDllDriverVersion "?GetDllDriverVersion@@YAHPEAPEAD@Z"
#define VELLORIS_NAME_GetMap "?GetMap@@YAHHPEAKPEAPEAE@Z"
#define VELLORIS_NAME_IncreaseThreshold "?IncreaseThreshold@@YAHXZ"
#define VELLORIS_NAME_InitDriver "?InitDriver@@YAHXZ"
#define VELLORIS_NAME_LoadImage "?LoadImage@@YAHPEAKPEAD@Z"
#define VELLORIS_NAME_QueryAcquireValue "?QueryAcquireValue@@YAHPEAH@Z"
#define VELLORIS_NAME_QueryThresholdValue "?QueryThresholdValue@@YAHPEAH@Z"
#define VELLORIS_NAME_SaveRawThresholdedImage "?SaveRawThresholdedImage@@YAHPEAKPEAD@Z"
#define VELLORIS_NAME_SetThreshold "?SetThreshold@@YAHH@Z"
#elif defined(_WIN32) /* 32-bit Windows C++ names, cdecl (YA) */
#define VELLORIS_NAME_AutoThreshold "?AutoThreshold@@YAHQAY0BAA@JPAH@Z"
#define VELLORIS_NAME_DecreaseThreshold "?DecreaseThreshold@@YAHXZ"
#define VELLORIS_NAME_DisableAcquire "?DisableAcquire@@YAHXZ"
#define VELLORIS_NAME_EnableAcquire "?EnableAcquire@@YAHXZ"
#define VELLORIS_NAME_GetDllDriverVersion "?GetDllDriverVersion@@YAHPAPAD@Z"
#define VELLORIS_NAME_GetMap "?GetMap@@YAHHPAKPAPAE@Z"
#define VELLORIS_NAME_IncreaseThreshold "?IncreaseThreshold@@YAHXZ"
#define VELLORIS_NAME_InitDriver "?InitDriver@@YAHXZ"
#define VELLORIS_NAME_LoadImage "?LoadImage@@YAHPAKPAD@Z"
#define VELLORIS_NAME_QueryAcquireValue "?QueryAcquireValue@@YAHPAH@Z"
#define VELLORIS_NAME_QueryThresholdValue "?QueryThresholdValue@@YAHPAH@Z"
#define VELLORIS_NAME_SaveRawThresholdedImage "?SaveRawThresholdedImage@@YAHPAKPAD@Z"
#define VELLORIS_NAME_SetThreshold "?SetThreshold@@YAHH@Z"
#elif ULONG_MAX == 0xFFFFFFFFUL /* GNU C++ names where long is 32 bits */
#define VELLORIS_NAME_AutoThreshold "_Z13AutoThresholdPA256_lPi"
#define VELLORIS_NAME_DecreaseThreshold "_Z17DecreaseThresholdv"
#define VELLORIS_NAME_DisableAcquire "_Z14DisableAcquirev"
#define VELLORIS_NAME_EnableAcquire "_Z13EnableAcquirev"
#define VELLORIS_NAME_GetDllDriverVersion "_Z19GetDllDriverVersionPPc"
#define VELLORIS_NAME_GetMap "_Z6GetMapiPmPPh"
#define VELLORIS_NAME_IncreaseThreshold "_Z17IncreaseThresholdv"
#define VELLORIS_NAME_InitDriver "_Z10InitDriverv"
#define VELLORIS_NAME_LoadImage "_Z9LoadImagePmPc"
#define VELLORIS_NAME_QueryAcquireValue "_Z17QueryAcquireValuePi"
#define VELLORIS_NAME_QueryThresholdValue "_Z19QueryThresholdValuePi"
#define VELLORIS_NAME_SaveRawThresholdedImage "_Z23SaveRawThresholdedImagePmPc"
#define VELLORIS_NAME_SetThreshold "_Z12SetThresholdi"
#else /* GNU C++ names where long is 64 bits (the header's types are int) */
#define VELLORIS_NAME_AutoThreshold "_Z13AutoThresholdPA256_iPi"
#define VELLORIS_NAME_DecreaseThreshold "_Z17DecreaseThresholdv"
#define VELLORIS_NAME_DisableAcquire "_Z14DisableAcquirev"
#define VELLORIS_NAME_EnableAcquire "_Z13EnableAcquirev"
#define VELLORIS_NAME_GetDllDriverVersion "_Z19GetDllDriverVersionPPc"
#define VELLORIS_NAME_GetMap "_Z6GetMapiPjPPh"
#define VELLORIS_NAME_IncreaseThreshold "_Z17IncreaseThresholdv"
#define VELLORIS_NAME_InitDriver "_Z10InitDriverv"
#define VELLORIS_NAME_LoadImage "_Z9LoadImagePjPc"
#define VELLORIS_NAME_QueryAcquireValue "_Z17QueryAcquireValuePi"
#define VELLORIS_NAME_QueryThresholdValue "_Z19QueryThresholdValuePi"
#define VELLORIS_NAME_SaveRawThresholdedImage "_Z23SaveRawThresholdedImagePjPc"
#define VELLORIS_NAME_SetThreshold "_Z12SetThresholdi"
#endif

#endif /* VELLORIS_H */
