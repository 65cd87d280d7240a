// The driver's two maps: their blocks, and their rebuild from the image at a threshold.
#ifndef VELLORIS_DRIVER_MAPS_H
#define VELLORIS_DRIVER_MAPS_H

#include <stdint.h>

#include "image/binarize.h"

namespace velloris {

// The kernel every binarization of the process uses: the widest the processor runs, asked once.
CutKernel DriverCutKernel();

// A pair of map buffers sized for some pixel count.
struct MapBuffers {
    unsigned char *byteMap;
    unsigned char *bitMap;
};

// Buffers for maps of `size` pixels: the driver's current maps when they already have that
// size, else fresh blocks. False, with nothing taken, when the heap cannot supply them.
bool PrepareMapBuffers(uint32_t size, MapBuffers *maps);

// Gives back the blocks of `maps` (from PrepareMapBuffers) that are not the driver's own maps,
// for a call that refuses after preparing them.
void ReleaseUnusedMapBuffers(const MapBuffers &maps);

// Makes `maps` (from PrepareMapBuffers for `size`) the driver's maps, releasing the old blocks
// when they were replaced. Cannot fail.
void InstallMapBuffers(const MapBuffers &maps, uint32_t size);

// Rebuilds both maps of the driver from rawImage and imageSize at `threshold` and, on success,
// makes `threshold` the driver's threshold. False when the heap cannot supply the maps; the
// threshold, both maps and the pointers lent out are then exactly as before.
bool BinarizeImage(int32_t threshold);

}  // namespace velloris

#endif
