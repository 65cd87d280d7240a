/* The processor time of the sweep alone on one page: velloris_auto_threshold of the engine, on
 * one thread, over the grey pixels of a raw file (one byte a pixel). Prints the seconds of
 * processor time of the call, the best of a few. Built and run by run.py. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "velloris_engine.h"

static double CpuSeconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: sweep_cpu PAGE.raw\n");
        return 2;
    }
    FILE *file = fopen(argv[1], "rb");
    if (file == NULL || fseek(file, 0, SEEK_END) != 0) {
        return 1;
    }
    const long length = ftell(file);
    rewind(file);
    unsigned char *pixels = malloc((size_t)length);
    if (pixels == NULL || fread(pixels, 1, (size_t)length, file) != (size_t)length) {
        return 1;
    }
    fclose(file);
    static int32_t curves[4][256];
    int found = 0;
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        /* A new engine each time, as the tool's jobs give theirs back after each page. */
        velloris_engine *engine = velloris_engine_new(1);
        const double start = CpuSeconds();
        if (velloris_auto_threshold(engine, pixels, (size_t)length, curves, &found) != VELLORIS_OK) {
            return 1;
        }
        const double spent = CpuSeconds() - start;
        velloris_engine_free(engine);
        best = spent < best ? spent : best;
    }
    printf("%.4f %d\n", best, found);
    free(pixels);
    return 0;
}
