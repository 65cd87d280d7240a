// Helpers shared by the test suites: scratch folders, whole-file I/O and a way back to the
// driver's load-time state through its own entry points.
#ifndef VELLORIS_TESTS_TEST_SUPPORT_H
#define VELLORIS_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velloris.h"

namespace testsupport {

using Bytes = std::vector<unsigned char>;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void WriteFile(const std::string &path, const Bytes &bytes);
Bytes ReadFile(const std::string &path);
bool FileExists(const std::string &path);
// Names in `folder`, without "." and "..", sorted.
std::vector<std::string> ListFolder(const std::string &folder);

// LoadImage and SaveRawThresholdedImage on a name held in a string (they take a `char *`).
int LoadPath(const std::string &path, VellorisULong *pixelCount);
int SavePath(const std::string &path, VellorisULong *ignored = nullptr);

// Loads `bytes` through LoadImage from a file in a scratch folder; the load's result.
int LoadBytes(const Bytes &bytes, VellorisULong *pixelCount = nullptr);

// Brings the driver back to the state it has when the library is loaded: no image, pixel count
// 0, threshold 0, acquire flag 0, both maps null. Uses only the entry points.
void ResetDriver();

// The driver's view of the current maps, copied out.
struct MapsSnapshot {
    unsigned long pixelCount;
    const unsigned char *byteMapPointer;
    const unsigned char *bitMapPointer;
    Bytes byteMap;  // pixelCount bytes
    Bytes bitMap;   // ceil(pixelCount / 8) bytes
    int threshold;
    int acquire;
};
MapsSnapshot Snapshot();
bool operator==(const MapsSnapshot &a, const MapsSnapshot &b);

// Skips the running test for `why`, except in CI (CI=true), where the machine is set up to run
// every case and a skip would hide a missing capability: there the test fails instead.
void SkipUnlessCI(const char *why);

// A small tmpfs mounted on `folder` for the test's lifetime, to fill up or make read-only.
// Needs the right to mount (CI runs as root); check mounted().
class SmallMedium {
  public:
    explicit SmallMedium(const std::string &folder);
    ~SmallMedium();
    SmallMedium(const SmallMedium &) = delete;
    SmallMedium &operator=(const SmallMedium &) = delete;
    bool mounted() const { return mounted_; }
    bool MakeReadOnly();
    // Writes filler into the medium until it refuses another byte.
    void Fill();

  private:
    std::string folder_;
    bool mounted_ = false;
};

// Random pixels of `levels` (2 to 256) evenly spaced grey values, repeatable from `seed`.
Bytes Random(size_t count, uint32_t seed, int levels);

// Sets VELLORIS_THREADS (null: unsets it) for the object's lifetime, then puts back what the
// environment had, so that a run of the whole program under a setting keeps it.
class ThreadsSetting {
  public:
    explicit ThreadsSetting(const char *value);
    ~ThreadsSetting();
    ThreadsSetting(const ThreadsSetting &) = delete;
    ThreadsSetting &operator=(const ThreadsSetting &) = delete;

  private:
    bool hadValue_ = false;
    std::string before_;
};

// How `body`, run in a forked child whose standard output is a pipe, ended: whether it exited,
// its exit status (-1 when it did not exit), and all it wrote to standard output. A body that
// returns ends the child with kReturned, without exit handlers.
struct Ending {
    bool exited = false;
    int status = -1;
    std::string output;
};
inline constexpr int kReturned = 99;
Ending RunInChild(const std::function<void()> &body);

// A curve table of either door (VellorisLong or int32_t entries) whose 4 x 256 entries all start
// as `fill`, for the checks that a call wrote all of it, or nothing.
template <typename Entry>
struct FilledTable {
    Entry rows[4][256];
    Entry fill;
    explicit FilledTable(Entry value) : fill(value) {
        for (auto &row : rows) {
            for (auto &entry : row) {
                entry = value;
            }
        }
    }
    bool Untouched() const {
        for (const auto &row : rows) {
            for (Entry entry : row) {
                if (entry != fill) {
                    return false;
                }
            }
        }
        return true;
    }
};

// Resets the driver before each test so that no test sees another's state.
class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetDriver(); }
    ScratchDir scratch_;
};

}  // namespace testsupport

#endif
