// Binarization and bit packing, observed through LoadImage, SetThreshold and GetMap.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "image/binarize.h"
#include "tests/support/guarded_maps.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::DriverTest;
using testsupport::LoadBytes;
using testsupport::Snapshot;

Bytes Ascending() {
    Bytes bytes(256);
    for (int i = 0; i < 256; ++i) {
        bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    }
    return bytes;
}

Bytes Repeat(size_t count, unsigned char value) {
    return Bytes(count, value);
}

Bytes Concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct MapCase {
    const char *name;
    Bytes pixels;
    int threshold;
    Bytes byteMap;
    Bytes bitMap;
};

class MapTest : public DriverTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapTest, BuildsBothMaps) {
    const MapCase &c = GetParam();
    ASSERT_EQ(SetThreshold(c.threshold), 1);
    VellorisULong count = 0;
    ASSERT_EQ(LoadBytes(c.pixels, &count), 1);
    EXPECT_EQ(count, c.pixels.size());
    const auto snap = Snapshot();
    EXPECT_EQ(snap.byteMap, c.byteMap);
    EXPECT_EQ(snap.bitMap, c.bitMap);
}

INSTANTIATE_TEST_SUITE_P(
    Figures, MapTest,
    ::testing::Values(
        MapCase{"control_bytes_at_128",
                {0x00, 0xFF, 0x80, 0x7F, 0x0D, 0x0A, 0x1A, 0xC8, 0x81},
                128,
                {0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF},
                {0x61, 0x80}},
        MapCase{"nine_pixels_at_128",
                {0x00, 0xFF, 0x80, 0x7F, 0xC8, 0x0A, 0xFF, 0x00, 0x81},
                128,
                {0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF},
                {0x6A, 0x80}},
        MapCase{"nine_pixels_at_255",
                {0x00, 0xFF, 0x80, 0x7F, 0xC8, 0x0A, 0xFF, 0x00, 0x81},
                255,
                {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF},
                {0x7E, 0x80}},
        MapCase{"ascending_at_128", Ascending(), 128, Concat(Repeat(128, 0x00), Repeat(128, 0xFF)),
                Concat(Repeat(16, 0x00), Repeat(16, 0xFF))},
        MapCase{"ascending_at_1", Ascending(), 1, Concat(Repeat(255, 0x00), Repeat(1, 0xFF)),
                Concat(Repeat(31, 0x00), Repeat(1, 0x01))},
        MapCase{"one_white_pixel", {0xFF}, 128, {0xFF}, {0x80}},
        MapCase{"one_black_pixel", {0x7F}, 128, {0x00}, {0x00}},
        MapCase{"white_5", Repeat(5, 0x10), 256, Repeat(5, 0xFF), {0xF8}},
        MapCase{"white_7", Repeat(7, 0x10), 256, Repeat(7, 0xFF), {0xFE}},
        MapCase{"white_8", Repeat(8, 0x10), 256, Repeat(8, 0xFF), {0xFF}},
        MapCase{"white_9", Repeat(9, 0x10), 256, Repeat(9, 0xFF), {0xFF, 0x80}},
        MapCase{"white_16", Repeat(16, 0x10), 256, Repeat(16, 0xFF), {0xFF, 0xFF}},
        MapCase{"white_1001", Repeat(1001, 0x10), 256, Repeat(1001, 0xFF),
                Concat(Repeat(125, 0xFF), {0x80})},
        MapCase{"black_1001_at_0", Repeat(1001, 0xFF), 0, Repeat(1001, 0x00), Repeat(126, 0x00)},
        MapCase{"empty", {}, 128, {}, {}}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

// Every bit of the bit map mirrors its byte in the byte map, whatever the pixels and threshold.
TEST_F(DriverTest, BitMapAgreesWithByteMapOnRandomImages) {
    std::mt19937 random(12345);
    for (size_t size : {1u, 3u, 8u, 15u, 17u, 64u, 999u, 4096u + 5u}) {
        Bytes pixels(size);
        for (auto &p : pixels) {
            p = static_cast<unsigned char>(random());
        }
        ASSERT_EQ(LoadBytes(pixels), 1);
        for (int threshold : {-3, 0, 1, 37, 128, 200, 255, 256, 999}) {
            ASSERT_EQ(SetThreshold(threshold), 1);
            const auto snap = Snapshot();
            ASSERT_EQ(snap.bitMap.size(), (size + 7) / 8);
            for (size_t j = 0; j < size; ++j) {
                const bool white = static_cast<int>(pixels[j]) > 255 - threshold;
                ASSERT_EQ(snap.byteMap[j], white ? 0xFF : 0x00) << j;
                ASSERT_EQ((snap.bitMap[j / 8] >> (7 - j % 8)) & 1, white ? 1 : 0) << j;
            }
            const unsigned spare = static_cast<unsigned>(8 * snap.bitMap.size() - size);
            EXPECT_EQ(snap.bitMap.back() & ((1u << spare) - 1), 0u);
        }
    }
}

// Every kernel the processor runs, against the pixel rule: sizes on both sides of the 64-pixel
// groups the wide kernels take, every cut from all black to all but 255 white, and the pair of
// maps, the bit map alone and the byte map alone. The maps are written into larger buffers whose
// guard bytes must stay untouched.
class KernelTest : public ::testing::TestWithParam<velloris::CutKernel> {};

TEST_P(KernelTest, MatchesThePixelRule) {
    const velloris::CutKernel kernel = GetParam();
    if (!velloris::CutKernelRuns(kernel)) {
        GTEST_SKIP() << "this processor does not run the kernel";
    }
    std::mt19937 random(777);
    constexpr unsigned char kGuard = 0x5A;
    for (uint32_t size : {1u, 7u, 63u, 64u, 65u, 127u, 128u, 200u, 1000u, 4099u}) {
        Bytes pixels(size);
        for (auto &p : pixels) {
            p = static_cast<unsigned char>(random());
        }
        for (uint32_t cut : {0u, 1u, 63u, 127u, 128u, 200u, 253u, 254u}) {
            const size_t bitBytes = (size + 7) / 8;
            Bytes byteMap(size + 16, kGuard);
            Bytes bitMap(bitBytes + 16, kGuard);
            Bytes bitOnly(bitBytes + 16, kGuard);
            Bytes byteOnly(size + 16, kGuard);
            velloris::CutMaps(kernel, pixels.data(), size, cut, byteMap.data(), bitMap.data());
            velloris::CutMaps(kernel, pixels.data(), size, cut, nullptr, bitOnly.data());
            velloris::CutMaps(kernel, pixels.data(), size, cut, byteOnly.data(), nullptr);
            Bytes wantByteMap(size + 16, kGuard);
            Bytes wantBitMap(bitBytes + 16, kGuard);
            for (uint32_t j = 0; j < size; ++j) {
                const bool white = pixels[j] > cut;
                wantByteMap[j] = white ? 0xFF : 0x00;
                if (j % 8 == 0) {
                    wantBitMap[j / 8] = 0;
                }
                wantBitMap[j / 8] =
                    static_cast<unsigned char>(wantBitMap[j / 8] | (white ? 0x80u >> (j % 8) : 0u));
            }
            ASSERT_EQ(byteMap, wantByteMap) << "size " << size << " cut " << cut;
            ASSERT_EQ(bitMap, wantBitMap) << "size " << size << " cut " << cut;
            ASSERT_EQ(bitOnly, wantBitMap) << "size " << size << " cut " << cut;
            ASSERT_EQ(byteOnly, wantByteMap) << "size " << size << " cut " << cut;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest,
                         ::testing::Values(velloris::CutKernel::kPortable,
                                           velloris::CutKernel::kSse2, velloris::CutKernel::kAvx2),
                         [](const auto &testInfo) {
                             switch (testInfo.param) {
                                 case velloris::CutKernel::kPortable:
                                     return std::string("portable");
                                 case velloris::CutKernel::kSse2:
                                     return std::string("sse2");
                                 case velloris::CutKernel::kAvx2:
                                     return std::string("avx2");
                             }
                             return std::string("unknown");
                         });

// The largest images, up to 2^32 - 1 pixels, whose bit map ends where the address space stops
// being writable: a store past its end faults. The pixels are 0 but for the last kTail, so the
// bit map is 0 but for its end, which is checked against the pixel rule.
TEST(TopSizes, TheBitMapEndsAtItsLastByte) {
    constexpr uint32_t kTail = 200;
    constexpr uint32_t kLargest = UINT32_MAX;
    testsupport::SparsePixels pixels(kLargest);
    ASSERT_TRUE(pixels.ok());
    const uint32_t first = kLargest - kTail;
    for (uint32_t j = first; j < kLargest; ++j) {
        pixels.data()[j] = static_cast<unsigned char>(j * 37u + 11u);
    }
    struct Case {
        uint32_t size;
        int32_t threshold;
    };
    // 2^32 - 8 is the last size whose bit map ends on a whole byte; the seven above it end in a
    // partial byte. 256 takes the path that fills a map of one shade.
    const Case cases[] = {{kLargest - 8, 128}, {kLargest - 7, 128}, {kLargest - 6, 100},
                          {kLargest - 3, 128}, {kLargest - 1, 200}, {kLargest, 128},
                          {kLargest, 256},     {kLargest - 4, 256}};
    const velloris::CutKernel kernel = velloris::WidestCutKernel();
    for (const Case &c : cases) {
        const uint32_t length = velloris::BitMapLength(c.size);
        ASSERT_EQ(length, c.size / 8 + (c.size % 8 != 0 ? 1u : 0u));
        testsupport::GuardedBuffer bitMap(length);
        ASSERT_TRUE(bitMap.ok());
        velloris::BinarizePixels(kernel, pixels.data(), c.size, c.threshold, nullptr,
                                 bitMap.data());
        // Up to the byte of the first patterned pixel the map is that of pixels of 0.
        const uint32_t plain = first / 8;
        const std::vector<unsigned char> zeros(1 << 20, 0 > 255 - c.threshold ? 0xFF : 0x00);
        for (uint32_t at = 0; at < plain;) {
            const uint32_t piece = std::min<uint32_t>(plain - at, 1u << 20);
            ASSERT_EQ(std::memcmp(bitMap.data() + at, zeros.data(), piece), 0)
                << "size " << c.size << " from byte " << at;
            at += piece;
        }
        for (uint32_t k = plain; k < length; ++k) {
            unsigned want = 0;
            for (uint64_t j = 8ull * k; j < 8ull * k + 8 && j < c.size; ++j) {
                const int p = j < first ? 0 : pixels.data()[j];
                if (p > 255 - c.threshold) {
                    want |= 0x80u >> (j % 8);
                }
            }
            ASSERT_EQ(bitMap.data()[k], want)
                << "size " << c.size << " threshold " << c.threshold << " byte " << k;
        }
    }
}

}  // namespace
