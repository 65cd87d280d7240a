// Whole files as bytes, for the programs around the library that must not depend on GoogleTest:
// the Windows road host, the fuzz targets and their replays, and the benchmark. (The GoogleTest
// suites wrap these in tests/support/test_support.h.) Plain C stdio, so the same code runs in
// the native and the MinGW builds.
#ifndef VELLORIS_TESTS_SUPPORT_FILE_BYTES_H
#define VELLORIS_TESTS_SUPPORT_FILE_BYTES_H

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace filebytes {

using Bytes = std::vector<unsigned char>;

// The whole file named `path`. False when it cannot be opened or a read fails; `bytes` then
// holds what was read before the failure.
inline bool ReadWholeFile(const std::string &path, Bytes *bytes) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    bytes->clear();
    unsigned char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    const bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

// Replaces the file named `path` with `length` bytes; true only when every byte was written and
// the file closed without error.
inline bool WriteWholeFile(const std::string &path, const unsigned char *data, size_t length) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool ok = length == 0 || fwrite(data, 1, length, file) == length;
    ok = fclose(file) == 0 && ok;
    return ok;
}

inline bool WriteWholeFile(const std::string &path, const Bytes &bytes) {
    return WriteWholeFile(path, bytes.data(), bytes.size());
}

}  // namespace filebytes

#endif
