// The valley search over the compressed-size curve, kept apart from the sweep that measures the
// curve so that it can be driven with curves built by hand.
#ifndef VELLORIS_AUTOTHRESHOLD_THRESHOLD_SEARCH_H
#define VELLORIS_AUTOTHRESHOLD_THRESHOLD_SEARCH_H

#include <stdint.h>

namespace velloris {

// Positions of the curve that the scans look at: 0..254. Entry 255 of rows 1..3 is never
// written or read, so it keeps whatever the caller left there.
constexpr int32_t kCurvePositions = 255;
// A fall must last this many consecutive positions before a rise is looked for ...
constexpr int32_t kFallRun = 17;
// ... and a rise this many to end the search.
constexpr int32_t kRiseRun = 10;

// Where the search finds the valley on the difference rows (positions 0..254).
struct SizeValley {
    // The first run of kFallRun falling positions starts at fallStart; fallEnd is the first
    // position after it that does not fall (kCurvePositions when the fall lasts to the end).
    bool hasFall = false;
    int32_t fallStart = 0;
    int32_t fallEnd = 0;
    // The rising positions in a row where the search for the rise stopped (kRiseRun, or fewer,
    // 0 for none, when it reached the end), and the position after the last it looked at.
    int32_t riseCount = 0;
    int32_t riseEnd = 0;
    // The threshold between the fall's end and the rise's start (riseEnd - kRiseRun, which is
    // kCurvePositions - kRiseRun for a rise cut short by the end); 0 when there is no valley.
    int32_t threshold = 0;
};

// The search itself, on rows 1..3 as SearchThreshold writes them; reads nothing else.
SizeValley FindSizeValley(const int32_t (*curves)[256]);

// Given row 0 of `curves` (the size at each threshold 0..255), writes the three difference rows
// for positions 0..254 and gives the threshold between the end of the first long fall and the
// start of the rise after it, or 0 when the curve has no such valley.
int32_t SearchThreshold(int32_t (*curves)[256]);

// The same on the size curve as the sweep measures it: row 0 of `curves` receives `sizes`, read
// as 32-bit signed lengths, then SearchThreshold runs on the table.
int32_t SearchSizeCurve(const uint32_t sizes[256], int32_t (*curves)[256]);

}  // namespace velloris

#endif
