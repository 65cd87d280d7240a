// The reader's own decoding of the formats, or kinds of them, that Leptonica 1.82 reads wrong or
// not at all: PNG by libpng (Leptonica drops a grey image's samples when it has a tRNS key, and
// ignores an RGB one's), a GIF's first image by giflib (Leptonica keeps every frame and every
// extension block in memory, and drops the transparent index), BMP (Leptonica swaps red and blue
// at 32 bits and reads neither bit fields nor OS/2 headers), PNM (Leptonica reads 16-bit PAM
// and plain PPM wrong and no comment after the size) and JPEG (Leptonica's libjpeg prints its
// warnings). Each gives the header as stored and the page in 8-bit grey by the reader's rules, and
// throws ImageError for data it cannot decode.
#ifndef VELLORIS_PAGES_IMAGE_DECODERS_H
#define VELLORIS_PAGES_IMAGE_DECODERS_H

#include <vector>

#include "pages/image_reader.h"

namespace vpages {

PageHeader PngHeader(const std::vector<unsigned char> &bytes);
GreyPage DecodePng(const std::vector<unsigned char> &bytes);

// The first image of the GIF, through its own colour map or the global one, on a page of the
// logical screen's size (grown to hold the image where it reaches past the screen).
GreyPage DecodeGif(const std::vector<unsigned char> &bytes);

// Every BMP is decoded here: 1, 2, 4 and 8 bits through the palette, RLE8, RLE4, 16 and 32
// bits as bit fields (alpha among them when the header has an alpha mask), 24 bits; Windows
// headers from 40 bytes to V5's 124, OS/2's of 12 and of 16 to 64. The header as stored (a
// field's bits and 4 samples with alpha for 16 and 32 bits); throws ImageError for a kind that
// is not read or a header that cannot be.
PageHeader BmpHeader(const std::vector<unsigned char> &bytes);
GreyPage DecodeBmp(const std::vector<unsigned char> &bytes);

// Every PNM is decoded here: P1 to P6 of any maxval, and PAM (P7) of grey, RGB and either with
// alpha. The header as stored (1 bit for a bitmap, else 8 or 16 bits a sample as a binary file
// holds them); throws ImageError for a header that cannot be read or a kind that is not.
PageHeader PnmHeader(const std::vector<unsigned char> &bytes);
GreyPage DecodePnm(const std::vector<unsigned char> &bytes);

// A JPEG by libjpeg with Leptonica's settings and its rules for colour, inks and resolution.
// The header as Leptonica gives it (8 bits, the samples libjpeg puts out). A warning of libjpeg
// before the last row refuses the page; one after it (data it made good past the image, such as
// stray bytes before the end marker) is kept in the page's warnings, never printed.
PageHeader JpegHeader(const std::vector<unsigned char> &bytes);
GreyPage DecodeJpeg(const std::vector<unsigned char> &bytes);

}  // namespace vpages

#endif
