// What the tool shows of the curve table that AutoThreshold fills: the valley it found, the
// table as CSV, and a picture of the size curve.
#ifndef VELLORIS_CLI_CURVE_REPORT_H
#define VELLORIS_CLI_CURVE_REPORT_H

#include <string>

#include "velloris.h"

namespace vcli {

// The stretch of the size curve that decides the threshold, found on rows 1..3 of the table by
// AutoThreshold's own search (velloris_find_valley of the page layer), so that the plot and the
// words mark what gave the driver's threshold.
struct Valley {
    // The first run of at least 17 falling positions: [fallStart, fallEnd). fallEnd is the first
    // position after it that is not falling (255 when the fall lasts to the end).
    bool hasFall = false;
    int fallStart = 0;
    int fallEnd = 0;
    // The first run of 10 rising positions from fallEnd on, or the rise that reaches the last
    // position (riseAtEnd), which counts as starting at 245.
    bool hasRise = false;
    bool riseAtEnd = false;
    int riseStart = 0;
    // The threshold these give by the driver's rule, 0 when there is no valley.
    int threshold = 0;
    // Why there is no valley, for the user; empty when there is one.
    std::string missing;
};

Valley FindValley(const CurveTable &curves);

// `text` for XML text and attribute values (the SVG plot, the XHTML report): markup characters
// escaped, control characters that XML does not allow replaced by '?', bytes that are no part
// of valid UTF-8 shown as \xHH.
std::string XmlEscape(const std::string &text);

// The table, one line per threshold: threshold,size,diff1,diff2,diff3 (diffK being row K, that
// is 10 x (size(t + K) - size(t))). Row 1..3 entry 255 is not filled by the driver: left empty.
std::string CurveCsv(const CurveTable &curves);

struct PlotLabels {
    std::string imageName;
    unsigned long pixelCount = 0;
    int foundThreshold = 0;
    int usedThreshold = 0;
    // The map came from a local method (Sauvola's): no threshold was used.
    bool localMethod = false;
    // Otsu's global threshold on the same pixels, in the same convention; -1 when not known.
    int otsuThreshold = -1;
};

// An SVG picture: the size curve over thresholds 0..255 above, the three difference rows below,
// the first long fall, the start of the rise and the thresholds found, used and Otsu's marked
// and named.
std::string CurvePlotSvg(const CurveTable &curves, const Valley &valley, const PlotLabels &labels);

}  // namespace vcli

#endif
