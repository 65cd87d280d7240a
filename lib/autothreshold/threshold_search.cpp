#include "autothreshold/threshold_search.h"

namespace velloris {

// 10 * (later - earlier) in 32-bit two's-complement arithmetic: the low 32 bits of the exact
// value, read as signed, however large the sizes are.
static int32_t ScaledDifference(int32_t later, int32_t earlier) {
    const uint32_t difference = static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier);
    return static_cast<int32_t>(10u * difference);
}

// A position falls when one of the next three sizes is smaller, and rises when one is larger;
// it may do both, or neither.
static bool IsFalling(const int32_t (*curves)[256], int32_t position) {
    return curves[1][position] < 0 || curves[2][position] < 0 || curves[3][position] < 0;
}

static bool IsRising(const int32_t (*curves)[256], int32_t position) {
    return curves[1][position] > 0 || curves[2][position] > 0 || curves[3][position] > 0;
}

int32_t SearchThreshold(int32_t (*curves)[256]) {
    const int32_t *size = curves[0];
    for (int32_t t = 0; t < kCurvePositions; ++t) {
        curves[1][t] = ScaledDifference(size[t + 1], size[t]);
        if (t <= 253) {
            curves[2][t] = ScaledDifference(size[t + 2], size[t]);
        }
        if (t <= 252) {
            curves[3][t] = ScaledDifference(size[t + 3], size[t]);
        }
    }
    curves[3][254] = 0;
    curves[3][253] = 0;
    curves[2][254] = 0;

    return FindSizeValley(curves).threshold;
}

SizeValley FindSizeValley(const int32_t (*curves)[256]) {
    SizeValley valley;
    // The first run of kFallRun falling positions; the test follows the step, so position 0 is
    // always looked at.
    int32_t position = 0;
    int32_t fallCount = 0;
    do {
        fallCount = IsFalling(curves, position) ? fallCount + 1 : 0;
        ++position;
    } while (fallCount != kFallRun && position != kCurvePositions);
    if (fallCount != kFallRun) {
        return valley;
    }
    valley.hasFall = true;
    valley.fallStart = position - kFallRun;

    // Carry the fall on to its end.
    while (position != kCurvePositions && IsFalling(curves, position)) {
        ++position;
    }
    valley.fallEnd = position;

    int32_t riseCount = 0;
    while (position != kCurvePositions) {
        riseCount = IsRising(curves, position) ? riseCount + 1 : 0;
        ++position;
        if (riseCount == kRiseRun) {
            break;
        }
    }
    valley.riseCount = riseCount;
    valley.riseEnd = position;
    if (riseCount != 0) {
        valley.threshold = (valley.fallEnd + position - kRiseRun) / 2;
    }
    return valley;
}

int32_t SearchSizeCurve(const uint32_t sizes[256], int32_t (*curves)[256]) {
    for (int32_t t = 0; t < 256; ++t) {
        curves[0][t] = static_cast<int32_t>(sizes[t]);
    }
    return SearchThreshold(curves);
}

}  // namespace velloris
