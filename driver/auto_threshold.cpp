// AutoThreshold: measure the compressed size of the bit map at every threshold, then search
// the size curve for its first valley.
//
// The host sees no map while the call runs, so the sweep measures each bit map straight from
// the pixels (autothreshold/size_sweep.h) instead of rebuilding the driver's maps 256 times; the
// one rebuild that the host can see, at the threshold of the start, is made at the end as before.
#include <stdlib.h>

#include "autothreshold/size_sweep.h"
#include "autothreshold/threshold_search.h"
#include "common/heap.h"
#include "driver/driver_state.h"
#include "driver/maps.h"
#include "driver/velloris.h"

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

    // The sweep's working block. The call has no way to report its lack once the maps are
    // installed, and a curve without it cannot be had: the process ends with status 3.
    const size_t workspaceBytes = SizeCurveWorkspaceBytes(size);
    void *workspace = nullptr;
    if (workspaceBytes != 0) {
        workspace = HeapAllocate(workspaceBytes);
        if (workspace == nullptr) {
            exit(3);
        }
    }
    uint32_t sizes[256];
    MeasureSizeCurve(driverState.rawImage, size, DriverCutKernel(), workspace, sizes);
    HeapRelease(workspace);
    for (int t = 0; t < 256; ++t) {
        curves[0][t] = static_cast<VellorisLong>(sizes[t]);
    }
    *foundThreshold = SearchThreshold(curves);
    SetThreshold(savedThreshold);
    return 1;
}
