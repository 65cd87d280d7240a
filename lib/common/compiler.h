// What the compiler and the processor offer the hot loops: the SIMD instruction sets the build
// may use and the bit scans. Everything here is settled when the code is compiled, except
// whether the processor that runs it has AVX2, which the binarization asks at run time.
#ifndef VELLORIS_COMMON_COMPILER_H
#define VELLORIS_COMMON_COMPILER_H

#include <stdint.h>

// SSE2 may be used unconditionally: every x86-64 processor has it, and the 32-bit builds are
// compiled for processors with SSE2 (-msse2, or MSVC's /arch:SSE2, its default).
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define VELLORIS_HAS_SSE2 1
#endif

// AVX2 code is compiled function by function (GCC's and clang's target attribute) wherever SSE2
// is the baseline, and runs only where the processor and the system support it.
#if defined(VELLORIS_HAS_SSE2) && (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__i386__))
#define VELLORIS_HAS_AVX2_TARGET 1
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace velloris {

// The index of the lowest set bit of `value`, which must not be 0.
inline unsigned CountTrailingZeros32(uint32_t value) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index = 0;
    _BitScanForward(&index, value);
    return static_cast<unsigned>(index);
#else
    return static_cast<unsigned>(__builtin_ctz(value));
#endif
}

inline unsigned CountTrailingZeros64(uint64_t value) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index = 0;
#if defined(_M_X64)
    _BitScanForward64(&index, value);
    return static_cast<unsigned>(index);
#else
    const auto low = static_cast<uint32_t>(value);
    if (low != 0) {
        _BitScanForward(&index, low);
        return static_cast<unsigned>(index);
    }
    _BitScanForward(&index, static_cast<uint32_t>(value >> 32));
    return 32 + static_cast<unsigned>(index);
#endif
#else
    return static_cast<unsigned>(__builtin_ctzll(value));
#endif
}

}  // namespace velloris

#endif
