// Allocation failure in turn: the 1st, 2nd, ... allocation of the library is made to fail,
// one run each, until the call runs through without the failure firing. A call whose own
// buffers cannot be had returns 0 with every field, map pointer and out-value as before; the
// sweep's working block inside AutoThreshold ends the process with status 3 when it cannot be
// had, so those runs happen in a forked child whose ending the parent inspects.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fault_heap.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::DriverTest;
using testsupport::Ending;
using testsupport::FileExists;
using testsupport::ListFolder;
using testsupport::ReadFile;
using testsupport::RunInChild;
using testsupport::ScratchDir;
using testsupport::Snapshot;
using testsupport::WriteFile;

// How a forked child ended.
// The one way the driver ends a process: the sweep's working block could not be had.
bool EndedForLackOfWorkspace(const Ending &ending) {
    return ending.exited && ending.status == 3 && ending.output.empty();
}

// ---- Each entry point -------------------------------------------------------------------------

// The state every case starts from: an image whose size is no multiple of 8, a threshold
// inside the range, the acquire flag on, and a file to be saved over.
struct Start {
    ScratchDir dir;
    std::string image = dir.File("start.raw");
    std::string other = dir.File("other.raw");
    std::string same = dir.File("same size.raw");
    std::string empty = dir.File("empty.raw");
    std::string out = dir.File("out.raw");
    std::string link = dir.File("link.raw");
    Start() {
        Bytes pixels;
        for (int i = 0; i < 1001; ++i) {
            pixels.push_back(static_cast<unsigned char>(i * 73 + 11));
        }
        WriteFile(image, pixels);
        WriteFile(other, Bytes(77, 0xE0));
        WriteFile(same, Bytes(1001, 0x90));
        WriteFile(empty, {});
    }
    void Enter() {
        testsupport::ResetDriver();
        VellorisULong count = 0;
        std::string name = image;
        ASSERT_EQ(LoadImage(&count, name.data()), 1);
        ASSERT_EQ(SetThreshold(77), 1);
        ASSERT_EQ(EnableAcquire(), 1);
        WriteFile(out, Bytes(500, 0x3C));
        if (!FileExists(link)) {
            ASSERT_EQ(symlink("out.raw", link.c_str()), 0);
        }
    }
};

struct EntryCase {
    const char *name;
    // Makes the call; `outValue` is a 32-bit out-parameter that the call may write on success.
    std::function<int(Start &, VellorisULong *outValue)> call;
};

int Load(const std::string &path, VellorisULong *count) {
    std::string name = path;
    return LoadImage(count, name.data());
}

int Save(const std::string &path, VellorisULong *count) {
    std::string name = path;
    return SaveRawThresholdedImage(count, name.data());
}

const std::vector<EntryCase> &EntryCases() {
    static const std::vector<EntryCase> cases = {
        {"InitDriver", [](Start &, VellorisULong *) { return InitDriver(); }},
        {"SetThreshold", [](Start &, VellorisULong *) { return SetThreshold(200); }},
        {"SetThresholdSame", [](Start &, VellorisULong *) { return SetThreshold(77); }},
        {"IncreaseThreshold", [](Start &, VellorisULong *) { return IncreaseThreshold(); }},
        {"DecreaseThreshold", [](Start &, VellorisULong *) { return DecreaseThreshold(); }},
        {"QueryThresholdValue",
         [](Start &, VellorisULong *v) {
             int value = 0;
             const int result = QueryThresholdValue(&value);
             *v = static_cast<VellorisULong>(value);
             return result;
         }},
        {"EnableAcquire", [](Start &, VellorisULong *) { return EnableAcquire(); }},
        {"DisableAcquire", [](Start &, VellorisULong *) { return DisableAcquire(); }},
        {"QueryAcquireValue",
         [](Start &, VellorisULong *v) {
             int value = 0;
             const int result = QueryAcquireValue(&value);
             *v = static_cast<VellorisULong>(value);
             return result;
         }},
        {"GetMapBytes",
         [](Start &, VellorisULong *v) {
             unsigned char *map = nullptr;
             return GetMap(0, v, &map);
         }},
        {"GetMapBits",
         [](Start &, VellorisULong *v) {
             unsigned char *map = nullptr;
             return GetMap(1, v, &map);
         }},
        {"GetDllDriverVersion",
         [](Start &, VellorisULong *) {
             char *version = nullptr;
             return GetDllDriverVersion(&version);
         }},
        {"LoadImageOtherSize", [](Start &s, VellorisULong *v) { return Load(s.other, v); }},
        {"LoadImageSameSize", [](Start &s, VellorisULong *v) { return Load(s.same, v); }},
        {"LoadImageEmpty", [](Start &s, VellorisULong *v) { return Load(s.empty, v); }},
        {"SaveNewFile", [](Start &s, VellorisULong *v) { return Save(s.dir.File("new.raw"), v); }},
        {"SaveOverFile", [](Start &s, VellorisULong *v) { return Save(s.out, v); }},
        {"SaveThroughLink", [](Start &s, VellorisULong *v) { return Save(s.link, v); }},
    };
    return cases;
}

class EntryPointFailureTest : public ::testing::TestWithParam<size_t> {};

TEST_P(EntryPointFailureTest, EachAllocationInTurnFailsTheCallWithNothingChanged) {
    const EntryCase &c = EntryCases()[GetParam()];
    Start start;
    long points = 0;
    for (long n = 1;; ++n) {
        ASSERT_NO_FATAL_FAILURE(start.Enter());
        const auto before = Snapshot();
        const Bytes outBefore = ReadFile(start.out);
        const auto filesBefore = ListFolder(start.dir.path());
        VellorisULong outValue = 0xC0FFEE;
        faultheap::FailAllocation(n);
        const int result = c.call(start, &outValue);
        const bool fired = faultheap::Fired();
        faultheap::FailAllocation(0);
        if (!fired) {
            EXPECT_EQ(result, 1) << c.name << " ran through at allocation " << n;
            break;
        }
        ++points;
        EXPECT_EQ(result, 0) << c.name << ", allocation " << n;
        EXPECT_EQ(outValue, 0xC0FFEEu) << c.name << ", allocation " << n;
        EXPECT_TRUE(Snapshot() == before) << c.name << ", allocation " << n;
        EXPECT_EQ(ReadFile(start.out), outBefore) << c.name << ", allocation " << n;
        EXPECT_EQ(ListFolder(start.dir.path()), filesBefore) << c.name << ", allocation " << n;
    }
    std::printf("%-26s %ld allocation points failed in turn\n", c.name, points);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, EntryPointFailureTest,
                         ::testing::Range(size_t{0}, EntryCases().size()),
                         [](const auto &caseInfo) {
                             return std::string(EntryCases()[caseInfo.param].name);
                         });

// ---- AutoThreshold: the sweep's working block ends the process --------------------------------

// Allocations that one AutoThreshold call makes at the current state.
long CountSweep() {
    VellorisLong curves[4][256];
    int found = 0;
    const long start = faultheap::Allocations();
    EXPECT_EQ(AutoThreshold(curves, &found), 1);
    return faultheap::Allocations() - start;
}

// The allocations of a sweep to fail in turn, of `total`: every one while they are few enough
// for a child each to run in seconds. A coder that takes many (one heap record per string, say)
// repeats the same points at every threshold: then the first kMostInTurn fail in turn, and a
// spread of kSpread over the rest, the last one included.
std::vector<long> SweepPoints(long total) {
    constexpr long kMostChildren = 1500;
    constexpr long kMostInTurn = 1000;
    constexpr long kSpread = 200;
    std::vector<long> points;
    const long inTurn = total <= kMostChildren ? total : kMostInTurn;
    for (long n = 1; n <= inTurn; ++n) {
        points.push_back(n);
    }
    if (inTurn < total) {
        for (long k = 1; k <= kSpread; ++k) {
            points.push_back(inTurn + (total - inTurn) * k / kSpread);
        }
    }
    return points;
}

// Fails allocation n of AutoThreshold in a child and expects the process to end with status 3.
void SweepFailingAt(long n) {
    const Ending ending = RunInChild([n] {
        VellorisLong curves[4][256];
        int found = 0;
        faultheap::FailAllocation(n);
        AutoThreshold(curves, &found);
    });
    EXPECT_TRUE(EndedForLackOfWorkspace(ending))
        << "allocation " << n << ": exited " << ending.exited << ", status " << ending.status
        << ", output \"" << ending.output << "\"";
}

using SweepFailureTest = DriverTest;

// An empty image has nothing to measure: the call takes nothing, so a heap that refuses
// everything cannot end the process.
TEST_F(SweepFailureTest, AnEmptyImageTakesNothingAndRunsThrough) {
    ASSERT_EQ(InitDriver(), 1);
    EXPECT_EQ(CountSweep(), 0);
    const Ending through = RunInChild([] {
        VellorisLong curves[4][256];
        int found = -1;
        faultheap::FailAllocation(1);
        const bool ok = AutoThreshold(curves, &found) == 1 && found == 0 && !faultheap::Fired();
        std::printf("%s", ok ? "ok" : "wrong");
        std::fflush(stdout);
    });
    EXPECT_EQ(through.status, testsupport::kReturned);
    EXPECT_EQ(through.output, "ok");
}

// With maps already of the image's size, the working block is the call's one allocation: without
// it the process ends with status 3; with it the call runs through.
TEST_F(SweepFailureTest, TheWorkingBlockEndsTheProcessWhenItCannotBeHad) {
    Bytes pixels;
    for (int i = 0; i < 1001; ++i) {
        pixels.push_back(static_cast<unsigned char>(i * 73 + 11));
    }
    ASSERT_EQ(testsupport::LoadBytes(pixels), 1);
    ASSERT_EQ(CountSweep(), 1);
    SweepFailingAt(1);
    const Ending through = RunInChild([] {
        VellorisLong curves[4][256];
        int found = -1;
        faultheap::FailAllocation(2);
        const bool ok = AutoThreshold(curves, &found) == 1 && !faultheap::Fired();
        std::printf("%s", ok ? "ok" : "wrong");
        std::fflush(stdout);
    });
    EXPECT_EQ(through.status, testsupport::kReturned);
    EXPECT_EQ(through.output, "ok");
}

// ---- The road of a typical host ---------------------------------------------------------------

// InitDriver, LoadImage, EnableAcquire, AutoThreshold, SetThreshold, SaveRawThresholdedImage,
// GetMap, on the generated scan. Allocation n of the road fails, counted from its start: when
// it is one of the driver's own, the step that meets it returns 0 with nothing changed (and the
// host stops there); when it is the coder's, the process ends.
class HostRoadTest : public DriverTest {
  protected:
    std::string image_ = VELLORIS_GENERATED_SCAN;
    std::string out_ = scratch_.File("saved scan.raw");

    // Runs the road with allocation `failAt` failing (0: none). Gives the number of the step
    // that refused (1..7), 0 when the road ran through, and stops at the AutoThreshold step
    // (giving 4) when `stopBeforeSweep`, with the failure still armed.
    int Road(long failAt, bool stopBeforeSweep, VellorisULong *pixelCount) {
        // Every run starts where a freshly loaded library does, so that each makes the same
        // allocations in the same order.
        testsupport::ResetDriver();
        WriteFile(out_, Bytes(64, 0x42));
        const Bytes outBefore = ReadFile(out_);
        faultheap::FailAllocation(failAt);
        int step = 0;
        auto refused = [&](int result) {
            ++step;
            if (!faultheap::Fired()) {
                EXPECT_EQ(result, 1) << "step " << step;
                return false;
            }
            faultheap::FailAllocation(0);
            EXPECT_EQ(result, 0) << "step " << step << ", allocation " << failAt;
            return true;
        };
        auto before = Snapshot();
        auto unchanged = [&] {
            faultheap::Quiet quiet;
            EXPECT_TRUE(Snapshot() == before) << "step " << step << ", allocation " << failAt;
            EXPECT_EQ(ReadFile(out_), outBefore) << "allocation " << failAt;
            EXPECT_EQ(ListFolder(scratch_.path()), std::vector<std::string>{"saved scan.raw"});
        };
        auto snap = [&] {
            faultheap::Quiet quiet;
            before = Snapshot();
        };
        if (refused(InitDriver())) {
            unchanged();
            return step;
        }
        snap();
        std::string name = image_;
        VellorisULong count = 0xC0FFEE;
        if (refused(LoadImage(&count, name.data()))) {
            EXPECT_EQ(count, 0xC0FFEEu);
            unchanged();
            return step;
        }
        *pixelCount = count;
        if (refused(EnableAcquire())) {
            return step;
        }
        if (stopBeforeSweep) {
            return step + 1;
        }
        static VellorisLong curves[4][256];
        int found = 0;
        if (refused(AutoThreshold(curves, &found))) {
            return step;  // not reached: the coder ends the process instead
        }
        snap();
        if (refused(SetThreshold(found != 0 ? found : 128))) {
            unchanged();
            return step;
        }
        snap();
        name = out_;
        if (refused(SaveRawThresholdedImage(&count, name.data()))) {
            unchanged();
            return step;
        }
        unsigned char *bitMap = nullptr;
        if (refused(GetMap(1, &count, &bitMap))) {
            return step;
        }
        faultheap::FailAllocation(0);
        return 0;
    }
};

TEST_F(HostRoadTest, EachAllocationInTurnIsRefusedOrEndsTheProcessWithStatus3) {
    // The road's allocations before the sweep, in the sweep, and after it.
    VellorisULong pixels = 0;
    long start = faultheap::Allocations();
    ASSERT_EQ(Road(0, true, &pixels), 4);
    ASSERT_EQ(pixels, 64000u);
    const long beforeSweep = faultheap::Allocations() - start;
    const long sweep = CountSweep();
    start = faultheap::Allocations();
    ASSERT_EQ(Road(0, false, &pixels), 0);
    const long total = faultheap::Allocations() - start;
    const long afterSweep = total - beforeSweep - sweep;

    long inProcess = 0;
    for (long n = 1; n <= beforeSweep; ++n, ++inProcess) {
        EXPECT_NE(Road(n, false, &pixels), 0) << "allocation " << n;
    }
    for (long n = beforeSweep + sweep + 1; n <= total; ++n, ++inProcess) {
        EXPECT_NE(Road(n, false, &pixels), 0) << "allocation " << n;
    }
    // Past the last allocation the road runs through.
    EXPECT_EQ(Road(total + 1, false, &pixels), 0);

    // The sweep's allocations, each in a child that runs the road up to the sweep.
    const std::vector<long> points = SweepPoints(sweep);
    for (long n : points) {
        const Ending ending = RunInChild([&, n] {
            VellorisULong ignored = 0;
            if (Road(0, true, &ignored) != 4) {
                _exit(testsupport::kReturned + 1);
            }
            VellorisLong curves[4][256];
            int found = 0;
            faultheap::FailAllocation(n);
            AutoThreshold(curves, &found);
        });
        EXPECT_TRUE(EndedForLackOfWorkspace(ending))
            << "sweep allocation " << n << ": exited " << ending.exited << ", status "
            << ending.status << ", output \"" << ending.output << "\"";
    }
    std::printf(
        "host road: %ld allocations (%ld before the sweep, %ld in it, %ld after); "
        "%ld failed in process, %zu of the sweep's in a child, each ending with status 3\n",
        total, beforeSweep, sweep, afterSweep, inProcess, points.size());
}

}  // namespace
