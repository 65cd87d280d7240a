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

// The fixtures (camera is the photo), the noisy A4 scan (tests/support/a4_page.h), a 16-grey-level
// image and an all-white A4 page.
std::vector<Image> BenchmarkImages(const std::string &fixtures);

}  // namespace bench

#endif
