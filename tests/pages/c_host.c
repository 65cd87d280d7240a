/*
 * A C99 host of the page layer: reads an image, makes the readable map of its first page and
 * prints the numbers of the tool's summary line for it
 * (width,height,found,used,method,otsu,white_fraction,status,message), writing the map as the
 * tool writes a PBM map.
 *
 *   c_host IMAGE MAP.pbm
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velloris_pages.h"

static int fail(const char *what, velloris_pages_status status, const velloris_pages_reason *r) {
    fprintf(stderr, "c_host: %s: %s: %s\n", what, velloris_pages_status_text(status), r->text);
    return 1;
}

int main(int argc, char **argv) {
    velloris_pages *pages = NULL;
    velloris_pages_reason reason;
    velloris_page_info info;
    velloris_page_settings settings;
    velloris_page_result result;
    velloris_grey grey;
    velloris_pages_status status;
    unsigned char *pixels;
    unsigned char *bits;
    size_t row_bytes;
    size_t i;
    FILE *map;

    if (argc != 3) {
        fprintf(stderr, "usage: c_host IMAGE MAP.pbm\n");
        return 2;
    }
    status = velloris_pages_open_file(argv[1], NULL, &pages, &reason);
    if (status != VELLORIS_PAGES_OK) {
        return fail(argv[1], status, &reason);
    }
    if (velloris_pages_info(pages, 0, &info) != VELLORIS_PAGES_OK) {
        return 1;
    }
    pixels = malloc((size_t)info.width * info.height + 1);
    row_bytes = (info.width + 7u) / 8;
    bits = malloc(row_bytes * info.height + 1);
    if (pixels == NULL || bits == NULL) {
        return 1;
    }
    status = velloris_pages_decode(pages, 0, pixels, info.width, NULL, NULL, &reason);
    if (status != VELLORIS_PAGES_OK) {
        return fail("decode", status, &reason);
    }
    grey.pixels = pixels;
    grey.width = info.width;
    grey.height = info.height;
    grey.stride = info.width;
    velloris_page_settings_default(&settings);
    status = velloris_page_map(NULL, &grey, &settings, &result, bits, row_bytes, NULL, 0, &reason);
    if (status != VELLORIS_PAGES_OK) {
        return fail("map", status, &reason);
    }

    printf("%u,%u,%d,", (unsigned)info.width, (unsigned)info.height, result.found);
    if (result.threshold >= 0) {
        printf("%d", result.threshold);
    }
    printf(",%s,", velloris_method_name(result.method));
    if (result.otsu >= 0) {
        printf("%d", result.otsu);
    }
    printf(",%.6f,%s,%s\n", result.white_fraction, result.warning ? "warning" : "ok",
           result.warning_text);
    for (i = 0; i < result.set_aside_count; ++i) {
        printf("set aside: %s: %s\n", velloris_method_name(result.set_aside[i].method),
               result.set_aside[i].text);
    }

    /* PBM's 1 is black, the map's white. */
    map = fopen(argv[2], "wb");
    if (map == NULL) {
        return 1;
    }
    fprintf(map, "P4\n# velloris bit map, 1 = black\n%u %u\n", (unsigned)info.width,
            (unsigned)info.height);
    for (i = 0; i < row_bytes * info.height; ++i) {
        bits[i] = (unsigned char)~bits[i];
    }
    if (info.width % 8 != 0) {
        size_t y;
        for (y = 0; y < info.height; ++y) {
            bits[y * row_bytes + row_bytes - 1] &= (unsigned char)(0xFFu << (8 - info.width % 8));
        }
    }
    fwrite(bits, 1, row_bytes * info.height, map);
    if (fclose(map) != 0) {
        return 1;
    }
    free(bits);
    free(pixels);
    velloris_pages_free(pages);
    return 0;
}
