#include "bench/images.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/support/file_bytes.h"

namespace bench {

namespace {

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;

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

std::vector<unsigned char> ReadRaw(const std::string &path) {
    std::vector<unsigned char> bytes;
    if (!filebytes::ReadWholeFile(path, &bytes)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return bytes;
}

}  // namespace

std::vector<unsigned char> NoisyA4Page() {
    Random random{20261222};
    std::vector<double> page(static_cast<size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double dx = static_cast<double>(x) / kWidth;
            const double dy = (static_cast<double>(y) - kHeight / 2.0) / kHeight;
            page[static_cast<size_t>(y * kWidth + x)] =
                212.0 + 28.0 * dx - 45.0 * dy * dy + random.Grain(7.0);
        }
    }
    // Lines of text: strokes 3 to 5 pixels wide and 22 to 34 high on baselines 50 pixels apart,
    // in words with gaps, inside 200-pixel margins.
    for (int baseline = 260; baseline < kHeight - 240; baseline += 50) {
        int cursor = 200;
        while (cursor < kWidth - 260) {
            const int word = 40 + random.Below(160);
            for (int stroke = cursor; stroke < cursor + word && stroke < kWidth - 200;
                 stroke += 9 + random.Below(6)) {
                const int height = 22 + random.Below(13);
                const int width = 3 + random.Below(3);
                const double ink = 30.0 + random.Below(50);
                for (int y = baseline - height; y < baseline; ++y) {
                    for (int x = stroke; x < stroke + width; ++x) {
                        double &p = page[static_cast<size_t>(y * kWidth + x)];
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
    // A grey wedge at the foot of the page, so that every grey value occurs.
    for (int y = kHeight - 60; y < kHeight - 40; ++y) {
        for (int x = 0; x < 2 * 256; ++x) {
            pixels[static_cast<size_t>(y * kWidth + 200 + x)] = static_cast<unsigned char>(x / 2);
        }
    }
    return pixels;
}

std::vector<Image> BenchmarkImages(const std::string &fixtures) {
    std::vector<Image> images;
    for (const char *name : {"camera", "coins", "moon", "page", "text", "pdf_page"}) {
        images.push_back({name, ReadRaw(fixtures + "/" + name + ".raw")});
    }
    std::vector<unsigned char> levels = images[0].pixels;
    for (auto &p : levels) {
        p = static_cast<unsigned char>(p & 0xF0);
    }
    images.push_back({"camera16", levels});
    images.push_back({"a4_scan", NoisyA4Page()});
    images.push_back({"a4_white", std::vector<unsigned char>(size_t{kWidth} * kHeight, 0xFF)});
    return images;
}

}  // namespace bench
