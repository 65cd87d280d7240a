// Which method makes a page's map in `velloris auto`. The driver's AutoThreshold finds a
// threshold from the size curve alone, and on a shaded, blurred or faint scan that threshold (or
// the 128 used when it finds none) can give a map that has lost the text. The tool checks the
// threshold against what the page's grey values say and, when it fails, falls back to Otsu's
// global threshold and then to Sauvola's local one (by Leptonica).
//
// The chain of --method auto, in order:
//   1. driver: AutoThreshold's threshold, when it found one that is plausible: on a page with
//      contrast its map is at least half white and at most 99.5% white, it turns at most 0.2%
//      of the page's background (the brightest pixel of each 32 x 32 block) black, and, when
//      Otsu's threshold is plausible too, it makes at most 1.6 times as many pixels black;
//   2. otsu: Otsu's threshold, when it passes the same checks but the last;
//   3. sauvola: Sauvola's local threshold, when the page's width is known and the page is
//      larger than the window; otherwise Otsu's threshold all the same.
#ifndef VELLORIS_PAGES_PAGE_METHODS_H
#define VELLORIS_PAGES_PAGE_METHODS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pages/image_reader.h"
#include "velloris_pages.h"

namespace vpages {

// What --method asks for.
enum class Method { kAuto, kDriver, kOtsu, kSauvola };

// What made a page's map, as the summary's `method` column names it.
enum class MapMethod { kDriver, kOtsu, kSauvola, kGiven };

// "driver", "otsu", "sauvola" or "given".
const char *MapMethodName(MapMethod method);

struct SauvolaSettings {
    int window = 51;  // side of the square window in pixels
    double k = 0.6;   // how far below the window's mean the threshold sits where it has no contrast
};

// What the checks read from one page, made once from its grey pixels.
struct PageFacts {
    std::array<uint64_t, 256> histogram{};
    uint64_t pixels = 0;
    // Darkest and brightest grey values once the darkest and the brightest 0.5% are left out.
    int low = 0;
    int high = 0;
    // The brightest value of each 32 x 32 block, which on a page of text is its paper; empty
    // when the width is unknown.
    std::vector<unsigned char> background;
};

// `grey` with its width, or only its pixels when `hasWidth` is false (a raw input without
// --width).
PageFacts MeasurePage(const GreyView &grey, bool hasWidth);

// Whether the grey page has contrast enough for a map that is all one colour to have lost it.
bool HasContrast(const PageFacts &facts);

// How a global threshold t (driver's convention: t makes the t highest grey values white) would
// binarize the page.
struct ThresholdMeasure {
    double whiteFraction = 0;
    double blackFraction = 0;
    double darkBackground = 0;  // share of the background blocks that t makes black
};
ThresholdMeasure Measure(const PageFacts &facts, int threshold);

// Why the chain set a method aside, as velloris_pages.h numbers it; kNone for the one taken.
enum class SetAsideReason {
    kNone = 0,
    kNoValley = VELLORIS_SET_ASIDE_NO_VALLEY,
    kOneColour = VELLORIS_SET_ASIDE_ONE_COLOUR,
    kLittleWhite = VELLORIS_SET_ASIDE_LITTLE_WHITE,
    kDarkBackground = VELLORIS_SET_ASIDE_DARK_BACKGROUND,
    kMoreBlack = VELLORIS_SET_ASIDE_MORE_BLACK,
    kNoneFound = VELLORIS_SET_ASIDE_NONE_FOUND,
};

// One method the policy looked at, in the order it did, and why it was set aside (empty for the
// one chosen).
struct Tried {
    MapMethod method = MapMethod::kDriver;
    std::optional<int> threshold;  // empty for a local method
    std::string setAside;
    SetAsideReason reason = SetAsideReason::kNone;
};

// "the driver's threshold 213", "Otsu's threshold 140" or "Sauvola's map", for messages.
std::string TriedName(const Tried &tried);

// The policy's decision for one page.
struct Choice {
    MapMethod method = MapMethod::kDriver;
    std::optional<int> threshold;  // the global threshold; empty for sauvola
    std::vector<Tried> tried;
    // A note when the chain ends early: no local method for a page without a known width.
    std::string note;
};

// The choice for a page: `found` is AutoThreshold's result (0 for none), `otsu` Otsu's threshold
// (empty when there is none, an empty page). Writes nothing; computes no map.
Choice ChooseMethod(Method method, const PageFacts &facts, int found, std::optional<int> otsu,
                    bool canSauvola);

// Whether Sauvola's window fits a page of this size (Leptonica needs the page at least a window
// and a little more on each side).
bool SauvolaFits(uint32_t width, uint32_t height, const SauvolaSettings &settings);

// The memory Sauvola's binarization of a page of this size takes beside the grey page: the
// stretched copy, the map in two packings, and Leptonica's working pictures of one tile with its
// border (sums, sums of squares, mean, deviation and threshold).
uint64_t SauvolaMemory(uint32_t width, uint32_t height, const SauvolaSettings &settings);

// Sauvola's local binarization of `grey` by Leptonica, as the driver packs its bit map: pixel j
// in bit 7 - j % 8 of byte j / 8, 1 = white, rows not aligned, the low bits of a partial last
// byte 0. The grey values are first stretched from facts.low..facts.high to 0..255, so that k
// means the same on a faint page as on a page of full contrast (Sauvola's formula takes the
// spread of the window against a fixed 128). Throws ImageError when Leptonica fails. `grey` is
// not changed.
std::vector<unsigned char> SauvolaBitMap(const GreyView &grey, const PageFacts &facts,
                                         const SauvolaSettings &settings);

// The message of a map that has lost the page: "the map is 99.9% white" when more than 99.5% of
// its pixels are one colour and the grey page has contrast; empty otherwise.
std::string LostPageMessage(const PageFacts &facts, double whiteFraction);

}  // namespace vpages

#endif
