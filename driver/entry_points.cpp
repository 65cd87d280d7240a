// The entry points that set, step and report the threshold, the acquire flag and the maps.
#include "driver/driver_state.h"
#include "driver/velloris.h"
#include "image/binarize.h"

namespace velloris {

DriverState driverState;

// The nominal settling times of the device each entry point would drive, in milliseconds.
static constexpr int32_t kSettleInit = 2000;
static constexpr int32_t kSettleControl = 500;
static constexpr int32_t kSettleMap = 33;

// The threshold may step through 0..256: 0 is all black, 256 all white.
static constexpr int32_t kLowestStep = 0;
static constexpr int32_t kHighestStep = 256;

// A 64-bit Windows host can tell from the text which of the two DLLs it loaded.
#if defined(_WIN64)
static const char kVersionText[] = "Velloris 64 bits Driver Version 0.02";
#else
static const char kVersionText[] = "Velloris 32 bits Driver Version 0.02";
#endif

}  // namespace velloris

using namespace velloris;

int InitDriver(void) {
    SettleDelay(kSettleInit);
    driverState.threshold = 128;
    driverState.imageSize = 0;
    return 1;
}

int SetThreshold(int value) {
    SettleDelay(kSettleControl);
    return BinarizeImage(value) ? 1 : 0;
}

int IncreaseThreshold(void) {
    SettleDelay(kSettleControl);
    if (driverState.threshold >= kHighestStep) {
        return 0;
    }
    return BinarizeImage(driverState.threshold + 1) ? 1 : 0;
}

int DecreaseThreshold(void) {
    SettleDelay(kSettleControl);
    if (driverState.threshold <= kLowestStep) {
        return 0;
    }
    return BinarizeImage(driverState.threshold - 1) ? 1 : 0;
}

int QueryThresholdValue(int *value) {
    SettleDelay(kSettleControl);
    if (value == nullptr) {
        return 0;
    }
    *value = driverState.threshold;
    return 1;
}

int EnableAcquire(void) {
    SettleDelay(kSettleControl);
    driverState.acquireEnabled = 1;
    return 1;
}

int DisableAcquire(void) {
    SettleDelay(kSettleControl);
    driverState.acquireEnabled = 0;
    return 1;
}

int QueryAcquireValue(int *value) {
    SettleDelay(kSettleControl);
    if (value == nullptr) {
        return 0;
    }
    *value = driverState.acquireEnabled;
    return 1;
}

int GetMap(int selector, VellorisULong *pixelCount, unsigned char **map) {
    SettleDelay(kSettleMap);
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
