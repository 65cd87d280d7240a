#include "pages/size_bounds.h"

#include <allheaders.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "pages/tiff_pages.h"

namespace vpages {

namespace {

// The largest factor by which each compression that the reader can bound expands its data:
// deflate (PNG, TIFF Deflate) 1032, LZW (GIF, TIFF LZW) at most 4096 bytes for a 12-bit code,
// PackBits 128 bytes for two.
constexpr uint64_t kDeflateExpansion = 1032;
constexpr uint64_t kLzwExpansionPerKiB = 4096 * 1024 * 8 / 12;  // per 1024 bytes of codes
constexpr uint64_t kPackBitsExpansion = 64;

// Memory the libraries take whatever the page's size: zlib's and libjpeg's state, libtiff's
// directory, giflib's code tables, the map's PNG encoder, and what the heap leaves between its
// blocks under an address-space limit.
constexpr uint64_t kFixedMemory = 10u << 20;
// The driver's work on the grey copy, in eighths of a byte a pixel: its bit map, the map's
// packed copy for its picture, and their rows.
constexpr uint64_t kDriverEighthsPerPixel = 3;

// A page's size as the decoders' memory depends on it.
struct Shape {
    uint64_t pixels;
    uint64_t samplesPerPixel;
    uint64_t pixBits;  // Leptonica's depth for the page
};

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

// The most decoded bytes per compression.
uint64_t Deflated(const std::vector<unsigned char> &b) {
    return b.size() * kDeflateExpansion;
}
uint64_t LzwCoded(const std::vector<unsigned char> &b) {
    return (b.size() + 1023) / 1024 * kLzwExpansionPerKiB;
}
uint64_t PackBitsCoded(const std::vector<unsigned char> &b) {
    return b.size() * kPackBitsExpansion;
}
uint64_t Stored(const std::vector<unsigned char> &b) {
    return b.size();
}
// A BMP's bits a pixel and compression, at their places in the header of OS/2 1.x (12 bytes,
// never compressed) or in the longer ones; `fallback` for either when the file is too short.
uint32_t BmpField(const std::vector<unsigned char> &b, bool compression, uint32_t fallback) {
    const bool os2 = b.size() >= 18 && Le16(b, 14) == 12 && Le16(b, 16) == 0;
    if (os2) {
        return compression ? 0 : b.size() >= 26 ? Le16(b, 24) : fallback;
    }
    if (compression) {
        return b.size() >= 34 ? Le16(b, 30) | Le16(b, 32) << 16 : fallback;
    }
    return b.size() >= 30 ? Le16(b, 28) : fallback;
}

// Uncompressed BMP (compression field 0, or 3 and 6 for bit fields) holds its rows as they are;
// its run-length codings bound nothing.
uint64_t BmpStored(const std::vector<unsigned char> &b) {
    const uint32_t compression = BmpField(b, true, 0);
    return compression == 0 || compression == 3 || compression == 6 ? b.size() : 0;
}

// The bytes of libjpeg's coefficients (two bytes a sample of each 8 x 8 block, the blocks of
// whole MCUs) when it holds the whole frame's: for a progressive or hierarchical frame, and a
// sequential one coded in several scans (a scan short of some components). 0 for a sequential
// frame in one scan, which libjpeg decodes a row of blocks at a time; the most there can be when
// the frame header cannot be read.
uint64_t JpegCoefficientBytes(const std::vector<unsigned char> &b, const Shape &s) {
    const uint64_t most = s.pixels * 2 * s.samplesPerPixel * 2;  // MCUs of 16 x 16 at most
    std::size_t at = 2;
    uint64_t blocks = 0;
    std::size_t components = 0;
    bool sequential = false;
    while (at + 4 <= b.size()) {
        if (b[at] != 0xFF) {
            return most;
        }
        const unsigned char marker = b[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            at += 2;
            continue;
        }
        const std::size_t length = Be16(b, at + 2);
        if (marker == 0xDA) {
            if (components == 0 || at + 5 > b.size()) {
                return most;
            }
            return sequential && b[at + 4] == components ? 0 : blocks * 64 * 2;
        }
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 10 > b.size()) {
                return most;
            }
            sequential = marker == 0xC0 || marker == 0xC1 || marker == 0xC9;
            const uint64_t height = Be16(b, at + 5);
            const uint64_t width = Be16(b, at + 7);
            components = b[at + 9];
            if (at + 10 + 3 * components > b.size() || components == 0) {
                return most;
            }
            uint64_t hMax = 1, vMax = 1;
            for (std::size_t c = 0; c < components; ++c) {
                hMax = std::max<uint64_t>(hMax, b[at + 11 + 3 * c] >> 4);
                vMax = std::max<uint64_t>(vMax, b[at + 11 + 3 * c] & 0x0F);
            }
            const uint64_t mcuColumns = (width + 8 * hMax - 1) / (8 * hMax);
            const uint64_t mcuRows = (height + 8 * vMax - 1) / (8 * vMax);
            for (std::size_t c = 0; c < components; ++c) {
                const uint64_t h = std::max<uint64_t>(1, b[at + 11 + 3 * c] >> 4);
                const uint64_t v = std::max<uint64_t>(1, b[at + 11 + 3 * c] & 0x0F);
                blocks += mcuColumns * h * mcuRows * v;
            }
        }
        at += 2 + length;
    }
    return most;
}

// Whether a PNG has a tRNS chunk before its image data: libpng then expands its samples with an
// alpha channel.
bool PngHasTransparency(const std::vector<unsigned char> &b) {
    std::size_t at = 8;
    while (at + 8 <= b.size()) {
        const uint64_t length = static_cast<uint64_t>(Be16(b, at)) << 16 | Be16(b, at + 2);
        if (std::memcmp(&b[at + 4], "tRNS", 4) == 0) {
            return true;
        }
        if (std::memcmp(&b[at + 4], "IDAT", 4) == 0) {
            return false;
        }
        at += 12 + length;
    }
    return true;  // damaged: the most
}

// What each decoder holds at its peak, beside the grey copy (which is made as the decoder's
// samples are converted, both held then).
using Bytes = std::vector<unsigned char>;
// libpng's rows, expanded to 8 bits a sample: grey (and alpha), RGB (palette) or RGBA.
uint64_t PngDecoding(const Bytes &b, const PageHeader &h, const Shape &s, const TiffPageInfo *) {
    const uint64_t colours = h.palette ? 3 : s.samplesPerPixel;
    const bool alpha = colours == 2 || colours == 4 || PngHasTransparency(b);
    return s.pixels * std::min<uint64_t>(4, colours + (alpha && colours % 2 == 1 ? 1 : 0));
}
// The indices (and a PNM's or BMP's samples, decoded by the reader) go into the grey copy.
uint64_t InPlace(const Bytes &, const PageHeader &, const Shape &, const TiffPageInfo *) {
    return 0;
}
// libjpeg's sample rows (two rows of MCUs of every component, 32 rows at most at the widest
// sampling, and the reader's row of output beside them: 64 rows of the page's width in every
// component bounds them), and its coefficients when it keeps them. The grey page is all the
// reader holds of the picture.
uint64_t JpegDecoding(const Bytes &b, const PageHeader &h, const Shape &s, const TiffPageInfo *) {
    return uint64_t{64} * h.width * s.samplesPerPixel + JpegCoefficientBytes(b, s);
}
// Leptonica's RGBA picture and libwebp's own planes and rows.
uint64_t WebpDecoding(const Bytes &, const PageHeader &, const Shape &s, const TiffPageInfo *) {
    return s.pixels * 4 + s.pixels * 4;
}
// OpenJPEG's samples (32 bits each), its tile's work and Leptonica's picture.
uint64_t Jp2Decoding(const Bytes &, const PageHeader &, const Shape &s, const TiffPageInfo *) {
    return s.pixels * s.samplesPerPixel * 4 + s.pixels * 8;
}
// Leptonica's picture at its depth.
uint64_t LeptonicaDecoding(const Bytes &, const PageHeader &, const Shape &s,
                           const TiffPageInfo *) {
    return (s.pixels * s.pixBits + 7) / 8;
}
// A strip or tile of each plane, or libtiff's RGBA raster. libjpeg decodes a JPEG strip or tile
// on its own: its coefficients are the block's at most; an old-style JPEG's may be the page's.
uint64_t TiffDecoding(const Bytes &b, const PageHeader &h, const Shape &s,
                      const TiffPageInfo *tiff) {
    if (tiff == nullptr) {
        return LeptonicaDecoding(b, h, s, tiff);
    }
    const uint64_t planes = tiff->planar == 2 ? s.samplesPerPixel : 1;
    uint64_t decoding = tiff->bySamples ? tiff->blockBytes * planes : s.pixels * 4;
    if (tiff->compression == COMPRESSION_JPEG) {
        decoding += tiff->blockBytes * planes * 2;
    } else if (tiff->compression == COMPRESSION_OJPEG) {
        decoding += s.pixels * 2 * s.samplesPerPixel;
    }
    return decoding;
}

struct FormatRow {
    int format;
    // For the message on a page too large for a format whose size bounds nothing.
    const char *kind;
    // The most decoded bytes a file can hold; null when the compression bounds nothing.
    uint64_t (*mostBytes)(const std::vector<unsigned char> &bytes);
    // Instead, the fewest bytes a page needs (JPEG); null when there is no such bound.
    uint64_t (*leastBytes)(const std::vector<unsigned char> &bytes);
    uint64_t (*decoding)(const Bytes &bytes, const PageHeader &h, const Shape &s,
                         const TiffPageInfo *tiff);
};

// clang-format off
const FormatRow kRows[] = {
    {IFF_PNG,           "a PNG",                                    Deflated,      nullptr,        PngDecoding},
    {IFF_GIF,           "a GIF",                                    LzwCoded,      nullptr,        InPlace},
    {IFF_JFIF_JPEG,     "a JPEG of arithmetic or lossless coding",  nullptr,       LeastJpegBytes, JpegDecoding},
    {IFF_WEBP,          "a WebP",                                   nullptr,       nullptr,        WebpDecoding},
    {IFF_JP2,           "a JPEG 2000",                              nullptr,       nullptr,        Jp2Decoding},
    {IFF_PNM,           "a PNM",                                    Stored,        nullptr,        LeptonicaDecoding},
    {IFF_BMP,           "a run-length coded BMP",                   BmpStored,     nullptr,        LeptonicaDecoding},
    {IFF_TIFF,          "a TIFF of this compression",               Stored,        nullptr,        TiffDecoding},
    {IFF_TIFF_ZIP,      "a TIFF of this compression",               Deflated,      nullptr,        TiffDecoding},
    {IFF_TIFF_LZW,      "a TIFF of this compression",               LzwCoded,      nullptr,        TiffDecoding},
    {IFF_TIFF_PACKBITS, "a TIFF of this compression",               PackBitsCoded, nullptr,        TiffDecoding},
    {IFF_TIFF_G4,       "a fax-coded TIFF",                         nullptr,       nullptr,        TiffDecoding},
    {IFF_TIFF_G3,       "a fax-coded TIFF",                         nullptr,       nullptr,        TiffDecoding},
    {IFF_TIFF_RLE,      "a fax-coded TIFF",                         nullptr,       nullptr,        TiffDecoding},
    {IFF_TIFF_JPEG,     "a TIFF of this compression",               nullptr,       nullptr,        TiffDecoding},
};
// clang-format on

// Any other format: nothing bounded, Leptonica's picture.
const FormatRow kOther = {IFF_UNKNOWN, "this kind of file", nullptr, nullptr, LeptonicaDecoding};

const FormatRow &RowOf(int format) {
    for (const FormatRow &row : kRows) {
        if (row.format == format) {
            return row;
        }
    }
    return kOther;
}

// Bytes the decoded samples of a page take, as the formats store them (rows to whole bytes).
uint64_t StoredBytes(int format, const std::vector<unsigned char> &bytes, const PageHeader &h) {
    const uint64_t bitsPerPixel = static_cast<uint64_t>(std::max(1, h.bitsPerSample)) *
                                  static_cast<uint64_t>(std::max(1, h.samplesPerPixel));
    uint64_t rowBytes = (h.width * bitsPerPixel + 7) / 8;
    if (format == IFF_PNG) {
        rowBytes += 1;  // the filter byte
    } else if (format == IFF_BMP) {
        // The file's own bits per pixel: 16 for 5- or 6-bit fields of three colours.
        const uint64_t stored = BmpField(bytes, false, static_cast<uint32_t>(bitsPerPixel));
        rowBytes = (h.width * stored + 31) / 32 * 4;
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

}  // namespace

uint32_t Le16(const std::vector<unsigned char> &b, std::size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8;
}

uint32_t Be16(const std::vector<unsigned char> &b, std::size_t at) {
    return static_cast<uint32_t>(b[at]) << 8 | static_cast<uint32_t>(b[at + 1]);
}

SizeBound BoundOf(int format, const std::vector<unsigned char> &bytes, const PageHeader &h) {
    const FormatRow &row = RowOf(format);
    if (row.leastBytes != nullptr) {
        const uint64_t least = row.leastBytes(bytes);
        return least == 0             ? SizeBound::kNone
               : least > bytes.size() ? SizeBound::kTooSmall
                                      : SizeBound::kHolds;
    }
    const uint64_t most = MostBytesDecoded(format, bytes);
    if (most == 0) {
        return SizeBound::kNone;
    }
    return StoredBytes(format, bytes, h) > most ? SizeBound::kTooSmall : SizeBound::kHolds;
}

uint64_t MostBytesDecoded(int format, const std::vector<unsigned char> &bytes) {
    const FormatRow &row = RowOf(format);
    return row.mostBytes != nullptr ? row.mostBytes(bytes) : 0;
}

std::string KindOf(int format) {
    return RowOf(format).kind;
}

int TiffFormat(const TiffPageInfo &page) {
    switch (page.compression) {
        case COMPRESSION_NONE:
            // Subsampled YCbCr stores less than a sample per pixel: no bound from the rows.
            return page.photometric == PHOTOMETRIC_YCBCR ? IFF_TIFF_JPEG : IFF_TIFF;
        case COMPRESSION_LZW:
            return IFF_TIFF_LZW;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            return IFF_TIFF_ZIP;
        case COMPRESSION_PACKBITS:
            return IFF_TIFF_PACKBITS;
        case COMPRESSION_CCITTFAX4:
            return IFF_TIFF_G4;
        case COMPRESSION_CCITTFAX3:
            return IFF_TIFF_G3;
        case COMPRESSION_CCITTRLE:
            return IFF_TIFF_RLE;
        default:
            return IFF_TIFF_JPEG;  // any other: no bound
    }
}

uint64_t MemoryNeeded(int format, const std::vector<unsigned char> &bytes, const PageHeader &h,
                      const TiffPageInfo *tiff, uint64_t mapWork) {
    const uint64_t pixels = static_cast<uint64_t>(h.width) * h.height;
    // The header's fields are what the file says (a TIFF's any 16-bit values), so their product
    // is taken in 64 bits.
    const int64_t bits = int64_t{h.bitsPerSample} * h.samplesPerPixel;
    const Shape shape{pixels, static_cast<uint64_t>(std::max(1, h.samplesPerPixel)),
                      h.palette || bits <= 1 ? static_cast<uint64_t>(std::max<int64_t>(bits, 1))
                      : bits <= 8            ? 8
                      : bits == 16           ? 16
                                             : 32};
    // The grey copy is held throughout: beside the decoder's samples while they are converted,
    // and then, once the decoder has let its samples go, beside the driver's work and a local
    // threshold's.
    const uint64_t decoding = RowOf(format).decoding(bytes, h, shape, tiff);
    const uint64_t driver = (pixels * kDriverEighthsPerPixel + 7) / 8 + mapWork;
    return pixels + std::max(decoding, driver) + kFixedMemory;
}

}  // namespace vpages
