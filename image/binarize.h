// Binarization of the loaded image into the byte map and the packed bit map.
#ifndef VELLORIS_IMAGE_BINARIZE_H
#define VELLORIS_IMAGE_BINARIZE_H

#include <stdint.h>

namespace velloris {

// Fills `byteMap` (`size` bytes of 0x00 / 0xFF) and `bitMap` (ceil(size / 8) bytes, first pixel
// in the high bit, spare low bits of a partial last byte 0) from `pixels` at `threshold`.
void BinarizePixels(const unsigned char *pixels, uint32_t size, int32_t threshold,
                    unsigned char *byteMap, unsigned char *bitMap);

// Only the bit map of the same: ceil(size / 8) bytes at `bitMap`.
void PackBitMap(const unsigned char *pixels, uint32_t size, int32_t threshold,
                unsigned char *bitMap);

// The kernels that cut whole groups of 64 pixels, one per instruction set. BinarizePixels and
// PackBitMap take the widest one the processor runs; every kernel gives the same bits.
enum class CutKernel { kPortable, kSse2, kAvx2 };

// Whether `kernel` is built in and this processor runs it.
bool CutKernelRuns(CutKernel kernel);

// Both maps of `size` pixels at `cut` (0 to 254: a pixel above it is white) with `kernel`, which
// must run here; a null `byteMap` gives the bit map alone.
void CutMaps(CutKernel kernel, const unsigned char *pixels, uint32_t size, uint32_t cut,
             unsigned char *byteMap, unsigned char *bitMap);

// A pair of map buffers sized for some pixel count.
struct MapBuffers {
    unsigned char *byteMap;
    unsigned char *bitMap;
};

// Buffers for maps of `size` pixels: the driver's current maps when they already have that
// size, else fresh blocks. False, with nothing taken, when the heap cannot supply them.
bool PrepareMapBuffers(uint32_t size, MapBuffers *maps);

// Makes `maps` (from PrepareMapBuffers for `size`) the driver's maps, releasing the old blocks
// when they were replaced. Cannot fail.
void InstallMapBuffers(const MapBuffers &maps, uint32_t size);

// Rebuilds both maps of the driver from rawImage and imageSize at `threshold` and, on success,
// makes `threshold` the driver's threshold. False when the heap cannot supply the maps; the
// threshold, both maps and the pointers lent out are then exactly as before.
bool BinarizeImage(int32_t threshold);

}  // namespace velloris

#endif
