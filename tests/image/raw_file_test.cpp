// Loading and saving raw image files, including the ways a file system can let a load or save
// down.
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "tests/support/fault_heap.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::DriverTest;
using testsupport::FileExists;
using testsupport::ListFolder;
using testsupport::LoadBytes;
using testsupport::LoadPath;
using testsupport::ReadFile;
using testsupport::SavePath;
using testsupport::ScratchDir;
using testsupport::Snapshot;
using testsupport::WriteFile;

Bytes AllByteValuesTwice() {
    Bytes bytes;
    for (int round = 0; round < 2; ++round) {
        for (int i = 255; i >= 0; --i) {
            bytes.push_back(static_cast<unsigned char>(i));
        }
    }
    return bytes;
}

using LoadTest = DriverTest;
using SaveTest = DriverTest;

TEST_F(LoadTest, EveryByteBecomesOnePixelInFileOrder) {
    const Bytes pixels = AllByteValuesTwice();
    const std::string path = scratch_.File("all.raw");
    WriteFile(path, pixels);
    ASSERT_EQ(SetThreshold(256), 1);
    VellorisULong count = 0;
    ASSERT_EQ(LoadPath(path, &count), 1);
    EXPECT_EQ(count, pixels.size());
    // Saving at each threshold shows the pixels back: p is white exactly from threshold 256 - p.
    for (int threshold = 1; threshold <= 256; threshold += 51) {
        ASSERT_EQ(SetThreshold(threshold), 1);
        const auto snap = Snapshot();
        for (size_t i = 0; i < pixels.size(); ++i) {
            ASSERT_EQ(snap.byteMap[i], pixels[i] >= 256 - threshold ? 0xFF : 0x00) << i;
        }
    }
}

TEST_F(LoadTest, FirstLoadBinarizesAtThresholdZero) {
    ASSERT_EQ(LoadBytes(Bytes(10, 0xFF)), 1);
    EXPECT_EQ(Snapshot().byteMap, Bytes(10, 0x00));
}

TEST_F(LoadTest, ALaterLoadReplacesTheImageWholly) {
    ASSERT_EQ(SetThreshold(128), 1);
    ASSERT_EQ(LoadBytes(Bytes(1001, 0xFF)), 1);
    VellorisULong count = 0;
    ASSERT_EQ(LoadBytes({0x80, 0x00, 0xFF, 0x7F, 0x80, 0x00, 0xFF, 0x7F, 0x80, 0x00}, &count), 1);
    EXPECT_EQ(count, 10u);
    const auto snap = Snapshot();
    EXPECT_EQ(snap.byteMap, (Bytes{0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0}));
    EXPECT_EQ(snap.bitMap, (Bytes{0xAA, 0x80}));
}

TEST_F(LoadTest, EmptyFileIsAnEmptyImage) {
    ASSERT_EQ(LoadBytes(Bytes(50, 0x90)), 1);
    VellorisULong count = 99;
    ASSERT_EQ(LoadBytes({}, &count), 1);
    EXPECT_EQ(count, 0u);
    const auto snap = Snapshot();
    EXPECT_EQ(snap.pixelCount, 0u);
    EXPECT_TRUE(snap.byteMap.empty());
    const std::string out = scratch_.File("empty.raw");
    ASSERT_EQ(SavePath(out), 1);
    EXPECT_TRUE(ReadFile(out).empty());
}

// A load that fails leaves the previous image, its maps, the pointers lent out and the caller's
// pixel count exactly as they were.
void ExpectFailedLoadChangesNothing(const std::string &path, const char *why) {
    ASSERT_EQ(SetThreshold(128), 1);
    ASSERT_EQ(LoadBytes({0x10, 0x90, 0xF0}), 1);
    const auto before = Snapshot();
    VellorisULong count = 4242;
    EXPECT_EQ(LoadPath(path, &count), 0) << why;
    EXPECT_EQ(count, 4242u) << why;
    EXPECT_TRUE(Snapshot() == before) << why;
    // The old pixels are still there: a rebuild at another threshold is made from them.
    ASSERT_EQ(SetThreshold(256 - 0x90), 1);
    EXPECT_EQ(Snapshot().byteMap, (Bytes{0x00, 0xFF, 0xFF})) << why;
}

TEST_F(LoadTest, FilesThatCannotBeReadChangeNothing) {
    const std::string locked = scratch_.File("locked.raw");
    WriteFile(locked, Bytes(5, 1));
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    const bool rootReadsAnyway = access(locked.c_str(), R_OK) == 0;

    ExpectFailedLoadChangesNothing(scratch_.File("missing.raw"), "missing file");
    ExpectFailedLoadChangesNothing(scratch_.path(), "directory");
    ExpectFailedLoadChangesNothing("", "empty name");
    if (!rootReadsAnyway) {
        ExpectFailedLoadChangesNothing(locked, "unreadable file");
    }
}

// A pipe or a device has no length that counts its pixels (a pipe reports 0), so it is refused
// rather than loaded as an empty image with its data dropped; what waits in a pipe stays there.
TEST_F(LoadTest, AnythingButARegularFileIsRefused) {
    const Bytes waiting = {1, 2, 3, 4, 5};
    const auto expectStillWaiting = [&waiting](int fd, const char *why) {
        Bytes got(waiting.size() + 1);
        EXPECT_EQ(read(fd, got.data(), got.size()), static_cast<ssize_t>(waiting.size())) << why;
        got.resize(waiting.size());
        EXPECT_EQ(got, waiting) << why;
    };

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
    ExpectFailedLoadChangesNothing("/dev/fd/" + std::to_string(ends[0]), "pipe by /dev/fd");
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    expectStillWaiting(ends[0], "pipe by /dev/fd");
    close(ends[0]);
    close(ends[1]);

    // Held open for reading and writing, the FIFO has a writer, so no open of it waits.
    const std::string fifo = scratch_.File("fifo.raw");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(write(held, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
    ExpectFailedLoadChangesNothing(fifo, "FIFO with data");
    expectStillWaiting(held, "FIFO with data");
    close(held);

    ExpectFailedLoadChangesNothing("/dev/zero", "character device");
}

// A FIFO that nothing writes is refused at once; the child is ended by its alarm (a bound far
// above any real wait) if the load waits for a writer instead.
TEST_F(LoadTest, AFifoWithNoWriterIsRefusedWithoutWaiting) {
    const std::string fifo = scratch_.File("fifo.raw");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto ending = testsupport::RunInChild([&fifo] {
        alarm(120);
        VellorisULong count = 4242;
        if (LoadPath(fifo, &count) == 0 && count == 4242) {
            fputs("refused", stdout);
            fflush(stdout);
        }
    });
    EXPECT_TRUE(ending.exited) << "the load waited for a writer";
    EXPECT_EQ(ending.output, "refused");
}

// A regular file reached through /dev/fd is still a regular file.
TEST_F(LoadTest, ARegularFileThroughDevFdLoads) {
    const std::string path = scratch_.File("a.raw");
    WriteFile(path, Bytes(7, 0xFF));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    VellorisULong count = 0;
    EXPECT_EQ(LoadPath("/dev/fd/" + std::to_string(fd), &count), 1);
    EXPECT_EQ(count, 7u);
    close(fd);
}

TEST_F(LoadTest, NullArgumentsAreRefused) {
    ASSERT_EQ(LoadBytes({0x10, 0x90, 0xF0}), 1);
    const auto before = Snapshot();
    const std::string path = scratch_.File("a.raw");
    WriteFile(path, Bytes(7, 0xFF));
    std::string name = path;
    EXPECT_EQ(LoadImage(nullptr, name.data()), 0);
    VellorisULong count = 4242;
    EXPECT_EQ(LoadImage(&count, nullptr), 0);
    EXPECT_EQ(count, 4242u);
    EXPECT_TRUE(Snapshot() == before);
}

// A process that waits, with `arguments` as its command line, until the object goes.
class WaitingProcess {
  public:
    explicit WaitingProcess(const std::vector<std::string> &arguments) {
        int ends[2];
        if (pipe(ends) != 0) {
            return;
        }
        std::vector<char *> argv;
        for (const std::string &argument : arguments) {
            argv.push_back(const_cast<char *>(argument.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
        posix_spawn_file_actions_addclose(&actions, ends[1]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(ends[0]);
        writer_ = ends[1];
    }
    ~WaitingProcess() {
        close(writer_);  // the shell's read meets the end of its input
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int writer_ = -1;
};

Bytes ArgumentBytes(const std::vector<std::string> &arguments) {
    Bytes bytes;
    for (const std::string &argument : arguments) {
        bytes.insert(bytes.end(), argument.begin(), argument.end());
        bytes.push_back(0);
    }
    return bytes;
}

// The pixels are what the file holds, read to its end, whatever length the file system reports:
// files under /proc report 0, attributes under /sys a page, and neither is what they hold.
TEST_F(LoadTest, AFileLoadsWhatItHoldsWhateverLengthItReports) {
    // A command line of 300 kB, several times the room a file that reports 0 is first given,
    // so that the block grows; the arguments differ so that a misplaced piece shows.
    std::vector<std::string> arguments = {"/bin/sh", "-c", "read line"};
    for (char fill : {'a', 'b', 'c'}) {
        arguments.emplace_back(100000, fill);
    }
    WaitingProcess waiting(arguments);
    ASSERT_GT(waiting.pid(), 0);
    struct Case {
        std::string path;
        Bytes want;  // empty: what another read of the file gives
    };
    std::vector<Case> cases = {
        {"/proc/" + std::to_string(waiting.pid()) + "/cmdline", ArgumentBytes(arguments)},
        {"/proc/version", {}},
    };
    struct stat status;
    if (stat("/sys/devices/system/cpu/online", &status) == 0 && status.st_size == 4096) {
        cases.push_back({"/sys/devices/system/cpu/online", {}});
    }
    for (Case &c : cases) {
        ASSERT_EQ(stat(c.path.c_str(), &status), 0) << c.path;
        if (c.want.empty()) {
            c.want = ReadFile(c.path);
        }
        ASSERT_FALSE(c.want.empty()) << c.path;
        ASSERT_NE(static_cast<size_t>(status.st_size), c.want.size()) << c.path;
        ASSERT_EQ(LoadBytes({1, 2, 3}), 1);
        VellorisULong count = 0;
        ASSERT_EQ(LoadPath(c.path, &count), 1) << c.path;
        ASSERT_EQ(count, c.want.size()) << c.path;
        EXPECT_EQ(Bytes(velloris::driverState.rawImage, velloris::driverState.rawImage + count),
                  c.want)
            << c.path;
        // The maps are those of the new pixels: at 256 every one of them white.
        ASSERT_EQ(SetThreshold(256), 1);
        EXPECT_EQ(Snapshot().byteMap, Bytes(c.want.size(), 0xFF)) << c.path;
        ASSERT_EQ(SetThreshold(0), 1);
    }
}

// Reading /proc/self/mem from its start fails (nothing is mapped at address 0): a read that
// fails is refused, not taken for the end of the file.
TEST_F(LoadTest, AReadThatFailsIsRefused) {
    ExpectFailedLoadChangesNothing("/proc/self/mem", "read error");
}

TEST_F(LoadTest, AFileOf4GiBOrMoreIsRefused) {
    const std::string path = scratch_.File("huge.raw");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Sparse: no disk space is used.
    const bool sized = ftruncate(fd, static_cast<off_t>(1ull << 32)) == 0;
    close(fd);
    if (!sized) {
        GTEST_SKIP() << "file system cannot hold a 4 GiB sparse file";
    }
    ExpectFailedLoadChangesNothing(path, "4 GiB file");
}

TEST_F(LoadTest, RunningOutOfMemoryAtAnyAllocationChangesNothing) {
    const std::string path = scratch_.File("big.raw");
    WriteFile(path, Bytes(5000, 0xC8));
    long failed = 0;
    for (long n = 1;; ++n) {
        ASSERT_EQ(SetThreshold(128), 1);
        ASSERT_EQ(LoadBytes({0x10, 0x90, 0xF0}), 1);
        const auto before = Snapshot();
        faultheap::FailAllocation(n);
        VellorisULong count = 4242;
        const int result = LoadPath(path, &count);
        const bool fired = faultheap::Fired();
        faultheap::FailAllocation(0);
        if (!fired) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(count, 5000u);
            break;
        }
        ++failed;
        EXPECT_EQ(result, 0) << "allocation " << n;
        EXPECT_EQ(count, 4242u) << "allocation " << n;
        EXPECT_TRUE(Snapshot() == before) << "allocation " << n;
    }
    // The image and its two maps each need a block of their own.
    EXPECT_GE(failed, 3);
}

// A file read past the length it reports takes its block in steps, and gives back what it did
// not fill: a failure at any step of the growth refuses the load with nothing changed, and a
// block that cannot be shrunk still holds the whole image.
TEST_F(LoadTest, RunningOutOfMemoryWhileTheBlockGrowsChangesNothing) {
    const std::vector<std::string> arguments = {"/bin/sh", "-c", "read line",
                                                std::string(100000, 'x'), std::string(90000, 'y')};
    WaitingProcess waiting(arguments);
    ASSERT_GT(waiting.pid(), 0);
    const std::string path = "/proc/" + std::to_string(waiting.pid()) + "/cmdline";
    const Bytes want = ArgumentBytes(arguments);
    long refused = 0;
    for (long n = 1;; ++n) {
        ASSERT_EQ(SetThreshold(128), 1);
        ASSERT_EQ(LoadBytes({0x10, 0x90, 0xF0}), 1);
        const auto before = Snapshot();
        faultheap::FailAllocation(n);
        VellorisULong count = 4242;
        const int result = LoadPath(path, &count);
        const bool fired = faultheap::Fired();
        faultheap::FailAllocation(0);
        if (result == 1) {
            ASSERT_EQ(count, want.size()) << "allocation " << n;
            EXPECT_EQ(Bytes(velloris::driverState.rawImage, velloris::driverState.rawImage + count),
                      want)
                << "allocation " << n;
            if (!fired) {
                break;
            }
            continue;
        }
        ++refused;
        EXPECT_TRUE(fired) << "allocation " << n;
        EXPECT_EQ(count, 4242u) << "allocation " << n;
        EXPECT_TRUE(Snapshot() == before) << "allocation " << n;
    }
    // From 64 KiB to the 190 kB of the command line: three steps, then the two maps.
    EXPECT_GE(refused, 5);
}

TEST_F(SaveTest, WritesTheByteMapOfTheLastRebuild) {
    Bytes ascending(256);
    for (int i = 0; i < 256; ++i) {
        ascending[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    }
    ASSERT_EQ(SetThreshold(128), 1);
    ASSERT_EQ(LoadBytes(ascending), 1);
    const std::string out = scratch_.File("out.raw");
    const auto before = Snapshot();
    ASSERT_EQ(SavePath(out), 1);
    Bytes expected(128, 0x00);
    expected.resize(256, 0xFF);
    EXPECT_EQ(ReadFile(out), expected);
    EXPECT_TRUE(Snapshot() == before);
}

TEST_F(SaveTest, ReplacesALongerFileWhole) {
    const std::string out = scratch_.File("out.raw");
    WriteFile(out, Bytes(1000, 0x33));
    ASSERT_EQ(SetThreshold(128), 1);
    ASSERT_EQ(LoadBytes({0x00, 0xFF, 0x80, 0x7F, 0x0D, 0x0A, 0x1A, 0xC8, 0x81}), 1);
    VellorisULong ignored = 77;
    ASSERT_EQ(SavePath(out, &ignored), 1);
    EXPECT_EQ(ignored, 77u);
    EXPECT_EQ(ReadFile(out), (Bytes{0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(ListFolder(scratch_.path()), std::vector<std::string>{"out.raw"});
}

TEST_F(SaveTest, EmptyBeforeAnyLoadAndAfterInitDriver) {
    const std::string out = scratch_.File("out.raw");
    ASSERT_EQ(SavePath(out), 1);
    EXPECT_TRUE(ReadFile(out).empty());
    ASSERT_EQ(LoadBytes(Bytes(9, 0xFF)), 1);
    ASSERT_EQ(InitDriver(), 1);
    ASSERT_EQ(SavePath(out), 1);
    EXPECT_TRUE(ReadFile(out).empty());
}

TEST_F(SaveTest, RefusesNamesItCannotCreate) {
    ASSERT_EQ(LoadBytes(Bytes(9, 0xFF)), 1);
    EXPECT_EQ(SavePath(scratch_.File("no/such/folder/out.raw")), 0);
    EXPECT_EQ(SavePath(scratch_.path()), 0);
    EXPECT_EQ(SavePath(""), 0);
    EXPECT_EQ(SaveRawThresholdedImage(nullptr, nullptr), 0);
    EXPECT_EQ(ListFolder(scratch_.path()), std::vector<std::string>{});
}

TEST_F(SaveTest, ASavedMapLoadsBackAsItself) {
    ASSERT_EQ(SetThreshold(100), 1);
    Bytes pixels;
    for (int i = 0; i < 600; ++i) {
        pixels.push_back(static_cast<unsigned char>(i * 37));
    }
    ASSERT_EQ(LoadBytes(pixels), 1);
    const Bytes saved = Snapshot().byteMap;
    const std::string out = scratch_.File("map.raw");
    ASSERT_EQ(SavePath(out), 1);
    VellorisULong count = 0;
    ASSERT_EQ(LoadPath(out, &count), 1);
    EXPECT_EQ(count, 600u);
    for (int threshold = 1; threshold <= 255; ++threshold) {
        ASSERT_EQ(SetThreshold(threshold), 1);
        ASSERT_EQ(Snapshot().byteMap, saved) << threshold;
    }
    ASSERT_EQ(SetThreshold(0), 1);
    EXPECT_EQ(Snapshot().byteMap, Bytes(600, 0x00));
    ASSERT_EQ(SetThreshold(256), 1);
    EXPECT_EQ(Snapshot().byteMap, Bytes(600, 0xFF));
}

TEST_F(SaveTest, ThroughASymbolicLinkReplacesTheFileItNames) {
    const std::string target = scratch_.File("target.raw");
    const std::string link = scratch_.File("link.raw");
    WriteFile(target, Bytes(100, 0x11));
    ASSERT_EQ(symlink("target.raw", link.c_str()), 0);
    ASSERT_EQ(SetThreshold(256), 1);
    ASSERT_EQ(LoadBytes(Bytes(3, 0)), 1);
    ASSERT_EQ(SavePath(link), 1);
    struct stat status;
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(ReadFile(target), Bytes(3, 0xFF));
    EXPECT_EQ(ListFolder(scratch_.path()), (std::vector<std::string>{"link.raw", "target.raw"}));
}

// The temporary file of a save is named after the process that writes it, so that one left by a
// process killed during a save can be told from one that a live process is writing. The folder's
// creation events show the name that existed only during the save.
TEST_F(SaveTest, TheTemporaryNameCarriesTheProcessId) {
    ASSERT_EQ(LoadBytes(Bytes(3, 0)), 1);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, scratch_.path().c_str(), IN_CREATE), 0);
    ASSERT_EQ(SavePath(scratch_.File("out.raw")), 1);
    std::vector<std::string> created;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
        for (char *at = events; at < events + got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            created.emplace_back(event->len != 0 ? event->name : "");
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    const std::string stem = ".velloris-save-" + std::to_string(getpid()) + "-";
    ASSERT_EQ(created.size(), 1u);  // the output itself arrives by a rename
    const std::string &name = created[0];
    EXPECT_EQ(name.rfind(stem, 0), 0u) << name;
    EXPECT_EQ(name.size(), stem.size() + 8) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", stem.size()), std::string::npos) << name;
    EXPECT_EQ(ListFolder(scratch_.path()), std::vector<std::string>{"out.raw"});
}

TEST_F(SaveTest, KeepsThePermissionsOfTheFileItReplaces) {
    const std::string out = scratch_.File("out.raw");
    WriteFile(out, Bytes(10, 0x11));
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    ASSERT_EQ(LoadBytes(Bytes(3, 0)), 1);
    ASSERT_EQ(SavePath(out), 1);
    struct stat status;
    ASSERT_EQ(stat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(SaveTest, DevicesAreWrittenInPlaceWithTheResultChecked) {
    ASSERT_EQ(LoadBytes(Bytes(9, 0xFF)), 1);
    EXPECT_EQ(SavePath("/dev/null"), 1);
    struct stat status;
    ASSERT_EQ(stat("/dev/null", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode)) << "/dev/null must not be replaced by a file";
    EXPECT_EQ(SavePath("/dev/full"), 0);
}

TEST_F(SaveTest, RunningOutOfMemoryFailsWithoutTouchingTheEarlierFile) {
    const std::string out = scratch_.File("out.raw");
    WriteFile(out, Bytes(10, 0x11));
    ASSERT_EQ(LoadBytes(Bytes(3, 0)), 1);
    faultheap::FailAllocation(1, true);
    const int result = SavePath(out);
    const bool fired = faultheap::Fired();
    faultheap::FailAllocation(0);
    if (fired) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ReadFile(out), Bytes(10, 0x11));
        EXPECT_EQ(ListFolder(scratch_.path()), std::vector<std::string>{"out.raw"});
    } else {
        EXPECT_EQ(result, 1);
    }
}

TEST_F(SaveTest, AFullMediumFailsTheSaveAndKeepsTheEarlierFile) {
    const std::string folder = scratch_.File("medium");
    testsupport::SmallMedium medium(folder);
    if (!medium.mounted()) {
        testsupport::SkipUnlessCI("cannot mount a small tmpfs here");
        return;
    }
    const std::string out = folder + "/out.raw";
    WriteFile(out, Bytes(1000, 0x5C));
    medium.Fill();
    ASSERT_EQ(SetThreshold(256), 1);
    // A large image fails in the write itself; a small one only when the stream is flushed at
    // close.
    for (size_t size : {size_t{300000}, size_t{100}}) {
        ASSERT_EQ(LoadBytes(Bytes(size, 0)), 1);
        EXPECT_EQ(SavePath(out), 0) << size;
        EXPECT_EQ(ReadFile(out), Bytes(1000, 0x5C)) << size;
        EXPECT_EQ(ListFolder(folder), (std::vector<std::string>{"filler", "out.raw"})) << size;
    }
}

}  // namespace
