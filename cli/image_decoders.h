// The reader's own decoding of the formats, or kinds of them, that Leptonica 1.82 reads wrong or
// not at all: PNG by libpng (Leptonica drops a grey image's samples when it has a tRNS key, and
// ignores an RGB one's), a GIF's first image by giflib (Leptonica keeps every frame and every
// extension block in memory, and drops the transparent index), 16-bit and RLE BMP, and PNM of a
// maxval other than 255 and 65535. Each gives the header as stored and the page in 8-bit grey by
// the reader's rules, and throws ImageError for data it cannot decode.
#ifndef VELLORIS_CLI_IMAGE_DECODERS_H
#define VELLORIS_CLI_IMAGE_DECODERS_H

#include <vector>

#include "image_reader.h"

namespace vcli {

PageHeader PngHeader(const std::vector<unsigned char> &bytes);
GreyPage DecodePng(const std::vector<unsigned char> &bytes);

// The first image of the GIF, through its own colour map or the global one.
GreyPage DecodeGif(const std::vector<unsigned char> &bytes);

// True for the BMPs decoded here (16 bits per pixel, RLE8, RLE4), which then give `header`.
bool OwnBmp(const std::vector<unsigned char> &bytes, PageHeader *header);
GreyPage DecodeBmp(const std::vector<unsigned char> &bytes);

// True for the PNMs decoded here (P2, P3, P5 or P6 with a maxval other than 255 and 65535),
// which then give `header` (8 or 16 bits per sample as stored in a binary file).
bool OwnPnm(const std::vector<unsigned char> &bytes, PageHeader *header);
GreyPage DecodePnm(const std::vector<unsigned char> &bytes);

}  // namespace vcli

#endif
