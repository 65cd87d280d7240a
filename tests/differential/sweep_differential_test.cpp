// AutoThreshold against the plain reading of the sweep (per-pixel binarization, the plain
// coder's stream, the search): the four rows of the curve table, the threshold found, and every
// field of the driver and both maps after the call, for thresholds before the call inside and
// outside 0..255, on the caller's thread alone (VELLORIS_THREADS unset) and shared among 1, 2, 3,
// 7 and 16 threads; the C interface's velloris_auto_threshold on the same pixels with engines of
// 1, 2, 3, 7, 16 and every processor's threads. Also the bound on the heap that the call takes
// beyond the image and its maps.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "autothreshold/size_sweep.h"
#include "velloris_engine.h"
#include "tests/reference/reference.h"
#include "tests/support/fault_heap.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::LoadBytes;
using testsupport::Random;
using testsupport::ReadFile;
using testsupport::Snapshot;
using testsupport::ThreadsSetting;

constexpr VellorisLong kSentinel = -123456;
constexpr int kThresholdsBefore[] = {128, 0, 256, -5, 1000, INT_MIN};
// The VELLORIS_THREADS values every image is swept with; null leaves it unset.
constexpr const char *kThreadSettings[] = {nullptr, "1", "2", "3", "7", "16"};

// The engines' threads every image is swept with by the C interface.
constexpr unsigned kEngineThreads[] = {1, 2, 3, 7, 16, 0};

// The C interface on the same pixels: the same rows and threshold, with entry 255 of rows 1 to
// 3 written as 0; one engine for each setting of threads.
void ExpectEngineMatches(const Bytes &pixels, const int32_t (&expected)[4][256],
                         int32_t expectedThreshold, const std::string &label) {
    for (unsigned threads : kEngineThreads) {
        const std::string name = label + ", engine of " + std::to_string(threads) + " threads";
        velloris_engine *engine = velloris_engine_new(threads);
        ASSERT_NE(engine, nullptr) << name;
        {
            int32_t table[4][256];
            for (auto &row : table) {
                for (auto &entry : row) {
                    entry = static_cast<int32_t>(kSentinel);
                }
            }
            int found = -1;
            ASSERT_EQ(velloris_auto_threshold(engine, pixels.data(), pixels.size(), table, &found),
                      VELLORIS_OK)
                << name;
            EXPECT_EQ(found, expectedThreshold) << name;
            for (int r = 0; r < 4; ++r) {
                for (int t = 0; t < 256; ++t) {
                    const int32_t want = r != 0 && t == 255 ? 0 : expected[r][t];
                    ASSERT_EQ(table[r][t], want) << name << " row " << r << " t " << t;
                }
            }
        }
        velloris_engine_free(engine);
    }
}

void ExpectSweepMatches(const Bytes &pixels, const std::string &label) {
    const auto size = static_cast<uint32_t>(pixels.size());
    int32_t expected[4][256];
    for (auto &row : expected) {
        for (auto &entry : row) {
            entry = static_cast<int32_t>(kSentinel);
        }
    }
    const int32_t expectedThreshold = reference::Sweep(pixels.data(), size, expected);
    ExpectEngineMatches(pixels, expected, expectedThreshold, label);

    // Unset, every threshold before the call; with threads, one each in turn.
    struct Run {
        const char *threads;
        int before;
    };
    std::vector<Run> runs;
    for (int before : kThresholdsBefore) {
        runs.push_back({nullptr, before});
    }
    for (size_t k = 1; k < std::size(kThreadSettings); ++k) {
        runs.push_back({kThreadSettings[k], kThresholdsBefore[k % std::size(kThresholdsBefore)]});
    }
    for (const Run &run : runs) {
        const int before = run.before;
        ThreadsSetting setting(run.threads);
        const std::string name =
            label + (run.threads == nullptr ? "" : ", " + std::string(run.threads) + " threads");
        testsupport::ResetDriver();
        ASSERT_EQ(InitDriver(), 1);
        if (!pixels.empty()) {
            ASSERT_EQ(LoadBytes(pixels), 1) << name;
        }
        ASSERT_EQ(EnableAcquire(), 1);
        ASSERT_EQ(SetThreshold(before), 1);
        VellorisLong table[4][256];
        for (auto &row : table) {
            for (auto &entry : row) {
                entry = kSentinel;
            }
        }
        int found = -1;
        ASSERT_EQ(AutoThreshold(table, &found), 1) << name;
        EXPECT_EQ(found, expectedThreshold) << name;
        for (int r = 0; r < 4; ++r) {
            for (int t = 0; t < 256; ++t) {
                ASSERT_EQ(table[r][t], expected[r][t]) << name << " row " << r << " t " << t;
            }
        }
        const testsupport::MapsSnapshot after = Snapshot();
        EXPECT_EQ(after.threshold, before) << name;
        EXPECT_EQ(after.acquire, 1) << name;
        EXPECT_EQ(after.pixelCount, pixels.size()) << name;
        Bytes byteMap;
        Bytes bitMap;
        reference::Binarize(pixels.data(), size, before, &byteMap, &bitMap);
        EXPECT_TRUE(after.byteMap == byteMap) << name << " byte map at " << before;
        EXPECT_TRUE(after.bitMap == bitMap) << name << " bit map at " << before;
        int threshold = 0;
        ASSERT_EQ(QueryThresholdValue(&threshold), 1);
        EXPECT_EQ(threshold, before);
    }
}

// A page: light paper with grain, dark strokes, one grey value left out.
Bytes Page(uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes pixels(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            int value = 200 + static_cast<int>(x * 40 / width) + static_cast<int>(random() % 9) - 4;
            if ((y % 24) > 14 && (x / 3) % 5 < 2 && (x / 40) % 3 != 0) {
                value = 30 + static_cast<int>(random() % 40);
            }
            if (value == 222) {
                value = 223;
            }
            pixels[size_t{y} * width + x] = static_cast<unsigned char>(value < 255 ? value : 255);
        }
    }
    return pixels;
}

TEST(SweepDifferential, SmallAndOddSizes) {
    ExpectSweepMatches({}, "empty");
    for (size_t count = 1; count <= 40; ++count) {
        ExpectSweepMatches(Random(count, static_cast<uint32_t>(count), 256),
                           "random " + std::to_string(count));
    }
    // Either side of whole blocks of pixels, with a partial block after them.
    for (size_t count : {511u, 512u, 513u, 1023u, 1025u, 4097u}) {
        ExpectSweepMatches(Random(count, static_cast<uint32_t>(count), 256),
                           "random " + std::to_string(count));
    }
}

TEST(SweepDifferential, StructuredImages) {
    ExpectSweepMatches(Bytes(100000, 0xFF), "all white");
    ExpectSweepMatches(Bytes(100003, 0x00), "all black");
    ExpectSweepMatches(Bytes(77777, 0x80), "one grey value");
    Bytes ramp;
    for (int i = 0; i < 200000; ++i) {
        ramp.push_back(static_cast<unsigned char>(i / 781));
    }
    ExpectSweepMatches(ramp, "ramp");
    ExpectSweepMatches(Random(300001, 5, 16), "16 levels");
    ExpectSweepMatches(Random(123457, 6, 256), "noise");
    ExpectSweepMatches(Random(200000, 7, 2), "two levels");
    ExpectSweepMatches(Page(600, 500, 8), "page");
    ExpectSweepMatches(Page(613, 389, 9), "odd page");
}

TEST(SweepDifferential, GeneratedScanAndRealImages) {
    ExpectSweepMatches(ReadFile(VELLORIS_GENERATED_SCAN), "generated");
    const char *folder = std::getenv("VELLORIS_FIXTURES");
    ASSERT_NE(folder, nullptr) << "VELLORIS_FIXTURES names the folder of real-image fixtures";
    for (const char *name : {"camera", "coins", "moon", "page", "text", "pdf_page"}) {
        const Bytes pixels = ReadFile(std::string(folder) + "/" + name + ".raw");
        ASSERT_FALSE(pixels.empty()) << name;
        ExpectSweepMatches(pixels, name);
    }
}

// Noise that fills the table many times over, broken by runs, with the grey values 100 to 159 met
// only late and once or twice each: the bit maps of neighbouring thresholds then agree over long
// stretches and part company at single pixels, on either side of the previous parting point, at the
// edges of bytes and of pixel blocks, beside one another and in the partial block at the end.
Bytes LateGreyValues(uint32_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes pixels(size);
    for (auto &p : pixels) {
        const auto v = static_cast<unsigned>(random() % 196);
        p = static_cast<unsigned char>(v < 100 ? v : v + 60);
    }
    // Stretches of black and of white, which the coder takes along its run strings.
    for (uint32_t start = 1000; start + 3000 < size; start += 7919) {
        const auto length = static_cast<uint32_t>(64 + random() % 2900);
        const auto value = static_cast<unsigned char>(start % 2 == 0 ? 0 : 255);
        std::fill(pixels.begin() + start, pixels.begin() + start + length, value);
    }
    const uint32_t places[] = {
        40000,  8 * 8192 - 1, 8 * 8192, 8 * 8192 + 8, 512 * 150, 512 * 150 - 1, 512 * 151 + 7,
        90001,  90002,        120000,   110000,       100000,    150000,        140000,
        130000, 160007,       160008,   200000,       size - 1,  size - 2,      size - 9,
    };
    unsigned value = 100;
    for (uint32_t place : places) {
        pixels[place] = static_cast<unsigned char>(value++);
    }
    // The rest of the values in a scattered order, some of them twice.
    while (value < 160) {
        const auto place = static_cast<uint32_t>(30000 + random() % (size - 30000));
        pixels[place] = static_cast<unsigned char>(value);
        if (value % 3 == 0) {
            pixels[static_cast<uint32_t>(30000 + random() % (size - 30000))] =
                static_cast<unsigned char>(value);
        }
        ++value;
    }
    return pixels;
}

// Noise without the grey values 100 to 159, then 100 to 119 once each, the lower ones earlier,
// about 8200 bit map bytes apart: every threshold from 137 to 156 parts from the one before
// earlier than the one before did, so more places are worth keeping than there is room for.
Bytes FallingPartings(uint32_t seed) {
    constexpr uint32_t kStepBytes = 8200;
    constexpr uint32_t kValues = 20;
    std::mt19937 random(seed);
    Bytes pixels(8 * kStepBytes * (kValues + 1) + 7);
    for (auto &p : pixels) {
        const auto v = static_cast<unsigned>(random() % 196);
        p = static_cast<unsigned char>(v < 100 ? v : v + 60);
    }
    for (uint32_t k = 0; k < kValues; ++k) {
        pixels[8 * kStepBytes * (k + 1) + k % 8] = static_cast<unsigned char>(100 + k);
    }
    return pixels;
}

TEST(SweepDifferential, ThresholdsThatPartLate) {
    ExpectSweepMatches(LateGreyValues(250003, 11), "late grey values");
    ExpectSweepMatches(LateGreyValues(262144, 12), "late grey values, whole blocks");
    ExpectSweepMatches(FallingPartings(13), "partings that fall further than there is room for");
}

// The curve measured in ranges of thresholds, each range in a block of its own and in no set
// order, then completed: the sizes of the plain reading, whatever the split. (This is how
// measures running side by side share one summary of the image.)
void ExpectRangesMatch(const Bytes &pixels, const std::string &name) {
    const auto size = static_cast<uint32_t>(pixels.size());
    int32_t expected[4][256];
    reference::Sweep(pixels.data(), size, expected);
    const velloris::CutKernel kernel = velloris::WidestCutKernel();
    std::vector<unsigned char> summaryBlock(velloris::SweepSummaryBytes(size));
    velloris::SweepImage image;
    velloris::SummariseImage(pixels.data(), size, kernel, summaryBlock.data(), &image);
    const std::vector<std::vector<std::pair<int32_t, int32_t>>> splits = {
        {{200, 255}, {0, 0}, {1, 99}, {100, 199}},
        {{37, 37}, {0, 36}, {38, 254}, {255, 255}},
        {{128, 255}, {0, 127}},
    };
    for (const auto &split : splits) {
        uint32_t sizes[256];
        std::fill(std::begin(sizes), std::end(sizes), 0xDEADBEEFu);
        for (const auto &[first, last] : split) {
            // Each range's block is fresh and filled with junk: nothing may carry over.
            std::vector<uint64_t> block((velloris::SweepMeasureBytes(size) + 7) / 8,
                                        0xA5A5A5A5A5A5A5A5u);
            velloris::MeasureSizeRange(image, block.data(), image.keptStates, first, last, sizes);
        }
        velloris::FillRepeatedSizes(image, sizes);
        for (int t = 0; t < 256; ++t) {
            ASSERT_EQ(sizes[t], static_cast<uint32_t>(expected[0][t])) << name << " t " << t;
        }
    }
}

TEST(SweepDifferential, RangesMeasuredApart) {
    ExpectRangesMatch(Page(600, 500, 21), "page");
    ExpectRangesMatch(Random(300001, 22, 16), "16 levels");
    ExpectRangesMatch(LateGreyValues(250003, 23), "late grey values");
    ExpectRangesMatch(ReadFile(VELLORIS_GENERATED_SCAN), "generated");
}

// The heap that the call takes beyond the image and its maps: one working block, bounded
// whatever the image size, and nothing left behind.
TEST(SweepHeap, StaysUnderFourMebibytes) {
    // The caller's thread alone; tests/threads bounds the heap of the threads beside it.
    ThreadsSetting setting(nullptr);
    // 2^29 pixels is the first size with the most blocks and the most kept states.
    for (uint32_t size : {1u, 5000u, 2480u * 3508u, 200000000u, 1u << 29, 4294967295u}) {
        EXPECT_LT(velloris::SizeCurveWorkspaceBytes(size), 4u << 20) << size;
    }
    const Bytes pixels = Page(2480, 700, 3);
    testsupport::ResetDriver();
    ASSERT_EQ(LoadBytes(pixels), 1);
    const long long held = faultheap::LiveBytes();
    faultheap::ResetPeakBytes();
    VellorisLong table[4][256];
    int found = -1;
    ASSERT_EQ(AutoThreshold(table, &found), 1);
    EXPECT_EQ(faultheap::LiveBytes(), held);
    EXPECT_GT(faultheap::PeakBytes(), held);
    EXPECT_LT(faultheap::PeakBytes() - held, 4 << 20);
}

}  // namespace
