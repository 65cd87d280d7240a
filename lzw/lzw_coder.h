// The LZW size coder: compresses a byte range with a 4096-entry string table and 9- to 13-bit
// codes and reports the length of the code stream.
#ifndef VELLORIS_LZW_LZW_CODER_H
#define VELLORIS_LZW_LZW_CODER_H

#include <stdint.h>

namespace velloris {

// Compresses the `length` bytes at `data` (not read, and may be null, when `length` is 0) and
// stores the length in bytes of the complete code stream at `outLength`. Result: 1.
int CompressBuffer(const unsigned char *data, uint32_t length, uint32_t *outLength);

}  // namespace velloris

#endif
