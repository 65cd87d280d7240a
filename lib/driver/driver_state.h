// The process-wide record of the driver: everything the library keeps between two calls. Only
// the code in driver/ reads or writes it; the stages below take buffers and give results.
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
    // The pixel count that the map blocks were built for. Blocks of the right size are rebuilt
    // in place, so a change of threshold never needs the heap and never moves a map.
    uint32_t mapPixels;
    // The cut kernel, chosen at the first binarization: 0 before it, else the kernel + 1.
    int32_t cutKernel;
};

// Zero-initialised static storage: the record is all zero when the library is loaded, without
// a constructor or any other code of the library's running at load time.
extern DriverState driverState;

}  // namespace velloris

#endif
