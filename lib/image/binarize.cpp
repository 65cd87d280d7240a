#include "image/binarize.h"

#include <string.h>

#include "common/compiler.h"

#ifdef VELLORIS_HAS_SSE2
#include <emmintrin.h>
#endif
// The AVX2 kernel is built wherever the compiler can target it function by function; it runs only
// where the processor has it.
#ifdef VELLORIS_HAS_AVX2_TARGET
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace velloris {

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

// Eight bit map bytes, the first one lowest in `bits`; the compiler makes one store of them.
inline void StoreBitMapWord(unsigned char *bitMap, uint64_t bits) {
    for (int k = 0; k < 8; ++k) {
        bitMap[k] = static_cast<unsigned char>(bits >> (8 * k));
    }
}

// Each kernel takes the whole 64-pixel groups from the start and gives how many pixels it did;
// the rest is done pixel by pixel. A null `byteMap` asks for the bit map alone, a null `bitMap`
// for the byte map alone (not both).
uint32_t CutPortable(const unsigned char *, uint32_t, uint32_t, unsigned char *, unsigned char *) {
    return 0;
}

#ifdef VELLORIS_HAS_SSE2
// The white mask of the 16 pixels at `pixels`: unsigned p > cut as a signed compare of both
// biased by 0x80 (`limit` is the biased cut).
inline __m128i WhiteMask(const unsigned char *pixels, __m128i limit) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels));
    return _mm_cmpgt_epi8(_mm_xor_si128(p, _mm_set1_epi8(static_cast<char>(0x80))), limit);
}

// The two bit map bytes of 16 white masks, in the low 16 bits of each 64-bit half. The bit map
// wants the first pixel of each byte highest, which a movemask gives lowest, and SSE2 has no byte
// shuffle to turn the mask around first; so each mask byte keeps only its pixel's bit and a sum
// of absolute differences against zero adds up the eight disjoint bits of each half.
inline __m128i BitMapBytes(__m128i white) {
    const __m128i bit = _mm_set_epi8(1, 2, 4, 8, 16, 32, 64, static_cast<char>(0x80), 1, 2, 4, 8,
                                     16, 32, 64, static_cast<char>(0x80));
    return _mm_sad_epu8(_mm_and_si128(white, bit), _mm_setzero_si128());
}

uint32_t CutSse2(const unsigned char *pixels, uint32_t size, uint32_t cut, unsigned char *byteMap,
                 unsigned char *bitMap) {
    const __m128i limit = _mm_set1_epi8(static_cast<char>(cut ^ 0x80));
    uint32_t i = 0;
    if (bitMap == nullptr) {
        for (; size - i >= 64; i += 64) {
            for (uint32_t k = 0; k < 64; k += 16) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(byteMap + i + k),
                                 WhiteMask(pixels + i + k, limit));
            }
        }
        return i;
    }
    for (; size - i >= 64; i += 64) {
        const __m128i w0 = WhiteMask(pixels + i, limit);
        const __m128i w1 = WhiteMask(pixels + i + 16, limit);
        const __m128i w2 = WhiteMask(pixels + i + 32, limit);
        const __m128i w3 = WhiteMask(pixels + i + 48, limit);
        if (byteMap != nullptr) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(byteMap + i), w0);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(byteMap + i + 16), w1);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(byteMap + i + 32), w2);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(byteMap + i + 48), w3);
        }
        // Every value is below 256, so three rounds of packing 16-bit words into bytes close
        // the gaps between them and leave the eight bit map bytes in order at the bottom.
        const __m128i pairs = _mm_packus_epi16(_mm_packus_epi16(BitMapBytes(w0), BitMapBytes(w1)),
                                               _mm_packus_epi16(BitMapBytes(w2), BitMapBytes(w3)));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(bitMap + i / 8),
                         _mm_packus_epi16(pairs, pairs));
    }
    return i;
}
#endif

#ifdef VELLORIS_HAS_AVX2_TARGET
// The same with 32 pixels to a register. The compare mask is turned around within each group of
// eight bytes before its movemask, so the bits come out in bit map order.
__attribute__((target("avx2"))) uint32_t CutAvx2(const unsigned char *pixels, uint32_t size,
                                                 uint32_t cut, unsigned char *byteMap,
                                                 unsigned char *bitMap) {
    const __m256i limit = _mm256_set1_epi8(static_cast<char>(cut ^ 0x80));
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                             7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    uint32_t i = 0;
    if (bitMap == nullptr) {
        for (; size - i >= 64; i += 64) {
            const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pixels + i));
            const __m256i p1 =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pixels + i + 32));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(byteMap + i),
                                _mm256_cmpgt_epi8(_mm256_xor_si256(p0, bias), limit));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(byteMap + i + 32),
                                _mm256_cmpgt_epi8(_mm256_xor_si256(p1, bias), limit));
        }
        return i;
    }
    for (; size - i >= 64; i += 64) {
        const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pixels + i));
        const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pixels + i + 32));
        const __m256i w0 = _mm256_cmpgt_epi8(_mm256_xor_si256(p0, bias), limit);
        const __m256i w1 = _mm256_cmpgt_epi8(_mm256_xor_si256(p1, bias), limit);
        if (byteMap != nullptr) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(byteMap + i), w0);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(byteMap + i + 32), w1);
        }
        const uint64_t low =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_shuffle_epi8(w0, reverse)));
        const uint64_t high =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_shuffle_epi8(w1, reverse)));
        StoreBitMapWord(bitMap + i / 8, low | high << 32);
    }
    return i;
}

// AVX2 needs the processor's support and the system's: it must save the wide registers.
bool ProcessorRunsAvx2() {
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    if (__get_cpuid_max(0, nullptr) < 7 || __get_cpuid(1, &a, &b, &c, &d) == 0) {
        return false;
    }
    constexpr unsigned kOsSavesState = 1u << 27;
    constexpr unsigned kAvx = 1u << 28;
    if ((c & (kOsSavesState | kAvx)) != (kOsSavesState | kAvx)) {
        return false;
    }
    unsigned savedLow = 0;
    unsigned savedHigh = 0;
    __asm__("xgetbv" : "=a"(savedLow), "=d"(savedHigh) : "c"(0));
    constexpr unsigned kSseAndAvxState = 0x6;
    if ((savedLow & kSseAndAvxState) != kSseAndAvxState) {
        return false;
    }
    __cpuid_count(7, 0, a, b, c, d);
    constexpr unsigned kAvx2 = 1u << 5;
    return (b & kAvx2) != 0;
}
#endif

}  // namespace

CutKernel WidestCutKernel() {
    CutKernel kernel = CutKernel::kPortable;
#ifdef VELLORIS_HAS_SSE2
    kernel = CutKernel::kSse2;
#endif
#ifdef VELLORIS_HAS_AVX2_TARGET
    if (ProcessorRunsAvx2()) {
        kernel = CutKernel::kAvx2;
    }
#endif
    return kernel;
}

bool CutKernelRuns(CutKernel kernel) {
    return static_cast<int>(kernel) <= static_cast<int>(WidestCutKernel());
}

void CutMaps(CutKernel kernel, const unsigned char *pixels, uint32_t size, uint32_t cut,
             unsigned char *byteMap, unsigned char *bitMap) {
    uint32_t i = 0;
    switch (kernel) {
#ifdef VELLORIS_HAS_AVX2_TARGET
        case CutKernel::kAvx2:
            i = CutAvx2(pixels, size, cut, byteMap, bitMap);
            break;
#endif
#ifdef VELLORIS_HAS_SSE2
        case CutKernel::kSse2:
            i = CutSse2(pixels, size, cut, byteMap, bitMap);
            break;
#endif
        default:
            i = CutPortable(pixels, size, cut, byteMap, bitMap);
            break;
    }
    if (byteMap != nullptr) {
        for (uint32_t j = i; j < size; ++j) {
            byteMap[j] = pixels[j] > cut ? 0xFF : 0x00;
        }
    }
    if (bitMap == nullptr) {
        return;
    }
    // Counted in bit map bytes: a bound of 8 * k < size would wrap past 2^32 - 8 pixels and
    // never end.
    const uint32_t length = BitMapLength(size);
    for (uint32_t k = i / 8; k < length; ++k) {
        const uint32_t count = size - 8 * k < 8 ? size - 8 * k : 8;
        bitMap[k] = PackGroup(pixels + 8 * k, count, cut);
    }
}

namespace {

// The bit map of `size` pixels of one shade: 0x00 or 0xFF bytes, the spare low bits of a partial
// last byte 0.
void FillBitMap(uint32_t size, bool white, unsigned char *bitMap) {
    memset(bitMap, white ? 0xFF : 0x00, size / 8);
    if (size % 8 != 0) {
        bitMap[size / 8] = static_cast<unsigned char>(white ? (0xFF00u >> (size % 8)) & 0xFFu : 0u);
    }
}

}  // namespace

void BinarizePixels(CutKernel kernel, const unsigned char *pixels, uint32_t size, int32_t threshold,
                    unsigned char *byteMap, unsigned char *bitMap) {
    if (size == 0) {
        return;
    }
    const Shade shade = ShadeOf(threshold);
    if (shade == Shade::kCut) {
        CutMaps(kernel, pixels, size, static_cast<uint32_t>(255 - threshold), byteMap, bitMap);
        return;
    }
    const bool white = shade == Shade::kAllWhite;
    if (byteMap != nullptr) {
        memset(byteMap, white ? 0xFF : 0x00, size);
    }
    if (bitMap != nullptr) {
        FillBitMap(size, white, bitMap);
    }
}

}  // namespace velloris
