#include "report_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

namespace vcli {
namespace {

// Shrinks a picture whose rows `row(y, out)` gives as grey bytes: the rows of each band of the
// thumbnail summed per column of the thumbnail, then divided by the box's size.
template <typename Row>
Thumbnail Shrink(uint32_t width, uint32_t height, uint32_t side, Row row) {
    Thumbnail t;
    const uint32_t longSide = std::max(width, height);
    if (longSide <= side) {
        t.width = width;
        t.height = height;
        t.pixels.resize(static_cast<std::size_t>(width) * height);
        for (uint32_t y = 0; y < height; ++y) {
            row(y, t.pixels.data() + static_cast<std::size_t>(y) * width);
        }
        return t;
    }
    const auto scaled = [&](uint32_t length) {
        const uint64_t rounded = (static_cast<uint64_t>(length) * side + longSide / 2) / longSide;
        return static_cast<uint32_t>(std::max<uint64_t>(1, rounded));
    };
    t.width = scaled(width);
    t.height = scaled(height);
    std::vector<uint32_t> columnOf(width);
    std::vector<uint64_t> columnCount(t.width, 0);
    for (uint32_t x = 0; x < width; ++x) {
        columnOf[x] = static_cast<uint32_t>(static_cast<uint64_t>(x) * t.width / width);
        ++columnCount[columnOf[x]];
    }
    std::vector<uint64_t> sums(t.width);
    std::vector<unsigned char> line(width);
    t.pixels.resize(static_cast<std::size_t>(t.width) * t.height);
    uint32_t y = 0;
    for (uint32_t ty = 0; ty < t.height; ++ty) {
        // The source rows y with y * height' / height == ty.
        const auto end = static_cast<uint32_t>(
            ((static_cast<uint64_t>(ty) + 1) * height + t.height - 1) / t.height);
        const uint64_t rows = end - y;
        std::fill(sums.begin(), sums.end(), 0);
        for (; y < end; ++y) {
            row(y, line.data());
            for (uint32_t x = 0; x < width; ++x) {
                sums[columnOf[x]] += line[x];
            }
        }
        unsigned char *out = t.pixels.data() + static_cast<std::size_t>(ty) * t.width;
        for (uint32_t tx = 0; tx < t.width; ++tx) {
            const uint64_t count = columnCount[tx] * rows;
            out[tx] = static_cast<unsigned char>((sums[tx] + count / 2) / count);
        }
    }
    return t;
}

}  // namespace

std::string PictureFolder(const std::string &reportName) {
    const std::filesystem::path report(AbsolutePath(reportName));
    return (report.parent_path() / (report.stem().string() + "_files")).string();
}

std::string AbsolutePath(const std::string &path) {
    return std::filesystem::absolute(path).lexically_normal().string();
}

Thumbnail ShrinkGrey(const unsigned char *pixels, uint32_t width, uint32_t height, uint32_t side) {
    return Shrink(width, height, side, [&](uint32_t y, unsigned char *out) {
        std::copy_n(pixels + static_cast<std::size_t>(y) * width, width, out);
    });
}

Thumbnail ShrinkBitMap(const BitMapPage &page, uint32_t side) {
    // The driver's bit map runs on across rows: pixel j is bit 7 - j % 8 of byte j / 8.
    return Shrink(page.width, page.height, side, [&](uint32_t y, unsigned char *out) {
        const uint64_t first = static_cast<uint64_t>(y) * page.width;
        for (uint32_t x = 0; x < page.width; ++x) {
            const uint64_t j = first + x;
            out[x] = (page.bitMap[j >> 3] >> (7 - (j & 7)) & 1) != 0 ? 255 : 0;
        }
    });
}

PagePictures::PagePictures(std::string folder, std::string key)
    : folder_(std::move(folder)), key_(std::move(key)) {}

PagePictures::~PagePictures() = default;

void PagePictures::Add(const std::string &name, const std::string &caption,
                       const std::string &extension, const std::string &bytes,
                       const std::string &full) {
    if (!Wanted()) {
        return;
    }
    if (mkdir(folder_.c_str(), 0777) != 0 && errno != EEXIST) {
        throw FileErrnoFailure(folder_, "cannot make the folder of the report's pictures", errno);
    }
    auto file = std::make_unique<PendingFile>(folder_ + "/" + key_ + "-" + name + extension);
    file->Write(bytes);
    file->Close();
    pictures_.push_back({name, caption, AbsolutePath(file->FinalPath()),
                         full.empty() ? std::string() : AbsolutePath(full)});
    files_.push_back(std::move(file));
}

void PagePictures::AddGrey(const std::string &name, const std::string &caption,
                           const unsigned char *pixels, uint32_t width, uint32_t height,
                           const std::string &full) {
    if (Wanted()) {
        const Thumbnail t = ShrinkGrey(pixels, width, height, kThumbnailSide);
        Add(name, caption, ".png", GreyPng(t.pixels.data(), t.width, t.height), full);
    }
}

void PagePictures::AddBitMap(const std::string &name, const std::string &caption,
                             const BitMapPage &page, const std::string &full) {
    if (Wanted()) {
        const Thumbnail t = ShrinkBitMap(page, kThumbnailSide);
        Add(name, caption, ".png", GreyPng(t.pixels.data(), t.width, t.height), full);
    }
}

void PagePictures::AddSvg(const std::string &name, const std::string &caption,
                          const std::string &svg) {
    Add(name, caption, ".svg", svg, "");
}

void PagePictures::Commit() {
    for (const std::unique_ptr<PendingFile> &file : files_) {
        file->Commit();
    }
}

}  // namespace vcli
