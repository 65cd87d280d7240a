/*
 * A host written in C99, as a C program that uses velloris.h sees the library: it binds the
 * thirteen entry points at run time through the header's pointer types and exported names
 * (GetProcAddress on Windows, where it also checks each ordinal; dlsym elsewhere) and walks the
 * road once on a nine-byte image of its own.
 *
 * Usage: c_host LIBRARY FOLDER
 *   LIBRARY  velloris.dll or libvelloris.so
 *   FOLDER   an existing folder for the image and the saved map (c_host_in.raw, c_host_out.raw)
 * Exit status 0 when every call answered as documented, else the number of the first step that
 * did not (printed with what failed).
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "velloris.h"

/*
 * The entry points, under the names the header would give them were it to declare them to C:
 * a prototype of any of them in velloris.h would clash with these definitions. The name
 * LoadImage is user32's macro in a C program that includes <windows.h>; this one does not call
 * user32's function, so it takes the name back.
 */
#if defined(_WIN32) && defined(LoadImage)
#undef LoadImage
#endif
static VellorisAutoThresholdFn AutoThreshold;
static VellorisDecreaseThresholdFn DecreaseThreshold;
static VellorisDisableAcquireFn DisableAcquire;
static VellorisEnableAcquireFn EnableAcquire;
static VellorisGetDllDriverVersionFn GetDllDriverVersion;
static VellorisGetMapFn GetMap;
static VellorisIncreaseThresholdFn IncreaseThreshold;
static VellorisInitDriverFn InitDriver;
static VellorisLoadImageFn LoadImage;
static VellorisQueryAcquireValueFn QueryAcquireValue;
static VellorisQueryThresholdValueFn QueryThresholdValue;
static VellorisSaveRawThresholdedImageFn SaveRawThresholdedImage;
static VellorisSetThresholdFn SetThreshold;

/* Any function pointer converts to this one and back (C99 6.3.2.3). */
typedef void (*AnyFunction)(void);

#if defined(_WIN32)
typedef HMODULE Library;
static const char kBoundBy[] = "name and ordinal";

static Library Open(const char *path) {
    return LoadLibraryA(path);
}

/* The address under the exported name, or null when the ordinal gives another one. */
static AnyFunction Find(Library library, const char *name, int ordinal) {
    const AnyFunction byName = (AnyFunction)GetProcAddress(library, name);
    const AnyFunction byOrdinal =
        (AnyFunction)GetProcAddress(library, MAKEINTRESOURCEA((WORD)ordinal));
    if (byName != byOrdinal) {
        printf("%s and ordinal %d give different addresses\n", name, ordinal);
        return NULL;
    }
    return byName;
}
#else
typedef void *Library;
static const char kBoundBy[] = "name";

static Library Open(const char *path) {
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

static AnyFunction Find(Library library, const char *name, int ordinal) {
    void *symbol = dlsym(library, name);
    AnyFunction function = NULL;
    (void)ordinal; /* ordinals are velloris.dll's alone */
    /* POSIX guarantees that dlsym's object pointer holds a function's address. */
    memcpy(&function, &symbol, sizeof function);
    return function;
}
#endif

/* Binds one entry point by the header's name and ordinal; 0 when either is missing. */
#define BIND(library, function)                                                             \
    ((found = Find(library, VELLORIS_NAME_##function, VELLORIS_ORDINAL_##function)) != NULL \
         ? (function = (Velloris##function##Fn)found, 1)                                    \
         : (printf("not bound: %s (%s)\n", #function, VELLORIS_NAME_##function), 0))

static int Bind(Library library) {
    AnyFunction found;
    return BIND(library, AutoThreshold) && BIND(library, DecreaseThreshold) &&
           BIND(library, DisableAcquire) && BIND(library, EnableAcquire) &&
           BIND(library, GetDllDriverVersion) && BIND(library, GetMap) &&
           BIND(library, IncreaseThreshold) && BIND(library, InitDriver) &&
           BIND(library, LoadImage) && BIND(library, QueryAcquireValue) &&
           BIND(library, QueryThresholdValue) && BIND(library, SaveRawThresholdedImage) &&
           BIND(library, SetThreshold);
}

#if defined(_WIN64)
static const char kVersionText[] = "Velloris 64 bits Driver Version 0.02";
#else
static const char kVersionText[] = "Velloris 32 bits Driver Version 0.02";
#endif

/* The image and its maps at threshold 128: a pixel is white when it is above 127. */
static const unsigned char kImage[9] = {0x00, 0xFF, 0x80, 0x7F, 0x0D, 0x0A, 0x1A, 0xC8, 0x81};
static const unsigned char kByteMap[9] = {0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
static const unsigned char kBitMap[2] = {0x61, 0x80};

static int WriteFile9(const char *path, const unsigned char *bytes) {
    FILE *file = fopen(path, "wb");
    int written = 0;
    if (file != NULL) {
        written = fwrite(bytes, 1, 9, file) == 9;
        written = fclose(file) == 0 && written;
    }
    return written;
}

/* 1 when the file holds exactly the 9 bytes. */
static int SameFile9(const char *path, const unsigned char *bytes) {
    unsigned char read[10];
    size_t length = 0;
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        return 0;
    }
    length = fread(read, 1, sizeof read, file);
    fclose(file);
    return length == 9 && memcmp(read, bytes, 9) == 0;
}

static CurveTable curves;

static int Road(const char *folder) {
    char input[1024];
    char output[1024];
    char *version = NULL;
    unsigned char *map = NULL;
    VellorisULong pixelCount = 0;
    VellorisULong count = 0;
    int value = -1;
    int found = -1;

    if (GetDllDriverVersion(&version) != 1 || strcmp(version, kVersionText) != 0) {
        return 1;
    }
    if (QueryThresholdValue(&value) != 1 || value != 0) {
        return 2; /* the library starts at threshold 0 */
    }
    if (InitDriver() != 1 || QueryThresholdValue(&value) != 1 || value != 128) {
        return 3;
    }
    if (sprintf(input, "%.1000s/c_host_in.raw", folder) < 0 || !WriteFile9(input, kImage) ||
        LoadImage(&pixelCount, input) != 1 || pixelCount != 9) {
        return 4;
    }
    if (EnableAcquire() != 1 || QueryAcquireValue(&value) != 1 || value != 1) {
        return 5;
    }
    if (AutoThreshold(curves, &found) != 1 || QueryThresholdValue(&value) != 1 || value != 128) {
        return 6; /* AutoThreshold leaves the threshold as it found it */
    }
    if (SetThreshold(128) != 1 || GetMap(0, &count, &map) != 1 || count != 9 ||
        memcmp(map, kByteMap, 9) != 0) {
        return 7;
    }
    if (GetMap(1, &count, &map) != 1 || count != 9 || memcmp(map, kBitMap, 2) != 0) {
        return 8;
    }
    if (sprintf(output, "%.1000s/c_host_out.raw", folder) < 0 ||
        SaveRawThresholdedImage(&pixelCount, output) != 1 || !SameFile9(output, kByteMap)) {
        return 9;
    }
    if (SetThreshold(255) != 1 || IncreaseThreshold() != 1 || IncreaseThreshold() != 0) {
        return 10;
    }
    if (SetThreshold(1) != 1 || DecreaseThreshold() != 1 || DecreaseThreshold() != 0) {
        return 11;
    }
    if (DisableAcquire() != 1 || QueryAcquireValue(&value) != 1 || value != 0) {
        return 12;
    }
    return 0;
}

int main(int argc, char **argv) {
    Library library;
    int step;
    if (argc != 3) {
        fprintf(stderr, "usage: c_host LIBRARY FOLDER\n");
        return 100;
    }
    library = Open(argv[1]);
    if (library == NULL) {
        printf("cannot load %s\n", argv[1]);
        return 101;
    }
    if (!Bind(library)) {
        return 102;
    }
    step = Road(argv[2]);
    if (step != 0) {
        printf("step %d did not answer as documented\n", step);
        return step;
    }
    printf("all thirteen functions bound by %s and answered as documented\n", kBoundBy);
    return 0;
}
