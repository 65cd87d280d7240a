// Raw image files: the parts that are the same on every platform.
#include <stdint.h>
#include <stdio.h>

#include "common/heap.h"
#include "image/raw_file.h"

namespace velloris {

namespace {

// The longest image: its pixel count is a 32-bit number, and the block must fit the address
// space.
constexpr uint64_t kMostBytes = UINT32_MAX < SIZE_MAX ? UINT32_MAX : SIZE_MAX;

// The room for a block that is full at `room` bytes and must take more: twice as much, at least
// 64 KiB, at most kMostBytes.
size_t GrownRoom(size_t room) {
    constexpr size_t kLeast = 65536;
    if (room >= kMostBytes / 2) {
        return static_cast<size_t>(kMostBytes);
    }
    return room * 2 > kLeast ? room * 2 : kLeast;
}

}  // namespace

bool ReadRawFile(const char *path, unsigned char **pixels, uint32_t *length) {
    FILE *file = OpenForReading(path);
    if (file == nullptr) {
        return false;
    }
    // The length comes from the stream that was opened, never from a second look-up by name,
    // which another process could have pointed at a different file in between. Only a regular
    // file is read: a pipe or a device reports 0 (or a size that is not what it delivers), and
    // loading that would report success with the data dropped, or wait for data forever.
    uint64_t reported = 0;
    if (!StreamLength(file, &reported) || reported > kMostBytes) {
        fclose(file);
        return false;
    }
    // Even a regular file's length is only what it held when asked: one under /proc reports 0
    // and one under /sys a whole page, whatever they hold, and any file may grow or shrink. So
    // the file is read to its end and the pixels are the bytes it delivered; the length only
    // sizes the first block, so that a file that holds what it reports takes one read and a
    // probe of one byte for its end.
    size_t room = static_cast<size_t>(reported);
    size_t filled = 0;
    unsigned char *block = nullptr;
    if (room != 0) {
        block = static_cast<unsigned char *>(HeapAllocate(room));
        if (block == nullptr) {
            fclose(file);
            return false;
        }
    }
    bool ok = true;
    for (;;) {
        if (filled < room) {
            filled += fread(block + filled, 1, room - filled, file);
            if (filled < room) {
                ok = ferror(file) == 0;
                break;
            }
        }
        const int next = fgetc(file);
        if (next == EOF) {
            ok = ferror(file) == 0;
            break;
        }
        if (filled == kMostBytes) {
            ok = false;  // 2^32 bytes or more
            break;
        }
        room = GrownRoom(room);
        auto *grown = static_cast<unsigned char *>(HeapResize(block, room));
        if (grown == nullptr) {
            ok = false;
            break;
        }
        block = grown;
        block[filled++] = static_cast<unsigned char>(next);
    }
    fclose(file);
    if (!ok) {
        HeapRelease(block);
        return false;
    }
    if (filled < room) {
        // A block that cannot be shrunk serves as it is; none is kept for no pixels.
        auto *fitted = static_cast<unsigned char *>(HeapResize(block, filled));
        if (fitted != nullptr || filled == 0) {
            block = fitted;
        }
    }
    *pixels = block;
    *length = static_cast<uint32_t>(filled);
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
