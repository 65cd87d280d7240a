// LoadImage and SaveRawThresholdedImage: moving images between files and the driver.
#include "common/heap.h"
#include "driver/driver_state.h"
#include "driver/maps.h"
#include "velloris.h"
#include "image/raw_file.h"

using namespace velloris;

int LoadImage(VellorisULong *pixelCount, char *path) {
    if (pixelCount == nullptr || path == nullptr || path[0] == '\0') {
        return 0;
    }
    unsigned char *pixels = nullptr;
    uint32_t length = 0;
    if (!ReadRawFile(path, &pixels, &length)) {
        return 0;
    }
    // Everything that can fail is done before the first field changes, so a failed load keeps
    // the previous image, its maps and every pointer lent out.
    MapBuffers maps;
    if (!PrepareMapBuffers(length, &maps)) {
        HeapRelease(pixels);
        return 0;
    }
    HeapRelease(driverState.rawImage);
    driverState.rawImage = pixels;
    driverState.imageSize = length;
    *pixelCount = length;
    BinarizePixels(DriverCutKernel(), pixels, length, driverState.threshold, maps.byteMap,
                   maps.bitMap);
    InstallMapBuffers(maps, length);
    return 1;
}

int SaveRawThresholdedImage(VellorisULong *, char *path) {
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    return WriteRawFile(path, driverState.byteMap, driverState.imageSize) ? 1 : 0;
}
