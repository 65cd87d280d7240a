// CompressBuffer: the reported lengths, and what a compression leaves behind.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "driver/driver_state.h"
#include "lzw/lzw_stream.h"
#include "tests/lzw/lzw_test_inputs.h"
#include "tests/support/fault_heap.h"

namespace {

using lzwtest::Bytes;
using lzwtest::DeBruijnPrefix;
using velloris::CompressBuffer;

uint32_t Compress(const Bytes &bytes) {
    uint32_t length = 0xDEADBEEF;
    EXPECT_EQ(CompressBuffer(bytes.empty() ? nullptr : bytes.data(),
                             static_cast<uint32_t>(bytes.size()), &length),
              1);
    return length;
}

Bytes Ascending(int times) {
    Bytes bytes;
    for (int t = 0; t < times; ++t) {
        for (int v = 0; v < 256; ++v) {
            bytes.push_back(static_cast<unsigned char>(v));
        }
    }
    return bytes;
}

struct LengthCase {
    std::string name;
    Bytes input;
    uint32_t length;
};

void PrintTo(const LengthCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<LengthCase> LengthFigures() {
    return {
        {"one_byte", {0x41}, 4},
        {"two_equal_bytes", {0x41, 0x41}, 5},
        {"two_different_bytes", {0x41, 0x42}, 5},
        {"three_equal_bytes", {0x00, 0x00, 0x00}, 5},
        {"ABABABA", {0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41}, 7},
        {"run_of_512", Bytes(512, 0xFF), 39},
        {"run_of_32768", Bytes(32768, 0x00), 291},
        {"run_of_38400", Bytes(38400, 0x55), 317},
        {"run_of_65536", Bytes(65536, 0xFF), 424},
        {"ascending_once", Ascending(1), 291},
        {"ascending_twice", Ascending(2), 451},
        // Table one entry short of full: last code and end code at 12 bits.
        {"no_repeated_pair_3838", DeBruijnPrefix(3838), 5409},
        // The 3838th addition fills the table: clear code at 13 bits, then 9 bits again.
        {"no_repeated_pair_3839", DeBruijnPrefix(3839), 5411},
        // Many table cycles, and an output that makes the buffer grow twice.
        {"no_repeated_pair_65536", DeBruijnPrefix(65536), 92259},
    };
}

class LengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthTest, ReportsTheLengthOfTheStream) {
    EXPECT_EQ(Compress(GetParam().input), GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(Figures, LengthTest, ::testing::ValuesIn(LengthFigures()),
                         [](const auto &caseInfo) { return caseInfo.param.name; });

TEST(DeBruijnInput, HasNoRepeatedAdjacentPair) {
    const Bytes full = DeBruijnPrefix(65537);
    EXPECT_FALSE(lzwtest::RepeatsAdjacentPair(full));
    // Every one of the 65536 pairs occurs, so one byte more would have to repeat one.
    Bytes longer = full;
    longer.push_back(full.back());
    EXPECT_TRUE(lzwtest::RepeatsAdjacentPair(longer));
}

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
        for (const LengthCase &c : LengthFigures()) {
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

TEST(CallerBytes, DriverStateIsNotTouched) {
    velloris::DriverState saved;
    std::memcpy(&saved, &velloris::driverState, sizeof saved);
    Compress(DeBruijnPrefix(65536));
    Compress(Bytes(1000, 0x00));
    EXPECT_EQ(std::memcmp(&saved, &velloris::driverState, sizeof saved), 0);
}

}  // namespace
