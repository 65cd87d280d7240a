// The valley search on size curves built by hand: each curve is a run of falling, equal and
// rising stretches, and the threshold it must give is exact.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "autothreshold/threshold_search.h"

namespace {

// One stretch of the curve: from threshold `from` to `to` the size falls by 10 per step, stays
// equal, or rises by 10 per step.
struct Stretch {
    char kind;  // 'f' falling, 'e' equal, 'r' rising
    int from;
    int to;
};

struct CurveCase {
    const char *name;
    std::vector<Stretch> stretches;
    int32_t expected;
};

void BuildCurve(const std::vector<Stretch> &stretches, int32_t (*curves)[256]) {
    int32_t size = 5000;
    for (int t = 0; t < 256; ++t) {
        curves[0][t] = size;
    }
    for (const Stretch &s : stretches) {
        for (int t = s.from + 1; t <= s.to; ++t) {
            const int32_t step = s.kind == 'f' ? -10 : s.kind == 'r' ? 10 : 0;
            curves[0][t] = curves[0][t - 1] + step;
        }
        for (int t = s.to + 1; t < 256; ++t) {
            curves[0][t] = curves[0][s.to];
        }
    }
}

class SearchTest : public ::testing::TestWithParam<CurveCase> {};

TEST_P(SearchTest, FindsTheValley) {
    int32_t curves[4][256];
    BuildCurve(GetParam().stretches, curves);
    EXPECT_EQ(velloris::SearchThreshold(curves), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Curves, SearchTest,
    ::testing::Values(
        CurveCase{"flat", {}, 0},
        CurveCase{"fall_of_16_positions", {{'f', 0, 16}, {'r', 16, 255}}, 0},
        CurveCase{"fall_of_17_positions", {{'f', 0, 17}, {'r', 17, 255}}, 17},
        CurveCase{
            "look_ahead_starts_the_fall_early", {{'e', 0, 50}, {'f', 50, 65}, {'r', 65, 255}}, 65},
        CurveCase{"look_ahead_fall_one_short", {{'e', 0, 50}, {'f', 50, 64}, {'r', 64, 255}}, 0},
        CurveCase{"flat_bottom_midpoint", {{'f', 0, 20}, {'e', 20, 26}, {'r', 26, 255}}, 22},
        CurveCase{
            "rise_seen_through_one_equal_size", {{'f', 0, 17}, {'e', 17, 18}, {'r', 18, 255}}, 17},
        CurveCase{"one_pause_inside_the_fall",
                  {{'f', 0, 10}, {'e', 10, 11}, {'f', 11, 21}, {'r', 21, 255}},
                  21},
        CurveCase{"two_pauses_inside_the_fall",
                  {{'f', 0, 10}, {'e', 10, 12}, {'f', 12, 22}, {'r', 22, 255}},
                  22},
        CurveCase{"three_pauses_break_the_fall",
                  {{'f', 0, 10}, {'e', 10, 13}, {'f', 13, 23}, {'r', 23, 255}},
                  0},
        CurveCase{"falls_to_the_end", {{'f', 0, 255}}, 0},
        CurveCase{"fall_ends_at_the_last_position", {{'e', 0, 240}, {'f', 240, 255}}, 0},
        CurveCase{"short_rise_at_the_end", {{'f', 0, 20}, {'e', 20, 250}, {'r', 250, 255}}, 132},
        CurveCase{"one_step_rise_at_the_end", {{'f', 0, 20}, {'e', 20, 254}, {'r', 254, 255}}, 132},
        CurveCase{"short_rise_in_the_middle",
                  {{'f', 0, 20}, {'e', 20, 100}, {'r', 100, 105}, {'e', 105, 255}},
                  0},
        CurveCase{"largest_result", {{'f', 0, 254}, {'r', 254, 255}}, 249}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST(SearchRows, DifferenceRowsAndTheUntouchedLastEntries) {
    int32_t curves[4][256];
    for (int t = 0; t < 256; ++t) {
        curves[0][t] = t * t;  // differences grow with t
    }
    curves[1][255] = 111;
    curves[2][255] = 222;
    curves[3][255] = 333;
    velloris::SearchThreshold(curves);
    for (int t = 0; t <= 254; ++t) {
        EXPECT_EQ(curves[1][t], 10 * ((t + 1) * (t + 1) - t * t)) << t;
        EXPECT_EQ(curves[2][t], t <= 253 ? 10 * ((t + 2) * (t + 2) - t * t) : 0) << t;
        EXPECT_EQ(curves[3][t], t <= 252 ? 10 * ((t + 3) * (t + 3) - t * t) : 0) << t;
    }
    EXPECT_EQ(curves[1][255], 111);
    EXPECT_EQ(curves[2][255], 222);
    EXPECT_EQ(curves[3][255], 333);
}

TEST(SearchRows, DifferencesWrapIn32Bits) {
    int32_t curves[4][256];
    for (int t = 0; t < 256; ++t) {
        curves[0][t] = 0;
    }
    // 10 * 300000000 = 3000000000, which as a signed 32-bit value is -1294967296.
    curves[0][1] = 300000000;
    curves[0][2] = INT_MAX;
    velloris::SearchThreshold(curves);
    EXPECT_EQ(curves[1][0], -1294967296);
    // 10 * 2147483647 = 21474836470 = 5 * 2^32 - 10, and its negation wraps to +10.
    EXPECT_EQ(curves[2][0], -10);
    EXPECT_EQ(curves[1][2], 10);
}

}  // namespace
