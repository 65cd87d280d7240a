// The code writer: bit packing, the final byte, and the buffer's growth.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/heap.h"
#include "lzw/lzw_stream.h"
#include "tests/support/lzw_figures.h"
#include "tests/support/fault_heap.h"

namespace {

using lzwtest::Bytes;
using velloris::FlushCodes;
using velloris::PutCode;

// The stream the cases write into, set up afresh by the fixture.
velloris::LzwStream lzwStream;

// A writer as a compression starts it: a fresh buffer, nothing stored, nothing pending.
class CodeWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        faultheap::Reset();
        lzwStream.outputBuffer = static_cast<unsigned char *>(velloris::HeapAllocate(32768));
        ASSERT_NE(lzwStream.outputBuffer, nullptr);
        lzwStream.outputLength = 0;
        lzwStream.outputCapacity = 32768;
        lzwStream.outputBits = 0;
        lzwStream.outputBitCount = 0;
        lzwStream.coder.codeBits = 9;
    }
    void TearDown() override {
        velloris::HeapRelease(lzwStream.outputBuffer);
        lzwStream.outputBuffer = nullptr;
        lzwStream.outputBits = 0;
        lzwStream.outputBitCount = 0;
    }
    static Bytes Stored() {
        return Bytes(lzwStream.outputBuffer, lzwStream.outputBuffer + lzwStream.outputLength);
    }
};

struct StreamCase {
    const char *name;
    std::vector<uint32_t> codes;  // all 9 bits wide
    Bytes bytes;
};

void PrintTo(const StreamCase &c, std::ostream *os) {
    *os << c.name;
}

class StreamTest : public CodeWriterTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, PacksCodesHighBitFirst) {
    for (uint32_t code : GetParam().codes) {
        PutCode(lzwStream, code);
    }
    FlushCodes(lzwStream);
    EXPECT_EQ(Stored(), GetParam().bytes);
    EXPECT_EQ(lzwStream.outputBitCount, 0u);
    EXPECT_EQ(lzwStream.outputBits, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Figures, StreamTest,
    ::testing::Values(
        // 27 bits, completed by five zero bits.
        StreamCase{"clear_A_end", {256, 65, 257}, {0x80, 0x10, 0x60, 0x20}},
        StreamCase{"clear_A_A_end", {256, 65, 65, 257}, {0x80, 0x10, 0x48, 0x30, 0x10}},
        // Eight codes are exactly nine bytes: nothing is left for the flush.
        StreamCase{"eight_codes",
                   {0x1FF, 0, 0x1FF, 0, 0x1FF, 0, 0x1FF, 0},
                   {0xFF, 0x80, 0x3F, 0xE0, 0x0F, 0xF8, 0x03, 0xFE, 0x00}}),
    [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(CodeWriterTest, WideCodeOnSevenPendingBitsStoresTwoBytes) {
    lzwStream.outputBits = 0x7F;  // 1111111
    lzwStream.outputBitCount = 7;
    lzwStream.coder.codeBits = 13;
    PutCode(lzwStream, 0x0A5A);  // 0 1010 0101 1010
    EXPECT_EQ(Stored(), (Bytes{0xFE, 0xA5}));
    EXPECT_EQ(lzwStream.outputBitCount, 4u);
    EXPECT_EQ(lzwStream.outputBits, 0xAu);
}

struct FlushCase {
    const char *name;
    uint32_t bits;
    uint8_t bitCount;
    Bytes bytes;
};

void PrintTo(const FlushCase &c, std::ostream *os) {
    *os << c.name;
}

class FlushTest : public CodeWriterTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushTest, StoresPendingBitsAsTheLastByte) {
    lzwStream.outputBits = GetParam().bits;
    lzwStream.outputBitCount = GetParam().bitCount;
    FlushCodes(lzwStream);
    EXPECT_EQ(Stored(), GetParam().bytes);
    EXPECT_EQ(lzwStream.outputBitCount, 0u);
    EXPECT_EQ(lzwStream.outputBits, 0u);
}

INSTANTIATE_TEST_SUITE_P(Pending, FlushTest,
                         ::testing::Values(FlushCase{"nothing", 0, 0, {}},
                                           FlushCase{"one_bit_set", 1, 1, {0x80}},
                                           FlushCase{"one_bit_clear", 0, 1, {0x00}},
                                           FlushCase{"seven_bits", 0x55, 7, {0xAA}}),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// 12-bit codes 0xABC, 0xDEF, ... store the bytes AB CD EF over and over.
TEST_F(CodeWriterTest, BufferGrowsByFixedStepsKeepingItsContent) {
    lzwStream.coder.codeBits = 12;
    uint32_t nextCode = 0xABC;
    auto put = [&] {
        PutCode(lzwStream, nextCode);
        nextCode = nextCode == 0xABC ? 0xDEF : 0xABC;
    };
    // A code may store two bytes; what matters is the capacity once each byte is stored.
    while (lzwStream.outputLength <= 65536) {
        put();
        const uint32_t expected = lzwStream.outputLength <= 32768   ? 32768
                                  : lzwStream.outputLength <= 65536 ? 65536
                                                                    : 98304;
        ASSERT_EQ(lzwStream.outputCapacity, expected) << "at byte " << lzwStream.outputLength;
    }
    EXPECT_EQ(faultheap::Allocations(), 3);  // the fresh buffer and two growths

    const unsigned char pattern[3] = {0xAB, 0xCD, 0xEF};
    const Bytes stored = Stored();
    for (size_t i = 0; i < stored.size(); ++i) {
        ASSERT_EQ(stored[i], pattern[i % 3]) << "byte " << i;
    }
}

}  // namespace
