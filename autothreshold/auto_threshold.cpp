// AutoThreshold: measure the compressed size of the bit map at every threshold, then search
// the size curve for its first valley.
#include "autothreshold/threshold_search.h"
#include "driver/driver_state.h"
#include "driver/velloris.h"
#include "lzw/lzw_coder.h"

using namespace velloris;

int AutoThreshold(VellorisLong (*const curves)[256], int *foundThreshold) {
    if (curves == nullptr || foundThreshold == nullptr) {
        return 0;
    }
    const int32_t savedThreshold = driverState.threshold;
    for (int32_t t = 0; t < 256; ++t) {
        if (SetThreshold(t) == 0) {
            // Only a rebuild that must resize the maps can fail, and only the first one does;
            // after a later failure the threshold of the start is put back.
            if (t != 0) {
                SetThreshold(savedThreshold);
            }
            return 0;
        }
        VellorisULong pixelCount = 0;
        unsigned char *bitMap = nullptr;
        GetMap(1, &pixelCount, &bitMap);
        uint32_t size = 0;
        CompressBuffer(bitMap, BitMapLength(driverState.imageSize), &size);
        curves[0][t] = static_cast<VellorisLong>(size);
    }
    *foundThreshold = SearchThreshold(curves);
    SetThreshold(savedThreshold);
    return 1;
}
