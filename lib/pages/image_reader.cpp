#include "pages/image_reader.h"

#include <allheaders.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "pages/grey_values.h"
#include "pages/image_decoders.h"
#include "pages/size_bounds.h"
#include "pages/tiff_pages.h"

namespace vpages {
namespace {

// Leptonica reports problems on standard error; the reader keeps the last report instead, to
// add it to its own message, and so that a batch run's output stays the tool's own.
thread_local std::string lastLeptonicaMessage;

void KeepLeptonicaMessage(const char *text) {
    std::string message = text != nullptr ? text : "";
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back())) != 0) {
        message.pop_back();
    }
    lastLeptonicaMessage = message;
}

// Leptonica's handler is one for the process, as Leptonica has it. libtiff's process-wide
// handlers are left as they are: the TIFF reader quiets its own handles.
void QuietLeptonica() {
    static const bool done = [] {
        leptSetStderrHandler(KeepLeptonicaMessage);
        return true;
    }();
    (void)done;
}

std::string LeptonicaSays() {
    if (lastLeptonicaMessage.empty()) {
        return "";
    }
    return " (" + lastLeptonicaMessage + ")";
}

struct PixDeleter {
    void operator()(PIX *pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// The most scans a JPEG may have. A progressive file has about ten; libjpeg decodes every scan
// over the whole image, so a file of thousands of small scans takes minutes.
constexpr uint64_t kMaxJpegScans = 300;

std::string Hex(const unsigned char *data, std::size_t size) {
    std::string out;
    char text[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(text, sizeof text, "%s%02x", i == 0 ? "" : " ", data[i]);
        out += text;
    }
    return out;
}

bool StartsWith(const std::vector<unsigned char> &bytes, const char *text, std::size_t at = 0) {
    const std::size_t length = std::strlen(text);
    return bytes.size() >= at + length && std::memcmp(bytes.data() + at, text, length) == 0;
}

// What bytes that are in none of the formats read look like, for the error message.
std::string LooksLike(const std::vector<unsigned char> &bytes) {
    if (bytes.empty()) {
        return "an empty file, not an image";
    }
    if (StartsWith(bytes, "%PDF")) {
        return "PDF documents are not images: render the pages first, for example with "
               "pdftoppm -gray";
    }
    if (StartsWith(bytes, "%!PS")) {
        return "PostScript documents are not images: render the pages first, for example with "
               "gs -sDEVICE=pgmraw";
    }
    if (StartsWith(bytes, "PK\x03\x04")) {
        return "a ZIP archive (or a document stored as one), not an image";
    }
    if (StartsWith(bytes, "\x1f\x8b")) {
        return "gzip-compressed data, not an image: unpack it first";
    }
    if (StartsWith(bytes, "ftyp", 4)) {
        return "an ISO media file (HEIF, AVIF or video), which is not read: convert it to PNG "
               "or TIFF first";
    }
    if (StartsWith(bytes, "8BPS")) {
        return "a Photoshop document, which is not read: export it as PNG or TIFF first";
    }
    const std::size_t head = std::min<std::size_t>(bytes.size(), 512);
    const bool text = std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head),
                                  [](unsigned char c) {
                                      return c == '\n' || c == '\r' || c == '\t' || c >= 0x20;
                                  }) &&
                      std::none_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head),
                                   [](unsigned char c) { return c == 0x7f; });
    if (text) {
        return "text, not an image";
    }
    return "not in an image format that is read (it starts " +
           Hex(bytes.data(), std::min<std::size_t>(bytes.size(), 8)) +
           "); a raw grey file is read only when its name ends in .raw or with --raw-input";
}

const char *NameOfFormat(int format) {
    if (L_FORMAT_IS_TIFF(format)) {
        return "TIFF";
    }
    switch (format) {
        case IFF_PNG:
            return "PNG";
        case IFF_JFIF_JPEG:
            return "JPEG";
        case IFF_PNM:
            return "PNM";
        case IFF_BMP:
            return "BMP";
        case IFF_GIF:
            return "GIF";
        case IFF_WEBP:
            return "WebP";
        case IFF_JP2:
            return "JPEG 2000";
        default:
            return nullptr;
    }
}

// The frames of a GIF, every one of which the file must hold. Gives the page's header (the
// logical screen, grown to hold the first image as the decoder grows it), the first image's own
// size, and the total area of the images.
struct GifFrames {
    PageHeader first;
    PageHeader firstImage;
    uint64_t totalArea = 0;
};

GifFrames ScanGif(const std::vector<unsigned char> &b) {
    GifFrames frames;
    if (b.size() < 13) {
        throw ImageError("truncated GIF: no screen descriptor");
    }
    std::size_t at = 13;
    int depth = (b[10] & 0x07) + 1;
    if ((b[10] & 0x80) != 0) {
        at += 3u << ((b[10] & 0x07) + 1);
    }
    bool seenFrame = false;
    auto skipSubBlocks = [&] {
        while (at < b.size() && b[at] != 0) {
            at += 1u + b[at];
        }
        ++at;
    };
    while (at < b.size()) {
        const unsigned char kind = b[at];
        if (kind == 0x3B) {  // trailer
            break;
        }
        if (kind == 0x21) {  // extension: label, then data sub-blocks
            at += 2;
            skipSubBlocks();
            continue;
        }
        if (kind != 0x2C || at + 10 > b.size()) {
            break;
        }
        const uint32_t left = Le16(b, at + 1);
        const uint32_t top = Le16(b, at + 3);
        const uint32_t width = Le16(b, at + 5);
        const uint32_t height = Le16(b, at + 7);
        const unsigned char flags = b[at + 9];
        at += 10;
        if ((flags & 0x80) != 0) {
            at += 3u << ((flags & 0x07) + 1);
        }
        if (!seenFrame) {
            frames.first.width = std::max(Le16(b, 6), left + width);
            frames.first.height = std::max(Le16(b, 8), top + height);
            frames.first.bitsPerSample = (flags & 0x80) != 0 ? (flags & 0x07) + 1 : depth;
            frames.first.samplesPerPixel = 1;
            frames.first.palette = true;
            frames.firstImage = frames.first;
            frames.firstImage.width = width;
            frames.firstImage.height = height;
            seenFrame = true;
        }
        frames.totalArea += static_cast<uint64_t>(width) * height;
        ++at;  // LZW minimum code size
        skipSubBlocks();
    }
    if (!seenFrame) {
        throw ImageError("truncated or damaged GIF: no image in it");
    }
    return frames;
}

// The scans (SOS markers) of a JPEG, counted without decoding: each marker segment is skipped by
// its length, and each scan's entropy-coded data up to the next marker (a 0xFF followed by
// anything but a stuffed 0 or a restart marker). Stops at the end of the image; `ended` tells
// whether there is its marker.
struct JpegWalk {
    uint64_t scans = 0;
    bool ended = false;
};

JpegWalk WalkJpeg(const std::vector<unsigned char> &b) {
    JpegWalk walk;
    uint64_t &scans = walk.scans;
    std::size_t at = 2;
    while (at + 1 < b.size()) {
        if (b[at] != 0xFF) {
            ++at;  // between segments only garbage, which libjpeg skips too
            continue;
        }
        const unsigned char marker = b[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0xD9) {
            walk.ended = true;
            break;
        }
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            at += 2;
            continue;
        }
        if (at + 4 > b.size()) {
            break;
        }
        at += 2 + Be16(b, at + 2);
        if (marker != 0xDA) {
            continue;
        }
        ++scans;
        while (at + 1 < b.size() &&
               !(b[at] == 0xFF && b[at + 1] != 0x00 && !(b[at + 1] >= 0xD0 && b[at + 1] <= 0xD7))) {
            ++at;
        }
    }
    return walk;
}

std::string Mib(uint64_t bytes) {
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

// Checks a page's header against the limits before anything is decoded: `bound` is what the
// file's size says, `need` the memory estimate, `kind` names the file for a message.
// Gives the estimate, the map's memory included.
// What a local threshold takes for a page beside the driver's maps, 0 without one.
uint64_t MapWork(const ReadLimits &limits, const PageHeader &h) {
    return limits.mapMemory ? limits.mapMemory(h.width, h.height) : 0;
}

uint64_t CheckPage(const PageHeader &h, const ReadLimits &limits, const std::string &which,
                   uint64_t fileSize, SizeBound bound, uint64_t need, const std::string &kind) {
    const uint64_t pixels = static_cast<uint64_t>(h.width) * h.height;
    const std::string size = std::to_string(h.width) + " x " + std::to_string(h.height);
    if (pixels == 0) {
        throw TooLargeError(which + "has no pixels (" + size + ")");
    }
    if (pixels > limits.maxPixels) {
        throw TooLargeError(which + size + " pixels is more than the limit of " +
                            std::to_string(limits.maxPixels) + " (--max-pixels)");
    }
    if (bound == SizeBound::kTooSmall) {
        throw TooLargeError(which + "claims " + size + " pixels, more than a file of " +
                            std::to_string(fileSize) +
                            " bytes can hold: damaged, truncated or made to exhaust memory");
    }
    if (bound == SizeBound::kNone && pixels > limits.maxPixelsUnbounded) {
        throw TooLargeError(which + size + " pixels is more than the limit of " +
                            std::to_string(limits.maxPixelsUnbounded) + " for " + kind +
                            ", whose size bounds nothing (--max-pixels raises it)");
    }
    if (need > limits.memoryBytes) {
        throw OverMemoryError(which + size + " pixels needs about " + Mib(need) +
                              " to decode and binarize, more than the " + Mib(limits.memoryBytes) +
                              " of memory available");
    }
    return need;
}

void ToGrey(PIX *pix, GreyPage *page) {
    const int depth = pixGetDepth(pix);
    const int wpl = pixGetWpl(pix);
    l_uint32 *data = pixGetData(pix);
    PIXCMAP *cmap = pixGetColormap(pix);
    const bool alpha = pixGetSpp(pix) == 4;
    std::vector<unsigned char> lookup;
    if (cmap != nullptr) {
        const int colours = pixcmapGetCount(cmap);
        lookup.assign(std::size_t{1} << std::min(depth, 8), 0);
        for (int i = 0; i < colours && i < static_cast<int>(lookup.size()); ++i) {
            l_int32 r = 0, g = 0, b = 0, a = 255;
            pixcmapGetRGBA(cmap, i, &r, &g, &b, &a);
            lookup[static_cast<std::size_t>(i)] =
                GreyOf(Luma1000(static_cast<uint32_t>(r), static_cast<uint32_t>(g),
                                static_cast<uint32_t>(b)),
                       static_cast<uint32_t>(a));
        }
        for (std::size_t i = static_cast<std::size_t>(std::max(colours, 0)); i < lookup.size();
             ++i) {
            // Leptonica checks indices against the palette when it reads; this keeps an
            // unchecked one from reading past the table.
            lookup[i] = 0;
        }
    } else if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16 && depth != 32) {
        throw ImageError("decoded to " + std::to_string(depth) + " bits per pixel, not handled");
    }
    page->pixels.resize(static_cast<std::size_t>(page->width) * page->height);
    unsigned char *out = page->pixels.data();
    for (uint32_t y = 0; y < page->height; ++y) {
        l_uint32 *row = data + static_cast<std::size_t>(y) * static_cast<std::size_t>(wpl);
        for (uint32_t x = 0; x < page->width; ++x) {
            const l_int32 n = static_cast<l_int32>(x);
            uint32_t value = 0;
            switch (depth) {
                case 1:
                    value = GET_DATA_BIT(row, n);
                    break;
                case 2:
                    value = GET_DATA_DIBIT(row, n);
                    break;
                case 4:
                    value = GET_DATA_QBIT(row, n);
                    break;
                case 8:
                    value = GET_DATA_BYTE(row, n);
                    break;
                case 16:
                    value = GET_DATA_TWO_BYTES(row, n);
                    break;
                default:
                    value = row[x];
            }
            unsigned char grey = 0;
            if (cmap != nullptr) {
                grey = lookup[value];
            } else if (depth == 1) {
                grey = value != 0 ? 0 : 255;  // Leptonica's 1 is black
            } else if (depth == 2) {
                grey = static_cast<unsigned char>(value * 85);
            } else if (depth == 4) {
                grey = static_cast<unsigned char>(value * 17);
            } else if (depth == 8) {
                grey = static_cast<unsigned char>(value);
            } else if (depth == 16) {
                grey = static_cast<unsigned char>(value >> 8);
            } else {
                l_int32 r = 0, g = 0, b = 0, a = 255;
                extractRGBAValues(value, &r, &g, &b, &a);
                grey = GreyOf(Luma1000(static_cast<uint32_t>(r), static_cast<uint32_t>(g),
                                       static_cast<uint32_t>(b)),
                              alpha ? static_cast<uint32_t>(a) : 255u);
            }
            *out++ = grey;
        }
    }
}

}  // namespace

EncodedImage::EncodedImage(std::vector<unsigned char> bytes, const ReadLimits &limits)
    : bytes_(std::move(bytes)) {
    QuietLeptonica();
    // Leptonica looks at up to 12 bytes whatever the length.
    unsigned char head[16] = {};
    if (!bytes_.empty()) {
        std::memcpy(head, bytes_.data(), std::min<std::size_t>(bytes_.size(), sizeof head));
    }
    l_int32 format = IFF_UNKNOWN;
    findFileFormatBuffer(head, &format);
    const char *name = bytes_.size() >= 4 ? NameOfFormat(format) : nullptr;
    if (name == nullptr) {
        throw NotAnImageError(LooksLike(bytes_));
    }
    format_ = format;
    formatName_ = name;
    lastLeptonicaMessage.clear();

    if (format == IFF_GIF) {
        const GifFrames frames = ScanGif(bytes_);
        // The file bounds the image; where the screen is larger, what is around it takes no
        // bytes, and only the limit for sizes that nothing bounds holds the page.
        const PageHeader &image = frames.firstImage;
        const bool larger = static_cast<uint64_t>(frames.first.width) * frames.first.height >
                            static_cast<uint64_t>(image.width) * image.height;
        SizeBound bound = BoundOf(format, bytes_, image);
        if (bound == SizeBound::kHolds && larger) {
            bound = SizeBound::kNone;
        }
        needs_.push_back(CheckPage(
            frames.first, limits, "", bytes_.size(), bound,
            MemoryNeeded(format, bytes_, frames.first, nullptr, MapWork(limits, frames.first)) +
                static_cast<uint64_t>(image.width) * image.height,  // the image's indices
            larger ? "a GIF whose screen is larger than its image" : KindOf(format)));
        // The frames after the first are not decoded, but the file must hold them all.
        if (frames.totalArea > MostBytesDecoded(format, bytes_)) {
            throw ImageError("its frames claim " + std::to_string(frames.totalArea) +
                             " pixels, more than a file of " + std::to_string(bytes_.size()) +
                             " bytes can hold: damaged, truncated or made to exhaust memory");
        }
        headers_.push_back(frames.first);
        decoder_ = Decoder::kGif;
        return;
    }
    if (L_FORMAT_IS_TIFF(format)) {
        tiff_ = std::make_unique<TiffPages>(bytes_);
        const int pages = tiff_->Count();
        for (int n = 0; n < pages; ++n) {
            const TiffPageInfo &page = tiff_->Page(n);
            const int compression = TiffFormat(page);
            needs_.push_back(CheckPage(
                page.header, limits, pages > 1 ? "page " + std::to_string(n + 1) + ": " : "",
                bytes_.size(), BoundOf(compression, bytes_, page.header),
                MemoryNeeded(compression, bytes_, page.header, &page, MapWork(limits, page.header)),
                KindOf(compression)));
            headers_.push_back(page.header);
        }
        decoder_ = Decoder::kTiff;
        return;
    }
    if (format == IFF_JFIF_JPEG) {
        const JpegWalk walk = WalkJpeg(bytes_);
        const uint64_t scans = walk.scans;
        if (scans > kMaxJpegScans) {
            throw ImageError("a JPEG of " + std::to_string(scans) + " scans, more than the " +
                             std::to_string(kMaxJpegScans) +
                             " that are read (made to take minutes to decode)");
        }
        if (!walk.ended) {
            // libjpeg reads a file that ends without its end marker as if it were there, with a
            // warning, and then decodes what data there is; Leptonica refuses it for the
            // warning. With the marker put in, a file whose data is all there decodes without
            // one, and a file cut short within its data is still refused for running into it.
            bytes_.push_back(0xFF);
            bytes_.push_back(0xD9);
            warning_ = "the JPEG ends without its end marker; read as libjpeg reads it";
        }
    }
    PageHeader header;
    if (format == IFF_PNG) {
        header = PngHeader(bytes_);
        decoder_ = Decoder::kPng;
    } else if (format == IFF_BMP) {
        header = BmpHeader(bytes_);
        decoder_ = Decoder::kBmp;
    } else if (format == IFF_PNM) {
        header = PnmHeader(bytes_);
        decoder_ = Decoder::kPnm;
    } else if (format == IFF_JFIF_JPEG) {
        header = JpegHeader(bytes_);
        decoder_ = Decoder::kJpeg;
    } else {
        l_int32 headerFormat = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
        if (pixReadHeaderMem(bytes_.data(), bytes_.size(), &headerFormat, &w, &h, &bps, &spp,
                             &cmap) != 0 ||
            w < 0 || h < 0) {
            throw ImageError("truncated or damaged " + formatName_ + ": its header cannot be read" +
                             LeptonicaSays());
        }
        header =
            PageHeader{static_cast<uint32_t>(w), static_cast<uint32_t>(h), bps, spp, cmap != 0};
    }
    // A PNM or BMP decoded here holds one grey byte a pixel while it decodes, as the GIF does.
    const int memoryFormat =
        decoder_ == Decoder::kBmp || decoder_ == Decoder::kPnm ? IFF_GIF : format;
    needs_.push_back(
        CheckPage(header, limits, "", bytes_.size(), BoundOf(format, bytes_, header),
                  MemoryNeeded(memoryFormat, bytes_, header, nullptr, MapWork(limits, header)),
                  KindOf(format)));
    headers_.push_back(header);
}

EncodedImage::~EncodedImage() = default;
EncodedImage::EncodedImage(EncodedImage &&) noexcept = default;

std::string EncodedImage::Describe(int page) const {
    const PageHeader &h = Header(page);
    std::string kind;
    if (h.palette) {
        kind = "palette colour";
    } else if (h.samplesPerPixel >= 3) {
        kind = h.samplesPerPixel == 4 ? "RGB with alpha" : "RGB";
    } else if (h.bitsPerSample == 1) {
        kind = "black and white";
    } else {
        kind = h.samplesPerPixel == 2 ? "grey with alpha" : "grey";
    }
    return kind + ", " + std::to_string(h.bitsPerSample) + " bit" +
           (h.bitsPerSample == 1 ? "" : "s") + " per sample";
}

GreyPage EncodedImage::Decode(int page) const {
    QuietLeptonica();
    lastLeptonicaMessage.clear();
    const PageHeader &header = Header(page);
    GreyPage grey;
    switch (decoder_) {
        case Decoder::kTiff:
            grey = tiff_->Decode(page);
            break;
        case Decoder::kPng:
            grey = DecodePng(bytes_);
            break;
        case Decoder::kGif:
            grey = DecodeGif(bytes_);
            break;
        case Decoder::kBmp:
            grey = DecodeBmp(bytes_);
            break;
        case Decoder::kPnm:
            grey = DecodePnm(bytes_);
            break;
        case Decoder::kJpeg:
            grey = DecodeJpeg(bytes_);
            break;
        case Decoder::kLeptonica: {
            PixPtr pix(pixReadMem(bytes_.data(), bytes_.size()));
            if (!pix) {
                throw ImageError("truncated or damaged " + formatName_ + LeptonicaSays());
            }
            const l_int32 width = pixGetWidth(pix.get());
            const l_int32 height = pixGetHeight(pix.get());
            grey.width = static_cast<uint32_t>(std::max(width, 0));
            grey.height = static_cast<uint32_t>(std::max(height, 0));
            if (grey.width == header.width && grey.height == header.height) {
                l_int32 xres = 0, yres = 0;
                pixGetResolution(pix.get(), &xres, &yres);
                grey.xDpi = std::max(0, xres);
                grey.yDpi = std::max(0, yres);
                ToGrey(pix.get(), &grey);
            }
            break;
        }
    }
    if (grey.width == 0 || grey.height == 0 || grey.width != header.width ||
        grey.height != header.height) {
        throw ImageError("damaged " + formatName_ + ": decoded to " + std::to_string(grey.width) +
                         " x " + std::to_string(grey.height) + " pixels, its header says " +
                         std::to_string(header.width) + " x " + std::to_string(header.height));
    }
    if (!warning_.empty()) {
        grey.warnings.insert(grey.warnings.begin(), warning_);
    }
    return grey;
}

int OtsuThreshold(const GreyView &page) {
    QuietLeptonica();
    uint64_t counts[256] = {};
    for (const unsigned char p : page.pixels) {
        ++counts[p];
    }
    NUMA *histogram = numaCreate(256);
    for (const uint64_t count : counts) {
        numaAddNumber(histogram, static_cast<l_float32>(count));
    }
    l_int32 cut = 0;
    const l_ok failed =
        numaSplitDistribution(histogram, 0.0f, &cut, nullptr, nullptr, nullptr, nullptr, nullptr);
    numaDestroy(&histogram);
    if (failed != 0) {
        throw ImageError("Otsu's threshold cannot be found" + LeptonicaSays());
    }
    return 256 - cut;
}

}  // namespace vpages
