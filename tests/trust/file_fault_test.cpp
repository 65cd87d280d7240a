// File systems that let a load or a save down: files that change length under a load, media
// that are read-only, names that are unusual or very long, files the caller may not write,
// and pipes whose reader has gone. A load that fails changes nothing; a save that fails leaves
// an earlier file byte for byte as it was and no temporary file beside it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_state.h"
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
using testsupport::Snapshot;
using testsupport::WriteFile;
using Names = std::vector<std::string>;

using testsupport::SkipUnlessCI;
using testsupport::SmallMedium;

using FileFaultTest = DriverTest;

// ---- Loads of files whose length is not what the read finds ---------------------------------

// Cuts a file back to a short length and lets it grow to a long one again, in pieces, without
// end, until it is destroyed. At any moment the file's bytes are a prefix of `pattern`.
class ChangingFile {
  public:
    ChangingFile(const std::string &path, const Bytes &pattern, size_t shortLength)
        : fd_(open(path.c_str(), O_WRONLY)), thread_([this, &pattern, shortLength] {
              while (!stop_.load()) {
                  if (ftruncate(fd_, static_cast<off_t>(shortLength)) != 0) {
                      return;
                  }
                  for (size_t at = shortLength; at < pattern.size() && !stop_.load();
                       at += kPiece) {
                      const size_t piece = std::min(kPiece, pattern.size() - at);
                      if (pwrite(fd_, pattern.data() + at, piece, static_cast<off_t>(at)) !=
                          static_cast<ssize_t>(piece)) {
                          return;
                      }
                  }
              }
          }) {}
    ~ChangingFile() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

  private:
    static constexpr size_t kPiece = 32768;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(FileFaultTest, AFileThatGrowsAndShrinksUnderTheLoadIsReadWholeOrNotAtAll) {
    const std::string path = scratch_.File("changing.raw");
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t shortLength = 10 * page;
    Bytes pattern(300000);
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<unsigned char>(1 + (i * 167 + i / 251) % 255);  // never 0
    }
    WriteFile(path, pattern);
    ASSERT_EQ(SetThreshold(256), 1);
    int loaded = 0;
    int refused = 0;
    {
        ChangingFile changing(path, pattern, shortLength);
        ASSERT_TRUE(changing.ok());
        for (int round = 0; round < 400; ++round) {
            ASSERT_EQ(LoadBytes({1, 2, 3}), 1);
            const auto before = Snapshot();
            VellorisULong count = 4242;
            if (LoadPath(path, &count) == 1) {
                // Only a read of the full length counts. The part that is never cut is read as
                // it is; beyond it a read that meets a cut may find the page gone and take
                // zeros (file systems give no more than that without a lock), but no byte may
                // be anything the file never held, such as what the heap left in the buffer.
                ++loaded;
                ASSERT_GE(count, shortLength);
                ASSERT_LE(count, pattern.size());
                ASSERT_EQ(Snapshot().pixelCount, count);
                const unsigned char *pixels = velloris::driverState.rawImage;
                ASSERT_EQ(std::memcmp(pixels, pattern.data(), shortLength), 0);
                for (size_t i = shortLength; i < count; ++i) {
                    ASSERT_TRUE(pixels[i] == pattern[i] || pixels[i] == 0) << i << " of " << count;
                }
            } else {
                ++refused;
                ASSERT_EQ(count, 4242u);
                ASSERT_TRUE(Snapshot() == before);
            }
        }
    }
    std::printf("%d loads read in full, %d refused\n", loaded, refused);
}

TEST_F(FileFaultTest, AProcFileLoadsWhatItHolds) {
    // Files under /proc report a length of 0 whatever they hold; this one changes from read to
    // read, so only its form is known: lines of "Name:\tvalue", the first the program's name.
    struct stat status;
    ASSERT_EQ(stat("/proc/self/status", &status), 0);
    ASSERT_EQ(status.st_size, 0);
    ASSERT_EQ(LoadBytes({9, 9, 9}), 1);
    VellorisULong count = 0;
    ASSERT_EQ(LoadPath("/proc/self/status", &count), 1);
    ASSERT_GT(count, 5u);
    const unsigned char *pixels = velloris::driverState.rawImage;
    EXPECT_EQ(std::string(pixels, pixels + 6), "Name:\t");
    EXPECT_EQ(pixels[count - 1], '\n');
    EXPECT_EQ(Snapshot().pixelCount, count);
}

// ---- A read-only medium -----------------------------------------------------------------------

TEST_F(FileFaultTest, AReadOnlyMediumRefusesTheSaveAndKeepsWhatItHolds) {
    const std::string folder = scratch_.File("medium");
    SmallMedium medium(folder);
    if (!medium.mounted()) {
        SkipUnlessCI("cannot mount a small tmpfs here");
        return;
    }
    const std::string earlier = folder + "/earlier.raw";
    const Bytes earlierBytes = {0x10, 0x90, 0xF0, 0x00};
    WriteFile(earlier, earlierBytes);
    if (!medium.MakeReadOnly()) {
        SkipUnlessCI("cannot remount the tmpfs read-only");
        return;
    }
    ASSERT_EQ(SetThreshold(128), 1);
    ASSERT_EQ(LoadBytes(Bytes(300, 0xFF)), 1);
    EXPECT_EQ(SavePath(earlier), 0);
    EXPECT_EQ(SavePath(folder + "/new.raw"), 0);
    EXPECT_EQ(ReadFile(earlier), earlierBytes);
    EXPECT_EQ(ListFolder(folder), Names{"earlier.raw"});
    // Loading from it is no problem.
    VellorisULong count = 0;
    EXPECT_EQ(LoadPath(earlier, &count), 1);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(Snapshot().byteMap, (Bytes{0x00, 0xFF, 0xFF, 0x00}));
}

// ---- Names ------------------------------------------------------------------------------------

TEST_F(FileFaultTest, NamesWithSpacesAndBytesBeyondAsciiLoadAndSave) {
    const Names names = {
        "with space.raw",
        " leading and trailing ",
        "tab\there.raw",
        "line\nbreak.raw",
        "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5.raw",  // UTF-8
        "\xFF\xFE\x80.raw",                    // no valid UTF-8 at all
        "-dash.raw",
        "*?[glob].raw",
        "%s%n.raw",
        "...raw",
    };
    ASSERT_EQ(SetThreshold(128), 1);
    for (const std::string &name : names) {
        const std::string in = scratch_.File("in " + name);
        const std::string out = scratch_.File(name);
        WriteFile(in, {0x00, 0xFF, 0x80, 0x7F, 0x0D, 0x0A, 0x1A, 0xC8, 0x81});
        VellorisULong count = 0;
        ASSERT_EQ(LoadPath(in, &count), 1) << name;
        EXPECT_EQ(count, 9u) << name;
        ASSERT_EQ(SavePath(out), 1) << name;
        EXPECT_EQ(ReadFile(out), (Bytes{0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}))
            << name;
        // Saved over again, it stays one file, with no temporary beside it.
        ASSERT_EQ(SavePath(out), 1) << name;
        Names expected = {"in " + name, name};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ListFolder(scratch_.path()), expected) << name;
        ASSERT_EQ(unlink(in.c_str()), 0);
        ASSERT_EQ(unlink(out.c_str()), 0);
    }
}

// Makes folders below `base` until the path of a file named `leaf` in the deepest one is
// exactly `length` bytes long. Gives that file's path, or "" when the folders cannot be made.
std::string PathOfLength(const std::string &base, size_t length, const std::string &leaf) {
    std::string folder = base;
    while (folder.size() + 1 + leaf.size() < length) {
        const size_t room = length - folder.size() - 1 - leaf.size();
        // Pieces of 200, and a last one that takes the rest; never a rest of 1, which could
        // not hold a "/" and a name.
        const size_t piece = room <= 201 ? room - 1 : (room - 201 == 1 ? 199 : 200);
        folder += "/" + std::string(piece, 'd');
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            return "";
        }
    }
    return folder + "/" + leaf;
}

TEST_F(FileFaultTest, VeryLongNamesWorkUpToTheSystemLimitAndAreRefusedBeyondIt) {
    ASSERT_EQ(SetThreshold(256), 1);
    ASSERT_EQ(LoadBytes(Bytes(5, 0x00)), 1);
    const Bytes white(5, 0xFF);

    // The longest name a folder can hold, and one byte more.
    const std::string longest = scratch_.File(std::string(NAME_MAX, 'n'));
    EXPECT_EQ(SavePath(longest), 1);
    EXPECT_EQ(ReadFile(longest), white);
    VellorisULong count = 0;
    EXPECT_EQ(LoadPath(longest, &count), 1);
    EXPECT_EQ(count, 5u);
    const std::string tooLong = scratch_.File(std::string(NAME_MAX + 1, 'n'));
    EXPECT_EQ(SavePath(tooLong), 0);
    count = 4242;
    EXPECT_EQ(LoadPath(tooLong, &count), 0);
    EXPECT_EQ(count, 4242u);
    EXPECT_EQ(ListFolder(scratch_.path()), Names{std::string(NAME_MAX, 'n')});

    // The longest path the system takes, with a short last name, saved new and saved over;
    // then one byte longer.
    const std::string deepest = PathOfLength(scratch_.path(), PATH_MAX - 1, "a.raw");
    ASSERT_FALSE(deepest.empty());
    ASSERT_EQ(deepest.size(), static_cast<size_t>(PATH_MAX - 1));
    const std::string deepFolder = deepest.substr(0, deepest.rfind('/'));
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(SavePath(deepest), 1) << "round " << round;
        EXPECT_EQ(ReadFile(deepest), white) << "round " << round;
        EXPECT_EQ(ListFolder(deepFolder), Names{"a.raw"}) << "round " << round;
    }
    EXPECT_EQ(LoadPath(deepest, &count), 1);
    EXPECT_EQ(count, 5u);
    const std::string beyond = deepFolder + "/ab.raw";
    ASSERT_EQ(beyond.size(), static_cast<size_t>(PATH_MAX));
    EXPECT_EQ(SavePath(beyond), 0);
    EXPECT_EQ(ListFolder(deepFolder), Names{"a.raw"});
}

// ---- Files the caller may not write -----------------------------------------------------------

// Runs `body` as an unprivileged user when the tests run as root (root may write any file);
// `body` gives the child's exit status, 0 for success.
int AsUnprivilegedUser(const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(90);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(FileFaultTest, AReadOnlyFileIsNotReplaced) {
    // A folder that the unprivileged user may write, holding a file that it may not.
    ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
    const std::string folder = scratch_.File("shared");
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string file = folder + "/protected.raw";
    const Bytes earlier = {1, 2, 3, 4, 5, 6};
    WriteFile(file, earlier);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(LoadBytes(Bytes(300, 0x80)), 1);
    const int status = AsUnprivilegedUser([&] {
        std::string name = file;
        return SaveRawThresholdedImage(nullptr, name.data()) == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "the save did not return 0 (1), or the child could not run (90+)";
    EXPECT_EQ(ReadFile(file), earlier);
    EXPECT_EQ(ListFolder(folder), Names{"protected.raw"});
}

// ---- A pipe whose reader has gone -------------------------------------------------------------

TEST_F(FileFaultTest, APipeWithoutAReaderFailsTheSaveAndLeavesTheHostRunning) {
    const std::string fifo = scratch_.File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(LoadBytes(Bytes(200000, 0x80)), 1);  // more than a pipe holds
    // The reader takes a little and goes away while the save is still writing.
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        if (fd >= 0) {
            char chunk[100];
            [[maybe_unused]] ssize_t got = read(fd, chunk, sizeof chunk);
            close(fd);
        }
    });
    // The host has SIGPIPE at its default, which ends a process; the call must not.
    struct sigaction previous;
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &byDefault, &previous), 0);
    sigset_t maskBefore;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore), 0);
    const int result = SavePath(fifo);
    reader.join();
    sigset_t maskAfter;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter), 0);
    EXPECT_EQ(sigismember(&maskAfter, SIGPIPE), sigismember(&maskBefore, SIGPIPE))
        << "the host's signal mask was changed";
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending for the host";
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(result, 0);
}

}  // namespace
