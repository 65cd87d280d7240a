#include "bench/images.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/support/a4_page.h"
#include "tests/support/file_bytes.h"

namespace bench {

namespace {

std::vector<unsigned char> ReadRaw(const std::string &path) {
    std::vector<unsigned char> bytes;
    if (!filebytes::ReadWholeFile(path, &bytes)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return bytes;
}

}  // namespace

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
    images.push_back({"a4_scan", a4page::NoisyScan()});
    images.push_back({"a4_white", std::vector<unsigned char>(a4page::kPixels, 0xFF)});
    return images;
}

}  // namespace bench
