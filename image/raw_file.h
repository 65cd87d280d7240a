// Raw image files: no header, one unsigned 8-bit pixel per byte, pixel count = file length.
// These are the platform-specific halves of LoadImage and SaveRawThresholdedImage.
#ifndef VELLORIS_IMAGE_RAW_FILE_H
#define VELLORIS_IMAGE_RAW_FILE_H

#include <stdint.h>

namespace velloris {

// Reads the whole file named `path` into a fresh heap block. The length is taken from the file
// that was opened. On success `*pixels` is the block (null for an empty file) and `*length` its
// size. False, with nothing allocated or stored, when the file cannot be opened or is a
// directory, is 2^32 bytes or longer, the read delivers fewer bytes than the length, or the heap
// cannot supply the block.
bool ReadRawFile(const char *path, unsigned char **pixels, uint32_t *length);

// Writes `length` bytes to the file named `path`. A regular file (or none) is replaced
// atomically through a temporary file in the same folder; a symbolic link keeps pointing at the
// file it names; any other existing file (device, pipe) is written in place. True only when
// every byte was written and the file closed without error; on false an earlier regular file is
// unchanged and no temporary file is left.
bool WriteRawFile(const char *path, const unsigned char *bytes, uint32_t length);

}  // namespace velloris

#endif
