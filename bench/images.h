// The benchmark images.
#ifndef VELLORIS_BENCH_IMAGES_H
#define VELLORIS_BENCH_IMAGES_H

#include <string>
#include <vector>

namespace bench {

struct Image {
    std::string name;
    std::vector<unsigned char> pixels;
};

// The fixtures (camera is the photo), the noisy A4 scan, a 16-grey-level image and an all-white
// A4 page.
std::vector<Image> BenchmarkImages(const std::string &fixtures);

// A scan-like A4 page at 300 dpi, 2480 x 3508: uneven light, paper grain, lines of dark
// text-like strokes, every grey value present. The same bytes on every run and platform.
std::vector<unsigned char> NoisyA4Page();

}  // namespace bench

#endif
