// The threshold, acquire and map entry points: what each call changes and what it leaves alone.
#include <climits>
#include <cstring>

#include "tests/support/fault_heap.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::DriverTest;
using testsupport::LoadBytes;
using testsupport::Snapshot;

int Threshold() {
    int value = INT_MIN + 7;
    EXPECT_EQ(QueryThresholdValue(&value), 1);
    return value;
}

// A 4-pixel image whose values straddle every interesting threshold.
const Bytes kProbe = {0x00, 0x7F, 0x80, 0xFF};

using EntryPointsTest = DriverTest;

TEST_F(EntryPointsTest, StateBeforeAnyCallIsZero) {
    // ResetDriver brings back the load-time state; the dlopen test checks the real one.
    const auto snap = Snapshot();
    EXPECT_EQ(snap.threshold, 0);
    EXPECT_EQ(snap.acquire, 0);
    EXPECT_EQ(snap.pixelCount, 0u);
    EXPECT_EQ(snap.byteMapPointer, nullptr);
    EXPECT_EQ(snap.bitMapPointer, nullptr);
}

struct StepCase {
    int start;
    bool increase;
    int result;
    int after;
};

class StepTest : public DriverTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepTest, StepsInsideBoundsAndRefusesBeyond) {
    const StepCase c = GetParam();
    ASSERT_EQ(LoadBytes(kProbe), 1);
    ASSERT_EQ(SetThreshold(c.start), 1);
    const auto before = Snapshot();
    EXPECT_EQ(c.increase ? IncreaseThreshold() : DecreaseThreshold(), c.result);
    EXPECT_EQ(Threshold(), c.after);
    if (c.result == 0) {
        // A refused step changes nothing, not even the lent pointers.
        EXPECT_TRUE(Snapshot() == before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, StepTest,
    ::testing::Values(StepCase{0, false, 0, 0}, StepCase{0, true, 1, 1}, StepCase{1, false, 1, 0},
                      StepCase{255, true, 1, 256}, StepCase{256, true, 0, 256},
                      StepCase{256, false, 1, 255}, StepCase{-5, false, 0, -5},
                      StepCase{-5, true, 1, -4}, StepCase{1000, true, 0, 1000},
                      StepCase{1000, false, 1, 999}, StepCase{INT_MIN, false, 0, INT_MIN},
                      StepCase{INT_MIN, true, 1, INT_MIN + 1}, StepCase{INT_MAX, true, 0, INT_MAX},
                      StepCase{INT_MAX, false, 1, INT_MAX - 1}));

TEST_F(EntryPointsTest, StepsRebuildTheMaps) {
    ASSERT_EQ(LoadBytes(kProbe), 1);
    ASSERT_EQ(SetThreshold(255), 1);
    EXPECT_EQ(Snapshot().byteMap, (Bytes{0x00, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(IncreaseThreshold(), 1);
    EXPECT_EQ(Snapshot().byteMap, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(SetThreshold(1), 1);
    ASSERT_EQ(DecreaseThreshold(), 1);
    EXPECT_EQ(Snapshot().byteMap, (Bytes{0x00, 0x00, 0x00, 0x00}));
}

TEST_F(EntryPointsTest, SetThresholdWithTheSameValueRebuildsTheMaps) {
    ASSERT_EQ(LoadBytes(kProbe), 1);
    ASSERT_EQ(SetThreshold(128), 1);
    VellorisULong count = 0;
    unsigned char *byteMap = nullptr;
    unsigned char *bitMap = nullptr;
    ASSERT_EQ(GetMap(0, &count, &byteMap), 1);
    ASSERT_EQ(GetMap(1, &count, &bitMap), 1);
    // A host scribbles over the maps it borrowed; the next rebuild must not trust them.
    std::memset(byteMap, 0x5A, count);
    bitMap[0] = 0x5A;
    ASSERT_EQ(SetThreshold(128), 1);
    const auto snap = Snapshot();
    EXPECT_EQ(snap.byteMap, (Bytes{0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(snap.bitMap, (Bytes{0x30}));
}

TEST_F(EntryPointsTest, InitDriverAfterALoadKeepsTheOldMapsWithACountOfZero) {
    ASSERT_EQ(LoadBytes(Bytes(1001, 0xC0)), 1);
    ASSERT_EQ(EnableAcquire(), 1);
    VellorisULong count = 0;
    unsigned char *bitMap = nullptr;
    ASSERT_EQ(GetMap(1, &count, &bitMap), 1);
    EXPECT_EQ(count, 1001u);

    EXPECT_EQ(InitDriver(), 1);
    EXPECT_EQ(Threshold(), 128);
    unsigned char *after = nullptr;
    ASSERT_EQ(GetMap(1, &count, &after), 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(after, bitMap);
    int acquire = 0;
    ASSERT_EQ(QueryAcquireValue(&acquire), 1);
    EXPECT_EQ(acquire, 1);

    // The next rebuild sees no pixels and leaves both maps empty.
    ASSERT_EQ(SetThreshold(128), 1);
    const auto snap = Snapshot();
    EXPECT_EQ(snap.pixelCount, 0u);
    EXPECT_TRUE(snap.byteMap.empty());
    EXPECT_TRUE(snap.bitMap.empty());
    EXPECT_EQ(InitDriver(), 1);
    EXPECT_EQ(Threshold(), 128);
}

TEST_F(EntryPointsTest, AcquireFlagIsIndependentOfEverythingElse) {
    ASSERT_EQ(LoadBytes(kProbe), 1);
    ASSERT_EQ(SetThreshold(77), 1);
    const auto before = Snapshot();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(EnableAcquire(), 1);
    }
    auto snap = Snapshot();
    EXPECT_EQ(snap.acquire, 1);
    snap.acquire = 0;
    EXPECT_TRUE(snap == before);
    EXPECT_EQ(InitDriver(), 1);
    EXPECT_EQ(Snapshot().acquire, 1);
    EXPECT_EQ(DisableAcquire(), 1);
    EXPECT_EQ(DisableAcquire(), 1);
    EXPECT_EQ(Snapshot().acquire, 0);
}

TEST_F(EntryPointsTest, GetMapChoosesByTestingTheSelectorAgainstZero) {
    ASSERT_EQ(LoadBytes(Bytes(20, 0xFF)), 1);
    VellorisULong byteCount = 0;
    unsigned char *byteMap = nullptr;
    ASSERT_EQ(GetMap(0, &byteCount, &byteMap), 1);
    ASSERT_NE(byteMap, nullptr);
    for (int selector : {1, -1, 7, INT_MIN, INT_MAX}) {
        VellorisULong count = 0;
        unsigned char *map = nullptr;
        EXPECT_EQ(GetMap(selector, &count, &map), 1);
        EXPECT_NE(map, byteMap) << selector;
        EXPECT_EQ(count, 20u) << selector;
        EXPECT_EQ(count, byteCount);
    }
}

TEST_F(EntryPointsTest, VersionTextIsOneConstantString) {
    char *first = nullptr;
    char *second = nullptr;
    ASSERT_EQ(GetDllDriverVersion(&first), 1);
    ASSERT_EQ(GetDllDriverVersion(&second), 1);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Velloris 32 bits Driver Version 0.02");
}

TEST_F(EntryPointsTest, NullOutPointersAreRefusedAndNothingIsWritten) {
    ASSERT_EQ(LoadBytes(kProbe), 1);
    EXPECT_EQ(QueryThresholdValue(nullptr), 0);
    EXPECT_EQ(QueryAcquireValue(nullptr), 0);
    EXPECT_EQ(GetDllDriverVersion(nullptr), 0);
    VellorisULong count = 12345;
    unsigned char *map = reinterpret_cast<unsigned char *>(&count);
    EXPECT_EQ(GetMap(1, &count, nullptr), 0);
    EXPECT_EQ(count, 12345u);
    EXPECT_EQ(GetMap(1, nullptr, &map), 0);
    EXPECT_EQ(map, reinterpret_cast<unsigned char *>(&count));
}

// The threshold rule on the four probe pixels 0x00, 0x7F, 0x80, 0xFF.
struct RuleCase {
    int threshold;
    Bytes byteMap;
};

class ThresholdRuleTest : public DriverTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(ThresholdRuleTest, HighestGreyValuesTurnWhite) {
    ASSERT_EQ(LoadBytes(kProbe), 1);
    ASSERT_EQ(SetThreshold(GetParam().threshold), 1);
    EXPECT_EQ(Snapshot().byteMap, GetParam().byteMap);
}

const Bytes kBlack = {0x00, 0x00, 0x00, 0x00};
const Bytes kWhite = {0xFF, 0xFF, 0xFF, 0xFF};

INSTANTIATE_TEST_SUITE_P(
    Thresholds, ThresholdRuleTest,
    ::testing::Values(RuleCase{0, kBlack}, RuleCase{1, {0x00, 0x00, 0x00, 0xFF}},
                      RuleCase{128, {0x00, 0x00, 0xFF, 0xFF}},
                      RuleCase{129, {0x00, 0xFF, 0xFF, 0xFF}},
                      RuleCase{255, {0x00, 0xFF, 0xFF, 0xFF}}, RuleCase{256, kWhite},
                      RuleCase{257, kWhite}, RuleCase{INT_MAX, kWhite}, RuleCase{-1, kBlack},
                      RuleCase{-2147483392, kBlack},
                      // Below this, 255 - threshold leaves the 32-bit range; still all black.
                      RuleCase{-2147483393, kBlack}, RuleCase{INT_MIN, kBlack}));

TEST_F(EntryPointsTest, ThresholdChangesNeverNeedTheHeap) {
    ASSERT_EQ(LoadBytes(kProbe), 1);
    ASSERT_EQ(SetThreshold(128), 1);
    const auto before = Snapshot();
    faultheap::FailAllocation(1, true);
    EXPECT_EQ(SetThreshold(1), 1);
    EXPECT_EQ(IncreaseThreshold(), 1);
    EXPECT_EQ(DecreaseThreshold(), 1);
    EXPECT_EQ(SetThreshold(128), 1);
    faultheap::FailAllocation(0);
    EXPECT_FALSE(faultheap::Fired());
    EXPECT_TRUE(Snapshot() == before);
}

}  // namespace
