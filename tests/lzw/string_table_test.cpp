// The string table and the encoding pass seen through the codes they write: the start, the
// widening, the full-table restart, and the run strings of 0x00 / 0xFF.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "lzw/lzw_coder.h"
#include "lzw/lzw_encoder.h"
#include "tests/support/lzw_figures.h"

namespace {

using lzwtest::Bytes;
using velloris::Encoder;
using velloris::StringTable;

// Every code with its width, in the order written.
struct RecordingSink {
    static constexpr bool kCountsOnly = false;
    std::vector<std::pair<uint32_t, uint32_t>> *codes;
    void Put(uint32_t code, uint32_t width) { codes->push_back({code, width}); }
    void Flush() {}
};

using Codes = std::vector<std::pair<uint32_t, uint32_t>>;

class StringTableTest : public ::testing::Test {
  protected:
    StringTable table_{};
};

TEST_F(StringTableTest, StartsWithTheRootsOnly) {
    velloris::LzwCoder coder{};
    table_.childSlots[77] = 12345;  // something stale must not survive the start
    table_.runChild[1][300] = 555;
    table_.runTop[0] = 99;
    velloris::StartStringTable(coder, &table_);
    EXPECT_EQ(coder.codeBits, 9u);
    EXPECT_EQ(coder.nextCode, 258u);
    EXPECT_EQ(coder.stringTable, &table_);
    EXPECT_FALSE(coder.started);
    for (uint32_t slot = 0; slot < velloris::kChildSlots; ++slot) {
        ASSERT_EQ(table_.childSlots[slot], 0u) << slot;
    }
    for (uint32_t code = 0; code < velloris::kTableSize; ++code) {
        ASSERT_EQ(table_.runChild[0][code], 0u) << code;
        ASSERT_EQ(table_.runChild[1][code], 0u) << code;
    }
    EXPECT_EQ(table_.runTop[0], 1u);
    EXPECT_EQ(table_.runTop[1], 1u);
    EXPECT_EQ(table_.runCodes[0][1], 0x00);
    EXPECT_EQ(table_.runCodes[1][1], 0xFF);
}

// A pair-free input writes one code per byte, so its widths show each widening: the clear code,
// 254 codes of 9 bits, 512 of 10, 1024 of 11, 2048 of 12, the clear code at 13, then 9 again.
TEST_F(StringTableTest, CodesWidenAndTheFullTableStartsOver) {
    const Bytes input = lzwtest::DeBruijnPrefix(3841);
    Codes codes;
    Encoder<RecordingSink> encoder(&table_, RecordingSink{&codes});
    encoder.Begin();
    encoder.Bytes(input.data(), input.data() + input.size());
    encoder.Finish();
    ASSERT_EQ(codes.size(), 1 + 3838 + 1 + 3 + 1u);
    EXPECT_EQ(codes[0], (std::pair<uint32_t, uint32_t>{256, 9}));
    std::vector<uint32_t> widths(14);
    for (size_t i = 1; i <= 3838; ++i) {
        ++widths[codes[i].second];
        ASSERT_LT(codes[i].first, 1u << codes[i].second) << i;
    }
    EXPECT_EQ(widths[9], 254u);
    EXPECT_EQ(widths[10], 512u);
    EXPECT_EQ(widths[11], 1024u);
    EXPECT_EQ(widths[12], 2048u);
    EXPECT_EQ(codes[3839], (std::pair<uint32_t, uint32_t>{256, 13}));
    // After the restart: the last three single bytes, then the end code, at 9 bits.
    EXPECT_EQ(codes[3840], (std::pair<uint32_t, uint32_t>{input[3838], 9}));
    EXPECT_EQ(codes[3841], (std::pair<uint32_t, uint32_t>{input[3839], 9}));
    EXPECT_EQ(codes[3842], (std::pair<uint32_t, uint32_t>{input[3840], 9}));
    EXPECT_EQ(codes[3843], (std::pair<uint32_t, uint32_t>{257, 9}));
}

// A run is cut into strings of 1, 2, 3, ... bytes: ten bytes are 1 + 2 + 3 + 4, written as the
// root and the codes 258, 259, 260 handed out along the way. Given as bytes, as a run, or in
// pieces, the codes are the same.
TEST_F(StringTableTest, RunsAreCutIntoGrowingStrings) {
    const Codes expected = {{256, 9}, {0xFF, 9}, {258, 9}, {259, 9}, {260, 9}, {257, 9}};
    const Bytes run(10, 0xFF);
    {
        Codes codes;
        Encoder<RecordingSink> encoder(&table_, RecordingSink{&codes});
        encoder.Begin();
        encoder.Bytes(run.data(), run.data() + run.size());
        encoder.Finish();
        EXPECT_EQ(codes, expected);
    }
    for (size_t first = 0; first <= 10; ++first) {
        Codes codes;
        Encoder<RecordingSink> encoder(&table_, RecordingSink{&codes});
        encoder.Begin();
        encoder.Run(0xFF, first);
        encoder.Bytes(run.data() + first, run.data() + 10);
        encoder.Finish();
        EXPECT_EQ(codes, expected) << first;
    }
}

// The run strings of 0x00 grow only from the longest one: a run string reached through other
// strings, or a run broken by another byte, must not confuse the list.
TEST_F(StringTableTest, RunStringsAfterOtherBytes) {
    // 00 00 01 00 00 00 00: strings 00 | 00 01... codes 0, 0, 1, 258 (00 00), 0.
    const Bytes input = {0, 0, 1, 0, 0, 0, 0};
    Codes byBytes;
    {
        Encoder<RecordingSink> encoder(&table_, RecordingSink{&byBytes});
        encoder.Begin();
        encoder.Bytes(input.data(), input.data() + input.size());
        encoder.Finish();
    }
    const Codes expected = {{256, 9}, {0, 9}, {0, 9}, {1, 9}, {258, 9}, {258, 9}, {257, 9}};
    EXPECT_EQ(byBytes, expected);
    Codes byRuns;
    {
        Encoder<RecordingSink> encoder(&table_, RecordingSink{&byRuns});
        encoder.Begin();
        encoder.Run(0, 2);
        encoder.Bytes(input.data() + 2, input.data() + 3);
        encoder.Run(0, 4);
        encoder.Finish();
    }
    EXPECT_EQ(byRuns, expected);
}

}  // namespace
