// A plain, literal reading of the driver's algorithms, kept apart from the library so that the
// library's answers can be checked against it: per-pixel binarization, an LZW coder with one
// heap node per string and a sibling-chain walk per input byte, and the threshold sweep that
// drives both. Nothing here is tuned; it is meant to be obviously right.
#ifndef VELLORIS_TESTS_REFERENCE_H
#define VELLORIS_TESTS_REFERENCE_H

#include <cstdint>
#include <vector>

namespace reference {

// Byte map (0x00/0xFF) and bit map (first pixel in the high bit) of `size` pixels at
// `threshold`, one pixel at a time.
void Binarize(const unsigned char *pixels, uint32_t size, int32_t threshold,
              std::vector<unsigned char> *byteMap, std::vector<unsigned char> *bitMap);

// The complete LZW code stream of `length` bytes: 9- to 13-bit codes, clear code 256 first and
// after every full table of 4096 entries, end code 257, high bit first.
std::vector<unsigned char> CompressedStream(const unsigned char *data, uint32_t length);
uint32_t CompressedLength(const unsigned char *data, uint32_t length);

// The size sweep and the valley search. `curves` is 4 x 256; entry 255 of rows 1..3 is left
// alone. Gives the threshold found, or 0.
int32_t Sweep(const unsigned char *pixels, uint32_t size, int32_t (*curves)[256]);

// Only the search, from row 0 of `curves`.
int32_t Search(int32_t (*curves)[256]);

}  // namespace reference

#endif
