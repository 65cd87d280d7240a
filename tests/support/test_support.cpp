#include "tests/support/test_support.h"

#include "tests/support/file_bytes.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace testsupport {

ScratchDir::ScratchDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velloris-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
    std::error_code error;
    // Read-only folders made by a test must not keep their contents from being removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
            chmod(it->path().c_str(), 0700);
        }
    }
    std::filesystem::remove_all(path_, error);
}

void WriteFile(const std::string &path, const Bytes &bytes) {
    ASSERT_TRUE(filebytes::WriteWholeFile(path, bytes)) << path;
}

Bytes ReadFile(const std::string &path) {
    Bytes bytes;
    if (!filebytes::ReadWholeFile(path, &bytes)) {
        ADD_FAILURE() << "cannot read " << path;
    }
    return bytes;
}

bool FileExists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> ListFolder(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

int LoadPath(const std::string &path, VellorisULong *pixelCount) {
    std::string name = path;
    return LoadImage(pixelCount, name.data());
}

int SavePath(const std::string &path, VellorisULong *ignored) {
    std::string name = path;
    return SaveRawThresholdedImage(ignored, name.data());
}

int LoadBytes(const Bytes &bytes, VellorisULong *pixelCount) {
    ScratchDir dir;
    const std::string path = dir.File("image.raw");
    WriteFile(path, bytes);
    VellorisULong count = 0;
    std::string name = path;
    const int result = LoadImage(pixelCount != nullptr ? pixelCount : &count, name.data());
    return result;
}

void SkipUnlessCI(const char *why) {
    const char *ci = std::getenv("CI");
    if (ci != nullptr && std::strcmp(ci, "true") == 0) {
        FAIL() << why << " (CI must be able to run this case)";
    }
    GTEST_SKIP() << why;
}

SmallMedium::SmallMedium(const std::string &folder) : folder_(folder) {
    mkdir(folder.c_str(), 0755);
    mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") == 0;
}

SmallMedium::~SmallMedium() {
    if (mounted_) {
        umount2(folder_.c_str(), MNT_DETACH);
    }
}

bool SmallMedium::MakeReadOnly() {
    return mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

void SmallMedium::Fill() {
    const std::string filler = folder_ + "/filler";
    FILE *file = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    setvbuf(file, nullptr, _IONBF, 0);
    const Bytes chunk(512, 0xAB);
    while (std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size()) {
    }
    std::fwrite(chunk.data(), 1, 1, file);
    std::fclose(file);
}

void ResetDriver() {
    // An empty image releases the old image and both maps; threshold and flag follow.
    EXPECT_EQ(LoadBytes({}), 1);
    EXPECT_EQ(SetThreshold(0), 1);
    EXPECT_EQ(DisableAcquire(), 1);
}

MapsSnapshot Snapshot() {
    MapsSnapshot snap{};
    VellorisULong count = 0;
    unsigned char *byteMap = nullptr;
    unsigned char *bitMap = nullptr;
    EXPECT_EQ(GetMap(0, &count, &byteMap), 1);
    EXPECT_EQ(GetMap(1, &count, &bitMap), 1);
    snap.pixelCount = count;
    snap.byteMapPointer = byteMap;
    snap.bitMapPointer = bitMap;
    if (count != 0) {
        snap.byteMap.assign(byteMap, byteMap + count);
        snap.bitMap.assign(bitMap, bitMap + (count + 7) / 8);
    }
    EXPECT_EQ(QueryThresholdValue(&snap.threshold), 1);
    EXPECT_EQ(QueryAcquireValue(&snap.acquire), 1);
    return snap;
}

bool operator==(const MapsSnapshot &a, const MapsSnapshot &b) {
    return a.pixelCount == b.pixelCount && a.byteMapPointer == b.byteMapPointer &&
           a.bitMapPointer == b.bitMapPointer && a.byteMap == b.byteMap && a.bitMap == b.bitMap &&
           a.threshold == b.threshold && a.acquire == b.acquire;
}

Bytes Random(size_t count, uint32_t seed, int levels) {
    std::mt19937 random(seed);
    Bytes pixels(count);
    for (auto &p : pixels) {
        p = static_cast<unsigned char>(random() % static_cast<unsigned>(levels) *
                                       (256u / static_cast<unsigned>(levels)));
    }
    return pixels;
}

namespace {

void SetThreadsVariable(const char *value) {
    if (value == nullptr) {
        unsetenv("VELLORIS_THREADS");
    } else {
        setenv("VELLORIS_THREADS", value, 1);
    }
}

}  // namespace

ThreadsSetting::ThreadsSetting(const char *value) {
    const char *before = std::getenv("VELLORIS_THREADS");
    hadValue_ = before != nullptr;
    if (hadValue_) {
        before_ = before;
    }
    SetThreadsVariable(value);
}

ThreadsSetting::~ThreadsSetting() {
    SetThreadsVariable(hadValue_ ? before_.c_str() : nullptr);
}

Ending RunInChild(const std::function<void()> &body) {
    std::fflush(nullptr);
    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);
        body();
        _exit(kReturned);
    }
    close(out[1]);
    Ending ending;
    char chunk[256];
    ssize_t got;
    while ((got = read(out[0], chunk, sizeof chunk)) > 0) {
        ending.output.append(chunk, static_cast<size_t>(got));
    }
    close(out[0]);
    int wstatus = 0;
    EXPECT_EQ(waitpid(child, &wstatus, 0), child);
    ending.exited = WIFEXITED(wstatus);
    ending.status = ending.exited ? WEXITSTATUS(wstatus) : -1;
    return ending;
}

}  // namespace testsupport
