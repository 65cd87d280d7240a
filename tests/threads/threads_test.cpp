// VELLORIS_THREADS from the host's side: which values start how many threads, that no thread is
// started unless the host asks, and that a thread or a worker block that cannot be had changes
// nothing in the answer. Expected curves come from the plain reading of the sweep.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "autothreshold/size_sweep.h"
#include "tests/reference/reference.h"
#include "tests/support/fault_heap.h"
#include "tests/support/fault_threads.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::DriverTest;
using testsupport::LoadBytes;
using testsupport::Snapshot;
using testsupport::ThreadsSetting;

// Noise over every grey value: every threshold changes the map and codes it nearly whole, so
// there is work for 64 threads in a third of a megapixel.
Bytes Noise(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes pixels(count);
    for (auto &p : pixels) {
        p = static_cast<unsigned char>(random());
    }
    return pixels;
}

// A page of 2480 x `height`: paper with grain, dark strokes. Over a megapixel, so that the
// caller's block has room for all its kept states.
Bytes Page(uint32_t height) {
    constexpr uint32_t kWidth = 2480;
    std::mt19937 random(3);
    Bytes pixels(size_t{kWidth} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            int value =
                200 + static_cast<int>(x * 40 / kWidth) + static_cast<int>(random() % 9) - 4;
            if ((y % 24) > 14 && (x / 3) % 5 < 2 && (x / 40) % 3 != 0) {
                value = 30 + static_cast<int>(random() % 40);
            }
            pixels[size_t{y} * kWidth + x] = static_cast<unsigned char>(value);
        }
    }
    return pixels;
}

struct Outcome {
    VellorisLong rows[4][256];
    int found = -1;
};

// AutoThreshold on the loaded image; rows 1..3 entry 255 start at a sentinel.
Outcome Sweep() {
    Outcome outcome;
    for (auto &row : outcome.rows) {
        for (auto &entry : row) {
            entry = -123456;
        }
    }
    EXPECT_EQ(AutoThreshold(outcome.rows, &outcome.found), 1);
    return outcome;
}

// The plain reading's outcome for `pixels`.
Outcome Expected(const Bytes &pixels) {
    int32_t curves[4][256];
    for (auto &row : curves) {
        for (auto &entry : row) {
            entry = -123456;
        }
    }
    Outcome outcome;
    outcome.found = reference::Sweep(pixels.data(), static_cast<uint32_t>(pixels.size()), curves);
    for (int r = 0; r < 4; ++r) {
        for (int t = 0; t < 256; ++t) {
            outcome.rows[r][t] = curves[r][t];
        }
    }
    return outcome;
}

::testing::AssertionResult Same(const Outcome &actual, const Outcome &expected) {
    if (actual.found != expected.found) {
        return ::testing::AssertionFailure()
               << "threshold " << actual.found << ", expected " << expected.found;
    }
    for (int r = 0; r < 4; ++r) {
        for (int t = 0; t < 256; ++t) {
            if (actual.rows[r][t] != expected.rows[r][t]) {
                return ::testing::AssertionFailure()
                       << "row " << r << " t " << t << ": " << actual.rows[r][t] << ", expected "
                       << expected.rows[r][t];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

class ThreadsTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        faultthreads::Reset();
    }
    void TearDown() override {
        faultthreads::Reset();
        faultheap::FailAllocation(0);
    }
    // Loads `pixels` at threshold 77 with the acquire flag on.
    void Enter(const Bytes &pixels) {
        testsupport::ResetDriver();
        ASSERT_EQ(LoadBytes(pixels), 1);
        ASSERT_EQ(SetThreshold(77), 1);
        ASSERT_EQ(EnableAcquire(), 1);
    }
    // A sweep whose outcome, and the driver's state after it, must be those of the plain
    // reading, and every thread it started joined by the time it returns; gives the threads it
    // started.
    long StartsOfMatchingSweep(const Bytes &pixels, const Outcome &expected, const char *label) {
        const auto before = Snapshot();
        const long startedBefore = faultthreads::Started();
        const long joinedBefore = faultthreads::Joined();
        EXPECT_TRUE(Same(Sweep(), expected)) << label;
        const long started = faultthreads::Started() - startedBefore;
        EXPECT_EQ(faultthreads::Joined() - joinedBefore, started) << label;
        EXPECT_TRUE(Snapshot() == before) << label;
        (void)pixels;
        return started;
    }
};

// The processors of this process's affinity mask, counted here.
long AffinityProcessors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return -1;
    }
    return CPU_COUNT(&set);
}

struct SettingCase {
    const char *value;  // null: unset
    long started;       // threads started beside the caller
};

TEST_F(ThreadsTest, EachSettingStartsItsThreadsAndGivesTheSameAnswer) {
    const Bytes pixels = Noise(300000, 1);
    const Outcome expected = Expected(pixels);
    const SettingCase cases[] = {
        {nullptr, 0}, {"", 0},      {"1", 0},   {"2", 1},
        {"3", 2},     {"7", 6},     {"16", 15}, {"64", 63},
        {"65", 0},    {"99999", 0}, {"abc", 0}, {"-3", 0},
        {"1e3", 0},   {" 4", 0},    {"4 ", 0},  {"4x", 0},
        {"+4", 0},    {"04", 0},    {"00", 0},  {"0x10", 0},
        {"4\n", 0},   {"-0", 0},    {"640", 0}, {"18446744073709551618", 0},
    };
    ASSERT_NO_FATAL_FAILURE(Enter(pixels));
    for (const SettingCase &c : cases) {
        const std::string label = c.value == nullptr ? "unset" : "\"" + std::string(c.value) + "\"";
        ThreadsSetting setting(c.value);
        EXPECT_EQ(StartsOfMatchingSweep(pixels, expected, label.c_str()), c.started) << label;
    }
}

TEST_F(ThreadsTest, ZeroMeansTheProcessorsTheProcessMayRunOn) {
    const Bytes pixels = Noise(300000, 2);
    const Outcome expected = Expected(pixels);
    ASSERT_NO_FATAL_FAILURE(Enter(pixels));
    ThreadsSetting setting("0");
    // At most 64 threads, whatever the machine.
    const long all = AffinityProcessors() < 64 ? AffinityProcessors() : 64;
    EXPECT_EQ(StartsOfMatchingSweep(pixels, expected, "all"), all - 1);

    // Narrowed to the first one, two and three processors of the mask, which comes back at the
    // end however the test ends.
    struct Restore {
        cpu_set_t whole;
        ~Restore() { sched_setaffinity(0, sizeof whole, &whole); }
    } restore;
    const cpu_set_t &whole = restore.whole;
    ASSERT_EQ(sched_getaffinity(0, sizeof restore.whole, &restore.whole), 0);
    for (int want = 1; want <= 3 && want <= CPU_COUNT(&whole); ++want) {
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        int taken = 0;
        for (size_t cpu = 0; cpu < CPU_SETSIZE && taken < want; ++cpu) {
            if (CPU_ISSET(cpu, &whole)) {
                CPU_SET(cpu, &narrow);
                ++taken;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
        EXPECT_EQ(StartsOfMatchingSweep(pixels, expected, "narrowed"), want - 1) << want;
    }
}

// Counts the process's threads without pause while a call runs on this one, and keeps the first
// count and the most it saw. The first count takes in this thread, the watcher and any thread
// of the runtime's own (ThreadSanitizer starts one with the first other thread).
class TaskWatcher {
  public:
    TaskWatcher()
        : watcher_([this] {
              while (!stop_.load()) {
                  const long now = faultthreads::TasksNow();
                  long none = 0;
                  first_.compare_exchange_strong(none, now);
                  long seen = most_.load();
                  while (now > seen && !most_.compare_exchange_weak(seen, now)) {
                  }
                  samples_.fetch_add(1);
              }
          }) {
        while (samples_.load() == 0) {
            sched_yield();
        }
    }
    ~TaskWatcher() { Stop(); }
    long Stop() {
        stop_.store(true);
        if (watcher_.joinable()) {
            watcher_.join();
        }
        return most_.load();
    }
    long first() const { return first_.load(); }
    std::atomic<long> *samples() { return &samples_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> first_{0};
    std::atomic<long> most_{0};
    std::atomic<long> samples_{0};
    std::thread watcher_;
};

TEST_F(ThreadsTest, UnlessAskedNoThreadIsStarted) {
    const Bytes pixels = Page(700);
    ASSERT_NO_FATAL_FAILURE(Enter(pixels));
    for (const char *value : {static_cast<const char *>(nullptr), "", "1", "abc", "65"}) {
        ThreadsSetting setting(value);
        TaskWatcher watcher;
        VellorisLong rows[4][256];
        int found = -1;
        ASSERT_EQ(AutoThreshold(rows, &found), 1);
        EXPECT_EQ(watcher.Stop(), watcher.first()) << "no thread beyond those before the call";
        EXPECT_EQ(faultthreads::Attempts(), 0);
    }
    // The watcher does see the threads of a sweep that is asked for them: each is held until it
    // has been counted.
    ThreadsSetting setting("4");
    TaskWatcher watcher;
    faultthreads::HoldUntilSampled(watcher.samples());
    VellorisLong rows[4][256];
    int found = -1;
    ASSERT_EQ(AutoThreshold(rows, &found), 1);
    // Read as the call returns, before anything else can end a thread. The task list is no
    // witness here: a joined thread can still be listed for a moment.
    const long ended = faultthreads::Ended();
    const long joined = faultthreads::Joined();
    EXPECT_GT(watcher.Stop(), watcher.first());
    EXPECT_EQ(faultthreads::Started(), 3);
    EXPECT_EQ(ended, 3) << "every thread has ended when the call returns";
    EXPECT_EQ(joined, 3) << "and has been joined: no thread outlives the call";
}

// Two sizes of image: one that the caller summarises before it starts the threads it needs,
// and one of over a megapixel, whose summary the threads share before they measure.
const Bytes &FailureImage(int which) {
    static const Bytes small = Noise(300000, 3);
    static const Bytes large = Page(440);
    return which == 0 ? small : large;
}

class ThreadFailureTest : public ThreadsTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Images, ThreadFailureTest, ::testing::Values(0, 1),
                         [](const auto &caseInfo) {
                             return std::string(caseInfo.param == 0 ? "Noise" : "LargePage");
                         });

TEST_P(ThreadFailureTest, AThreadThatCannotBeStartedLeavesItsWorkToTheOthers) {
    const Bytes &pixels = FailureImage(GetParam());
    const Outcome expected = Expected(pixels);
    ASSERT_NO_FATAL_FAILURE(Enter(pixels));
    ThreadsSetting setting("8");
    const long heldBlocks = faultheap::LiveBlocks();
    for (long n = 1; n <= 7; ++n) {
        faultthreads::Reset();
        faultthreads::FailStart(n);
        const std::string label = "start " + std::to_string(n) + " fails";
        EXPECT_EQ(StartsOfMatchingSweep(pixels, expected, label.c_str()), 6) << label;
        EXPECT_EQ(faultthreads::Attempts(), 7) << label;
        EXPECT_EQ(faultheap::LiveBlocks(), heldBlocks) << label;
    }
    // From the first, the second or the last start on, none can be had.
    for (long n : {1L, 2L, 7L}) {
        faultthreads::Reset();
        faultthreads::FailStart(n, true);
        const std::string label = "starts from " + std::to_string(n) + " on fail";
        EXPECT_EQ(StartsOfMatchingSweep(pixels, expected, label.c_str()), n - 1) << label;
        EXPECT_EQ(faultheap::LiveBlocks(), heldBlocks) << label;
    }
}

// Threads that are created but begin only once the caller joins them, as under the Windows
// loader lock: the caller must not wait for any of them to begin (on the large page, for their
// parts of the summary), so it does the whole sweep itself; each then begins, finds nothing left
// and ends, and is joined.
TEST_P(ThreadFailureTest, ThreadsThatBeginOnlyWhenJoinedLeaveTheWholeSweepToTheCaller) {
    const Bytes &pixels = FailureImage(GetParam());
    const Outcome expected = Expected(pixels);
    ASSERT_NO_FATAL_FAILURE(Enter(pixels));
    ThreadsSetting setting("8");
    faultthreads::HoldUntilJoined(true);
    EXPECT_EQ(StartsOfMatchingSweep(pixels, expected, "threads held until joined"), 7);
    EXPECT_EQ(faultthreads::Ended(), faultthreads::Started());
}

// Allocation failure in turn with VELLORIS_THREADS=8: the allocations that the sweep makes on
// one thread refuse the call with nothing changed as they do unset; a worker's block that cannot
// be had means one worker fewer and the same answer.
TEST_P(ThreadFailureTest, EachAllocationInTurnRefusesTheCallOnlyWhereOneThreadWould) {
    const Bytes &pixels = FailureImage(GetParam());
    const Outcome expected = Expected(pixels);
    ASSERT_NO_FATAL_FAILURE(Enter(pixels));
    long single = 0;
    {
        ThreadsSetting setting(nullptr);
        const long start = faultheap::Allocations();
        Sweep();
        single = faultheap::Allocations() - start;
    }
    ThreadsSetting setting("8");
    long threaded = 0;
    {
        const long start = faultheap::Allocations();
        Sweep();
        threaded = faultheap::Allocations() - start;
    }
    ASSERT_EQ(threaded, single + 7) << "one block for each thread beside the caller";
    for (long n = 1; n <= single; ++n) {
        const auto before = Snapshot();
        const long blocks = faultheap::LiveBlocks();
        faultthreads::Reset();
        faultheap::FailAllocation(n);
        VellorisLong rows[4][256] = {};
        int found = -9;
        EXPECT_EQ(AutoThreshold(rows, &found), 0) << "allocation " << n;
        EXPECT_TRUE(faultheap::Fired()) << "allocation " << n;
        faultheap::FailAllocation(0);
        EXPECT_EQ(found, -9) << "allocation " << n;
        long written = 0;
        for (const auto &row : rows) {
            for (VellorisLong entry : row) {
                written += entry != 0 ? 1 : 0;
            }
        }
        EXPECT_EQ(written, 0) << "allocation " << n << ": the table is not written";
        EXPECT_TRUE(Snapshot() == before) << "allocation " << n;
        EXPECT_EQ(faultheap::LiveBlocks(), blocks) << "allocation " << n;
        EXPECT_EQ(faultthreads::Attempts(), 0) << "allocation " << n;
    }
    const long heldBlocks = faultheap::LiveBlocks();
    for (long n = single + 1; n <= threaded + 1; ++n) {
        faultthreads::Reset();
        faultheap::FailAllocation(n);
        const std::string label = "allocation " + std::to_string(n) + " fails";
        const long started = StartsOfMatchingSweep(pixels, expected, label.c_str());
        const bool fired = faultheap::Fired();
        faultheap::FailAllocation(0);
        EXPECT_EQ(fired, n <= threaded) << label;
        // The blocks before the failing one each have their thread.
        EXPECT_EQ(started, fired ? n - single - 1 : 7) << label;
        EXPECT_EQ(faultheap::LiveBlocks(), heldBlocks) << label;
    }
    // No worker block at all.
    faultthreads::Reset();
    faultheap::FailAllocation(single + 1, true);
    EXPECT_EQ(StartsOfMatchingSweep(pixels, expected, "no worker block"), 0);
    faultheap::FailAllocation(0);
}

// The heap that the call takes beyond the image and its maps: at most 4 MiB, and 512 KiB more
// for each thread beside the caller, measured with that many threads at work.
TEST_F(ThreadsTest, ExtraHeapIsBoundedPerThread) {
    for (uint32_t size : {1u, 5000u, 2480u * 3508u, 200000000u, 1u << 29, 4294967295u}) {
        EXPECT_LT(velloris::SweepWorkerBytes(size), 512u << 10) << size;
    }
    const Bytes pixels = Page(700);
    ASSERT_EQ(LoadBytes(pixels), 1);
    const long long held = faultheap::LiveBytes();
    for (long threads : {1L, 8L, 64L}) {
        const std::string value = std::to_string(threads);
        ThreadsSetting setting(value.c_str());
        faultthreads::Reset();
        faultheap::ResetPeakBytes();
        VellorisLong rows[4][256];
        int found = -1;
        ASSERT_EQ(AutoThreshold(rows, &found), 1);
        EXPECT_EQ(faultthreads::Started(), threads - 1) << threads;
        EXPECT_EQ(faultheap::LiveBytes(), held) << threads;
        const long long extra = faultheap::PeakBytes() - held;
        EXPECT_GT(extra, 0) << threads;
        EXPECT_LE(extra, (4LL << 20) + (threads - 1) * (512LL << 10)) << threads;
        std::printf("%2ld threads: %lld KiB beyond the image and its maps\n", threads,
                    extra / 1024);
    }
}

}  // namespace
