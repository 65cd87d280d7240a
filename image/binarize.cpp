#include "image/binarize.h"

#include <string.h>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define VELLORIS_BINARIZE_SSE2 1
#endif

#include "common/heap.h"
#include "driver/driver_state.h"

namespace velloris {

// The pixel count that the driver's current map blocks were built for. Blocks of the right size
// are rebuilt in place, so a change of threshold never needs the heap and never moves a map.
static uint32_t mapPixels;

namespace {

// Every threshold of 0 or less makes every pixel black and every one of 256 or more makes every
// pixel white; in between, a pixel is white when it is above `cut` = 255 - threshold.
enum class Shade { kAllBlack, kAllWhite, kCut };

Shade ShadeOf(int32_t threshold) {
    if (threshold <= 0) {
        return Shade::kAllBlack;
    }
    if (threshold >= 256) {
        return Shade::kAllWhite;
    }
    return Shade::kCut;
}

// The bit map byte of the `count` (1 to 8) pixels at `pixels`, first pixel in the high bit.
unsigned char PackGroup(const unsigned char *pixels, uint32_t count, uint32_t cut) {
    unsigned bits = 0;
    for (uint32_t j = 0; j < count; ++j) {
        bits |= (pixels[j] > cut ? 0x80u : 0u) >> j;
    }
    return static_cast<unsigned char>(bits);
}

#ifdef VELLORIS_BINARIZE_SSE2
// The white flags of 64 pixels as a word, pixel j in bit j: a byte-wise compare mask lists its
// pixels first-lowest.
inline uint64_t Flags(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    const auto f0 = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(w0)));
    const auto f1 = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(w1)));
    const auto f2 = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(w2)));
    const auto f3 = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(w3)));
    return f0 | f1 << 16 | f2 << 32 | f3 << 48;
}

// Stores the eight bit map bytes of 64 pixels from their flags: the bit map wants the first
// pixel of each byte highest, so the bits of every byte are turned around, by plain shifts and
// masks rather than a table look-up per byte.
inline void StoreBitMapBytes(unsigned char *bitMap, uint64_t flags) {
    flags = ((flags >> 1) & 0x5555555555555555ull) | ((flags & 0x5555555555555555ull) << 1);
    flags = ((flags >> 2) & 0x3333333333333333ull) | ((flags & 0x3333333333333333ull) << 2);
    flags = ((flags >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((flags & 0x0F0F0F0F0F0F0F0Full) << 4);
    for (int k = 0; k < 8; ++k) {
        bitMap[k] = static_cast<unsigned char>(flags >> (8 * k));
    }
}

// The white mask of the 16 pixels at `pixels`: unsigned p > cut as a signed compare of both
// biased by 0x80 (`limit` is the biased cut).
inline __m128i WhiteMask(const unsigned char *pixels, __m128i limit) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels));
    return _mm_cmpgt_epi8(_mm_xor_si128(p, _mm_set1_epi8(static_cast<char>(0x80))), limit);
}
#endif

// Both maps of the pixels at a cut of 0 to 254; the bit map of a whole number of bytes first,
// the partial last byte after it.
void CutBothMaps(const unsigned char *pixels, uint32_t size, uint32_t cut, unsigned char *byteMap,
                 unsigned char *bitMap) {
    uint32_t i = 0;
#ifdef VELLORIS_BINARIZE_SSE2
    const __m128i limit = _mm_set1_epi8(static_cast<char>(cut ^ 0x80));
    for (; size - i >= 64; i += 64) {
        const __m128i w0 = WhiteMask(pixels + i, limit);
        const __m128i w1 = WhiteMask(pixels + i + 16, limit);
        const __m128i w2 = WhiteMask(pixels + i + 32, limit);
        const __m128i w3 = WhiteMask(pixels + i + 48, limit);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(byteMap + i), w0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(byteMap + i + 16), w1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(byteMap + i + 32), w2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(byteMap + i + 48), w3);
        StoreBitMapBytes(bitMap + i / 8, Flags(w0, w1, w2, w3));
    }
#endif
    for (uint32_t j = i; j < size; ++j) {
        byteMap[j] = pixels[j] > cut ? 0xFF : 0x00;
    }
    for (uint32_t k = i / 8; 8 * k < size; ++k) {
        const uint32_t count = size - 8 * k < 8 ? size - 8 * k : 8;
        bitMap[k] = PackGroup(pixels + 8 * k, count, cut);
    }
}

// The bit map alone at a cut of 0 to 254.
void CutBitMap(const unsigned char *pixels, uint32_t size, uint32_t cut, unsigned char *bitMap) {
    uint32_t i = 0;
#ifdef VELLORIS_BINARIZE_SSE2
    const __m128i limit = _mm_set1_epi8(static_cast<char>(cut ^ 0x80));
    for (; size - i >= 64; i += 64) {
        StoreBitMapBytes(
            bitMap + i / 8,
            Flags(WhiteMask(pixels + i, limit), WhiteMask(pixels + i + 16, limit),
                  WhiteMask(pixels + i + 32, limit), WhiteMask(pixels + i + 48, limit)));
    }
#endif
    for (uint32_t k = i / 8; 8 * k < size; ++k) {
        const uint32_t count = size - 8 * k < 8 ? size - 8 * k : 8;
        bitMap[k] = PackGroup(pixels + 8 * k, count, cut);
    }
}

// The bit map of `size` pixels of one shade: 0x00 or 0xFF bytes, the spare low bits of a partial
// last byte 0.
void FillBitMap(uint32_t size, bool white, unsigned char *bitMap) {
    memset(bitMap, white ? 0xFF : 0x00, size / 8);
    if (size % 8 != 0) {
        bitMap[size / 8] = static_cast<unsigned char>(white ? (0xFF00u >> (size % 8)) & 0xFFu : 0u);
    }
}

}  // namespace

void BinarizePixels(const unsigned char *pixels, uint32_t size, int32_t threshold,
                    unsigned char *byteMap, unsigned char *bitMap) {
    if (size == 0) {
        return;
    }
    const Shade shade = ShadeOf(threshold);
    if (shade == Shade::kCut) {
        CutBothMaps(pixels, size, static_cast<uint32_t>(255 - threshold), byteMap, bitMap);
        return;
    }
    const bool white = shade == Shade::kAllWhite;
    memset(byteMap, white ? 0xFF : 0x00, size);
    FillBitMap(size, white, bitMap);
}

void PackBitMap(const unsigned char *pixels, uint32_t size, int32_t threshold,
                unsigned char *bitMap) {
    if (size == 0) {
        return;
    }
    const Shade shade = ShadeOf(threshold);
    if (shade == Shade::kCut) {
        CutBitMap(pixels, size, static_cast<uint32_t>(255 - threshold), bitMap);
        return;
    }
    FillBitMap(size, shade == Shade::kAllWhite, bitMap);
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
