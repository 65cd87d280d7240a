// The process-wide record of the driver, shared by the entry points, the image store and the
// threshold search.
#ifndef VELLORIS_DRIVER_DRIVER_STATE_H
#define VELLORIS_DRIVER_DRIVER_STATE_H

#include <stdint.h>

namespace velloris {

struct DriverState {
    unsigned char *rawImage;  // the last loaded file, byte for byte; null before the first load
    uint32_t imageSize;       // pixel count; 0 before any load and after InitDriver
    int32_t threshold;        // p is white when p > 255 - threshold
    unsigned char *byteMap;   // imageSize bytes of 0x00 / 0xFF after each rebuild
    unsigned char *bitMap;    // ceil(imageSize / 8) bytes, first pixel in the high bit
    int32_t acquireEnabled;   // 0 or 1, kept for the host only
};

// Zero-initialised static storage: the record is all zero when the library is loaded, without
// a constructor or any other code of the library's running at load time.
extern DriverState driverState;

// Bytes in the bit map of `pixels` pixels: ceil(pixels / 8) without overflow.
inline uint32_t BitMapLength(uint32_t pixels) {
    return pixels / 8 + (pixels % 8 != 0 ? 1u : 0u);
}

// The process clock, read at the start of most entry points; see settle_delay.cpp.
void SettleDelay(int32_t nominalMilliseconds);

}  // namespace velloris

#endif
