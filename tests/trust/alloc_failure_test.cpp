// Allocation failure in turn: the 1st, 2nd, ... allocation of the library is made to fail,
// one run each, until the call runs through without the failure firing. A call whose buffers
// cannot be had returns 0 with every field, map pointer and out-value as before; AutoThreshold
// also leaves the caller's curve table as it was.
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
using testsupport::FileExists;
using testsupport::ListFolder;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::Snapshot;
using testsupport::ThreadsSetting;
using testsupport::WriteFile;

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

// ---- AutoThreshold: the maps and the sweep's working block -----------------------------------

// A curve table with every entry -77777.
struct Table : testsupport::FilledTable<VellorisLong> {
    Table() : FilledTable(-77777) {}
};

// Allocations that one AutoThreshold call makes at the current state.
long CountSweep() {
    Table table;
    int found = 0;
    const long start = faultheap::Allocations();
    EXPECT_EQ(AutoThreshold(table.rows, &found), 1);
    return faultheap::Allocations() - start;
}

// Fails each of the `expected` allocations of an AutoThreshold call in turn, from the state that
// `enter` sets up: each call refuses with 0, the table and the found threshold unwritten, the
// driver's state and maps as before and no block kept. Then the call runs through.
void ExpectSweepRefusals(const std::function<void()> &enter, long expected, const char *label) {
    long points = 0;
    for (long n = 1;; ++n) {
        enter();
        const auto before = Snapshot();
        const long blocks = faultheap::LiveBlocks();
        Table table;
        int found = -9;
        faultheap::FailAllocation(n);
        const int result = AutoThreshold(table.rows, &found);
        const bool fired = faultheap::Fired();
        faultheap::FailAllocation(0);
        if (!fired) {
            EXPECT_EQ(result, 1) << label << ": ran through at allocation " << n;
            break;
        }
        ++points;
        EXPECT_EQ(result, 0) << label << ", allocation " << n;
        EXPECT_EQ(found, -9) << label << ", allocation " << n;
        EXPECT_TRUE(table.Untouched()) << label << ", allocation " << n;
        EXPECT_TRUE(Snapshot() == before) << label << ", allocation " << n;
        EXPECT_EQ(faultheap::LiveBlocks(), blocks) << label << ", allocation " << n;
    }
    EXPECT_EQ(points, expected) << label;
}

using SweepFailureTest = DriverTest;

// An empty image has nothing to measure: the call takes nothing, so a heap that refuses
// everything lets it run through.
TEST_F(SweepFailureTest, AnEmptyImageTakesNothingAndRunsThrough) {
    ASSERT_EQ(InitDriver(), 1);
    EXPECT_EQ(CountSweep(), 0);
    Table table;
    int found = -1;
    faultheap::FailAllocation(1, true);
    EXPECT_EQ(AutoThreshold(table.rows, &found), 1);
    EXPECT_FALSE(faultheap::Fired());
    faultheap::FailAllocation(0);
    EXPECT_EQ(found, 0);
}

// With maps already of the image's size, the working block is the call's one allocation:
// without it the call refuses with nothing changed; with it the call runs through. The same on
// an image of a megapixel and more, whose summary the working block also holds.
TEST_F(SweepFailureTest, AWorkingBlockThatCannotBeHadRefusesWithNothingChanged) {
    ThreadsSetting setting(nullptr);
    for (const Bytes &pixels :
         {testsupport::Random(1001, 5, 256), testsupport::Random(1u << 20, 6, 64)}) {
        const auto enter = [&] {
            testsupport::ResetDriver();
            ASSERT_EQ(testsupport::LoadBytes(pixels), 1);
            ASSERT_EQ(SetThreshold(300), 1);
            ASSERT_EQ(EnableAcquire(), 1);
        };
        enter();
        ASSERT_EQ(CountSweep(), 1);
        const std::string label = std::to_string(pixels.size()) + " pixels";
        ExpectSweepRefusals(enter, 1, label.c_str());
    }
}

// ---- The road of a typical host ---------------------------------------------------------------

// InitDriver, LoadImage, EnableAcquire, AutoThreshold, SetThreshold, SaveRawThresholdedImage,
// GetMap, on the generated scan. Allocation n of the road fails, counted from its start: the
// step that meets it returns 0 with nothing changed (AutoThreshold leaving its table unwritten
// too), and the host stops there.
class HostRoadTest : public DriverTest {
  protected:
    std::string image_ = VELLORIS_GENERATED_SCAN;
    std::string out_ = scratch_.File("saved scan.raw");

    // Runs the road with allocation `failAt` failing (0: none). Gives the number of the step
    // that refused (1..7), 0 when the road ran through; `pixelCount` gets the count loaded and
    // `sweep` the allocations of the AutoThreshold step.
    int Road(long failAt, VellorisULong *pixelCount, long *sweep) {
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
        snap();
        static Table table;
        table = Table();
        int found = -9;
        const long sweepStart = faultheap::Allocations();
        const int swept = AutoThreshold(table.rows, &found);
        *sweep = faultheap::Allocations() - sweepStart;
        if (refused(swept)) {
            EXPECT_EQ(found, -9) << "allocation " << failAt;
            EXPECT_TRUE(table.Untouched()) << "allocation " << failAt;
            unchanged();
            return step;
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

TEST_F(HostRoadTest, EachAllocationInTurnIsRefusedWithNothingChanged) {
    ThreadsSetting setting(nullptr);
    VellorisULong pixels = 0;
    long sweep = 0;
    const long start = faultheap::Allocations();
    ASSERT_EQ(Road(0, &pixels, &sweep), 0);
    ASSERT_EQ(pixels, 64000u);
    const long total = faultheap::Allocations() - start;
    ASSERT_GE(sweep, 1);

    // Every allocation of the road, those of the sweep among them, is refused by its step.
    long atSweep = 0;
    for (long n = 1; n <= total; ++n) {
        long ignored = 0;
        const int step = Road(n, &pixels, &ignored);
        EXPECT_NE(step, 0) << "allocation " << n;
        atSweep += step == 4 ? 1 : 0;
    }
    EXPECT_EQ(atSweep, sweep);
    // Past the last allocation the road runs through.
    EXPECT_EQ(Road(total + 1, &pixels, &sweep), 0);
    std::printf("host road: %ld allocations (%ld in the sweep), each refused by its step\n", total,
                sweep);
}

}  // namespace
