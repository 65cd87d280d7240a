#include "image_reader.h"

#include <allheaders.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace vcli {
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

void QuietLeptonica() {
    static const bool done = [] {
        leptSetStderrHandler(KeepLeptonicaMessage);
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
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

// The largest factor by which each compression that the reader can bound expands its data:
// deflate (PNG, TIFF Deflate) 1032, LZW (GIF, TIFF LZW) at most 4096 bytes for a 12-bit code,
// PackBits 128 bytes for two.
constexpr uint64_t kDeflateExpansion = 1032;
constexpr uint64_t kLzwExpansionPerKiB = 4096 * 1024 * 8 / 12;  // per 1024 bytes of codes
constexpr uint64_t kPackBitsExpansion = 64;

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

uint32_t Le16(const std::vector<unsigned char> &b, std::size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8;
}

// The frames of a GIF: Leptonica's reader (giflib's DGifSlurp) decodes every frame in the
// file, so every frame's size counts. Gives the first frame's header and the total area.
struct GifFrames {
    PageHeader first;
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
        const uint32_t width = Le16(b, at + 5);
        const uint32_t height = Le16(b, at + 7);
        const unsigned char flags = b[at + 9];
        at += 10;
        if ((flags & 0x80) != 0) {
            at += 3u << ((flags & 0x07) + 1);
        }
        if (!seenFrame) {
            frames.first.width = width;
            frames.first.height = height;
            frames.first.bitsPerSample = (flags & 0x80) != 0 ? (flags & 0x07) + 1 : depth;
            frames.first.samplesPerPixel = 1;
            frames.first.palette = true;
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

uint32_t Be16(const std::vector<unsigned char> &b, std::size_t at) {
    return static_cast<uint32_t>(b[at]) << 8 | static_cast<uint32_t>(b[at + 1]);
}

// The fewest bytes of entropy-coded data a complete JPEG of this frame can have, from its frame
// header (SOFn), or 0 when there is no such bound. Each 8 x 8 block of each component is coded
// in Huffman codes of at least one bit each: a sequential (baseline or extended) file codes every
// block's DC difference and then either its end of block or an AC coefficient, two bits at
// least; a progressive file must code each component's DC coefficients in a first scan of their
// own, one bit per block at least (its AC scans can cover thousands of blocks with one code, so
// they count for nothing). Arithmetic coding can code a plain block in less than a bit, and has
// no bound. libjpeg fills in whatever data a file lacks with grey, so a header alone would
// otherwise be decoded to its full size.
uint64_t LeastJpegBytes(const std::vector<unsigned char> &b) {
    std::size_t at = 2;  // after the start of image
    while (at + 4 <= b.size()) {
        if (b[at] != 0xFF) {
            return 0;
        }
        const unsigned char marker = b[at + 1];
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            at += 2;
            continue;
        }
        const std::size_t length = Be16(b, at + 2);
        if (marker == 0xDA || marker == 0xD9) {
            return 0;  // a scan before any frame header
        }
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (!frame) {
            at += 2 + length;
            continue;
        }
        const int bitsPerBlock = marker == 0xC0 || marker == 0xC1 ? 2 : marker == 0xC2 ? 1 : 0;
        if (bitsPerBlock == 0 || at + 10 > b.size()) {
            return 0;
        }
        const uint64_t height = Be16(b, at + 5);
        const uint64_t width = Be16(b, at + 7);
        const std::size_t components = b[at + 9];
        if (at + 10 + 3 * components > b.size() || components == 0) {
            return 0;
        }
        uint64_t hMax = 1, vMax = 1;
        for (std::size_t c = 0; c < components; ++c) {
            hMax = std::max<uint64_t>(hMax, b[at + 11 + 3 * c] >> 4);
            vMax = std::max<uint64_t>(vMax, b[at + 11 + 3 * c] & 0x0F);
        }
        uint64_t blocks = 0;
        for (std::size_t c = 0; c < components; ++c) {
            const uint64_t h = std::max<uint64_t>(1, b[at + 11 + 3 * c] >> 4);
            const uint64_t v = std::max<uint64_t>(1, b[at + 11 + 3 * c] & 0x0F);
            const uint64_t columns = (width * h + hMax - 1) / hMax;
            const uint64_t rows = (height * v + vMax - 1) / vMax;
            blocks += (columns + 7) / 8 * ((rows + 7) / 8);
        }
        return blocks * static_cast<uint64_t>(bitsPerBlock) / 8;
    }
    return 0;
}

// For an uncompressed TIFF page, the most bytes of samples it can hold: the file's size, as its
// strips or tiles hold the samples as they are (strips laid over one another gain nothing, each
// costs as many bytes of offsets and counts as it saves). The largest number, no bound, for any
// other compression.
uint64_t UncompressedTiffBytes(const std::vector<unsigned char> &bytes, int page);

// The most bytes of decoded samples that a file of this size can hold, or 0 when its
// compression has no useful bound (JPEG, WebP, JPEG 2000, the fax codes, ...).
uint64_t MostBytesDecoded(int format, const std::vector<unsigned char> &bytes) {
    const uint64_t size = bytes.size();
    switch (format) {
        case IFF_PNG:
        case IFF_TIFF_ZIP:
            return size * kDeflateExpansion;
        case IFF_TIFF_LZW:
        case IFF_GIF:
            return (size + 1023) / 1024 * kLzwExpansionPerKiB;
        case IFF_TIFF_PACKBITS:
            return size * kPackBitsExpansion;
        case IFF_PNM:
            return size;
        case IFF_BMP:
            // Uncompressed BMP (compression field 0, or 3 for bit fields) holds its rows as
            // they are; Leptonica reads no other kind.
            if (size >= 34) {
                const uint32_t compression = Le16(bytes, 30) | Le16(bytes, 32) << 16;
                if (compression != 0 && compression != 3) {
                    return 0;
                }
            }
            return size;
        default:
            return 0;
    }
}

// Bytes the decoded samples of a page take, as the formats store them (rows to whole bytes).
uint64_t StoredBytes(int format, const std::vector<unsigned char> &bytes, const PageHeader &h) {
    const uint64_t bitsPerPixel = static_cast<uint64_t>(std::max(1, h.bitsPerSample)) *
                                  static_cast<uint64_t>(std::max(1, h.samplesPerPixel));
    uint64_t rowBytes = (h.width * bitsPerPixel + 7) / 8;
    if (format == IFF_PNG) {
        rowBytes += 1;  // the filter byte
    } else if (format == IFF_BMP) {
        rowBytes = (h.width * bitsPerPixel + 31) / 32 * 4;
    } else if (format == IFF_PNM && bytes.size() >= 2 && bytes[1] >= '1' && bytes[1] <= '3') {
        // Plain PNM: a character per P1 pixel at least, a digit and a separator per P2 or P3
        // sample but the last.
        const uint64_t samples =
            static_cast<uint64_t>(h.width) * h.height * (bytes[1] == '3' ? 3u : 1u);
        return bytes[1] == '1' ? samples : 2 * samples - 1;
    } else if (format == IFF_GIF) {
        return static_cast<uint64_t>(h.width) * h.height;
    }
    return rowBytes * h.height;
}

// Memory for decoding a page and the driver's work on it: Leptonica's picture at its depth, a
// JPEG decoder's coefficients, the grey copy and the driver's image and two maps.
uint64_t MemoryNeeded(int format, const PageHeader &h) {
    const uint64_t pixels = static_cast<uint64_t>(h.width) * h.height;
    const int bits = h.bitsPerSample * h.samplesPerPixel;
    const uint64_t pixDepth = h.palette || bits <= 1 ? static_cast<uint64_t>(std::max(bits, 1))
                              : bits <= 8            ? 8
                              : bits == 16           ? 16
                                                     : 32;
    uint64_t need = pixels * pixDepth / 8 + pixels * 4;
    if (format == IFF_JFIF_JPEG || format == IFF_TIFF_JPEG) {
        need += pixels * 2 * static_cast<uint64_t>(std::max(1, h.samplesPerPixel));
    }
    return need;
}

std::string Mib(uint64_t bytes) {
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

// `tiffPage`: the page of a TIFF, -1 for other formats.
void CheckPage(int format, const std::vector<unsigned char> &bytes, const PageHeader &h,
               const ReadLimits &limits, const std::string &which, int tiffPage = -1) {
    const uint64_t pixels = static_cast<uint64_t>(h.width) * h.height;
    const std::string size = std::to_string(h.width) + " x " + std::to_string(h.height);
    if (pixels == 0) {
        throw ImageError(which + "has no pixels (" + size + ")");
    }
    if (pixels > limits.maxPixels) {
        throw ImageError(which + size + " pixels is more than the limit of " +
                         std::to_string(limits.maxPixels) + " (--max-pixels)");
    }
    const uint64_t most = MostBytesDecoded(format, bytes);
    const bool tooLarge = (most != 0 && StoredBytes(format, bytes, h) > most) ||
                          (format == IFF_JFIF_JPEG && LeastJpegBytes(bytes) > bytes.size()) ||
                          (format == IFF_TIFF && tiffPage >= 0 &&
                           StoredBytes(format, bytes, h) > UncompressedTiffBytes(bytes, tiffPage));
    if (tooLarge) {
        throw ImageError(which + "claims " + size + " pixels, more than a file of " +
                         std::to_string(bytes.size()) +
                         " bytes can hold: damaged, truncated or made to exhaust memory");
    }
    const uint64_t need = MemoryNeeded(format, h);
    if (need > limits.memoryBytes) {
        throw ImageError(which + size + " pixels needs about " + Mib(need) +
                         " to decode and binarize, more than the " + Mib(limits.memoryBytes) +
                         " of memory available");
    }
}

// A TIFF in memory for libtiff.
struct MemoryTiff {
    const unsigned char *data;
    toff_t size;
    toff_t at = 0;
};

tmsize_t ReadTiff(thandle_t handle, void *buffer, tmsize_t size) {
    auto *m = static_cast<MemoryTiff *>(handle);
    const toff_t count =
        std::min<toff_t>(static_cast<toff_t>(size), m->size - std::min(m->at, m->size));
    std::memcpy(buffer, m->data + m->at, count);
    m->at += count;
    return static_cast<tmsize_t>(count);
}
tmsize_t WriteTiff(thandle_t, void *, tmsize_t) {
    return 0;
}
toff_t SeekTiff(thandle_t handle, toff_t offset, int whence) {
    auto *m = static_cast<MemoryTiff *>(handle);
    const toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
    m->at = base + offset;
    return m->at;
}
int CloseTiff(thandle_t) {
    return 0;
}
toff_t SizeOfTiff(thandle_t handle) {
    return static_cast<MemoryTiff *>(handle)->size;
}
int MapTiff(thandle_t, void **, toff_t *) {
    return 0;
}
void UnmapTiff(thandle_t, void *, toff_t) {}

// The number of pages of a TIFF, following its chain of directories to the end. A chain that
// points past the end of the file or at a directory that cannot be read (a copy cut short, most
// often) is an error: libtiff and Leptonica would count only the pages before it.
int CountTiffPages(const std::vector<unsigned char> &bytes) {
    MemoryTiff memory{bytes.data(), bytes.size()};
    TIFF *tiff = TIFFClientOpen("image", "rm", &memory, ReadTiff, WriteTiff, SeekTiff, CloseTiff,
                                SizeOfTiff, MapTiff, UnmapTiff);
    if (tiff == nullptr) {
        throw ImageError("truncated or damaged TIFF: its first page cannot be read");
    }
    int pages = 1;
    bool damaged = false;
    while (TIFFLastDirectory(tiff) == 0) {
        if (TIFFReadDirectory(tiff) != 1) {
            damaged = true;
            break;
        }
        ++pages;
    }
    TIFFClose(tiff);
    if (damaged) {
        throw ImageError("truncated or damaged TIFF: page " + std::to_string(pages + 1) +
                         " cannot be read (" + std::to_string(pages) +
                         (pages == 1 ? " page" : " pages") + " before it)");
    }
    return pages;
}

uint64_t UncompressedTiffBytes(const std::vector<unsigned char> &bytes, int page) {
    MemoryTiff memory{bytes.data(), bytes.size()};
    TIFF *tiff = TIFFClientOpen("image", "rm", &memory, ReadTiff, WriteTiff, SeekTiff, CloseTiff,
                                SizeOfTiff, MapTiff, UnmapTiff);
    uint64_t most = std::numeric_limits<uint64_t>::max();
    if (tiff == nullptr) {
        return most;
    }
    uint16_t compression = 0;
    uint16_t photometric = 0;
    if (TIFFSetDirectory(tiff, static_cast<tdir_t>(page)) == 1 &&
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression) == 1 &&
        compression == COMPRESSION_NONE) {
        // Subsampled YCbCr stores less than a sample per pixel: no bound from the rows.
        const bool subsampled = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 1 &&
                                photometric == PHOTOMETRIC_YCBCR;
        if (!subsampled) {
            most = bytes.size();
        }
    }
    TIFFClose(tiff);
    return most;
}

// 0.299 R + 0.587 G + 0.114 B composited over white with alpha a, rounded half up, in whole
// numbers: luma1000 is 1000 times the luma.
inline unsigned char GreyOf(uint32_t luma1000, uint32_t alpha) {
    const uint64_t scaled = static_cast<uint64_t>(luma1000) * alpha + 255000ull * (255 - alpha);
    return static_cast<unsigned char>((2 * scaled + 255000) / 510000);
}

inline uint32_t Luma1000(uint32_t r, uint32_t g, uint32_t b) {
    return 299 * r + 587 * g + 114 * b;
}

// Leptonica 1.82 reads the samples of a 16-bit binary PGM (P5, maxval above 255) low byte first,
// though the format stores the high byte first. Asked once of the Leptonica in use, so that one
// that reads them right is taken as it is.
bool LeptonicaSwaps16BitPgm() {
    static const bool swaps = [] {
        static const unsigned char probe[] = "P5\n1 1\n65535\n\x12\x34";
        PixPtr pix(pixReadMem(probe, sizeof probe - 1));
        l_uint32 value = 0;
        return pix && pixGetDepth(pix.get()) == 16 && pixGetPixel(pix.get(), 0, 0, &value) == 0 &&
               value == 0x3412;
    }();
    return swaps;
}

// `swap16`: 16-bit samples come with their bytes swapped.
void ToGrey(PIX *pix, bool swap16, GreyPage *page) {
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
                grey = static_cast<unsigned char>(swap16 ? value & 0xFF : value >> 8);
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
        throw ImageError(LooksLike(bytes_));
    }
    format_ = format;
    formatName_ = name;
    lastLeptonicaMessage.clear();

    if (format == IFF_GIF) {
        const GifFrames frames = ScanGif(bytes_);
        CheckPage(format, bytes_, frames.first, limits, "");
        // giflib keeps every frame, a byte per pixel, and Leptonica uses the first.
        if (frames.totalArea > MostBytesDecoded(format, bytes_)) {
            throw ImageError("its frames claim " + std::to_string(frames.totalArea) +
                             " pixels, more than a file of " + std::to_string(bytes_.size()) +
                             " bytes can hold: damaged, truncated or made to exhaust memory");
        }
        const uint64_t need = MemoryNeeded(format, frames.first) + frames.totalArea;
        if (need > limits.memoryBytes) {
            throw ImageError("its frames need about " + Mib(need) + " to decode, more than the " +
                             Mib(limits.memoryBytes) + " of memory available");
        }
        headers_.push_back(frames.first);
        return;
    }
    if (L_FORMAT_IS_TIFF(format)) {
        const int pages = CountTiffPages(bytes_);
        for (l_int32 n = 0; n < pages; ++n) {
            l_int32 w = 0, h = 0, bps = 0, spp = 0, res = 0, cmap = 0, compression = 0;
            if (readHeaderMemTiff(bytes_.data(), bytes_.size(), n, &w, &h, &bps, &spp, &res, &cmap,
                                  &compression) != 0 ||
                w < 0 || h < 0) {
                throw ImageError("truncated or damaged TIFF: the header of page " +
                                 std::to_string(n + 1) + " cannot be read" + LeptonicaSays());
            }
            PageHeader header{static_cast<uint32_t>(w), static_cast<uint32_t>(h), bps, spp,
                              cmap != 0};
            CheckPage(compression, bytes_, header, limits,
                      pages > 1 ? "page " + std::to_string(n + 1) + ": " : "", n);
            headers_.push_back(header);
        }
        return;
    }
    l_int32 headerFormat = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (pixReadHeaderMem(bytes_.data(), bytes_.size(), &headerFormat, &w, &h, &bps, &spp, &cmap) !=
            0 ||
        w < 0 || h < 0) {
        throw ImageError("truncated or damaged " + formatName_ + ": its header cannot be read" +
                         LeptonicaSays());
    }
    PageHeader header{static_cast<uint32_t>(w), static_cast<uint32_t>(h), bps, spp, cmap != 0};
    CheckPage(format, bytes_, header, limits, "");
    headers_.push_back(header);
}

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
    PixPtr pix(L_FORMAT_IS_TIFF(format_) ? pixReadMemTiff(bytes_.data(), bytes_.size(), page)
                                         : pixReadMem(bytes_.data(), bytes_.size()));
    if (!pix) {
        throw ImageError("truncated or damaged " + formatName_ + LeptonicaSays());
    }
    GreyPage grey;
    const l_int32 width = pixGetWidth(pix.get());
    const l_int32 height = pixGetHeight(pix.get());
    if (width <= 0 || height <= 0 || static_cast<uint32_t>(width) != header.width ||
        static_cast<uint32_t>(height) != header.height) {
        throw ImageError("damaged " + formatName_ + ": decoded to " + std::to_string(width) +
                         " x " + std::to_string(height) + " pixels, its header says " +
                         std::to_string(header.width) + " x " + std::to_string(header.height));
    }
    grey.width = static_cast<uint32_t>(width);
    grey.height = static_cast<uint32_t>(height);
    l_int32 xres = 0, yres = 0;
    pixGetResolution(pix.get(), &xres, &yres);
    grey.xDpi = std::max(0, xres);
    grey.yDpi = std::max(0, yres);
    const bool binaryPgm = format_ == IFF_PNM && bytes_.size() > 1 && bytes_[1] == '5';
    ToGrey(pix.get(), binaryPgm && LeptonicaSwaps16BitPgm(), &grey);
    return grey;
}

int OtsuThreshold(const GreyPage &page) {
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

}  // namespace vcli
