// The shared library as a host meets it: bound at run time by its decorated names, all state
// zero after every load, nothing kept across an unload.
#include <dlfcn.h>
#include <gtest/gtest.h>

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

}  // namespace
