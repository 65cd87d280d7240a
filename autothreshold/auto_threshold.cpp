// AutoThreshold: measure the compressed size of the bit map at every threshold, then search
// the size curve for its first valley.
//
// The host sees no map while the call runs, so the sweep measures each bit map straight from
// the pixels (size_sweep.cpp) instead of rebuilding the driver's maps 256 times; the one rebuild
// that the host can see, at the threshold of the start, is made at the end as before.
#include "autothreshold/size_sweep.h"
#include "autothreshold/threshold_search.h"
#include "driver/driver_state.h"
#include "driver/velloris.h"
#include "image/binarize.h"

using namespace velloris;

int AutoThreshold(VellorisLong (*const curves)[256], int *foundThreshold) {
    if (curves == nullptr || foundThreshold == nullptr) {
        return 0;
    }
    const int32_t savedThreshold = driverState.threshold;
    const uint32_t size = driverState.imageSize;
    // The maps must be buildable at the image's size, as the first rebuild of a sweep through
    // SetThreshold would need them; when they are not, nothing has changed yet.
    MapBuffers maps;
    if (!PrepareMapBuffers(size, &maps)) {
        return 0;
    }
    InstallMapBuffers(maps, size);

    uint32_t sizes[256];
    MeasureSizeCurve(driverState.rawImage, size, sizes);
    for (int t = 0; t < 256; ++t) {
        curves[0][t] = static_cast<VellorisLong>(sizes[t]);
    }
    *foundThreshold = SearchThreshold(curves);
    SetThreshold(savedThreshold);
    return 1;
}
