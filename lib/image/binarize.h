// Binarization of grey pixels into the byte map and the packed bit map. Pure functions of
// their arguments: the caller owns every buffer and chooses the kernel.
#ifndef VELLORIS_IMAGE_BINARIZE_H
#define VELLORIS_IMAGE_BINARIZE_H

#include <stdint.h>

namespace velloris {

// Bytes in the bit map of `pixels` pixels: ceil(pixels / 8) without overflow.
inline uint32_t BitMapLength(uint32_t pixels) {
    return pixels / 8 + (pixels % 8 != 0 ? 1u : 0u);
}

// The kernels that cut whole groups of 64 pixels, one per instruction set; every kernel gives
// the same bits.
enum class CutKernel { kPortable, kSse2, kAvx2 };

// The widest kernel that is built in and that this processor runs. It asks the processor each
// time, so a caller that binarizes often keeps the answer.
CutKernel WidestCutKernel();

// Whether `kernel` is built in and this processor runs it.
bool CutKernelRuns(CutKernel kernel);

// Both maps of `size` pixels at `cut` (0 to 254: a pixel above it is white) with `kernel`, which
// must run here; a null `byteMap` gives the bit map alone, a null `bitMap` the byte map alone
// (one of them must be given).
void CutMaps(CutKernel kernel, const unsigned char *pixels, uint32_t size, uint32_t cut,
             unsigned char *byteMap, unsigned char *bitMap);

// The maps of `size` pixels at any `threshold` (a pixel p is white when p > 255 - threshold):
// `byteMap` gets `size` bytes of 0x00 / 0xFF unless it is null, `bitMap` ceil(size / 8) bytes,
// first pixel in the high bit, spare low bits of a partial last byte 0, unless it is null (one of
// the maps must be given). `kernel` must run here.
void BinarizePixels(CutKernel kernel, const unsigned char *pixels, uint32_t size, int32_t threshold,
                    unsigned char *byteMap, unsigned char *bitMap);

}  // namespace velloris

#endif
