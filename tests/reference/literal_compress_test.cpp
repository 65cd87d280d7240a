// The literal coder reports the same lengths as the plain reading of the stream, on the coder's
// known figures and on a spread of other inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/reference/literal/lzw_coder.h"
#include "tests/reference/reference.h"
#include "tests/support/fault_heap.h"

namespace {

using Bytes = std::vector<unsigned char>;

uint32_t LiteralLength(const Bytes &bytes) {
    uint32_t length = 0xDEADBEEF;
    EXPECT_EQ(literal::CompressBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), &length),
              1);
    return length;
}

TEST(LiteralCoder, AgreesWithThePlainReading) {
    faultheap::Reset();
    std::mt19937 random(7);
    std::vector<Bytes> inputs = {{}, {0x41}, {0x41, 0x41}, Bytes(65536, 0xFF), Bytes(38400, 0)};
    for (int size : {1, 7, 300, 5000, 70000}) {
        Bytes noise(static_cast<size_t>(size));
        for (auto &byte : noise) {
            byte = static_cast<unsigned char>(random() % 7 == 0 ? random() : 0);
        }
        inputs.push_back(noise);
    }
    for (const Bytes &input : inputs) {
        EXPECT_EQ(LiteralLength(input),
                  reference::CompressedLength(input.data(), static_cast<uint32_t>(input.size())))
            << input.size() << " bytes";
    }
    EXPECT_EQ(faultheap::LiveBlocks(), 0);
}

}  // namespace
