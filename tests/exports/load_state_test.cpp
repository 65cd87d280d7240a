// The shared library as a host meets it: bound at run time by its decorated names, all state
// zero after every load, nothing kept across an unload, not even memory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/a4_page.h"
#include "tests/support/file_bytes.h"
#include "velloris.h"

namespace {

struct Driver {
    void *handle = nullptr;
    decltype(&InitDriver) initDriver = nullptr;
    decltype(&SetThreshold) setThreshold = nullptr;
    decltype(&QueryThresholdValue) queryThreshold = nullptr;
    decltype(&EnableAcquire) enableAcquire = nullptr;
    decltype(&QueryAcquireValue) queryAcquire = nullptr;
    decltype(&GetMap) getMap = nullptr;
    decltype(&DecreaseThreshold) decreaseThreshold = nullptr;
    decltype(&IncreaseThreshold) increaseThreshold = nullptr;
    decltype(&LoadImage) loadImage = nullptr;
};

template <typename Function>
void Bind(void *handle, const char *name, Function *function) {
    *function = reinterpret_cast<Function>(dlsym(handle, name));
    ASSERT_NE(*function, nullptr) << name;
}

Driver Open() {
    Driver d;
    d.handle = dlopen(VELLORIS_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(d.handle, nullptr) << dlerror();
    if (d.handle == nullptr) {
        return d;
    }
    Bind(d.handle, "_Z10InitDriverv", &d.initDriver);
    Bind(d.handle, "_Z12SetThresholdi", &d.setThreshold);
    Bind(d.handle, "_Z19QueryThresholdValuePi", &d.queryThreshold);
    Bind(d.handle, "_Z13EnableAcquirev", &d.enableAcquire);
    Bind(d.handle, "_Z17QueryAcquireValuePi", &d.queryAcquire);
    Bind(d.handle, "_Z6GetMapiPjPPh", &d.getMap);
    Bind(d.handle, "_Z17DecreaseThresholdv", &d.decreaseThreshold);
    Bind(d.handle, "_Z17IncreaseThresholdv", &d.increaseThreshold);
    Bind(d.handle, "_Z9LoadImagePjPc", &d.loadImage);
    return d;
}

void ExpectLoadTimeState(const Driver &d) {
    int threshold = -1;
    int acquire = -1;
    ASSERT_EQ(d.queryThreshold(&threshold), 1);
    EXPECT_EQ(threshold, 0);
    ASSERT_EQ(d.queryAcquire(&acquire), 1);
    EXPECT_EQ(acquire, 0);
    for (int selector : {0, 1}) {
        VellorisULong count = 99;
        unsigned char *map = reinterpret_cast<unsigned char *>(&count);
        ASSERT_EQ(d.getMap(selector, &count, &map), 1);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(map, nullptr);
    }
}

TEST(LoadState, EveryLoadStartsFromZero) {
    for (int round = 0; round < 2; ++round) {
        Driver d = Open();
        ASSERT_NE(d.handle, nullptr);
        ExpectLoadTimeState(d);
        // The first calls after a load: stepping down is refused at 0, stepping up works.
        EXPECT_EQ(d.decreaseThreshold(), 0);
        EXPECT_EQ(d.increaseThreshold(), 1);
        int threshold = 0;
        ASSERT_EQ(d.queryThreshold(&threshold), 1);
        EXPECT_EQ(threshold, 1);
        // Leave state behind that a library kept across unloads would still show next round.
        ASSERT_EQ(d.initDriver(), 1);
        ASSERT_EQ(d.setThreshold(200), 1);
        ASSERT_EQ(d.enableAcquire(), 1);
        ASSERT_EQ(dlclose(d.handle), 0);
        EXPECT_EQ(dlopen(VELLORIS_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "the library stayed loaded after dlclose";
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define VELLORIS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLORIS_ASAN 1
#endif
#endif
#if defined(VELLORIS_ASAN)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// What the host sees of the library's memory: the process's resident bytes (from
// /proc/self/statm; 0 when it cannot be read). Under AddressSanitizer, whose allocator holds
// freed blocks back and which keeps some bookkeeping of its own for every library loaded, the
// bytes in blocks allocated and not freed instead.
long long MemoryInUse() {
#if defined(VELLORIS_ASAN)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0;
    }
    long long size = 0;
    long long resident = 0;
    const int read = fscanf(statm, "%lld %lld", &size, &resident);
    fclose(statm);
    return read == 2 ? resident * sysconf(_SC_PAGESIZE) : 0;
#endif
}

// A file in a folder of its own, both removed at the end, however the test ends.
struct PageFile {
    char folder[32] = "/tmp/velloris-unload-XXXXXX";
    std::string path;
    bool Write(const filebytes::Bytes &bytes) {
        if (mkdtemp(folder) == nullptr) {
            folder[0] = '\0';
            return false;
        }
        path = std::string(folder) + "/a4.raw";
        return filebytes::WriteWholeFile(path, bytes);
    }
    ~PageFile() {
        if (folder[0] != '\0') {
            remove(path.c_str());
            rmdir(folder);
        }
    }
};

// The buffers go with the library: a host that loads it, gives it an A4 page and unloads it,
// over and over, stays at the same size once the first cycles have settled the C runtime's
// heap. A library that kept them would grow by the page's image and maps (17.6 MiB) per cycle.
TEST(LoadState, UnloadingGivesTheBuffersBack) {
    constexpr int kCycles = 50;
    constexpr int kWarmUpCycles = 10;
    constexpr long long kMaxGrowth = 1024 * 1024;
    PageFile file;
    ASSERT_TRUE(file.Write(a4page::Make()));
    std::string page = file.path;
    std::vector<long long> inUse;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        Driver d = Open();
        ASSERT_NE(d.handle, nullptr);
        VellorisULong count = 0;
        unsigned char *bitMap = nullptr;
        ASSERT_EQ(d.initDriver(), 1);
        ASSERT_EQ(d.loadImage(&count, page.data()), 1);
        ASSERT_EQ(count, a4page::kPixels);
        ASSERT_EQ(d.setThreshold(100), 1);
        ASSERT_EQ(d.getMap(1, &count, &bitMap), 1);
        ASSERT_NE(bitMap, nullptr);
        ASSERT_EQ(dlclose(d.handle), 0);
        ASSERT_EQ(dlopen(VELLORIS_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
        inUse.push_back(MemoryInUse());
        ASSERT_NE(inUse.back(), 0) << "the memory in use cannot be read";
    }
    const long long growth = inUse.back() - inUse[kWarmUpCycles - 1];
    printf("in use after cycle 1: %.1f MiB, %d: %.1f MiB, %d: %.1f MiB (%+.3f MiB a cycle)\n",
           static_cast<double>(inUse[0]) / 1048576.0, kWarmUpCycles,
           static_cast<double>(inUse[kWarmUpCycles - 1]) / 1048576.0, kCycles,
           static_cast<double>(inUse.back()) / 1048576.0,
           static_cast<double>(growth) / 1048576.0 / (kCycles - kWarmUpCycles));
    EXPECT_LT(growth, kMaxGrowth) << "the memory in use grew by " << growth / 1024
                                  << " KiB over the last " << kCycles - kWarmUpCycles
                                  << " cycles, from " << inUse[kWarmUpCycles - 1] / 1024 << " KiB";
}

}  // namespace
