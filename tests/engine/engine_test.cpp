// The C interface of velloris_engine.h: its statuses and what a failure leaves alone, the maps of
// velloris_binarize against the plain rule, the heap an engine takes (nothing after its first
// call on images of the same size or smaller), and engines on many threads at once. The sweep's
// results against the plain reading, and against AutoThreshold, are in tests/differential.
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "velloris_engine.h"
#include "tests/reference/reference.h"
#include "tests/support/fault_heap.h"
#include "tests/support/guarded_maps.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::Random;

struct Table : testsupport::FilledTable<int32_t> {
    Table() : FilledTable(-55555) {}
};

// The expected table of the C interface: the plain reading's, entry 255 of rows 1 to 3 at 0.
struct Expected {
    int32_t rows[4][256] = {};
    int32_t threshold = 0;
};
Expected ExpectedFor(const Bytes &pixels) {
    Expected expected;
    expected.threshold =
        reference::Sweep(pixels.data(), static_cast<uint32_t>(pixels.size()), expected.rows);
    for (int r = 1; r < 4; ++r) {
        expected.rows[r][255] = 0;
    }
    return expected;
}

bool SameTable(const int32_t (&a)[4][256], const int32_t (&b)[4][256]) {
    return std::memcmp(a, b, sizeof a) == 0;
}

// An engine for the test's lifetime.
class Engine {
  public:
    explicit Engine(unsigned threads) : engine_(velloris_engine_new(threads)) {}
    ~Engine() { velloris_engine_free(engine_); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    velloris_engine *get() const { return engine_; }

  private:
    velloris_engine *engine_;
};

// ---- Statuses --------------------------------------------------------------------------------

TEST(EngineStatus, ThreadsAbove64AreRefused) {
    for (unsigned threads : {0u, 1u, 2u, 64u}) {
        velloris_engine *engine = velloris_engine_new(threads);
        EXPECT_NE(engine, nullptr) << threads;
        velloris_engine_free(engine);
    }
    for (unsigned threads : {65u, 1000u, UINT_MAX}) {
        EXPECT_EQ(velloris_engine_new(threads), nullptr) << threads;
    }
    velloris_engine_free(nullptr);
}

TEST(EngineStatus, EachRefusalOfAutoThresholdWritesNothing) {
    Engine engine(1);
    ASSERT_NE(engine.get(), nullptr);
    const Bytes pixels = Random(1000, 1, 256);
    const unsigned char *data = pixels.data();
    const size_t tooMany = size_t{1} << 32;
    struct Case {
        const char *name;
        velloris_engine *engine;
        const unsigned char *pixels;
        size_t count;
        bool table;
        bool found;
        velloris_status status;
    };
    const Case cases[] = {
        {"no engine", nullptr, data, pixels.size(), true, true, VELLORIS_INVALID},
        {"no pixels", engine.get(), nullptr, 5, true, true, VELLORIS_INVALID},
        {"no table", engine.get(), data, pixels.size(), false, true, VELLORIS_INVALID},
        {"no found", engine.get(), data, pixels.size(), true, false, VELLORIS_INVALID},
        {"2^32 pixels", engine.get(), data, tooMany, true, true, VELLORIS_TOO_LARGE},
        {"2^64 - 1 pixels", engine.get(), data, SIZE_MAX, true, true, VELLORIS_TOO_LARGE},
    };
    for (const Case &c : cases) {
        Table table;
        int found = -3;
        EXPECT_EQ(
            velloris_auto_threshold(c.engine, c.pixels, c.count, c.table ? table.rows : nullptr,
                                    c.found ? &found : nullptr),
            c.status)
            << c.name;
        EXPECT_TRUE(table.Untouched()) << c.name;
        EXPECT_EQ(found, -3) << c.name;
    }
    // No pixels and no count is an empty image.
    Table table;
    int found = -3;
    EXPECT_EQ(velloris_auto_threshold(engine.get(), nullptr, 0, table.rows, &found), VELLORIS_OK);
    EXPECT_TRUE(SameTable(table.rows, ExpectedFor({}).rows));
    EXPECT_EQ(found, 0);
}

TEST(EngineStatus, EachRefusalOfBinarizeWritesNothing) {
    const Bytes pixels = Random(100, 2, 256);
    struct Case {
        const char *name;
        const unsigned char *pixels;
        size_t count;
        bool byteMap;
        bool bitMap;
        velloris_status status;
    };
    const Case cases[] = {
        {"no map", pixels.data(), pixels.size(), false, false, VELLORIS_INVALID},
        {"no pixels", nullptr, 8, true, true, VELLORIS_INVALID},
        {"no pixels, bit map", nullptr, 8, false, true, VELLORIS_INVALID},
        {"2^32 pixels", pixels.data(), size_t{1} << 32, true, true, VELLORIS_TOO_LARGE},
        {"2^32 pixels, byte map", pixels.data(), size_t{1} << 32, true, false, VELLORIS_TOO_LARGE},
    };
    for (const Case &c : cases) {
        Bytes byteMap(100, 0x5A);
        Bytes bitMap(13, 0x5A);
        EXPECT_EQ(velloris_binarize(c.pixels, c.count, 128, c.byteMap ? byteMap.data() : nullptr,
                                    c.bitMap ? bitMap.data() : nullptr),
                  c.status)
            << c.name;
        EXPECT_EQ(byteMap, Bytes(100, 0x5A)) << c.name;
        EXPECT_EQ(bitMap, Bytes(13, 0x5A)) << c.name;
    }
    unsigned char map = 0x5A;
    EXPECT_EQ(velloris_binarize(nullptr, 0, 128, &map, &map), VELLORIS_OK);
    EXPECT_EQ(map, 0x5A) << "an empty image has empty maps";
}

TEST(EngineStatus, TextsAndVersion) {
    const velloris_status statuses[] = {VELLORIS_OK, VELLORIS_INVALID, VELLORIS_NO_MEMORY,
                                        VELLORIS_TOO_LARGE};
    std::vector<std::string> texts;
    for (velloris_status status : statuses) {
        ASSERT_NE(velloris_status_text(status), nullptr);
        texts.emplace_back(velloris_status_text(status));
        EXPECT_FALSE(texts.back().empty());
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t j = i + 1; j < texts.size(); ++j) {
            EXPECT_NE(texts[i], texts[j]);
        }
    }
    // A value outside the enumeration is a C host's to pass (tests/engine/c_host.c).
    EXPECT_STREQ(velloris_version(), "0.3.0");
    char *driver = nullptr;
    ASSERT_EQ(GetDllDriverVersion(&driver), 1);
    EXPECT_STREQ(driver, "Velloris 32 bits Driver Version 0.02");
}

// ---- The heap ------------------------------------------------------------------------------

// Each allocation of an engine's first call fails in turn: the working block's gives
// VELLORIS_NO_MEMORY with nothing written; a block for a thread beside the caller only means
// fewer threads, and the same answer.
TEST(EngineHeap, EachAllocationInTurnFailsOrLeavesTheAnswerAlone) {
    const Bytes pixels = Random(300000, 3, 256);
    const Expected expected = ExpectedFor(pixels);
    for (unsigned threads : {1u, 8u}) {
        long points = 0;
        for (long n = 1;; ++n) {
            Engine engine(threads);
            ASSERT_NE(engine.get(), nullptr);
            Table table;
            int found = -3;
            faultheap::FailAllocation(n);
            const velloris_status status = velloris_auto_threshold(
                engine.get(), pixels.data(), pixels.size(), table.rows, &found);
            const bool fired = faultheap::Fired();
            faultheap::FailAllocation(0);
            if (!fired) {
                EXPECT_EQ(status, VELLORIS_OK);
                break;
            }
            ++points;
            if (n == 1) {
                EXPECT_EQ(status, VELLORIS_NO_MEMORY) << threads;
                EXPECT_TRUE(table.Untouched()) << threads;
                EXPECT_EQ(found, -3) << threads;
            } else {
                EXPECT_EQ(status, VELLORIS_OK) << threads << ", allocation " << n;
                EXPECT_TRUE(SameTable(table.rows, expected.rows)) << threads << ", " << n;
                EXPECT_EQ(found, expected.threshold) << threads << ", allocation " << n;
            }
        }
        EXPECT_EQ(points, threads == 1 ? 1 : 8) << "the working block and 7 helpers' blocks";
    }
    // No record for the engine: no engine.
    faultheap::FailAllocation(1);
    EXPECT_EQ(velloris_engine_new(1), nullptr);
    EXPECT_TRUE(faultheap::Fired());
    faultheap::FailAllocation(0);
}

// After an engine's first call, calls on images of the same size or smaller take nothing from
// the heap, whatever their content, and give what a fresh engine gives; a larger image grows the
// blocks once. A refused growth keeps the blocks the engine had. Freeing the engine gives back
// every block. (The results against the plain reading are in tests/differential.)
TEST(EngineHeap, NothingAfterTheFirstCallOnTheSameSizeOrSmaller) {
    constexpr uint32_t kLargest = 2480 * 500;  // a shared summary, and every kept state
    const std::vector<Bytes> images = {Random(kLargest, 7, 16),       Random(kLargest, 8, 4),
                                       Bytes(kLargest, 0x80),         Random(1u << 20, 9, 32),
                                       Random(300000, 10, 256),       Random(65535, 11, 256),
                                       Random(1001, 12, 256),         Bytes(),
                                       Random(kLargest - 2480, 13, 8)};
    struct Answer {
        int32_t rows[4][256];
        int found;
    };
    std::vector<Answer> fresh(images.size());
    for (size_t k = 0; k < images.size(); ++k) {
        Engine engine(1);
        ASSERT_EQ(velloris_auto_threshold(engine.get(), images[k].data(), images[k].size(),
                                          fresh[k].rows, &fresh[k].found),
                  VELLORIS_OK);
    }
    for (unsigned threads : {1u, 4u, 64u}) {
        const long blocksBefore = faultheap::LiveBlocks();
        velloris_engine *engine = velloris_engine_new(threads);
        ASSERT_NE(engine, nullptr);
        Table table;
        int found = 0;
        ASSERT_EQ(
            velloris_auto_threshold(engine, images[0].data(), images[0].size(), table.rows, &found),
            VELLORIS_OK);
        const long held = faultheap::LiveBlocks();
        const long allocations = faultheap::Allocations();
        for (size_t k = 0; k < images.size(); ++k) {
            ASSERT_EQ(velloris_auto_threshold(engine, images[k].data(), images[k].size(),
                                              table.rows, &found),
                      VELLORIS_OK);
            EXPECT_TRUE(SameTable(table.rows, fresh[k].rows)) << threads << ": image " << k;
            EXPECT_EQ(found, fresh[k].found) << threads << ": image " << k;
        }
        EXPECT_EQ(faultheap::Allocations(), allocations) << threads << " threads";
        EXPECT_EQ(faultheap::LiveBlocks(), held) << threads << " threads";
        // A larger image that the heap cannot make room for: refused, and the old blocks serve on.
        const Bytes larger = Random(kLargest + 2480, 14, 16);
        faultheap::FailAllocation(1);
        EXPECT_EQ(velloris_auto_threshold(engine, larger.data(), larger.size(), table.rows, &found),
                  VELLORIS_NO_MEMORY);
        faultheap::FailAllocation(0);
        const long afterRefusal = faultheap::Allocations();
        ASSERT_EQ(
            velloris_auto_threshold(engine, images[1].data(), images[1].size(), table.rows, &found),
            VELLORIS_OK);
        EXPECT_TRUE(SameTable(table.rows, fresh[1].rows)) << threads << " after the refusal";
        EXPECT_EQ(faultheap::Allocations(), afterRefusal) << threads << " threads";
        ASSERT_EQ(velloris_auto_threshold(engine, larger.data(), larger.size(), table.rows, &found),
                  VELLORIS_OK);
        EXPECT_GT(faultheap::Allocations(), afterRefusal) << threads << " threads";
        velloris_engine_free(engine);
        EXPECT_EQ(faultheap::LiveBlocks(), blocksBefore) << threads << " threads";
    }
}

// ---- velloris_binarize -----------------------------------------------------------------------

// The maps against the rule p > 255 - threshold, read plainly, for every kind of threshold and
// sizes around the byte and the kernels' groups; either map alone is the same as both.
TEST(EngineBinarize, MapsFollowTheRuleForAnyThreshold) {
    const int thresholds[] = {INT_MIN, -300, -1,  0,   1,   2,   100,  127,
                              128,     129,  254, 255, 256, 257, 1000, INT_MAX};
    for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{63},
                         size_t{64}, size_t{65}, size_t{1001}, size_t{32768}, size_t{70001}}) {
        const Bytes pixels = Random(count, static_cast<uint32_t>(count) + 1, 256);
        for (int threshold : thresholds) {
            Bytes byteMap(count);
            Bytes bitMap((count + 7) / 8, 0xEE);
            for (size_t j = 0; j < count; ++j) {
                const bool white = static_cast<long long>(pixels[j]) > 255LL - threshold;
                byteMap[j] = white ? 0xFF : 0x00;
                if (j % 8 == 0) {
                    bitMap[j / 8] = 0;
                }
                if (white) {
                    bitMap[j / 8] = static_cast<unsigned char>(bitMap[j / 8] | (0x80 >> (j % 8)));
                }
            }
            const std::string name =
                std::to_string(count) + " pixels at " + std::to_string(threshold);
            // One guard byte after each map, which no call may write.
            Bytes bothBytes(count + 1, 0x11);
            Bytes bothBits(bitMap.size() + 1, 0x11);
            Bytes onlyBytes(count + 1, 0x22);
            Bytes onlyBits(bitMap.size() + 1, 0x22);
            ASSERT_EQ(velloris_binarize(pixels.data(), count, threshold, bothBytes.data(),
                                        bothBits.data()),
                      VELLORIS_OK)
                << name;
            ASSERT_EQ(velloris_binarize(pixels.data(), count, threshold, onlyBytes.data(), nullptr),
                      VELLORIS_OK)
                << name;
            ASSERT_EQ(velloris_binarize(pixels.data(), count, threshold, nullptr, onlyBits.data()),
                      VELLORIS_OK)
                << name;
            byteMap.push_back(0x11);
            bitMap.push_back(0x11);
            EXPECT_EQ(bothBytes, byteMap) << name;
            EXPECT_EQ(bothBits, bitMap) << name;
            byteMap.back() = 0x22;
            bitMap.back() = 0x22;
            EXPECT_EQ(onlyBytes, byteMap) << name;
            EXPECT_EQ(onlyBits, bitMap) << name;
        }
    }
}

// The largest counts the interface takes, bit map alone, into a map that ends where a page that
// faults begins. The pixels are 0 (black at 128) but for the last eight, 0x80 and 0x7F in turn.
TEST(EngineBinarize, TheLargestCountsWriteTheBitMapToItsEndAndNoFurther) {
    constexpr size_t kLargest = UINT32_MAX;
    testsupport::SparsePixels pixels(kLargest);
    ASSERT_TRUE(pixels.ok());
    for (size_t j = kLargest - 8; j < kLargest; ++j) {
        pixels.data()[j] = j % 2 == 0 ? 0x80 : 0x7F;
    }
    struct Case {
        size_t count;
        Bytes end;  // the last bytes of the bit map
    };
    // The white pixels (0x80) are the even ones; the last byte starts at pixel 2^32 - 8. So
    // 2^32 - 7 pixels end in that pixel alone (80), 2^32 - 4 in four (white, black, white,
    // black: A0) and 2^32 - 1 in seven (AA); the byte before holds the black pixel 2^32 - 9.
    const Case cases[] = {
        {kLargest - 6, {0x00, 0x80}},
        {kLargest, {0x00, 0xAA}},
        {kLargest - 3, {0x00, 0xA0}},
    };
    for (const Case &c : cases) {
        const size_t length = c.count / 8 + (c.count % 8 != 0 ? 1 : 0);
        testsupport::GuardedBuffer bitMap(length);
        ASSERT_TRUE(bitMap.ok());
        ASSERT_EQ(velloris_binarize(pixels.data(), c.count, 128, nullptr, bitMap.data()),
                  VELLORIS_OK)
            << c.count;
        EXPECT_EQ(Bytes(bitMap.data(), bitMap.data() + 4096), Bytes(4096, 0x00)) << c.count;
        EXPECT_EQ(Bytes(bitMap.data() + length - c.end.size(), bitMap.data() + length), c.end)
            << c.count;
    }
}

// ---- Engines on many threads -----------------------------------------------------------------

// Eight threads, each with an engine of its own (half of them sharing their sweep with helper
// threads), on different images at once, several rounds each: every result equals the plain
// reading's, which is what one thread alone gives (tests/differential).
TEST(EngineThreads, EightEnginesOnEightThreadsAtOnce) {
    constexpr size_t kThreads = 8;
    std::vector<Bytes> images;
    std::vector<Expected> expected;
    for (uint32_t k = 0; k < kThreads; ++k) {
        images.push_back(k % 3 == 0 ? Random(200000 + 1000 * k, 20 + k, 256)
                                    : Random(60000 + 7 * k, 30 + k, 1 << (k % 8 + 1)));
        expected.push_back(ExpectedFor(images.back()));
    }
    std::vector<int> mismatches(kThreads, -1);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            velloris_engine *engine = velloris_engine_new(k % 2 == 0 ? 1 : 3);
            if (engine == nullptr) {
                return;
            }
            int wrong = 0;
            for (int round = 0; round < 3; ++round) {
                // Each round takes the next thread's image, so the images meet other engines.
                const size_t which = (k + static_cast<size_t>(round)) % kThreads;
                int32_t table[4][256];
                int found = -1;
                const velloris_status status = velloris_auto_threshold(
                    engine, images[which].data(), images[which].size(), table, &found);
                if (status != VELLORIS_OK || found != expected[which].threshold ||
                    !SameTable(table, expected[which].rows)) {
                    ++wrong;
                }
                Bytes byteMap(images[which].size());
                if (velloris_binarize(images[which].data(), images[which].size(), found,
                                      byteMap.data(), nullptr) != VELLORIS_OK) {
                    ++wrong;
                }
            }
            velloris_engine_free(engine);
            mismatches[k] = wrong;
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (size_t k = 0; k < kThreads; ++k) {
        EXPECT_EQ(mismatches[k], 0) << "thread " << k;
    }
}

}  // namespace
