// Raw image files: no header, one unsigned 8-bit pixel per byte, pixel count = file length.
// These are the platform-specific halves of LoadImage and SaveRawThresholdedImage.
#ifndef VELLORIS_IMAGE_RAW_FILE_H
#define VELLORIS_IMAGE_RAW_FILE_H

#include <stdint.h>
#include <stdio.h>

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

// ---- Shared by both platforms' halves ----------------------------------------------------------

// Writes all bytes through `file` and closes it, pushing them to the medium first when `sync`;
// true only when nothing failed on the way. The stream is closed in every case.
bool WriteAndClose(FILE *file, const unsigned char *bytes, uint32_t length, bool sync);

// ---- Defined by each platform
// --------------------------------------------------------------------

// The length in bytes of the file open as `file`, taken from the stream itself; false when it
// cannot be taken or the stream is a directory.
bool StreamLength(FILE *file, uint64_t *length);

// Pushes what was written through `file` to the medium; false when that fails.
bool SyncStream(FILE *file);

}  // namespace velloris

#endif
