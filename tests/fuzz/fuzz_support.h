// What the fuzz targets share: a reader that turns the fuzzer's bytes into choices, a scratch
// folder for the files they load and save, and a check that stops the run with a message.
#ifndef VELLORIS_TESTS_FUZZ_FUZZ_SUPPORT_H
#define VELLORIS_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/file_bytes.h"

namespace fuzzsupport {

using Bytes = std::vector<unsigned char>;

// Takes values from the front of the input; once it is used up every value is 0, so that each
// input, however short, is one complete and repeatable run.
class Reader {
  public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ >= size_; }
    uint8_t Byte();
    uint32_t Word();  // four bytes, little end first
    // A value from 0 to `count` - 1.
    uint32_t Below(uint32_t count) { return count == 0 ? 0 : Word() % count; }
    // Up to `most` bytes of the input, as a length byte pair followed by that many bytes.
    Bytes Block(size_t most);
    // A threshold anywhere in the 32-bit range, with the values at which the rule changes
    // (0, 1, 255, 256, the ends of the range and the wrap of 255 - threshold) drawn often.
    int32_t Threshold();

  private:
    const uint8_t *data_;
    size_t size_;
    size_t position_ = 0;
};

// A folder of the fuzz process's own, made at the first call and kept for the whole run.
const std::string &ScratchFolder();

using filebytes::ReadWholeFile;
using filebytes::WriteWholeFile;

// Names in `folder`, without "." and "..".
std::vector<std::string> ListFolder(const std::string &folder);

// Prints what went wrong and aborts, so that the fuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char *file, int line, const char *what);

}  // namespace fuzzsupport

// Unlike assert, never compiled out.
#define FUZZ_CHECK(condition)                                    \
    do {                                                         \
        if (!(condition)) {                                      \
            ::fuzzsupport::Fail(__FILE__, __LINE__, #condition); \
        }                                                        \
    } while (false)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#endif
