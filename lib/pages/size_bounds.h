// What the reader knows of each format's sizes before a pixel is decoded: the most decoded
// bytes a file of its size can hold, and the memory that decoding one of its pages takes. One
// row per format (a TIFF by its compression), in size_bounds.cpp.
#ifndef VELLORIS_PAGES_SIZE_BOUNDS_H
#define VELLORIS_PAGES_SIZE_BOUNDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pages/image_reader.h"

namespace vpages {

struct TiffPageInfo;

// Little- and big-endian 16-bit fields; `at + 1` must be within `b`.
uint32_t Le16(const std::vector<unsigned char> &b, std::size_t at);
uint32_t Be16(const std::vector<unsigned char> &b, std::size_t at);

// What the file's size says of a page's size.
enum class SizeBound {
    kHolds,     // the file can hold the page's samples
    kTooSmall,  // it cannot: damaged, truncated or forged
    kNone,      // nothing: the compression can code a page in almost no bytes
};

// The bound from the size of the file `bytes` on a page of header `h`, for a format (one of
// Leptonica's IFF_ codes; a TIFF page by its compression, TiffFormat).
SizeBound BoundOf(int format, const std::vector<unsigned char> &bytes, const PageHeader &h);

// The most bytes of decoded samples that a file of this format and these bytes can hold, or 0
// when its compression has no useful bound.
uint64_t MostBytesDecoded(int format, const std::vector<unsigned char> &bytes);

// The format's name for a message on a page too large for a format whose size bounds nothing:
// "a WebP", "a fax-coded TIFF", ...
std::string KindOf(int format);

// A TIFF page's compression as the IFF_ code its row goes by.
int TiffFormat(const TiffPageInfo &page);

// Memory for decoding a page of `format` and the driver's work on it, at its peak: the grey copy
// beside what the decoder holds while it decodes, or beside the driver's bit maps (and a local
// threshold's work) after it, whichever is more. `bytes` are the whole file's (a JPEG's frame
// header and a PNG's chunks tell what the decoder keeps), `tiff` a TIFF page's facts, else null;
// `mapWork` what a local threshold takes beside the driver's maps. The file's own bytes, an HTML
// report's pictures and a PDF's page come on top of it.
uint64_t MemoryNeeded(int format, const std::vector<unsigned char> &bytes, const PageHeader &h,
                      const TiffPageInfo *tiff, uint64_t mapWork);

}  // namespace vpages

#endif
