/* A C99 host of the C interface, linked against the shared library as a C program on Linux
 * would be: compiled with -pedantic-errors, it shows that the header is plain C; run, that the
 * functions are exported under their own names and work. Exits 0 when every check holds. */
#include <stdio.h>
#include <string.h>

#include "velloris_engine.h"

static int failures = 0;

static void Check(int holds, const char *what) {
    if (!holds) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    /* A ramp of every grey value, ten pixels each. */
    unsigned char pixels[2560];
    unsigned char byteMap[2560];
    unsigned char bitMap[320];
    int32_t curves[4][256];
    int found = -1;
    size_t i;
    velloris_engine *engine = velloris_engine_new(2);
    for (i = 0; i < sizeof pixels; ++i) {
        pixels[i] = (unsigned char)(i / 10);
    }
    Check(engine != NULL, "velloris_engine_new(2)");
    Check(velloris_engine_new(65) == NULL, "velloris_engine_new(65) is NULL");
    Check(velloris_auto_threshold(engine, pixels, sizeof pixels, curves, &found) == VELLORIS_OK,
          "velloris_auto_threshold");
    Check(curves[1][255] == 0 && curves[2][255] == 0 && curves[3][255] == 0,
          "entry 255 of rows 1 to 3 is 0");
    /* The ramp's bit map at threshold 0 is all black: 320 zero bytes make a short stream, and
     * every later threshold turns ten more pixels white. */
    Check(curves[0][0] > 0 && curves[0][0] < curves[0][128], "the size curve rises from black");
    Check(velloris_binarize(pixels, sizeof pixels, 128, byteMap, bitMap) == VELLORIS_OK,
          "velloris_binarize");
    Check(byteMap[1279] == 0x00 && byteMap[1280] == 0xFF, "grey 128 is white at 128, 127 not");
    Check(bitMap[159] == 0x00 && bitMap[160] == 0xFF, "the bit map follows the byte map");
    Check(velloris_binarize(pixels, sizeof pixels, 128, NULL, NULL) == VELLORIS_INVALID,
          "no map is VELLORIS_INVALID");
    Check(strcmp(velloris_version(), "0.3.0") == 0, "velloris_version() is 0.3.0");
    Check(velloris_status_text(VELLORIS_NO_MEMORY) != NULL, "a status text");
    /* C lets a host pass any int, such as a status of a later header. */
    Check(strcmp(velloris_status_text((velloris_status)77), "unknown status") == 0,
          "an unknown status has a text");
    velloris_engine_free(engine);
    velloris_engine_free(NULL);
    printf("%s: found %d, %d failures\n", velloris_version(), found, failures);
    return failures == 0 ? 0 : 1;
}
