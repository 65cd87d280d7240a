// The sweep split into ranges, as the threads of a parallel AutoThreshold measure it: how the
// thresholds are split, and that ranges measured apart, each in a block of its own, and ranges
// cut short while they are measured give the plain reading's sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "autothreshold/size_sweep.h"
#include "tests/reference/reference.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::Random;
using velloris::SweepImage;

// ---- The split -----------------------------------------------------------------------------

struct SplitCase {
    const char *name;
    std::vector<std::pair<int, double>> work;  // thresholds with work; the rest have none
    double everyThreshold;                     // work of every threshold, before `work`
    uint32_t parts;
    double minimumWork;
    std::vector<int32_t> firsts;
};

TEST(SplitThresholds, RangesHoldEqualSharesOfTheWork) {
    const std::vector<SplitCase> cases = {
        {"even work, four parts", {}, 1, 4, 0, {0, 64, 128, 192}},
        {"even work, one part", {}, 1, 1, 0, {0}},
        {"even work, too little for more than two", {}, 1, 4, 100, {0, 128}},
        {"even work, too little for one", {}, 1, 4, 1000, {0}},
        {"no work at all", {}, 0, 8, 0, {0}},
        {"one threshold with work", {{10, 5}}, 0, 4, 0, {0}},
        {"two with work: no range without it", {{10, 1}, {20, 1}}, 0, 4, 0, {0, 11}},
        {"one threshold outweighs the rest",
         {{0, 1}, {1, 100}, {2, 1}, {3, 1}},
         0,
         4,
         0,
         {0, 2, 3}},
        {"the last threshold", {{254, 1}, {255, 1}}, 0, 3, 0, {0, 255}},
    };
    for (const SplitCase &c : cases) {
        double work[256];
        std::fill(std::begin(work), std::end(work), c.everyThreshold);
        for (const auto &[t, w] : c.work) {
            work[t] = w;
        }
        int32_t firsts[255];
        const uint32_t count = velloris::SplitThresholds(work, c.parts, c.minimumWork, firsts);
        EXPECT_EQ(std::vector<int32_t>(firsts, firsts + count), c.firsts) << c.name;
    }
}

TEST(SplitThresholds, AsManyRangesAsThresholdsWithWork) {
    double work[256];
    std::fill(std::begin(work), std::end(work), 1.0);
    int32_t firsts[255];
    const uint32_t count = velloris::SplitThresholds(work, 255, 0, firsts);
    // 256 thresholds in 255 ranges: the first takes two, each other range one.
    ASSERT_EQ(count, 255u);
    EXPECT_EQ(firsts[0], 0);
    for (uint32_t k = 1; k < count; ++k) {
        EXPECT_EQ(firsts[k], static_cast<int32_t>(k) + 1) << k;
    }
}

// ---- Ranges measured apart --------------------------------------------------------------------

// Noise without the grey values 100 to 159, then 100 to 105 once each, the lower ones earlier,
// about 8200 bit map bytes apart: thresholds 151 to 156 each part from the one before earlier
// than it did, where states kept for them let them resume.
Bytes FallingPartings() {
    constexpr uint32_t kStepBytes = 8200;
    constexpr uint32_t kValues = 6;
    std::mt19937 random(21);
    Bytes pixels(8 * kStepBytes * (kValues + 1) + 5);
    for (auto &p : pixels) {
        const auto v = static_cast<unsigned>(random() % 196);
        p = static_cast<unsigned char>(v < 100 ? v : v + 60);
    }
    for (uint32_t k = 0; k < kValues; ++k) {
        pixels[8 * kStepBytes * (kValues - k) + k] = static_cast<unsigned char>(100 + k);
    }
    return pixels;
}

struct Image {
    std::string name;
    Bytes pixels;
    std::vector<int64_t> sizes = {};  // row 0 of the plain reading
};

std::vector<Image> MakeImages() {
    std::vector<Image> images;
    for (size_t count : {1u, 7u, 300u, 511u}) {
        images.push_back({"random " + std::to_string(count) + ", within one block",
                          Random(count, static_cast<uint32_t>(count), 256)});
    }
    images.push_back({"random 4097", Random(4097, 4097, 256)});
    images.push_back({"16 levels", Random(30001, 5, 16)});
    images.push_back({"ramp", [] {
                          Bytes ramp;
                          for (int i = 0; i < 70000; ++i) {
                              ramp.push_back(static_cast<unsigned char>(i / 275));
                          }
                          return ramp;
                      }()});
    images.push_back({"falling partings", FallingPartings()});
    for (Image &image : images) {
        int32_t curves[4][256];
        reference::Sweep(image.pixels.data(), static_cast<uint32_t>(image.pixels.size()), curves);
        image.sizes.assign(curves[0], curves[0] + 256);
    }
    return images;
}

const std::vector<Image> &Images() {
    static const std::vector<Image> images = MakeImages();
    return images;
}

// The summary and blocks of one image, measured range by range.
class Sweep {
  public:
    explicit Sweep(const Bytes &pixels) : size_(static_cast<uint32_t>(pixels.size())) {
        summary_.resize(velloris::SweepSummaryBytes(size_));
        velloris::SummariseImage(pixels.data(), size_, velloris::WidestCutKernel(), summary_.data(),
                                 &image_);
        std::fill(std::begin(sizes_), std::end(sizes_), kUnmeasured);
    }
    const SweepImage &image() const { return image_; }
    uint32_t *sizes() { return sizes_; }

    // Measures first..last in a fresh block: the caller's (all kept states) or a worker's.
    void Measure(int32_t first, int32_t last, bool worker,
                 const velloris::RangeClaim *claim = nullptr) {
        const size_t bytes =
            worker ? velloris::SweepWorkerBytes(size_) : velloris::SweepMeasureBytes(size_);
        std::vector<max_align_t> block(bytes / sizeof(max_align_t) + 1);
        const uint32_t kept = worker ? velloris::SweepWorkerKeptStates(size_) : image_.keptStates;
        velloris::MeasureSizeRange(image_, block.data(), kept, first, last, sizes_, claim);
    }

    // Row 0 after the repeats are filled in, against the plain reading's.
    ::testing::AssertionResult Matches(const std::vector<int64_t> &expected) {
        velloris::FillRepeatedSizes(image_, sizes_);
        for (size_t t = 0; t < 256; ++t) {
            if (static_cast<int64_t>(sizes_[t]) != expected[t]) {
                return ::testing::AssertionFailure()
                       << "t " << t << ": " << sizes_[t] << ", expected " << expected[t];
            }
        }
        return ::testing::AssertionSuccess();
    }

    static constexpr uint32_t kUnmeasured = 0xDEADBEEF;

  private:
    uint32_t size_;
    Bytes summary_;
    SweepImage image_;
    uint32_t sizes_[256];
};

TEST(MeasureSizeRange, RangesMeasuredApartGiveThePlainSizes) {
    for (const Image &image : Images()) {
        for (uint32_t parts : {2u, 3u, 7u, 16u, 255u}) {
            Sweep sweep(image.pixels);
            double work[256];
            velloris::EstimateWork(sweep.image(), work);
            int32_t firsts[255];
            const uint32_t count = velloris::SplitThresholds(work, parts, 0, firsts);
            for (uint32_t k = 0; k < count; ++k) {
                sweep.Measure(firsts[k], k + 1 < count ? firsts[k + 1] - 1 : 255, k != 0);
            }
            EXPECT_TRUE(sweep.Matches(image.sizes)) << image.name << ", " << parts << " parts";
        }
    }
}

// A claim that gives the range's end as `end`, lowered to `cut` once `after` thresholds have
// been taken: another measure has taken over the thresholds from `cut` + 1 on.
struct ShrinkingClaim {
    int32_t end;
    int32_t cut;
    int after;
    int taken = 0;
    std::vector<int32_t> seen;

    static int32_t Take(void *context, int32_t threshold) {
        auto &claim = *static_cast<ShrinkingClaim *>(context);
        if (claim.taken == claim.after) {
            claim.end = claim.cut;
        }
        if (threshold > claim.end) {
            return claim.end;
        }
        ++claim.taken;
        claim.seen.push_back(threshold);
        return claim.end;
    }
};

TEST(MeasureSizeRange, ARangeCutShortStopsWhereTheRestIsTakenOver) {
    for (const Image &image : Images()) {
        for (int after : {0, 1, 2, 5}) {
            for (int32_t cut : {-1, 0, 40, 152, 154, 200, 254}) {
                Sweep sweep(image.pixels);
                ShrinkingClaim claim{255, cut, after, 0, {}};
                const velloris::RangeClaim range = {ShrinkingClaim::Take, &claim};
                sweep.Measure(0, 255, false, &range);
                // Nothing past the cut was written, and only claimed thresholds were.
                const int32_t stop = claim.seen.empty() ? -1 : claim.seen.back();
                for (int t = 0; t < 256; ++t) {
                    const bool claimed =
                        std::find(claim.seen.begin(), claim.seen.end(), t) != claim.seen.end();
                    if (!claimed) {
                        ASSERT_EQ(sweep.sizes()[t], Sweep::kUnmeasured)
                            << image.name << ", cut " << cut << " after " << after << ", t " << t;
                    }
                }
                // The rest, as the measure that took it over finds it.
                if (stop < 255) {
                    sweep.Measure(stop + 1, 255, true);
                }
                EXPECT_TRUE(sweep.Matches(image.sizes))
                    << image.name << ", cut " << cut << " after " << after;
            }
        }
    }
}

// The summary made in parts, as the threads of a large image make it, against one counted here
// pixel by pixel: the histogram, the first pixel of each grey value and each block's range.
TEST(SummariseBlocks, PartsMakeTheWholeSummary) {
    for (const Image &image : Images()) {
        const auto size = static_cast<uint32_t>(image.pixels.size());
        uint32_t histogram[256] = {};
        uint32_t firstPixel[256];
        std::fill(std::begin(firstPixel), std::end(firstPixel), size);
        for (uint32_t i = size; i-- != 0;) {
            ++histogram[image.pixels[i]];
            firstPixel[image.pixels[i]] = i;
        }
        for (uint32_t parts : {1u, 2u, 3u, 7u, 64u}) {
            Bytes summary(velloris::SweepSummaryBytes(size));
            SweepImage whole;
            velloris::LayOutImage(image.pixels.data(), size, velloris::WidestCutKernel(),
                                  summary.data(), &whole);
            for (uint32_t k = 0; k < parts; ++k) {
                velloris::SummaryPart part;
                velloris::SummariseBlocks(whole, summary.data(), whole.blocks * k / parts,
                                          whole.blocks * (k + 1) / parts, k + 1 == parts, &part);
                velloris::AddSummaryPart(part, &whole);
            }
            const std::string label = image.name + ", " + std::to_string(parts) + " parts";
            for (int v = 0; v < 256; ++v) {
                ASSERT_EQ(whole.histogram[v], histogram[v]) << label << ", grey " << v;
                ASSERT_EQ(whole.firstPixel[v], firstPixel[v]) << label << ", grey " << v;
            }
            for (uint32_t block = 0; block < whole.blocks; ++block) {
                const auto begin = image.pixels.begin() + block * whole.blockPixels;
                const auto [low, high] = std::minmax_element(begin, begin + whole.blockPixels);
                ASSERT_EQ(summary[2 * block], *low) << label << ", block " << block;
                ASSERT_EQ(summary[2 * block + 1], *high) << label << ", block " << block;
            }
        }
    }
}

TEST(EstimateWork, OnlyThresholdsThatChangeTheMapHaveWork) {
    for (const Image &image : Images()) {
        Sweep sweep(image.pixels);
        double work[256];
        velloris::EstimateWork(sweep.image(), work);
        for (int32_t t = 1; t < 256; ++t) {
            EXPECT_EQ(work[t] > 0, velloris::ThresholdChangesMap(sweep.image(), t))
                << image.name << ", t " << t;
        }
    }
}

}  // namespace
