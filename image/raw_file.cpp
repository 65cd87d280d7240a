// Raw image files: the parts that are the same on every platform.
#include <stdint.h>
#include <stdio.h>

#include "common/heap.h"
#include "image/raw_file.h"

namespace velloris {

bool ReadRawFile(const char *path, unsigned char **pixels, uint32_t *length) {
    FILE *file = OpenForReading(path);
    if (file == nullptr) {
        return false;
    }
    // The length comes from the stream that was opened, never from a second look-up by name,
    // which another process could have pointed at a different file in between. Only a regular
    // file has a length that is its pixel count: a pipe or a device reports 0 (or a size that is
    // not what it delivers), and loading that would report success with the data dropped.
    uint64_t fileLength = 0;
    if (!StreamLength(file, &fileLength) || fileLength > UINT32_MAX || fileLength > SIZE_MAX) {
        fclose(file);
        return false;
    }
    const auto size = static_cast<uint32_t>(fileLength);
    unsigned char *block = nullptr;
    if (size != 0) {
        block = static_cast<unsigned char *>(HeapAllocate(size));
        if (block == nullptr || fread(block, 1, size, file) != size) {
            HeapRelease(block);
            fclose(file);
            return false;
        }
    }
    fclose(file);
    *pixels = block;
    *length = size;
    return true;
}

SaveRoute RouteFor(SaveTarget target) {
    switch (target) {
        case SaveTarget::kMissing:
        case SaveTarget::kFile:
        case SaveTarget::kLinkToFile:
            return SaveRoute::kReplace;
        case SaveTarget::kDevice:
        case SaveTarget::kDanglingLink:  // opening through it creates the file it names
            return SaveRoute::kInPlace;
        case SaveTarget::kFolder:
        case SaveTarget::kUnnamedLink:
        case SaveTarget::kUnreachable:
            break;
    }
    return SaveRoute::kRefuse;
}

bool WriteAndClose(FILE *file, const unsigned char *bytes, uint32_t length, bool sync) {
    bool ok = length == 0 || fwrite(bytes, 1, length, file) == length;
    ok = fflush(file) == 0 && ok;
    if (sync) {
        ok = SyncStream(file) && ok;
    }
    ok = fclose(file) == 0 && ok;
    return ok;
}

}  // namespace velloris
