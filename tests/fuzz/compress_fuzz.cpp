// CompressBuffer on arbitrary bytes: the reported length must be that of the plain reference
// coder's complete stream, whatever was compressed before, and the input must be left alone.
#include <string.h>

#include "lzw/lzw_stream.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/reference/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Long enough to fill the string table many times and to grow the output buffer.
    if (size > 200000) {
        return 0;
    }
    const auto length = static_cast<uint32_t>(size);
    const fuzzsupport::Bytes before(data, data + size);
    uint32_t reported = 0xDEADBEEF;
    FUZZ_CHECK(velloris::CompressBuffer(data, length, &reported) == 1);
    FUZZ_CHECK(reported == reference::CompressedLength(data, length));
    FUZZ_CHECK(size == 0 || memcmp(before.data(), data, size) == 0);
    // A second run of the same bytes gives the same length: nothing is carried over.
    uint32_t again = 0;
    FUZZ_CHECK(velloris::CompressBuffer(data, length, &again) == 1);
    FUZZ_CHECK(again == reported);
    return 0;
}
