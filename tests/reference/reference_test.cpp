// The plain reading is only worth comparing against if it is right itself: check it on the
// coder's and the binarization's known figures.
#include "tests/reference/reference.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace {

using Bytes = std::vector<unsigned char>;

// A sequence over 256 symbols in which every ordered pair of adjacent values occurs at most
// once (a de Bruijn sequence of order 2, made linear), from the Lyndon-word construction.
Bytes PairFreeSequence() {
    // Duval's generation of the Lyndon words of length 1 or 2 in lexicographic order; their
    // concatenation is the cyclic de Bruijn sequence.
    const int k = 256;
    const size_t n = 2;
    Bytes sequence;
    std::vector<int> word = {-1};
    while (!word.empty()) {
        ++word.back();
        const size_t m = word.size();
        if (n % m == 0) {
            for (int symbol : word) {
                sequence.push_back(static_cast<unsigned char>(symbol));
            }
        }
        while (word.size() < n) {
            word.push_back(word[word.size() - m]);
        }
        while (!word.empty() && word.back() == k - 1) {
            word.pop_back();
        }
    }
    sequence.push_back(sequence[0]);  // close the cycle: 65537 symbols
    return sequence;
}

Bytes RunOf(size_t count, unsigned char value) {
    return Bytes(count, value);
}

Bytes Ascending(int rounds) {
    Bytes bytes;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < 256; ++i) {
            bytes.push_back(static_cast<unsigned char>(i));
        }
    }
    return bytes;
}

TEST(ReferenceCoder, PairFreeSequenceHasNoRepeatedPair) {
    const Bytes sequence = PairFreeSequence();
    ASSERT_EQ(sequence.size(), 65537u);
    std::set<std::pair<int, int>> pairs;
    for (size_t i = 0; i + 1 < sequence.size(); ++i) {
        EXPECT_TRUE(pairs.insert({sequence[i], sequence[i + 1]}).second) << i;
    }
}

TEST(ReferenceCoder, KnownLengths) {
    const Bytes pairFree = PairFreeSequence();
    const struct {
        const char *name;
        Bytes input;
        uint32_t length;
    } cases[] = {
        {"empty", {}, 0},
        {"one", {0x41}, 4},
        {"two_equal", {0x41, 0x41}, 5},
        {"two_different", {0x41, 0x42}, 5},
        {"three_equal", {7, 7, 7}, 5},
        {"ABABABA", {0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41}, 7},
        {"run_512", RunOf(512, 0), 39},
        {"run_32768", RunOf(32768, 0xFF), 291},
        {"run_38400", RunOf(38400, 0), 317},
        {"run_65536", RunOf(65536, 0x55), 424},
        {"ascending", Ascending(1), 291},
        {"ascending_twice", Ascending(2), 451},
        {"pair_free_3838", Bytes(pairFree.begin(), pairFree.begin() + 3838), 5409},
        {"pair_free_3839", Bytes(pairFree.begin(), pairFree.begin() + 3839), 5411},
        {"pair_free_65536", Bytes(pairFree.begin(), pairFree.begin() + 65536), 92259},
    };
    for (const auto &c : cases) {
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
