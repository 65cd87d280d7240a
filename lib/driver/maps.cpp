/*
 * Fits the driver's two map blocks to a pixel count and refills them from the image. A rebuild
 * runs prepare, binarize, install: preparing leaves driverState untouched, so running out of
 * memory costs nothing, and no later step can fail.
 */
#include "driver/maps.h"

#include "common/heap.h"
#include "driver/driver_state.h"

namespace velloris {

CutKernel DriverCutKernel() {
    if (driverState.cutKernel == 0) {
        driverState.cutKernel = static_cast<int32_t>(WidestCutKernel()) + 1;
    }
    return static_cast<CutKernel>(driverState.cutKernel - 1);
}

bool PrepareMapBuffers(uint32_t size, MapBuffers *maps) {
    // Compared with mapPixels, not imageSize: after InitDriver, imageSize is 0 while the blocks
    // still have their old size.
    if (size == driverState.mapPixels) {
        maps->byteMap = driverState.byteMap;
        maps->bitMap = driverState.bitMap;
        return true;
    }
    // An empty image succeeds with null maps; installing them frees the old blocks.
    if (size == 0) {
        maps->byteMap = nullptr;
        maps->bitMap = nullptr;
        return true;
    }
    auto *byteMap = static_cast<unsigned char *>(HeapAllocate(size));
    if (byteMap == nullptr) {
        return false;
    }
    auto *bitMap = static_cast<unsigned char *>(HeapAllocate(BitMapLength(size)));
    if (bitMap == nullptr) {
        // Neither `maps` nor driverState holds this block yet, so it would leak.
        HeapRelease(byteMap);
        return false;
    }
    maps->byteMap = byteMap;
    maps->bitMap = bitMap;
    return true;
}

void ReleaseUnusedMapBuffers(const MapBuffers &maps) {
    if (maps.byteMap != driverState.byteMap) {
        HeapRelease(maps.byteMap);
    }
    if (maps.bitMap != driverState.bitMap) {
        HeapRelease(maps.bitMap);
    }
}

void InstallMapBuffers(const MapBuffers &maps, uint32_t size) {
    // Equal pointers mean the block was reused; releasing it would free the live map.
    if (maps.byteMap != driverState.byteMap) {
        HeapRelease(driverState.byteMap);
        driverState.byteMap = maps.byteMap;
    }
    if (maps.bitMap != driverState.bitMap) {
        HeapRelease(driverState.bitMap);
        driverState.bitMap = maps.bitMap;
    }
    driverState.mapPixels = size;
}

bool BinarizeImage(int32_t threshold) {
    const uint32_t size = driverState.imageSize;
    MapBuffers maps;
    if (!PrepareMapBuffers(size, &maps)) {
        return false;
    }
    BinarizePixels(DriverCutKernel(), driverState.rawImage, size, threshold, maps.byteMap,
                   maps.bitMap);
    InstallMapBuffers(maps, size);
    // Stored unclamped: 300 gives all white and stays 300.
    driverState.threshold = threshold;
    return true;
}

}  // namespace velloris
