#include "tests/fuzz/fuzz_support.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>

namespace fuzzsupport {

uint8_t Reader::Byte() {
    return position_ < size_ ? data_[position_++] : 0;
}

uint32_t Reader::Word() {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        value |= static_cast<uint32_t>(Byte()) << shift;
    }
    return value;
}

Bytes Reader::Block(size_t most) {
    size_t length = Byte();
    length |= static_cast<size_t>(Byte()) << 8;
    length %= most + 1;
    const size_t remaining = size_ - position_;  // Byte() never steps past the end
    if (length > remaining) {
        length = remaining;
    }
    Bytes block(data_ + position_, data_ + position_ + length);
    position_ += length;
    return block;
}

int32_t Reader::Threshold() {
    static const int32_t kEdges[] = {
        0,  1,         127,       128,         129,         255,           256,           257,
        -1, INT32_MIN, INT32_MAX, -2147483392, -2147483393, INT32_MIN + 1, INT32_MAX - 1, 1000};
    const uint8_t kind = Byte();
    if (kind < 96) {
        return kEdges[kind % (sizeof kEdges / sizeof kEdges[0])];
    }
    if (kind < 192) {
        return static_cast<int32_t>(Byte()) - 8;  // -8 to 247, mostly the working range
    }
    return static_cast<int32_t>(Word());
}

namespace {

std::string *scratchFolder;

// The fuzz targets put only plain files in their folder.
void RemoveScratchFolder() {
    for (const std::string &name : ListFolder(*scratchFolder)) {
        unlink((*scratchFolder + "/" + name).c_str());
    }
    rmdir(scratchFolder->c_str());
}

}  // namespace

const std::string &ScratchFolder() {
    static const std::string folder = [] {
        const char *base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velloris-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            Fail(__FILE__, __LINE__, "mkdtemp failed");
        }
        return pattern;
    }();
    if (scratchFolder == nullptr) {
        scratchFolder = new std::string(folder);
        atexit(RemoveScratchFolder);
    }
    return folder;
}

std::vector<std::string> ListFolder(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    return names;
}

void Fail(const char *file, int line, const char *what) {
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    fflush(stderr);
    abort();
}

}  // namespace fuzzsupport
