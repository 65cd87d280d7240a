// CompressBuffer: the reported lengths, and what a compression leaves behind.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lzw/lzw_stream.h"
#include "tests/support/fault_heap.h"
#include "tests/support/lzw_figures.h"

namespace {

using lzwtest::Bytes;
using lzwtest::DeBruijnPrefix;
using lzwtest::KnownLengths;
using lzwtest::LengthCase;
using velloris::CompressBuffer;

uint32_t Compress(const Bytes &bytes) {
    uint32_t length = 0xDEADBEEF;
    EXPECT_EQ(CompressBuffer(bytes.empty() ? nullptr : bytes.data(),
                             static_cast<uint32_t>(bytes.size()), &length),
              1);
    return length;
}

class LengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthTest, ReportsTheLengthOfTheStream) {
    EXPECT_EQ(Compress(GetParam().input), GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(Figures, LengthTest, ::testing::ValuesIn(KnownLengths()),
                         [](const auto &caseInfo) { return caseInfo.param.name; });

TEST(EmptyRange, GivesZeroAndTakesNothing) {
    faultheap::Reset();
    uint32_t length = 0xDEADBEEF;
    EXPECT_EQ(CompressBuffer(nullptr, 0, &length), 1);
    EXPECT_EQ(length, 0u);
    const unsigned char byte = 0x41;
    length = 0xDEADBEEF;
    EXPECT_EQ(CompressBuffer(&byte, 0, &length), 1);
    EXPECT_EQ(length, 0u);
    // Only the two output buffers: no table was taken, nothing is left.
    EXPECT_EQ(faultheap::Allocations(), 2);
    EXPECT_EQ(faultheap::LiveBlocks(), 0);
}

// Each figure again, after compressions that leave the coder's record in different states: a
// full-table cycle, a grown buffer, an empty range, and a compression that stopped one short of
// a full table.
TEST(History, SameBytesGiveTheSameLengthWhateverCameBefore) {
    const std::vector<Bytes> before = {
        DeBruijnPrefix(65536), {}, DeBruijnPrefix(3838), Bytes(65536, 0x00), {0x41}};
    for (const Bytes &previous : before) {
        for (const LengthCase &c : KnownLengths()) {
            Compress(previous);
            EXPECT_EQ(Compress(c.input), c.length)
                << c.name << " after " << previous.size() << " bytes";
        }
    }
}

TEST(Resources, EveryCompressionReleasesAllItTook) {
    faultheap::Reset();
    uint32_t length = 0;
    const Bytes input = DeBruijnPrefix(65536);
    CompressBuffer(input.data(), static_cast<uint32_t>(input.size()), &length);
    ASSERT_EQ(length, 92259u);
    // The buffer, the string table, taken once and reused in the later cycles, and two growths
    // of the buffer.
    EXPECT_EQ(faultheap::Allocations(), 1 + 1 + 2);
    EXPECT_EQ(faultheap::LiveBlocks(), 0);

    const unsigned char byte = 0x00;
    CompressBuffer(&byte, 1, &length);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(faultheap::LiveBlocks(), 0);
}

// The range ends at a page that cannot be read, and lies in a page that cannot be written:
// a read past the last byte or any write to the input ends the test process.
TEST(CallerBytes, AreOnlyReadAndOnlyInsideTheRange) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const Bytes input = DeBruijnPrefix(3839);
    const size_t span = (input.size() + page - 1) / page * page;
    void *mapping =
        mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto *base = static_cast<unsigned char *>(mapping);
    unsigned char *data = base + span - input.size();
    std::memcpy(data, input.data(), input.size());
    ASSERT_EQ(mprotect(base, span, PROT_READ), 0);
    ASSERT_EQ(mprotect(base + span, page, PROT_NONE), 0);

    uint32_t length = 0;
    EXPECT_EQ(CompressBuffer(data, static_cast<uint32_t>(input.size()), &length), 1);
    EXPECT_EQ(length, 5411u);
    EXPECT_EQ(std::memcmp(data, input.data(), input.size()), 0);
    // An empty range's address is not read, even when nothing there could be.
    EXPECT_EQ(CompressBuffer(base + span, 0, &length), 1);
    EXPECT_EQ(length, 0u);
    munmap(mapping, span + page);
}

}  // namespace
