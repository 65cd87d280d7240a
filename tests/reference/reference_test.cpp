// The plain reading is only worth comparing against if it is right itself: check it on the
// coder's and the binarization's known figures.
#include "tests/reference/reference.h"

#include <gtest/gtest.h>

#include "tests/support/lzw_figures.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The shared inputs are only worth their figures if they are what they claim to be.
TEST(DeBruijnInput, HasNoRepeatedAdjacentPair) {
    const Bytes full = lzwtest::DeBruijnPrefix(65537);
    EXPECT_FALSE(lzwtest::RepeatsAdjacentPair(full));
    // Every one of the 65536 pairs occurs, so one byte more would have to repeat one.
    Bytes longer = full;
    longer.push_back(full.back());
    EXPECT_TRUE(lzwtest::RepeatsAdjacentPair(longer));
}

TEST(ReferenceCoder, KnownLengths) {
    for (const lzwtest::LengthCase &c : lzwtest::KnownLengths()) {
        EXPECT_EQ(
            reference::CompressedLength(c.input.data(), static_cast<uint32_t>(c.input.size())),
            c.length)
            << c.name;
    }
}

TEST(ReferenceCoder, KnownStreams) {
    // 256 65 257 and 256 65 65 257, at 9 bits each.
    const Bytes one = {0x41};
    const Bytes two = {0x41, 0x41};
    EXPECT_EQ(reference::CompressedStream(one.data(), 1), (Bytes{0x80, 0x10, 0x60, 0x20}));
    EXPECT_EQ(reference::CompressedStream(two.data(), 2), (Bytes{0x80, 0x10, 0x48, 0x30, 0x10}));
}

TEST(ReferenceBinarize, KnownMaps) {
    const Bytes pixels = {0x00, 0xFF, 0x80, 0x7F, 0xC8, 0x0A, 0xFF, 0x00, 0x81};
    Bytes byteMap;
    Bytes bitMap;
    reference::Binarize(pixels.data(), 9, 128, &byteMap, &bitMap);
    EXPECT_EQ(byteMap, (Bytes{0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}));
    EXPECT_EQ(bitMap, (Bytes{0x6A, 0x80}));
    reference::Binarize(pixels.data(), 9, 255, &byteMap, &bitMap);
    EXPECT_EQ(bitMap, (Bytes{0x7E, 0x80}));
    reference::Binarize(pixels.data(), 9, INT32_MIN, &byteMap, &bitMap);
    EXPECT_EQ(bitMap, (Bytes{0x00, 0x00}));
}

}  // namespace
