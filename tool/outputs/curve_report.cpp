/*
 * Turns a table of four rows by 256 thresholds, the size curve and three rows of differences, into
 * CSV text and an SVG picture. FindValley hands a copy of the table to the driver's search and
 * translates the answer into a Valley, the form in which CurvePlotSvg takes it; CurveCsv needs the
 * table alone. The picture grows as one string inside an Svg object, while a Panel converts
 * thresholds and values to pixels. SVG paints in document order, so the order of the calls decides
 * what covers what. Nothing is kept between calls.
 */
#include "outputs/curve_report.h"

#include "outputs/text.h"
#include "velloris_pages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace vcli {
namespace {

// The run length that makes a rise of the size curve.
constexpr int kRiseRun = 10;
// The value after it, 255, doubles as the end mark: FindValley takes a run whose end is 255 as one
// that lasts to the end of the curve.
constexpr int kLastPosition = 254;  // rows 1..3 are read at 0..254

// One decimal is a tenth of a pixel. The decimal mark follows the C locale and SVG needs a point,
// so the numeric locale must stay one that writes a point.
std::string Num(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A step of 1, 2, 2.5 or 5 times a power of ten that divides `span` into about `parts` pieces.
double NiceStep(double span, int parts) {
    // The logarithm below needs a positive number. A flat curve gets step 1, which callers can
    // still divide by.
    if (span <= 0) {
        return 1;
    }
    const double raw = span / parts;
    // The power of ten at or below the raw step. For span 52000 in 5 parts, raw is 10400 and power
    // 10000; factor 1 is too small, so factor 2 gives a step of 20000.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (raw <= factor * power) {
            // The axes show whole numbers, so a small span never gets a step below 1: raw 0.4
            // would give 0.5 and becomes 1.
            return std::max(1.0, factor * power);
        }
    }
    // Raw is below 10 * power by the choice of power, so only floating-point rounding could lead
    // here.
    return 10 * power;
}

// Axis numbers: 12000 is written 12k, so that the labels stay short.
std::string AxisNumber(double value) {
    char text[64];
    // Below 10000 the number is written in full. From there on, whole thousands lose the decimal
    // and others keep one, as 12500 becomes 12.5k; fabs treats negative differences alike.
    if (std::fabs(value) >= 10000 && std::fmod(value, 1000) == 0) {
        std::snprintf(text, sizeof text, "%.0fk", value / 1000);
    } else if (std::fabs(value) >= 10000) {
        std::snprintf(text, sizeof text, "%.1fk", value / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.0f", value);
    }
    return text;
}

// Maps thresholds 0..255 and values low..high to a pixel rectangle. Y subtracts from bottom
// because SVG's y grows downward: with pixels 130..400 and values 0..60000, 20000 lands at 310.
// High must differ from low, or Y divides by zero.
struct Panel {
    double left, right, top, bottom;  // pixels
    double low, high;                 // values at bottom and top
    double X(double t) const { return left + (right - left) * t / 255.0; }
    double Y(double v) const { return bottom - (bottom - top) * (v - low) / (high - low); }
};

// Appends elements to one string. Only Text escapes what it is given; style strings and Raw go in
// as they are, so they must already be valid markup.
class Svg {
  public:
    void Line(double x1, double y1, double x2, double y2, const std::string &style) {
        out_ += "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" +
                Num(y2) + "\" " + style + "/>\n";
    }
    void Rect(double x, double y, double w, double h, const std::string &style) {
        out_ += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) +
                "\" height=\"" + Num(h) + "\" " + style + "/>\n";
    }
    // Takes plain text, not escaped text, since a second escape would show the entities
    // themselves. Here y is the baseline of the letters.
    void Text(double x, double y, const std::string &text, const std::string &style) {
        out_ += "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" " + style + ">" + XmlEscape(text) +
                "</text>\n";
    }
    // Without fill="none" SVG would fill the area enclosed by the curve with black.
    void Polyline(const std::vector<std::pair<double, double>> &points, const std::string &style) {
        out_ += "<polyline fill=\"none\" " + style + " points=\"";
        for (const auto &[x, y] : points) {
            out_ += Num(x) + "," + Num(y) + " ";
        }
        out_ += "\"/>\n";
    }
    void Raw(const std::string &text) { out_ += text; }
    const std::string &Str() const { return out_; }

  private:
    std::string out_;
};

// Paints an opaque white background first, so it must run before anything else is drawn in the
// panel. The step must be positive or the value loop would not end.
void Axes(Svg &svg, const Panel &p, double step, bool xLabels) {
    svg.Rect(p.left, p.top, p.right - p.left, p.bottom - p.top, "fill=\"#ffffff\"");
    // Starts at the first multiple of step at or above low. The small tolerance keeps the top line
    // when repeated addition drifts slightly past high.
    for (double v = std::ceil(p.low / step) * step; v <= p.high + 1e-9; v += step) {
        const double y = p.Y(v);
        svg.Line(p.left, y, p.right, y,
                 v == 0 ? "stroke=\"#888\" stroke-width=\"1\"" : "stroke=\"#e4e4e4\"");
        svg.Text(p.left - 6, y + 4, AxisNumber(v), "text-anchor=\"end\" class=\"tick\"");
    }
    // The last round, t = 256, is clamped to 255, so the grid closes on the right edge with labels
    // 0, 32, ... 224, 255.
    for (int t = 0; t <= 256; t += 32) {
        const double x = p.X(std::min(t, 255));
        svg.Line(x, p.top, x, p.bottom, "stroke=\"#e4e4e4\"");
        if (xLabels) {
            svg.Text(x, p.bottom + 16, std::to_string(std::min(t, 255)),
                     "text-anchor=\"middle\" class=\"tick\"");
        }
    }
    // The frame comes last so that it covers the ends of the grid lines.
    svg.Rect(p.left, p.top, p.right - p.left, p.bottom - p.top,
             "fill=\"none\" stroke=\"#444\" stroke-width=\"1\"");
}

// One vertical line with its name. The width is that of the stroke, not of the label; colour and
// dash go into attributes unescaped.
struct Marker {
    int t;
    std::string label;
    std::string colour;
    std::string dash;  // stroke-dasharray, empty for a solid line
    double width;
};

}  // namespace

// The result also fits inside a double-quoted attribute, but not a single-quoted one, as the
// apostrophe is left alone.
std::string XmlEscape(const std::string &text) {
    std::string out;
    // A name in another encoding would make the whole page ill-formed.
    for (const char c : EscapeInvalidUtf8(text)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
            // negative, count as below 0x20 and turn into question marks.
            default:
                // XML 1.0 allows no control character in text but tab and the line ends.
                out += static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r'
                           ? '?'
                           : c;
        }
    }
    return out;
}

Valley FindValley(const CurveTable &c) {
    // The driver's own search finds the valley, so that the plot marks what gave its threshold.
    int32_t table[4][256];
    // The search takes a pointer to the first element, so the rows are laid end to end as 32-bit
    // integers.
    for (int row = 0; row < 4; ++row) {
        for (int t = 0; t < 256; ++t) {
            table[row][t] = static_cast<int32_t>(c[row][t]);
        }
    }
    velloris_size_valley found{};
    velloris_find_valley(&table[0][0], &found);
    Valley v;
    v.hasFall = found.has_fall != 0;
    v.fallStart = found.fall_start;
    v.fallEnd = found.fall_end;
    v.hasRise = found.rise_count != 0;
    if (v.hasRise) {
        // The end is exclusive: rise_end 120 with a count of 10 gives a start of 110.
        v.riseStart = found.rise_end - found.rise_count;
        // A rise cut short by the end counts as starting kRiseRun before it.
        v.riseAtEnd = found.rise_end == kLastPosition + 1;
    }
    v.threshold = found.threshold;
    // The order matters: fallEnd means something only after a fall was found, and the missing rise
    // is described relative to it. Only the first reason is kept; when none applies the text is
    // left unset, and CurvePlotSvg then writes no note.
    if (!v.hasFall) {
        v.missing = "the size curve never falls at 17 thresholds in a row";
    } else if (v.fallEnd == kLastPosition + 1) {
        v.missing = "the first long fall of the size curve lasts to its end";
    } else if (!v.hasRise) {
        v.missing = "no rise of 10 thresholds in a row follows the fall that ends at " +
                    std::to_string(v.fallEnd);
    }
    return v;
}

std::string CurveCsv(const CurveTable &c) {
    std::string out = "threshold,size,diff1,diff2,diff3\n";
    for (int t = 0; t <= 255; ++t) {
        out += std::to_string(t) + "," + std::to_string(c[0][t]);
        for (int row = 1; row <= 3; ++row) {
            out += ",";
            // The commas are written even at 255, where the differences are left blank, so that
            // row still has five fields, as in "255,1234,,,".
            if (t <= kLastPosition) {
                out += std::to_string(c[row][t]);
            }
        }
        out += "\n";
    }
    return out;
}

std::string CurvePlotSvg(const CurveTable &c, const Valley &valley, const PlotLabels &labels) {
    constexpr double kWidth = 960;
    constexpr double kHeight = 660;
    double sizeMax = 0;
    // Both limits start at zero, so the lower panel includes the zero line even if all differences
    // have one sign.
    double diffLow = 0;
    double diffHigh = 0;
    for (int t = 0; t <= 255; ++t) {
        sizeMax = std::max(sizeMax, static_cast<double>(c[0][t]));
        if (t <= kLastPosition) {
            for (int row = 1; row <= 3; ++row) {
                diffLow = std::min(diffLow, static_cast<double>(c[row][t]));
                diffHigh = std::max(diffHigh, static_cast<double>(c[row][t]));
            }
        }
    }
    const double sizeStep = NiceStep(sizeMax, 5);
    // The top is rounded up to a whole step: a maximum of 52000 with step 20000 gives 60000. If
    // all sizes are zero, one step is used so that the panel keeps a height.
    Panel top{90, 800, 130, 400, 0, std::max(sizeStep, std::ceil(sizeMax / sizeStep) * sizeStep)};
    // Both limits are widened to whole steps: differences from -3000 to 1500 give step 2000 and a
    // range of -4000 to 2000.
    const double diffStep = NiceStep(diffHigh - diffLow, 4);
    Panel bottom{90,
                 800,
                 440,
                 600,
                 std::floor(diffLow / diffStep) * diffStep,
                 std::ceil(diffHigh / diffStep) * diffStep};
    // Happens when all differences are zero; the range -1..1 then puts the flat curves in the
    // middle and avoids a division by zero in Panel::Y.
    if (bottom.high == bottom.low) {
        bottom.low = -diffStep;
        bottom.high = diffStep;
    }

    Svg svg;
    svg.Raw(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        Num(kWidth) + "\" height=\"" + Num(kHeight) + "\" viewBox=\"0 0 " + Num(kWidth) + " " +
        Num(kHeight) +
        "\">\n"
        "<style>text{font-family:DejaVu Sans,Helvetica,Arial,sans-serif;font-size:13px;"
        "fill:#222}.tick{font-size:11px;fill:#555}.title{font-size:18px;font-weight:bold}"
        ".note{font-size:12px;fill:#555}.mark{font-size:12px;font-weight:bold}</style>\n");
    svg.Rect(0, 0, kWidth, kHeight, "fill=\"#fafafa\"");
    svg.Text(top.left, 28, "Compressed size of the bit map at each threshold", "class=\"title\"");
    std::string summary = labels.imageName + ": " + std::to_string(labels.pixelCount) +
                          " pixels. Threshold found " + std::to_string(labels.foundThreshold);
    // A found threshold of 0 stands for no valley, here and for the markers below.
    summary += labels.foundThreshold == 0 ? " (no valley), used " : ", used ";
    summary += labels.localMethod ? std::string("Sauvola's local threshold")
                                  : std::to_string(labels.usedThreshold);
    // A negative value leaves Otsu's method out of the summary and the markers.
    if (labels.otsuThreshold >= 0) {
        summary += ", Otsu's method " + std::to_string(labels.otsuThreshold);
    }
    summary += ".";
    svg.Text(top.left, 50, summary, "");

    // Both panels have the same left and right edges, so one threshold scale, labelled under the
    // lower panel, serves both.
    Axes(svg, top, sizeStep, false);
    Axes(svg, bottom, diffStep, true);

    // The stretches that decide the threshold, shaded in both panels.
    auto shade = [&](int from, int to, const std::string &colour, const std::string &name) {
        for (const Panel *p : {&top, &bottom}) {
            svg.Rect(p->X(from), p->top, p->X(to) - p->X(from), p->bottom - p->top,
                     "fill=\"" + colour + "\" fill-opacity=\"0.13\"");
        }
        svg.Text((top.X(from) + top.X(to)) / 2, top.bottom - 8, name,
                 "text-anchor=\"middle\" class=\"note\"");
    };
    if (valley.hasFall) {
        shade(valley.fallStart, valley.fallEnd, "#d62728", "first long fall");
    }
    if (valley.hasRise) {
        // Clamped to the right edge: a rise starting at 250 is shaded to 255, not 260.
        const int riseEnd = std::min(valley.riseStart + kRiseRun, 255);
        shade(valley.riseStart, riseEnd, "#2ca02c", "rise");
    }

    // Curves.
    std::vector<std::pair<double, double>> points;
    for (int t = 0; t <= 255; ++t) {
        points.emplace_back(top.X(t), top.Y(c[0][t]));
    }
    svg.Polyline(points, "stroke=\"#1f4e9c\" stroke-width=\"2\"");
    const char *rowColours[] = {"", "#e6730f", "#2a9d8f", "#8e44ad"};
    // Drawn from row 3 down so that row 1 ends on top where the curves cross.
    for (int row = 3; row >= 1; --row) {
        points.clear();
        for (int t = 0; t <= kLastPosition; ++t) {
            points.emplace_back(bottom.X(t), bottom.Y(c[row][t]));
        }
        svg.Polyline(points, std::string("stroke=\"") + rowColours[row] +
                                 "\" stroke-width=\"1.2\" stroke-opacity=\"0.9\"");
    }

    // Markers: vertical lines through both panels, named above the upper one. Names that would
    // overlap go on separate lines.
    std::vector<Marker> markers;
    if (valley.hasFall) {
        markers.push_back({valley.fallEnd, "fall ends: " + std::to_string(valley.fallEnd),
                           "#c0392b", "6,4", 1.6});
    }
    if (valley.hasRise) {
        markers.push_back({valley.riseStart, "rise starts: " + std::to_string(valley.riseStart),
                           "#1e8449", "6,4", 1.6});
    }
    if (labels.foundThreshold != 0) {
        markers.push_back({labels.foundThreshold,
                           "threshold found: " + std::to_string(labels.foundThreshold), "#000", "",
                           2.2});
    }
    // Left out when it would repeat the found marker, when a local method has no single threshold,
    // or when the value lies off the axis.
    if (!labels.localMethod && labels.usedThreshold != labels.foundThreshold &&
        labels.usedThreshold >= 0 && labels.usedThreshold <= 255) {
        markers.push_back({labels.usedThreshold,
                           "threshold used: " + std::to_string(labels.usedThreshold), "#555", "2,3",
                           2.2});
    }
    if (labels.otsuThreshold >= 0 && labels.otsuThreshold <= 255) {
        markers.push_back({labels.otsuThreshold, "Otsu: " + std::to_string(labels.otsuThreshold),
                           "#b8860b", "1,2", 2.0});
    }
    std::vector<double> rowEnds;  // right end of the last name on each line
    for (const Marker &m : markers) {
        const double x = top.X(m.t);
        // The text is not measured; 7.4 pixels a character is an estimate, and size() counts
        // bytes, which suits these ASCII labels.
        const double textWidth = 7.4 * static_cast<double>(m.label.size());
        // A name that would come within 8 pixels of the picture's right edge goes to the left of
        // its line instead.
        const bool leftward = x + 4 + textWidth > kWidth - 8;
        const double from = leftward ? x - 4 - textWidth : x - 2;
        std::size_t line = 0;
        // Takes the lowest line whose last name ends before this one begins. With a fall end at
        // 100 and a rise start at 110, the first name reserves up to about 476, the second begins
        // near 394, so it moves one line up, from y 118 to 102.
        while (line < rowEnds.size() && rowEnds[line] > from - 6) {
            ++line;
        }
        if (line == rowEnds.size()) {
            rowEnds.push_back(0);
        }
        rowEnds[line] = from + textWidth + 6;
        const double textY = top.top - 12 - 16.0 * static_cast<double>(line);
        const std::string stroke = "stroke=\"" + m.colour + "\" stroke-width=\"" + Num(m.width) +
                                   "\"" +
                                   (m.dash.empty() ? "" : " stroke-dasharray=\"" + m.dash + "\"");
        // Starts just under the name and also crosses the gap between the panels.
        svg.Line(x, textY + 3, x, bottom.bottom, stroke);
        svg.Text(leftward ? x - 4 : x + 4, textY, m.label,
                 std::string("class=\"mark\" style=\"fill:") + m.colour + "\"" +
                     (leftward ? " text-anchor=\"end\"" : ""));
    }
    if (!valley.missing.empty()) {
        svg.Text(top.X(128), top.top + 24, "No valley: " + valley.missing + ".",
                 "text-anchor=\"middle\" class=\"mark\"");
    }

    // Axis names and legends.
    svg.Text(22, (top.top + top.bottom) / 2, "compressed size (bytes)",
             "text-anchor=\"middle\" transform=\"rotate(-90 22 " + Num((top.top + top.bottom) / 2) +
                 ")\"");
    // The rotation centre is the text's own anchor point, here (22, 520), so the turned name stays
    // centred on its panel.
    svg.Text(22, (bottom.top + bottom.bottom) / 2, "10 x difference",
             "text-anchor=\"middle\" transform=\"rotate(-90 22 " +
                 Num((bottom.top + bottom.bottom) / 2) + ")\"");
    svg.Text((top.left + top.right) / 2, bottom.bottom + 40,
             "threshold t (t makes the t highest grey values white)", "text-anchor=\"middle\"");

    // The legends use the strip between the panels' right edge at 800 and the picture's edge at
    // 960.
    const double legendX = top.right + 16;
    svg.Line(legendX, top.top + 10, legendX + 22, top.top + 10,
             "stroke=\"#1f4e9c\" stroke-width=\"2\"");
    svg.Text(legendX + 28, top.top + 14, "size(t), row 0", "");
    const char *rowNames[] = {"", "row 1: t+1", "row 2: t+2", "row 3: t+3"};
    for (int row = 1; row <= 3; ++row) {
        const double y = bottom.top + 10 + 20.0 * (row - 1);
        svg.Line(legendX, y, legendX + 22, y,
                 std::string("stroke=\"") + rowColours[row] + "\" stroke-width=\"2\"");
        svg.Text(legendX + 28, y + 4, rowNames[row], "");
    }
    svg.Text(legendX, bottom.top + 82, "10 x (size(t+k)", "class=\"note\"");
    svg.Text(legendX, bottom.top + 98, "  - size(t))", "class=\"note\"");
    svg.Text(legendX, bottom.top + 124, "fall: some k < 0", "class=\"note\"");
    svg.Text(legendX, bottom.top + 140, "rise: some k > 0", "class=\"note\"");
    // Closes the root element opened by the first Raw call, so nothing may be drawn after it.
    svg.Raw("</svg>\n");
    return svg.Str();
}

}  // namespace vcli
