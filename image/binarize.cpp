#include "image/binarize.h"

#include "common/heap.h"
#include "driver/driver_state.h"

namespace velloris {

// The pixel count that the driver's current map blocks were built for. Blocks of the right size
// are rebuilt in place, so a change of threshold never needs the heap and never moves a map.
static uint32_t mapPixels;

void BinarizePixels(const unsigned char *pixels, uint32_t size, int32_t threshold,
                    unsigned char *byteMap, unsigned char *bitMap) {
    unsigned char shade[256];
    for (uint32_t value = 0; value < 256; ++value) {
        shade[value] = IsWhite(value, threshold) ? 0xFF : 0x00;
    }
    for (uint32_t i = 0; i < size; ++i) {
        byteMap[i] = shade[pixels[i]];
    }
    const uint32_t fullBytes = size / 8;
    for (uint32_t k = 0; k < fullBytes; ++k) {
        const unsigned char *group = byteMap + 8 * k;
        bitMap[k] = static_cast<unsigned char>(
            (group[0] & 0x80) | (group[1] & 0x40) | (group[2] & 0x20) | (group[3] & 0x10) |
            (group[4] & 0x08) | (group[5] & 0x04) | (group[6] & 0x02) | (group[7] & 0x01));
    }
    if (size % 8 != 0) {
        unsigned bits = 0;
        for (uint32_t j = 8 * fullBytes; j < size; ++j) {
            bits |= (byteMap[j] & 0x80u) >> (j % 8);
        }
        bitMap[fullBytes] = static_cast<unsigned char>(bits);
    }
}

bool PrepareMapBuffers(uint32_t size, MapBuffers *maps) {
    if (size == mapPixels) {
        maps->byteMap = driverState.byteMap;
        maps->bitMap = driverState.bitMap;
        return true;
    }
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
        HeapRelease(byteMap);
        return false;
    }
    maps->byteMap = byteMap;
    maps->bitMap = bitMap;
    return true;
}

void InstallMapBuffers(const MapBuffers &maps, uint32_t size) {
    if (maps.byteMap != driverState.byteMap) {
        HeapRelease(driverState.byteMap);
        driverState.byteMap = maps.byteMap;
    }
    if (maps.bitMap != driverState.bitMap) {
        HeapRelease(driverState.bitMap);
        driverState.bitMap = maps.bitMap;
    }
    mapPixels = size;
}

bool BinarizeImage(int32_t threshold) {
    const uint32_t size = driverState.imageSize;
    MapBuffers maps;
    if (!PrepareMapBuffers(size, &maps)) {
        return false;
    }
    BinarizePixels(driverState.rawImage, size, threshold, maps.byteMap, maps.bitMap);
    InstallMapBuffers(maps, size);
    driverState.threshold = threshold;
    return true;
}

}  // namespace velloris
