// The coder's two shortages end the process. Each case runs in a forked child whose standard
// output is a pipe (so fully buffered: "Err" only arrives if the exit writes buffered streams
// out) and which registers an exit handler that reports the heap blocks still held.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common/heap.h"
#include "lzw/lzw_stream.h"
#include "tests/support/lzw_figures.h"
#include "tests/support/fault_heap.h"

namespace {

using lzwtest::Bytes;
using lzwtest::DeBruijnPrefix;

int reportFd = -1;

void ReportLiveBlocks() {
    const long live = faultheap::LiveBlocks();
    [[maybe_unused]] ssize_t written = write(reportFd, &live, sizeof live);
}

std::string ReadAll(int fd) {
    std::string text;
    char chunk[256];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

struct Ending {
    bool exited = false;  // ended through exit, not by a signal
    int status = -1;      // exit status
    std::string output;   // everything written to standard output
    bool handlersRan = false;
    long liveBlocks = -1;  // heap blocks held when the exit handlers ran
};

constexpr int kReturned = 99;

Ending RunToEnd(const std::function<void()> &body) {
    std::fflush(nullptr);
    int out[2];
    int report[2];
    if (pipe(out) != 0 || pipe(report) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        close(report[0]);
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);
        reportFd = report[1];
        faultheap::Reset();
        std::atexit(ReportLiveBlocks);
        body();
        _exit(kReturned);  // the coder came back: no handlers, so the parent can tell
    }
    close(out[1]);
    close(report[1]);
    Ending ending;
    ending.output = ReadAll(out[0]);
    const std::string reported = ReadAll(report[0]);
    close(out[0]);
    close(report[0]);
    if (reported.size() == sizeof ending.liveBlocks) {
        ending.handlersRan = true;
        std::memcpy(&ending.liveBlocks, reported.data(), sizeof ending.liveBlocks);
    }
    int wstatus = 0;
    EXPECT_EQ(waitpid(child, &wstatus, 0), child);
    ending.exited = WIFEXITED(wstatus);
    ending.status = ending.exited ? WEXITSTATUS(wstatus) : -1;
    return ending;
}

void CompressFailingAt(const Bytes &input, long allocation) {
    faultheap::FailAllocation(allocation);
    uint32_t length = 0;
    velloris::CompressBuffer(input.data(), static_cast<uint32_t>(input.size()), &length);
}

struct ExitCase {
    const char *name;
    Bytes input;
    long failingAllocation;  // 1 = the fresh output buffer, 2 = the table, then growths
    int status;
    const char *output;
    long liveBlocks;  // -1: not checked
};

void PrintTo(const ExitCase &c, std::ostream *os) {
    *os << c.name;
}

class CoderShortageDeathTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CoderShortageDeathTest, EndsTheProcess) {
    const ExitCase &c = GetParam();
    const Ending ending = RunToEnd([&] { CompressFailingAt(c.input, c.failingAllocation); });
    ASSERT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, c.status);
    EXPECT_EQ(ending.output, c.output);
    EXPECT_TRUE(ending.handlersRan);
    if (c.liveBlocks >= 0) {
        EXPECT_EQ(ending.liveBlocks, c.liveBlocks);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shortages, CoderShortageDeathTest,
    ::testing::Values(
        // No output buffer at the start: no stream to measure.
        ExitCase{"fresh_buffer", {0x41}, 1, 1, "Err", 0},
        // The string table, taken once the range turns out not to be empty: the buffer stays.
        ExitCase{"string_table", {0x41}, 2, 3, "", 1},
        ExitCase{"string_table_of_a_long_range", DeBruijnPrefix(3839), 2, 3, "", 1},
        // The 32769th byte of the stream: the buffer cannot grow.
        ExitCase{"growth_in_put_code", DeBruijnPrefix(65536), 3, 1, "Err", 2},
        // The second growth, for the 65537th byte.
        ExitCase{"second_growth", DeBruijnPrefix(65536), 4, 1, "Err", 2}),
    [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(CoderExitDeathTest, GrowthForTheLastByteEndsTheProcess) {
    const Ending ending = RunToEnd([] {
        velloris::LzwStream stream{};
        stream.outputBuffer = static_cast<unsigned char *>(velloris::HeapAllocate(32768));
        stream.outputCapacity = 32768;
        stream.outputLength = 32768;
        stream.outputBits = 1;
        stream.outputBitCount = 1;
        faultheap::FailAllocation(1);
        velloris::FlushCodes(stream);
    });
    ASSERT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 1);
    EXPECT_EQ(ending.output, "Err");
    EXPECT_TRUE(ending.handlersRan);
}

// The harness itself: a compression that has all it needs comes back.
TEST(CoderExitDeathTest, ACompressionWithEnoughMemoryReturns) {
    const Ending ending = RunToEnd([] { CompressFailingAt(DeBruijnPrefix(65536), 0); });
    ASSERT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, kReturned);
    EXPECT_EQ(ending.output, "");
    EXPECT_FALSE(ending.handlersRan);
}

}  // namespace
