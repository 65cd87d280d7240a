/* A C99 program of someone who installed the velloris packages, on the C interface: it reads a
 * raw image, has an engine on every core find the threshold, saves the byte map at it (128 when
 * none was found) and prints what it got in the C++ consumer's form from "found:" on, so that
 * the two doors can be compared on the same image.
 *   c_consumer IMAGE.raw OUTPUT.raw */
#include <stdio.h>
#include <stdlib.h>

#include "velloris_engine.h"

static int Fail(const char *what, velloris_status status) {
    fprintf(stderr, "c_consumer: %s: %s\n", what, velloris_status_text(status));
    return 1;
}

int main(int argc, char **argv) {
    FILE *file;
    unsigned char *pixels;
    unsigned char *byteMap;
    long length;
    static int32_t curves[4][256];
    int found = 0;
    int t;
    velloris_status status;
    velloris_engine *engine;
    if (argc != 3) {
        fprintf(stderr, "usage: c_consumer IMAGE.raw OUTPUT.raw\n");
        return 2;
    }
    file = fopen(argv[1], "rb");
    if (file == NULL || fseek(file, 0, SEEK_END) != 0 || (length = ftell(file)) < 0 ||
        fseek(file, 0, SEEK_SET) != 0) {
        fprintf(stderr, "c_consumer: cannot read %s\n", argv[1]);
        return 1;
    }
    pixels = malloc((size_t)length + 1);
    byteMap = malloc((size_t)length + 1);
    if (pixels == NULL || byteMap == NULL ||
        fread(pixels, 1, (size_t)length, file) != (size_t)length) {
        fprintf(stderr, "c_consumer: cannot read %s\n", argv[1]);
        return 1;
    }
    fclose(file);
    printf("package version: %s\n", velloris_version());
    engine = velloris_engine_new(0);
    if (engine == NULL) {
        return Fail("velloris_engine_new", VELLORIS_NO_MEMORY);
    }
    status = velloris_auto_threshold(engine, pixels, (size_t)length, curves, &found);
    if (status != VELLORIS_OK) {
        return Fail("velloris_auto_threshold", status);
    }
    velloris_engine_free(engine);
    printf("found: %d\n", found);
    for (t = 0; t < 256; ++t) {
        printf("%d,%d,%d,%d,%d\n", t, (int)curves[0][t], (int)curves[1][t], (int)curves[2][t],
               (int)curves[3][t]);
    }
    status = velloris_binarize(pixels, (size_t)length, found != 0 ? found : 128, byteMap, NULL);
    if (status != VELLORIS_OK) {
        return Fail("velloris_binarize", status);
    }
    file = fopen(argv[2], "wb");
    if (file == NULL || fwrite(byteMap, 1, (size_t)length, file) != (size_t)length ||
        fclose(file) != 0) {
        fprintf(stderr, "c_consumer: cannot write %s\n", argv[2]);
        return 1;
    }
    free(pixels);
    free(byteMap);
    return 0;
}
