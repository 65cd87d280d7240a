// The reader's conversion of decoded samples to the driver's 8-bit grey, shared by every decoder
// so that each format follows the same rules (see image_reader.h).
#ifndef VELLORIS_PAGES_GREY_VALUES_H
#define VELLORIS_PAGES_GREY_VALUES_H

#include <algorithm>
#include <cstdint>

namespace vpages {

// 1000 times the Rec. 601 luma of 8-bit R, G, B, so that the sum stays a whole number.
inline uint32_t Luma1000(uint32_t r, uint32_t g, uint32_t b) {
    return 299 * r + 587 * g + 114 * b;
}

// Luma composited over white with alpha a, rounded once, half up.
inline unsigned char GreyOf(uint32_t luma1000, uint32_t alpha) {
    const uint64_t scaled = static_cast<uint64_t>(luma1000) * alpha + 255000ull * (255 - alpha);
    return static_cast<unsigned char>((2 * scaled + 255000) / 510000);
}

// The same for colour already multiplied by its alpha (associated alpha): over white it is
// v + 255 - a. A colour above its alpha (not a premultiplied value) is kept at white.
inline unsigned char GreyOfPremultiplied(uint32_t luma1000, uint32_t alpha) {
    const uint64_t scaled = static_cast<uint64_t>(luma1000) + 1000ull * (255 - alpha);
    return static_cast<unsigned char>(std::min<uint64_t>(255, (scaled + 500) / 1000));
}

// A sample of `bits` bits (1, 2, 4, 8 or 16) on 0..255: 1-bit to 0 and 255, 2- and 4-bit
// scaled (v x 255 / max, exact for these), 16-bit by its high byte.
inline unsigned char EightBits(uint32_t value, int bits) {
    switch (bits) {
        case 1:
            return value != 0 ? 255 : 0;
        case 2:
            return static_cast<unsigned char>(value * 85);
        case 4:
            return static_cast<unsigned char>(value * 17);
        case 16:
            return static_cast<unsigned char>(value >> 8);
        default:
            return static_cast<unsigned char>(value);
    }
}

}  // namespace vpages

#endif
