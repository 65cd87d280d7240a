// Where a measure of the size sweep keeps copies of the coder's state: the running minima of the
// later thresholds' parting bytes above the point it resumes from, from the lowest up, each kept
// when it lies far enough beyond the one kept below it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "autothreshold/size_sweep.h"

namespace {

struct KeptCase {
    const char *name;
    std::vector<uint32_t> partings;  // of the thresholds after the current one, in order
    uint32_t start;
    std::vector<uint32_t> kept;
};

TEST(KeptStates, RunningMinimaFarEnoughApart) {
    constexpr uint32_t kGap = 8192;
    const KeptCase cases[] = {
        {"none_later", {}, 0, {}},
        // Every later threshold parts further on than the next: only the first place serves all.
        {"rising", {10000, 30000, 50000}, 0, {10000}},
        // Falling partings: each is a minimum, and all lie far enough apart.
        {"falling", {100000, 50000, 20000}, 0, {20000, 50000, 100000}},
        // 25000 lies within the gap above 20000; 30000 is far enough from 20000.
        {"within_the_gap", {30000, 25000, 20000}, 0, {20000, 30000}},
        // A place must lie at least the gap beyond the point of resumption, and the search for
        // minima stops at the first parting at or before it.
        {"beyond_the_start", {100000, 30000, 90000, 10000}, 40000, {100000}},
        {"exactly_the_gap", {8192 + 8192, 8192}, 0, {8192, 16384}},
        {"one_short_of_the_gap", {8192 + 8191, 8192}, 0, {8192}},
        // The next threshold resumes from 50000; the one after parts at the start of the map and
        // starts afresh, so no place for the thresholds beyond it (90000) is kept now.
        {"parting_at_zero", {50000, 0, 90000}, 0, {50000}},
    };
    for (const KeptCase &c : cases) {
        std::vector<uint32_t> keepAt(c.partings.size() + 1, 0xDEADBEEF);
        const uint32_t count =
            velloris::ChooseKeptStates(c.partings.data(), static_cast<uint32_t>(c.partings.size()),
                                       c.start, kGap, keepAt.data());
        keepAt.resize(count);
        EXPECT_EQ(keepAt, c.kept) << c.name;
    }
}

}  // namespace
