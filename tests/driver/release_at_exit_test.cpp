// The release of the driver's buffers when the library is unloaded, as it also happens at
// process exit: afterwards the heap holds none of them, and a call that still comes (from a
// destructor that runs later still) finds the state of a freshly loaded library and works.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/support/fault_heap.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::DriverTest;
using testsupport::Ending;
using testsupport::RunInChild;

// Set in the forked child only: whether the late destructor below is to check, and the image it
// loads again. A plain array, since the strings' destructors may have run by then.
bool checkAtExit = false;
char imagePath[4096];

// Writes the finding to standard output (the parent's pipe) without stdio, which exit has
// flushed and may have closed, and ends the child with 0 only when everything was as it should.
[[noreturn]] void Report(const char *finding, bool ok) {
    const ssize_t ignored = write(STDOUT_FILENO, finding, strlen(finding));
    (void)ignored;
    _exit(ok ? 0 : 1);
}

// Destructors of a lower priority run later: this one runs after the library's own release at
// unload, which has the default priority.
__attribute__((destructor(101))) void CallAfterTheRelease() {
    if (!checkAtExit) {
        return;
    }
    if (faultheap::LiveBlocks() != 0) {
        Report("the library still holds blocks after its release", false);
    }
    int threshold = -1;
    int acquire = -1;
    VellorisULong count = 99;
    // Not null before the calls, so that a map left unwritten shows.
    unsigned char *byteMap = reinterpret_cast<unsigned char *>(&count);
    unsigned char *bitMap = byteMap;
    if (QueryThresholdValue(&threshold) != 1 || QueryAcquireValue(&acquire) != 1 ||
        GetMap(0, &count, &byteMap) != 1 || GetMap(1, &count, &bitMap) != 1) {
        Report("a query failed after the release", false);
    }
    if (threshold != 0 || acquire != 0 || count != 0 || byteMap != nullptr || bitMap != nullptr) {
        Report("the state after the release is not the state at load", false);
    }
    if (LoadImage(&count, imagePath) != 1 || count != 4 || SetThreshold(128) != 1 ||
        GetMap(1, &count, &bitMap) != 1 || bitMap == nullptr || bitMap[0] != 0x30) {
        Report("the driver does not work after the release", false);
    }
    Report("released", true);
}

using ReleaseAtExitTest = DriverTest;

TEST_F(ReleaseAtExitTest, ExitReleasesTheBuffersAndLaterCallsStillWork) {
    const std::string path = scratch_.File("probe.raw");
    testsupport::WriteFile(path, Bytes{0x00, 0x7F, 0x80, 0xFF});
    ASSERT_LT(path.size(), sizeof imagePath);
    const Ending ending = RunInChild([&path] {
        faultheap::Reset();
        VellorisULong count = 0;
        snprintf(imagePath, sizeof imagePath, "%s", path.c_str());
        if (InitDriver() != 1 || LoadImage(&count, imagePath) != 1 || EnableAcquire() != 1 ||
            faultheap::LiveBlocks() != 3) {
            Report("the image was not loaded into three blocks", false);
        }
        checkAtExit = true;
        exit(0);
    });
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0) << ending.output;
    EXPECT_EQ(ending.output, "released");
}

}  // namespace
