// The entry points that set, step and report the threshold, the acquire flag and the maps.
#include "common/heap.h"
#include "driver/driver_state.h"
#include "driver/maps.h"
#include "velloris.h"
#include "driver/version.h"

namespace velloris {

DriverState driverState;

#if !defined(_WIN32)
// The buffers go with the library. When dlclose unloads it, this gives the image and both maps
// back to the C runtime's heap, which outlives the library and would otherwise keep them with
// nothing left that knows of them. It runs at process exit too, after the host's own atexit
// handlers and destructors; any call made later still (from another library's destructor) then
// finds the state of a freshly loaded library, as it would after a reload. (velloris.dll
// destroys its private heap instead: driver/heap_windows.cpp.)
__attribute__((destructor)) static void ReleaseBuffersAtUnload() {
    HeapRelease(driverState.rawImage);
    HeapRelease(driverState.byteMap);
    HeapRelease(driverState.bitMap);
    driverState = DriverState{};
}
#endif

// The threshold may step through 0..256: 0 is all black, 256 all white.
static constexpr int32_t kLowestStep = 0;
static constexpr int32_t kHighestStep = 256;

static const char kVersionText[] = VELLORIS_VERSION_TEXT;

}  // namespace velloris

using namespace velloris;

int InitDriver(void) {
    driverState.threshold = 128;
    driverState.imageSize = 0;
    return 1;
}

int SetThreshold(int value) {
    return BinarizeImage(value) ? 1 : 0;
}

int IncreaseThreshold(void) {
    if (driverState.threshold >= kHighestStep) {
        return 0;
    }
    return BinarizeImage(driverState.threshold + 1) ? 1 : 0;
}

int DecreaseThreshold(void) {
    if (driverState.threshold <= kLowestStep) {
        return 0;
    }
    return BinarizeImage(driverState.threshold - 1) ? 1 : 0;
}

int QueryThresholdValue(int *value) {
    if (value == nullptr) {
        return 0;
    }
    *value = driverState.threshold;
    return 1;
}

int EnableAcquire(void) {
    driverState.acquireEnabled = 1;
    return 1;
}

int DisableAcquire(void) {
    driverState.acquireEnabled = 0;
    return 1;
}

int QueryAcquireValue(int *value) {
    if (value == nullptr) {
        return 0;
    }
    *value = driverState.acquireEnabled;
    return 1;
}

int GetMap(int selector, VellorisULong *pixelCount, unsigned char **map) {
    if (pixelCount == nullptr || map == nullptr) {
        return 0;
    }
    *map = selector != 0 ? driverState.bitMap : driverState.byteMap;
    *pixelCount = driverState.imageSize;
    return 1;
}

int GetDllDriverVersion(char **version) {
    if (version == nullptr) {
        return 0;
    }
    // Hosts take the text through a `char *`; it lives in read-only storage all the same.
    *version = const_cast<char *>(kVersionText);
    return 1;
}
