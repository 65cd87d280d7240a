// Other LZW encoders on the same bytes, encoding into memory: libtiff's (one strip of a TIFF
// image) and giflib's (one GIF image). Each gives the bytes it wrote.
#ifndef VELLORIS_BENCH_FOREIGN_LZW_H
#define VELLORIS_BENCH_FOREIGN_LZW_H

#include <cstddef>

namespace bench {

size_t TiffLzw(const unsigned char *data, size_t length);
size_t GifLzw(const unsigned char *data, size_t length);

}  // namespace bench

#endif
