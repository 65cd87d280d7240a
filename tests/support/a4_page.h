// The C++ tests' and benchmarks' A4 pages at 300 dpi (2480 x 3508 grey pixels), one header so
// that each kind of page is made in one place. Both are the same bytes on every run and platform
// (integer arithmetic and a fixed generator, no standard distributions). The Python tests and
// benchmarks make theirs with tests/support/page_maker.py.
#ifndef VELLORIS_TESTS_SUPPORT_A4_PAGE_H
#define VELLORIS_TESTS_SUPPORT_A4_PAGE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace a4page {

inline constexpr uint32_t kWidth = 2480;
inline constexpr uint32_t kHeight = 3508;
inline constexpr uint32_t kPixels = kWidth * kHeight;

// Light paper with lines of dark text, so that neither map is uniform: the page size whose image
// and two maps (17.6 MiB together) make a lost unload plain to see. Shared by the hosts that load
// and unload the library on Linux and under Wine.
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

// SplitMix64: the same numbers on every platform, unlike the standard distributions.
struct Random {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
    // Roughly normal with deviation about `spread`: a sum of four uniform numbers.
    double Grain(double spread) {
        double sum = 0;
        for (int i = 0; i < 4; ++i) {
            sum += static_cast<double>(Next() >> 11) / 9007199254740992.0;
        }
        return (sum - 2.0) * spread * 1.732;
    }
};

// A noisy scan, the benchmarks' A4 page: uneven light, paper grain, lines of dark text-like
// strokes, and every grey value present (a wedge at the foot).
inline std::vector<unsigned char> NoisyScan() {
    constexpr int kW = static_cast<int>(kWidth);
    constexpr int kH = static_cast<int>(kHeight);
    Random random{20261222};
    std::vector<double> page(kPixels);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const double dx = static_cast<double>(x) / kW;
            const double dy = (static_cast<double>(y) - kH / 2.0) / kH;
            page[static_cast<size_t>(y * kW + x)] =
                212.0 + 28.0 * dx - 45.0 * dy * dy + random.Grain(7.0);
        }
    }
    // Lines of text: strokes 3 to 5 pixels wide and 22 to 34 high on baselines 50 pixels apart,
    // in words with gaps, inside 200-pixel margins.
    for (int baseline = 260; baseline < kH - 240; baseline += 50) {
        int cursor = 200;
        while (cursor < kW - 260) {
            const int word = 40 + random.Below(160);
            for (int stroke = cursor; stroke < cursor + word && stroke < kW - 200;
                 stroke += 9 + random.Below(6)) {
                const int height = 22 + random.Below(13);
                const int width = 3 + random.Below(3);
                const double ink = 30.0 + random.Below(50);
                for (int y = baseline - height; y < baseline; ++y) {
                    for (int x = stroke; x < stroke + width; ++x) {
                        double &p = page[static_cast<size_t>(y * kW + x)];
                        p = ink + random.Grain(10.0);
                    }
                }
            }
            cursor += word + 18 + random.Below(20);
        }
    }
    std::vector<unsigned char> pixels(page.size());
    for (size_t i = 0; i < page.size(); ++i) {
        const double v = page[i] + 0.5;
        pixels[i] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    for (int y = kH - 60; y < kH - 40; ++y) {
        for (int x = 0; x < 2 * 256; ++x) {
            pixels[static_cast<size_t>(y * kW + 200 + x)] = static_cast<unsigned char>(x / 2);
        }
    }
    return pixels;
}

}  // namespace a4page

#endif
