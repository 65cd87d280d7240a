// The size curve: the compressed length of the bit map at every threshold from 0 to 255, measured
// straight from the pixels without building the driver's maps.
#ifndef VELLORIS_AUTOTHRESHOLD_SIZE_SWEEP_H
#define VELLORIS_AUTOTHRESHOLD_SIZE_SWEEP_H

#include <stddef.h>
#include <stdint.h>

namespace velloris {

// Stores at sizes[t], for t from 0 to 255, the length that CompressBuffer reports for the bit
// map of the `size` pixels at threshold t. Takes one working block from the heap for the call,
// under 4 MiB whatever `size` is; when it cannot be taken the process ends with exit status 3,
// as the coder does when its table cannot be taken.
void MeasureSizeCurve(const unsigned char *pixels, uint32_t size, uint32_t sizes[256]);

// The bytes that MeasureSizeCurve takes for `size` pixels (0 when it takes none).
size_t SizeCurveWorkspaceBytes(uint32_t size);

}  // namespace velloris

#endif
