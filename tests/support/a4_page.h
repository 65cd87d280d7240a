// An A4 page scanned at 300 dpi (2480 x 3508 grey pixels), the page size whose image and two maps
// (17.6 MiB together) make a lost unload plain to see: light paper with lines of dark text, so
// that neither map is uniform. Shared by the hosts that load and unload the library on Linux and
// under Wine.
#ifndef VELLORIS_TESTS_SUPPORT_A4_PAGE_H
#define VELLORIS_TESTS_SUPPORT_A4_PAGE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace a4page {

inline constexpr uint32_t kWidth = 2480;
inline constexpr uint32_t kHeight = 3508;
inline constexpr uint32_t kPixels = kWidth * kHeight;

inline std::vector<unsigned char> Make() {
    std::vector<unsigned char> page(kPixels);
    for (uint32_t y = 0; y < kHeight; ++y) {
        const bool textLine = y >= 300 && y < 3200 && y % 60 < 30;
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool ink = textLine && x >= 250 && x < 2230 && (x / 7 + y / 60) % 5 < 3;
            page[static_cast<size_t>(y) * kWidth + x] =
                static_cast<unsigned char>(ink ? 30 + (x * 7 + y) % 40 : 215 + (x + y * 3) % 30);
        }
    }
    return page;
}

}  // namespace a4page

#endif
