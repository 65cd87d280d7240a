#include "pages/page_methods.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vpages {
namespace {

// The bounds of the checks, set from the quality benchmark (bench/quality): pages of text keep
// most of their paper white, and the driver's threshold went wrong on them in two ways: at the
// foot of the paper's peak it turned the shaded or stained parts of the page black, and on
// blurred or JPEG pages it made the strokes fat, with far more black than Otsu's threshold.
constexpr double kMinWhite = 0.5;
constexpr double kLostFraction = 0.995;
constexpr double kMaxDarkBackground = 0.002;
constexpr double kMaxBlackRatio = 1.6;
// A page whose middle 99% of grey values spans fewer levels than this has nothing to lose.
constexpr int kMinContrast = 40;
constexpr uint32_t kBlock = 32;

struct PixFree {
    void operator()(PIX *pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixFree>;

std::string Percent(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * fraction);
    return text;
}

// "99.9% white" or "99.9% black" when a map is more than 99.5% one colour, else "".
std::string OneColour(double whiteFraction, double blackFraction) {
    if (whiteFraction > kLostFraction) {
        return Percent(whiteFraction) + " white";
    }
    if (blackFraction > kLostFraction) {
        return Percent(blackFraction) + " black";
    }
    return {};
}

// Why a global threshold was set aside, in words and as a code.
struct Verdict {
    std::string text;
    SetAsideReason reason = SetAsideReason::kNone;
    bool Passed() const { return text.empty(); }
};

// Why a global threshold, measured as `m`, fails the checks that every global threshold must
// pass, or nothing. A page without contrast passes them all.
Verdict GlobalCheck(const PageFacts &facts, const ThresholdMeasure &m) {
    if (!HasContrast(facts)) {
        return {};
    }
    if (const std::string lost = OneColour(m.whiteFraction, m.blackFraction); !lost.empty()) {
        return {"its map is " + lost, SetAsideReason::kOneColour};
    }
    if (m.whiteFraction < kMinWhite) {
        return {"its map is only " + Percent(m.whiteFraction) + " white",
                SetAsideReason::kLittleWhite};
    }
    if (m.darkBackground > kMaxDarkBackground) {
        return {"it makes " + Percent(m.darkBackground) + " of the page's background black",
                SetAsideReason::kDarkBackground};
    }
    return {};
}

}  // namespace

const char *MapMethodName(MapMethod method) {
    switch (method) {
        case MapMethod::kDriver:
            return "driver";
        case MapMethod::kOtsu:
            return "otsu";
        case MapMethod::kSauvola:
            return "sauvola";
        case MapMethod::kGiven:
            break;
    }
    return "given";
}

// "the driver's threshold 213", "Otsu's threshold 140" or "Sauvola's map", for the messages.
std::string TriedName(const Tried &tried) {
    // Appended, not `" " + std::to_string(...)`, which GCC 12 at -O3 takes for an overlapping
    // copy (-Wrestrict).
    std::string value;
    if (tried.threshold) {
        value += ' ';
        value += std::to_string(*tried.threshold);
    }
    switch (tried.method) {
        case MapMethod::kDriver:
            return "the driver's threshold" + value;
        case MapMethod::kOtsu:
            return "Otsu's threshold" + value;
        case MapMethod::kSauvola:
            return "Sauvola's map";
        case MapMethod::kGiven:
            break;
    }
    return "the threshold given" + value;
}

PageFacts MeasurePage(const GreyView &grey, bool hasWidth) {
    PageFacts facts;
    for (const unsigned char p : grey.pixels) {
        ++facts.histogram[p];
    }
    facts.pixels = grey.pixels.size();
    const uint64_t tail = facts.pixels / 200;
    uint64_t below = 0;
    facts.low = 255;
    for (int v = 0; v < 256; ++v) {
        below += facts.histogram[static_cast<std::size_t>(v)];
        if (below > tail) {
            facts.low = v;
            break;
        }
    }
    uint64_t above = 0;
    facts.high = 0;
    for (int v = 255; v >= 0; --v) {
        above += facts.histogram[static_cast<std::size_t>(v)];
        if (above > tail) {
            facts.high = v;
            break;
        }
    }
    if (hasWidth && grey.width != 0 && grey.height != 0) {
        const uint32_t columns = (grey.width + kBlock - 1) / kBlock;
        const uint32_t rows = (grey.height + kBlock - 1) / kBlock;
        facts.background.assign(static_cast<std::size_t>(columns) * rows, 0);
        for (uint32_t y = 0; y < grey.height; ++y) {
            const unsigned char *line =
                grey.pixels.data() + static_cast<std::size_t>(y) * grey.width;
            unsigned char *blocks =
                facts.background.data() + static_cast<std::size_t>(y / kBlock) * columns;
            for (uint32_t x = 0, block = 0; x < grey.width; x += kBlock, ++block) {
                const unsigned char *end = line + std::min(x + kBlock, grey.width);
                blocks[block] = std::max(blocks[block], *std::max_element(line + x, end));
            }
        }
    }
    return facts;
}

bool HasContrast(const PageFacts &facts) {
    return facts.pixels != 0 && facts.high - facts.low >= kMinContrast;
}

ThresholdMeasure Measure(const PageFacts &facts, int threshold) {
    ThresholdMeasure m;
    if (facts.pixels == 0) {
        return m;
    }
    // White when p > 255 - threshold.
    const int cut = std::clamp(255 - threshold, -1, 255);
    uint64_t black = 0;
    for (int v = 0; v <= cut; ++v) {
        black += facts.histogram[static_cast<std::size_t>(v)];
    }
    m.blackFraction = static_cast<double>(black) / static_cast<double>(facts.pixels);
    m.whiteFraction = 1.0 - m.blackFraction;
    if (!facts.background.empty()) {
        const auto dark = std::count_if(facts.background.begin(), facts.background.end(),
                                        [cut](unsigned char v) { return v <= cut; });
        m.darkBackground = static_cast<double>(dark) / static_cast<double>(facts.background.size());
    }
    return m;
}

Choice ChooseMethod(Method method, const PageFacts &facts, int found, std::optional<int> otsu,
                    bool canSauvola) {
    Choice choice;
    auto take = [&](MapMethod chosen, std::optional<int> threshold) {
        choice.method = chosen;
        choice.threshold = threshold;
        choice.tried.push_back({chosen, threshold, {}, SetAsideReason::kNone});
        return choice;
    };
    // A global threshold where no local method can be had: Otsu's, or the driver's road for an
    // empty page, which has none.
    auto global = [&](const char *note) {
        choice.note = note;
        return otsu ? take(MapMethod::kOtsu, otsu)
                    : take(MapMethod::kDriver, found != 0 ? found : VELLORIS_FALLBACK_THRESHOLD);
    };
    switch (method) {
        case Method::kDriver:
            return take(MapMethod::kDriver, found != 0 ? found : VELLORIS_FALLBACK_THRESHOLD);
        case Method::kOtsu:
            if (otsu) {
                return take(MapMethod::kOtsu, otsu);
            }
            choice.note = "no Otsu threshold for an empty page; the driver's road instead";
            return take(MapMethod::kDriver, found != 0 ? found : VELLORIS_FALLBACK_THRESHOLD);
        case Method::kSauvola:
            if (canSauvola) {
                return take(MapMethod::kSauvola, std::nullopt);
            }
            return global(
                "Sauvola's window needs a page of known width larger than the window; "
                "Otsu's threshold instead");
        case Method::kAuto:
            break;
    }

    // 1. The driver's threshold.
    const ThresholdMeasure otsuMeasure = otsu ? Measure(facts, *otsu) : ThresholdMeasure{};
    const Verdict otsuFails = otsu ? GlobalCheck(facts, otsuMeasure)
                                   : Verdict{"there is none", SetAsideReason::kNoneFound};
    if (found == 0) {
        choice.tried.push_back({MapMethod::kDriver, std::nullopt, "AutoThreshold found no valley",
                                SetAsideReason::kNoValley});
    } else {
        const ThresholdMeasure driverMeasure = Measure(facts, found);
        Verdict why = GlobalCheck(facts, driverMeasure);
        if (why.Passed() && otsu && otsuFails.Passed()) {
            const double driverBlack = driverMeasure.blackFraction;
            const double otsuBlack = otsuMeasure.blackFraction;
            if (driverBlack > kMaxBlackRatio * otsuBlack) {
                char ratio[32];
                std::snprintf(ratio, sizeof ratio, "%.1f",
                              otsuBlack > 0 ? driverBlack / otsuBlack : 0.0);
                why = {"its map has " + std::string(ratio) + " times as much black as Otsu's (" +
                           Percent(driverBlack) + " against " + Percent(otsuBlack) + ")",
                       SetAsideReason::kMoreBlack};
            }
        }
        if (why.Passed()) {
            return take(MapMethod::kDriver, found);
        }
        choice.tried.push_back({MapMethod::kDriver, found, why.text, why.reason});
    }
    // 2. Otsu's threshold.
    if (otsu && otsuFails.Passed()) {
        return take(MapMethod::kOtsu, otsu);
    }
    if (!canSauvola) {
        return global(
            "no local method for a page of unknown width or smaller than Sauvola's window: "
            "Otsu's threshold all the same");
    }
    if (otsu) {
        choice.tried.push_back({MapMethod::kOtsu, otsu, otsuFails.text, otsuFails.reason});
    }
    // 3. Sauvola's local threshold.
    return take(MapMethod::kSauvola, std::nullopt);
}

bool SauvolaFits(uint32_t width, uint32_t height, const SauvolaSettings &settings) {
    const uint32_t half = static_cast<uint32_t>(settings.window / 2);
    // Leptonica holds an 8-bit page of fewer than 2^31 bytes, in rows of at most 2^24 - 1 words.
    const uint64_t words = (static_cast<uint64_t>(width) + 3) / 4;
    if (words > (1u << 24) - 1 || words * 4 * height >= (uint64_t{1} << 31)) {
        return false;
    }
    return half >= 2 && width >= 2 * half + 3 && height >= 2 * half + 3;
}

namespace {

// Tiles of about a megapixel keep Leptonica's sums of squares small.
uint32_t TilesAlong(uint32_t length) {
    return std::max<uint32_t>(1, length / 1024);
}

// Bytes per pixel of a tile that Leptonica's Sauvola holds at its peak: the bordered copy, the
// 32-bit sums and the 64-bit sums of squares, and those of its 32-bit mean of squares and 8-bit
// mean, deviation, threshold and map held beside them (about 16 bytes, measured), rounded up.
constexpr uint64_t kSauvolaTileBytesPerPixel = 20;

}  // namespace

uint64_t SauvolaMemory(uint32_t width, uint32_t height, const SauvolaSettings &settings) {
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    const uint64_t border = 2 * static_cast<uint64_t>(settings.window / 2 + 1);
    const uint64_t tileWidth = (width + TilesAlong(width) - 1) / TilesAlong(width) + border;
    const uint64_t tileHeight = (height + TilesAlong(height) - 1) / TilesAlong(height) + border;
    // The stretched copy, Leptonica's map and the driver's packing of it, and one tile's work.
    return pixels + 2 * (pixels / 8 + height * 8) +
           tileWidth * tileHeight * kSauvolaTileBytesPerPixel;
}

std::vector<unsigned char> SauvolaBitMap(const GreyView &grey, const PageFacts &facts,
                                         const SauvolaSettings &settings) {
    const auto width = static_cast<l_int32>(grey.width);
    const auto height = static_cast<l_int32>(grey.height);
    PixPtr pix(pixCreate(width, height, 8));
    if (!pix) {
        throw ImageError("no memory for Sauvola's binarization");
    }
    // Rows copied as bytes, then put in Leptonica's order of bytes within its 32-bit words.
    for (l_int32 y = 0; y < height; ++y) {
        std::memcpy(pixGetData(pix.get()) + y * pixGetWpl(pix.get()),
                    grey.pixels.data() + static_cast<std::size_t>(y) * grey.width, grey.width);
    }
    pixEndianByteSwap(pix.get());
    if (facts.high > facts.low &&
        pixGammaTRC(pix.get(), pix.get(), 1.0f, facts.low, facts.high) == nullptr) {
        throw ImageError("no memory for Sauvola's binarization");
    }
    const auto tilesX = static_cast<l_int32>(TilesAlong(grey.width));
    const auto tilesY = static_cast<l_int32>(TilesAlong(grey.height));
    PIX *bits = nullptr;
    if (pixSauvolaBinarizeTiled(pix.get(), settings.window / 2, static_cast<l_float32>(settings.k),
                                tilesX, tilesY, nullptr, &bits) != 0 ||
        bits == nullptr) {
        throw ImageError("Sauvola's binarization failed");
    }
    PixPtr map(bits);
    // Leptonica's 1 is black; the driver's is white. Its rows start on whole words, the driver's
    // run on: each row's bytes are inverted and shifted to the bit where the row starts.
    std::vector<unsigned char> packed((grey.pixels.size() + 7) / 8 + 1, 0);
    const std::size_t rowBytes = (grey.width + 7) / 8;
    const unsigned lastBits = grey.width % 8;
    for (l_int32 y = 0; y < height; ++y) {
        const l_uint32 *line = pixGetData(map.get()) + y * pixGetWpl(map.get());
        const std::size_t start = static_cast<std::size_t>(y) * grey.width;
        unsigned char *out = packed.data() + start / 8;
        const unsigned shift = start % 8;
        for (std::size_t b = 0; b < rowBytes; ++b) {
            unsigned value = ~GET_DATA_BYTE(line, b) & 0xFFu;
            if (b + 1 == rowBytes && lastBits != 0) {
                value &= 0xFFu << (8 - lastBits);  // the pixels past the row's end
            }
            out[b] |= static_cast<unsigned char>(value >> shift);
            out[b + 1] |= static_cast<unsigned char>((value << (8 - shift)) & 0xFFu);
        }
    }
    packed.pop_back();
    return packed;
}

std::string LostPageMessage(const PageFacts &facts, double whiteFraction) {
    if (!HasContrast(facts)) {
        return {};
    }
    const std::string lost = OneColour(whiteFraction, 1.0 - whiteFraction);
    return lost.empty() ? lost : "the map is " + lost;
}

}  // namespace vpages
