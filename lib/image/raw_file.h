// Raw image files: no header, one unsigned 8-bit pixel per byte, pixel count = file length.
// These are the platform-specific halves of LoadImage and SaveRawThresholdedImage.
#ifndef VELLORIS_IMAGE_RAW_FILE_H
#define VELLORIS_IMAGE_RAW_FILE_H

#include <stdint.h>
#include <stdio.h>

namespace velloris {

// Reads the whole file named `path`, to its end, into a fresh heap block: the pixels are the bytes
// the read delivers, whatever length the file system reports (a file under /proc reports 0).
// On success `*pixels` is the block (null for an empty file) and `*length` its size. False, with
// nothing allocated or stored, when the file cannot be opened or is not a regular file (a
// directory, a device, a pipe: none is a stored image, and a pipe could keep the read waiting),
// reports or delivers 2^32 bytes or more, a read fails, or the heap cannot supply the block.
bool ReadRawFile(const char *path, unsigned char **pixels, uint32_t *length);

// Writes `length` bytes to the file named `path`. A regular file (or none) is replaced
// atomically through a temporary file in the same folder; a symbolic link keeps pointing at the
// file it names; any other existing file (device, pipe) is written in place. True only when
// every byte was written and the file closed without error; on false an earlier regular file is
// unchanged and no temporary file is left.
bool WriteRawFile(const char *path, const unsigned char *bytes, uint32_t length);

// ---- Shared by both platforms' halves ----------------------------------------------------------

// What a save finds under the name it was given, as each platform tells it.
enum class SaveTarget {
    kMissing,       // nothing by that name yet
    kFile,          // a regular file
    kFolder,        // a folder, or a link to one
    kDevice,        // anything else that exists: a device, a pipe (or a link to one)
    kDanglingLink,  // a symbolic link to nothing
    kLinkToFile,    // a symbolic link to a regular file whose full name is known
    kUnnamedLink,   // a symbolic link to a regular file whose name cannot be found out
    kUnreachable,   // the name cannot be looked at (too long, a folder on the way not searchable)
};

// How a save goes about each kind of target.
enum class SaveRoute {
    kRefuse,   // fail at once, nothing touched
    kInPlace,  // open the name for writing and write through it
    kReplace,  // write a temporary file beside the file itself and rename it over that file
};

// The one rule both platforms' saves follow, so that a host sees the same result for the same
// kind of target on either. A link whose target cannot be named is refused: replacing the link
// would cut it loose, and writing through it would give up the atomic replacement.
SaveRoute RouteFor(SaveTarget target);

// Writes all bytes through `file` and closes it, pushing them to the medium first when `sync`;
// true only when nothing failed on the way. The stream is closed in every case.
bool WriteAndClose(FILE *file, const unsigned char *bytes, uint32_t length, bool sync);

// ---- Defined by each platform
// --------------------------------------------------------------------

// Opens the file named `path` for reading its bytes unaltered; null when it cannot be opened.
// Opening never waits for a writer, so a pipe is refused at once rather than after one appears.
FILE *OpenForReading(const char *path);

// The length in bytes that the file system reports for the regular file open as `file`, taken
// from the stream itself; false when it cannot be taken or the stream is anything but a regular
// file.
bool StreamLength(FILE *file, uint64_t *length);

// Pushes what was written through `file` to the medium; false when that fails.
bool SyncStream(FILE *file);

}  // namespace velloris

#endif
