// The chain of `velloris auto` at and beside each of its bounds, on pages described by their
// histograms: a page's facts are what the chain reads, so each case sets exactly the share of
// black, of white and of dark background that a bound is about.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pages/page_methods.h"
#include "velloris_pages.h"

namespace {

using vpages::ChooseMethod;
using vpages::MapMethod;
using vpages::Method;
using vpages::PageFacts;
using vpages::SetAsideReason;

// A page of 10000 pixels: `counts` pixels at each grey value given, the rest white (255), and
// 1000 background blocks of which `darkBlocks` hold nothing brighter than grey 0.
PageFacts Facts(std::vector<std::pair<int, uint64_t>> counts, int darkBlocks = 0) {
    PageFacts facts;
    facts.pixels = 10000;
    uint64_t given = 0;
    for (const auto &[value, count] : counts) {
        facts.histogram[static_cast<std::size_t>(value)] += count;
        given += count;
    }
    facts.histogram[255] += facts.pixels - given;
    // Past the 0.5% tails, as the reader's measure finds them.
    const uint64_t tail = facts.pixels / 200;
    uint64_t below = 0;
    for (int v = 0; v < 256; ++v) {
        below += facts.histogram[static_cast<std::size_t>(v)];
        if (below > tail) {
            facts.low = v;
            break;
        }
    }
    uint64_t above = 0;
    for (int v = 255; v >= 0; --v) {
        above += facts.histogram[static_cast<std::size_t>(v)];
        if (above > tail) {
            facts.high = v;
            break;
        }
    }
    facts.background.assign(1000, 255);
    for (int i = 0; i < darkBlocks; ++i) {
        facts.background[static_cast<std::size_t>(i)] = 0;
    }
    return facts;
}

struct ChainCase {
    const char *name;
    PageFacts facts;
    int found;  // AutoThreshold's threshold, 0 for none
    int otsu;   // -1 for none
    bool canSauvola;
    MapMethod method;                      // what the chain takes
    int threshold;                         // its threshold, -1 for Sauvola's map
    std::vector<SetAsideReason> setAside;  // in the order tried
};

// A threshold t makes grey values above 255 - t white: 200 keeps grey 56..255 white, 100 keeps
// 156..255 white.
std::vector<ChainCase> Cases() {
    using R = SetAsideReason;
    std::vector<ChainCase> cases = {
        // The driver's threshold at exactly half white passes; one pixel less does not.
        {"half white passes", Facts({{0, 5000}}), 200, -1, true, MapMethod::kDriver, 200, {}},
        {"under half white",
         Facts({{0, 5001}}),
         200,
         -1,
         true,
         MapMethod::kSauvola,
         -1,
         {R::kLittleWhite}},
        // 99.5% white is a map; more is a lost page. The pixel or two at grey 60, white in the
        // map, give the page its contrast: its darkest value past the 0.5% tail is 60.
        {"99.5% white passes",
         Facts({{0, 50}, {60, 1}}),
         200,
         -1,
         true,
         MapMethod::kDriver,
         200,
         {}},
        {"over 99.5% white",
         Facts({{0, 49}, {60, 2}}),
         200,
         -1,
         true,
         MapMethod::kSauvola,
         -1,
         {R::kOneColour}},
        // A page whose middle 99% spans fewer than 40 grey values has nothing to lose: the
        // driver's threshold is taken whatever its map.
        {"no contrast", Facts({{220, 9990}}), 200, -1, true, MapMethod::kDriver, 200, {}},
        // 0.2% of the background blocks black passes; 0.3% does not.
        {"dark background at the bound",
         Facts({{0, 1000}}, 2),
         200,
         -1,
         true,
         MapMethod::kDriver,
         200,
         {}},
        {"dark background past the bound",
         Facts({{0, 1000}}, 3),
         200,
         -1,
         true,
         MapMethod::kSauvola,
         -1,
         {R::kDarkBackground}},
        // Against a plausible Otsu: 1.6 times its black passes, more goes to Otsu. The driver's
        // map (100) is black at 0..155, Otsu's (200) at 0..55.
        {"1.6 times Otsu's black",
         Facts({{0, 1000}, {120, 600}}),
         100,
         200,
         true,
         MapMethod::kDriver,
         100,
         {}},
        {"more than 1.6 times Otsu's black",
         Facts({{0, 1000}, {120, 601}}),
         100,
         200,
         true,
         MapMethod::kOtsu,
         200,
         {R::kMoreBlack}},
        // No valley: Otsu's threshold when it is plausible, else Sauvola's map.
        {"no valley, Otsu plausible",
         Facts({{0, 1000}}),
         0,
         100,
         true,
         MapMethod::kOtsu,
         100,
         {R::kNoValley}},
        {"no valley, Otsu implausible",
         Facts({{0, 1000}, {120, 5000}}),
         0,
         100,
         true,
         MapMethod::kSauvola,
         -1,
         {R::kNoValley, R::kLittleWhite}},
        {"no valley, no Otsu",
         Facts({{0, 1000}}),
         0,
         -1,
         true,
         MapMethod::kSauvola,
         -1,
         {R::kNoValley}},
        // Without a local method the chain ends on Otsu's threshold all the same.
        {"no Sauvola",
         Facts({{0, 1000}, {120, 5000}}),
         0,
         100,
         false,
         MapMethod::kOtsu,
         100,
         {R::kNoValley}},
        {"no Sauvola, no Otsu",
         Facts({{0, 1000}}),
         0,
         -1,
         false,
         MapMethod::kDriver,
         VELLORIS_FALLBACK_THRESHOLD,
         {R::kNoValley}},
    };
    return cases;
}

void PrintTo(const ChainCase &c, std::ostream *os) {
    *os << c.name;
}

class Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Chain, TakesTheFirstPlausibleMethod) {
    const ChainCase &c = GetParam();
    const auto choice =
        ChooseMethod(Method::kAuto, c.facts, c.found,
                     c.otsu < 0 ? std::nullopt : std::optional<int>(c.otsu), c.canSauvola);
    EXPECT_EQ(choice.method, c.method);
    EXPECT_EQ(choice.threshold.value_or(-1), c.threshold);
    std::vector<SetAsideReason> setAside;
    for (const auto &tried : choice.tried) {
        if (!tried.setAside.empty()) {
            setAside.push_back(tried.reason);
        } else {
            EXPECT_EQ(tried.reason, SetAsideReason::kNone) << "the method taken has no reason";
        }
    }
    EXPECT_EQ(setAside, c.setAside);
}

INSTANTIATE_TEST_SUITE_P(Bounds, Chain, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ChainCase> &param) {
                             std::string name = param.param.name;
                             for (char &c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// A method asked for by name is taken, with the driver's road where it has nothing to give.
TEST(ChainForced, AMethodAskedForIsTakenOrFallsBackSaying) {
    const PageFacts facts = Facts({{0, 9000}});  // every global check fails on it
    auto driver = ChooseMethod(Method::kDriver, facts, 0, 100, true);
    EXPECT_EQ(driver.method, MapMethod::kDriver);
    EXPECT_EQ(driver.threshold, VELLORIS_FALLBACK_THRESHOLD);
    auto otsu = ChooseMethod(Method::kOtsu, facts, 200, std::nullopt, true);
    EXPECT_EQ(otsu.method, MapMethod::kDriver);
    EXPECT_EQ(otsu.threshold, 200);
    EXPECT_FALSE(otsu.note.empty());
    auto sauvola = ChooseMethod(Method::kSauvola, facts, 200, 100, false);
    EXPECT_EQ(sauvola.method, MapMethod::kOtsu);
    EXPECT_EQ(sauvola.threshold, 100);
    EXPECT_FALSE(sauvola.note.empty());
}

// Sauvola's map is offered only for pages the image library can hold: under 2^31 bytes of 8-bit
// pixels, in rows of fewer than 2^24 words, and larger than the window on each side.
TEST(SauvolaFitsThePage, OnlyWhatTheWindowAndTheImageLibraryHold) {
    vpages::SauvolaSettings settings;
    settings.window = 51;
    EXPECT_TRUE(vpages::SauvolaFits(4000, 4000, settings));
    EXPECT_TRUE(vpages::SauvolaFits(53, 53, settings));
    EXPECT_FALSE(vpages::SauvolaFits(52, 4000, settings));
    EXPECT_FALSE(vpages::SauvolaFits(65536, 32768, settings));  // 2^31 pixels
    EXPECT_TRUE(vpages::SauvolaFits(65536, 32767, settings));
    settings.window = 5;
    EXPECT_FALSE(vpages::SauvolaFits(1u << 26, 7, settings));  // a row of 2^24 words
}

}  // namespace
