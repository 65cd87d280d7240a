// AutoThreshold through the entry points: what it reports, and what it leaves behind.
#include <vector>

#include "tests/reference/reference.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::DriverTest;
using testsupport::LoadBytes;
using testsupport::Snapshot;

constexpr VellorisLong kSentinel = -123456;

struct Table {
    VellorisLong rows[4][256];
    Table() {
        for (auto &row : rows) {
            for (auto &entry : row) {
                entry = kSentinel;
            }
        }
    }
};

using AutoThresholdTest = DriverTest;

TEST_F(AutoThresholdTest, AnEmptyImageGivesAFlatCurveAndNoThreshold) {
    ASSERT_EQ(InitDriver(), 1);
    Table table;
    int found = -1;
    ASSERT_EQ(AutoThreshold(table.rows, &found), 1);
    EXPECT_EQ(found, 0);
    for (int t = 0; t < 256; ++t) {
        EXPECT_EQ(table.rows[0][t], 0) << t;
    }
    for (int r = 1; r < 4; ++r) {
        for (int t = 0; t <= 254; ++t) {
            EXPECT_EQ(table.rows[r][t], 0) << r << "," << t;
        }
        EXPECT_EQ(table.rows[r][255], kSentinel) << r;
    }
}

TEST_F(AutoThresholdTest, AnImageOfOneGreyValueGivesNoThreshold) {
    ASSERT_EQ(LoadBytes(Bytes(5000, 0x64)), 1);
    Table table;
    int found = -1;
    ASSERT_EQ(AutoThreshold(table.rows, &found), 1);
    EXPECT_EQ(found, 0);
    // The bit map is all 0x00 below threshold 156 and all 0xFF from it on: runs of equal bytes
    // of one length, which the coder measures alike, so the curve is flat.
    for (int t = 0; t < 256; ++t) {
        EXPECT_EQ(table.rows[0][t], table.rows[0][0]) << t;
    }
    for (int r = 1; r < 4; ++r) {
        for (int t = 0; t <= 254; ++t) {
            EXPECT_EQ(table.rows[r][t], 0) << r << "," << t;
        }
    }
}

class RestoreTest : public DriverTest, public ::testing::WithParamInterface<int> {};

TEST_P(RestoreTest, TheThresholdFromBeforeComesBackWithItsMaps) {
    Bytes pixels;
    for (int i = 0; i < 3000; ++i) {
        pixels.push_back(static_cast<unsigned char>((i * 7919) % 251));
    }
    ASSERT_EQ(LoadBytes(pixels), 1);
    ASSERT_EQ(EnableAcquire(), 1);
    ASSERT_EQ(SetThreshold(GetParam()), 1);
    const auto before = Snapshot();
    Table table;
    int found = -1;
    ASSERT_EQ(AutoThreshold(table.rows, &found), 1);
    const auto after = Snapshot();
    EXPECT_EQ(after.threshold, GetParam());
    EXPECT_EQ(after.acquire, 1);
    EXPECT_EQ(after.pixelCount, before.pixelCount);
    EXPECT_EQ(after.byteMap, before.byteMap);
    EXPECT_EQ(after.bitMap, before.bitMap);
    std::vector<unsigned char> byteMap;
    std::vector<unsigned char> bitMap;
    reference::Binarize(pixels.data(), static_cast<uint32_t>(pixels.size()), GetParam(), &byteMap,
                        &bitMap);
    EXPECT_EQ(after.byteMap, byteMap);
    EXPECT_EQ(after.bitMap, bitMap);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, RestoreTest, ::testing::Values(128, 0, 256, -5, 1000));

TEST_F(AutoThresholdTest, NullPointersAreRefused) {
    ASSERT_EQ(LoadBytes(Bytes(100, 0x64)), 1);
    ASSERT_EQ(SetThreshold(77), 1);
    const auto before = Snapshot();
    Table table;
    int found = -1;
    EXPECT_EQ(AutoThreshold(nullptr, &found), 0);
    EXPECT_EQ(found, -1);
    EXPECT_EQ(AutoThreshold(table.rows, nullptr), 0);
    EXPECT_EQ(table.rows[0][0], kSentinel);
    EXPECT_TRUE(Snapshot() == before);
}

}  // namespace
