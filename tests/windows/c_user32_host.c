/*
 * A C99 host that uses user32's LoadImage and the driver's, including both <windows.h> and
 * velloris.h: the header leaves user32's LoadImage macro to C, where it declares no function of
 * its own, so LoadImage is user32's (here LoadImageA) and the driver's LoadImage is bound at run
 * time through a pointer of another name.
 *
 * Usage: c_user32_host DLL FOLDER    (velloris.dll; an existing folder for a three-byte image)
 * Exit status 0 when user32's LoadImage refuses a missing bitmap as documented and the driver's
 * loads the image, else 1.
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "velloris.h"

int main(int argc, char **argv) {
    char path[MAX_PATH];
    FILE *file;
    HMODULE library;
    VellorisLoadImageFn loadImage;
    VellorisULong pixels = 0;
    HANDLE bitmap;
    if (argc != 3 || strlen(argv[2]) + 16 > sizeof path) {
        fprintf(stderr, "usage: c_user32_host DLL FOLDER\n");
        return 1;
    }
    strcpy(path, argv[2]);
    strcat(path, "\\three.raw");
    file = fopen(path, "wb");
    if (file == NULL || fwrite("\x01\x02\x03", 1, 3, file) != 3 || fclose(file) != 0) {
        fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    /* user32's function, through the macro <windows.h> defines. */
    bitmap = LoadImage(NULL, "missing.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE);
    if (bitmap != NULL) {
        fprintf(stderr, "user32's LoadImage loaded a missing bitmap\n");
        return 1;
    }
    library = LoadLibraryA(argv[1]);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    loadImage =
        (VellorisLoadImageFn)(void (*)(void))GetProcAddress(library, VELLORIS_NAME_LoadImage);
    if (loadImage == NULL || loadImage(&pixels, path) != 1 || pixels != 3) {
        fprintf(stderr, "the driver's LoadImage did not load %s\n", path);
        return 1;
    }
    printf("user32's LoadImage and the driver's, side by side\n");
    return 0;
}
