#include "outputs/report_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace vcli {
namespace {

// Shrinks a picture of `width` x `height`: `addRow(y, starts, sums)` adds to sums[tx] the values
// of row y's pixels from starts[tx] to starts[tx + 1], the columns that fall on column tx of the
// thumbnail; each band of rows summed so is then divided by its box's size.
template <typename AddRow>
Thumbnail Shrink(uint32_t width, uint32_t height, uint32_t side, AddRow addRow) {
    Thumbnail t;
    const uint32_t longSide = std::max(width, height);
    const auto scaled = [&](uint32_t length) {
        if (longSide <= side) {
            return length;
        }
        const uint64_t rounded = (static_cast<uint64_t>(length) * side + longSide / 2) / longSide;
        return static_cast<uint32_t>(std::max<uint64_t>(1, rounded));
    };
    t.width = scaled(width);
    t.height = scaled(height);
    // The first source column x with x * width' / width == tx, and one past the last.
    std::vector<uint32_t> starts(t.width + 1);
    for (uint32_t tx = 0; tx <= t.width; ++tx) {
        starts[tx] = static_cast<uint32_t>((static_cast<uint64_t>(tx) * width + t.width - 1) /
                                           std::max<uint32_t>(t.width, 1));
    }
    std::vector<uint64_t> sums(t.width);
    t.pixels.resize(static_cast<std::size_t>(t.width) * t.height);
    uint32_t y = 0;
    for (uint32_t ty = 0; ty < t.height; ++ty) {
        // The source rows y with y * height' / height == ty.
        const auto end = static_cast<uint32_t>(
            ((static_cast<uint64_t>(ty) + 1) * height + t.height - 1) / t.height);
        const uint64_t rows = end - y;
        std::fill(sums.begin(), sums.end(), 0);
        for (; y < end; ++y) {
            addRow(y, starts, sums);
        }
        unsigned char *out = t.pixels.data() + static_cast<std::size_t>(ty) * t.width;
        for (uint32_t tx = 0; tx < t.width; ++tx) {
            const uint64_t count = static_cast<uint64_t>(starts[tx + 1] - starts[tx]) * rows;
            out[tx] = static_cast<unsigned char>((sums[tx] + count / 2) / count);
        }
    }
    return t;
}

// The number of 1 bits from bit `begin` to bit `end` of a bit map whose bit j is bit 7 - j % 8
// of byte j / 8, read a word at a time: the map must have 8 bytes to spare after its last.
uint32_t OnesIn(const unsigned char *bits, uint64_t begin, uint64_t end) {
    uint32_t ones = 0;
    while (begin < end) {
        const auto offset = static_cast<unsigned>(begin & 7);
        const uint64_t take = std::min<uint64_t>(64 - offset, end - begin);
        uint64_t word = 0;
        for (int i = 0; i < 8; ++i) {
            word = word << 8 | bits[(begin >> 3) + static_cast<uint64_t>(i)];
        }
        ones += static_cast<uint32_t>(std::popcount(word << offset >> (64 - take)));
        begin += take;
    }
    return ones;
}

// `make` on a thread of its own, or on the caller's when no thread can be started (an address
// space bounded by ulimit -v has no room for another stack).
template <typename Make>
std::future<std::string> Launch(Make make) {
    try {
        return std::async(std::launch::async, make);
    } catch (const std::system_error &) {
        return std::async(std::launch::deferred, make);
    }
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
    return Shrink(
        width, height, side,
        [&](uint32_t y, const std::vector<uint32_t> &starts, std::vector<uint64_t> &sums) {
            const unsigned char *row = pixels + static_cast<std::size_t>(y) * width;
            for (std::size_t tx = 0; tx < sums.size(); ++tx) {
                uint32_t sum = 0;
                for (uint32_t x = starts[tx]; x < starts[tx + 1]; ++x) {
                    sum += row[x];
                }
                sums[tx] += sum;
            }
        });
}

Thumbnail ShrinkBitMap(const BitMapPage &page, uint32_t side) {
    // The driver's bit map runs on across rows: row y starts at bit y * width.
    return Shrink(
        page.width, page.height, side,
        [&](uint32_t y, const std::vector<uint32_t> &starts, std::vector<uint64_t> &sums) {
            const uint64_t first = static_cast<uint64_t>(y) * page.width;
            for (std::size_t tx = 0; tx < sums.size(); ++tx) {
                sums[tx] += 255u * OnesIn(page.bitMap, first + starts[tx], first + starts[tx + 1]);
            }
        });
}

PagePictures::PagePictures(std::string folder, std::string key)
    : folder_(std::move(folder)), key_(std::move(key)) {}

PagePictures::~PagePictures() = default;

void PagePictures::Write() {
    for (Making &making : making_) {
        const std::string bytes = making.bytes.get();
        if (mkdir(folder_.c_str(), 0777) != 0 && errno != EEXIST) {
            throw FileErrnoFailure(folder_, "cannot make the folder of the report's pictures",
                                   errno);
        }
        auto file = std::make_unique<PendingFile>(folder_ + "/" + key_ + "-" + making.name +
                                                  making.extension);
        file->Write(bytes);
        file->Close();
        pictures_.push_back({making.name, making.caption, AbsolutePath(file->FinalPath()),
                             making.full.empty() ? std::string() : AbsolutePath(making.full)});
        files_.push_back(std::move(file));
    }
    making_.clear();
}

void PagePictures::AddGrey(const std::string &name, const std::string &caption,
                           const unsigned char *pixels, uint32_t width, uint32_t height,
                           const std::string &full) {
    if (Wanted()) {
        making_.push_back({name, caption, ".png", full, Launch([=] {
                               const Thumbnail t =
                                   ShrinkGrey(pixels, width, height, kThumbnailSide);
                               return GreyPng(t.pixels.data(), t.width, t.height);
                           })});
    }
}

void PagePictures::AddBitMap(const std::string &name, const std::string &caption,
                             const BitMapPage &page, const std::string &full) {
    if (Wanted()) {
        // The caller's map may be remade before the thumbnail is (the maps at other thresholds
        // share one buffer). The copy has 8 bytes to spare for the shrink's whole-word reads.
        const std::size_t bytes = (static_cast<std::size_t>(page.width) * page.height + 7) / 8;
        auto copy = std::make_shared<std::vector<unsigned char>>(bytes + 8, 0);
        std::copy_n(page.bitMap, bytes, copy->data());
        making_.push_back({name, caption, ".png", full, Launch([=] {
                               BitMapPage own = page;
                               own.bitMap = copy->data();
                               const Thumbnail t = ShrinkBitMap(own, kThumbnailSide);
                               return GreyPng(t.pixels.data(), t.width, t.height);
                           })});
    }
}

void PagePictures::AddSvg(const std::string &name, const std::string &caption,
                          const std::string &svg) {
    if (Wanted()) {
        std::promise<std::string> ready;
        ready.set_value(svg);
        making_.push_back({name, caption, ".svg", "", ready.get_future()});
    }
}

const ReportPictures &PagePictures::Pictures() {
    Write();
    return pictures_;
}

void PagePictures::Commit() {
    Write();
    for (const std::unique_ptr<PendingFile> &file : files_) {
        file->Commit();
    }
    if (!Wanted()) {
        return;
    }
    // The pictures an earlier run made of this page that it has no more (other options chose
    // another method): no page shows them once this run's report replaces the earlier one.
    std::vector<std::string> names = {"grey.png",  "used.png",  "otsu.png",
                                      "lower.png", "upper.png", "plot.svg"};
    for (int aside = 1; aside <= kMostSetAside; ++aside) {
        names.push_back("aside" + std::to_string(aside) + ".png");
    }
    for (const std::string &name : names) {
        const std::string path = AbsolutePath(folder_ + "/" + key_ + "-" + name);
        if (std::none_of(pictures_.begin(), pictures_.end(),
                         [&](const ReportPicture &p) { return p.file == path; })) {
            unlink(path.c_str());
        }
    }
}

void CommitReport(PendingFile &sections, const std::string &head, const std::string &end) {
    sections.Close();
    PendingFile whole(sections.FinalPath());
    whole.Write(head);
    std::FILE *in = std::fopen(sections.TempPath().c_str(), "rb");
    if (in == nullptr) {
        throw FileErrnoFailure(sections.FinalPath(), "cannot read back", errno);
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
        if (got == 0) {
            break;
        }
        try {
            whole.Write(buffer.data(), got);
        } catch (...) {
            std::fclose(in);
            throw;
        }
    }
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    std::fclose(in);
    if (failed) {
        throw FileErrnoFailure(sections.FinalPath(), "cannot read back", error);
    }
    whole.Write(end);
    whole.Commit();
}

}  // namespace vcli
