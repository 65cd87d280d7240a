#include "pages/tiff_pages.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "pages/grey_values.h"

namespace vpages {
namespace {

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
    std::memcpy(buffer, m->data + std::min(m->at, m->size), count);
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

std::string PhotometricName(uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            return "grey";
        case PHOTOMETRIC_RGB:
            return "RGB";
        case PHOTOMETRIC_PALETTE:
            return "palette";
        case PHOTOMETRIC_SEPARATED:
            return "separated (CMYK)";
        case PHOTOMETRIC_YCBCR:
            return "YCbCr";
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB:
            return "L*a*b*";
        case PHOTOMETRIC_LOGL:
        case PHOTOMETRIC_LOGLUV:
            return "LogLuv";
        default:
            return "photometric " + std::to_string(photometric);
    }
}

// The page's resolution in pixels per inch, rounded, 0 when none is given (or a nonsense one).
void Resolution(TIFF *tiff, GreyPage *page) {
    float x = 0, y = 0;
    const bool hasX = TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) == 1;
    const bool hasY = TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) == 1;
    if (!hasX && !hasY) {
        return;
    }
    if (!hasX) {
        x = y;
    } else if (!hasY) {
        y = x;
    }
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    const double scale = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
    auto dpi = [scale](float value) {
        const double v = static_cast<double>(value) * scale;
        return std::isfinite(v) && v > 0 && v < (1 << 29) ? static_cast<int>(v + 0.5) : 0;
    };
    page->xDpi = dpi(x);
    page->yDpi = dpi(y);
}

// What the samples of a page mean, for the sample-by-sample decoding.
struct Layout {
    int bits = 8;
    int samples = 1;  // per pixel
    int colours = 1;  // 1 grey or palette index, 3 RGB
    int alpha = -1;   // the sample that holds alpha, -1 none
    bool associated = false;
    bool minIsWhite = false;
    // Two's complement samples (SampleFormat 2): the most negative value is black, the most
    // positive white, so each is moved up by half the range, which flips its top bit.
    uint32_t signBit = 0;
    const uint16_t *map[3] = {};  // the palette's red, green, blue, 16 bits each
};

unsigned char PixelGrey(const Layout &l, const uint32_t *s) {
    uint32_t r, g, b;
    uint32_t unsignedSamples[16];
    if (l.signBit != 0) {
        for (int i = 0; i < l.samples; ++i) {
            unsignedSamples[i] = s[i] ^ l.signBit;
        }
        s = unsignedSamples;
    }
    if (l.map[0] != nullptr) {
        r = l.map[0][s[0]] >> 8;
        g = l.map[1][s[0]] >> 8;
        b = l.map[2][s[0]] >> 8;
    } else if (l.colours == 3) {
        r = EightBits(s[0], l.bits);
        g = EightBits(s[1], l.bits);
        b = EightBits(s[2], l.bits);
    } else {
        r = EightBits(s[0], l.bits);
        if (l.minIsWhite) {
            r = 255 - r;
        }
        g = b = r;
    }
    const uint32_t luma = Luma1000(r, g, b);
    if (l.alpha < 0) {
        return GreyOf(luma, 255);
    }
    const uint32_t a = EightBits(s[l.alpha], l.bits);
    return l.associated ? GreyOfPremultiplied(luma, a) : GreyOf(luma, a);
}

// Sample `index` of a row of samples packed at `bits` bits, the first in the high bits.
inline uint32_t SampleAt(const unsigned char *row, uint64_t index, int bits) {
    switch (bits) {
        case 8:
            return row[index];
        case 16: {
            uint16_t v;
            std::memcpy(&v, row + 2 * index, 2);  // libtiff gives native byte order
            return v;
        }
        default: {
            const uint64_t bit = index * static_cast<uint64_t>(bits);
            const unsigned shift = static_cast<unsigned>(8 - bits - static_cast<int>(bit % 8));
            return (row[bit / 8] >> shift) & ((1u << bits) - 1);
        }
    }
}

// The photometric interpretation the samples are read in: libjpeg gives JPEG-compressed YCbCr
// as RGB when asked.
uint16_t ReadAs(uint16_t photometric, uint16_t compression) {
    return photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG ? PHOTOMETRIC_RGB
                                                                               : photometric;
}

// True for the kinds decoded sample by sample. Grey and RGB may be signed, but not samples that
// libjpeg gives, which are unsigned whatever the tag says; palette indices are never signed.
bool BySamples(uint16_t photometric, uint16_t compression, int bits, int samples,
               uint16_t sampleFormat) {
    const bool depth = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
    const bool whole = sampleFormat == SAMPLEFORMAT_UINT ||
                       (sampleFormat == SAMPLEFORMAT_INT && compression != COMPRESSION_JPEG);
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            return depth && whole && samples >= 1 && samples <= 16;
        case PHOTOMETRIC_PALETTE:
            return depth && bits <= 8 && sampleFormat == SAMPLEFORMAT_UINT && samples >= 1 &&
                   samples <= 16;
        case PHOTOMETRIC_RGB:
            return (bits == 8 || bits == 16) && whole && samples >= 3 && samples <= 16;
        default:
            return false;
    }
}

// The Photometric value written in the directory at `offset` of the file, or -1 when the entry
// is missing or cannot be read. libtiff turns an 8-bit palette page whose colour map it had to
// drop (a count of colours that does not fit its bits, or one that cannot be read) into grey or
// RGB without a word; the file's own value tells such a page from a grey one.
int64_t StoredPhotometric(const unsigned char *data, uint64_t size, uint64_t offset) {
    if (size < 8) {
        return -1;
    }
    const bool little = data[0] == 'I';
    auto number = [&](uint64_t at, int bytes) {  // the caller keeps `at + bytes` within the file
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            value |= static_cast<uint64_t>(data[at + static_cast<uint64_t>(i)])
                     << (8 * (little ? i : bytes - 1 - i));
        }
        return value;
    };
    const bool big = number(2, 2) == 43;  // BigTIFF
    const int countBytes = big ? 8 : 2;
    const uint64_t entryBytes = big ? 20 : 12;
    const uint64_t valueAt = big ? 12 : 8;
    if (offset > size || size - offset < static_cast<uint64_t>(countBytes)) {
        return -1;
    }
    const uint64_t first = offset + static_cast<uint64_t>(countBytes);
    const uint64_t entries = std::min(number(offset, countBytes), (size - first) / entryBytes);
    for (uint64_t n = 0; n < entries; ++n) {
        const uint64_t entry = first + n * entryBytes;
        if (number(entry, 2) != TIFFTAG_PHOTOMETRIC) {
            continue;
        }
        const uint64_t type = number(entry + 2, 2);
        if (type == TIFF_SHORT) {
            return static_cast<int64_t>(number(entry + valueAt, 2));
        }
        if (type == TIFF_LONG) {
            return static_cast<int64_t>(number(entry + valueAt, 4));
        }
        return -1;
    }
    return -1;
}

// Turns the decoded page as its Orientation tag asks, the way libtiff's RGBA interface does for
// the kinds it reads, so that every kind of page comes out alike: the row order and the column
// order are each reversed or not, and the four orientations that would exchange rows and columns
// are taken as the one of the same corner with rows as rows (the page keeps its width and height).
void Orient(uint16_t orientation, GreyPage *page) {
    bool mirror = false;  // columns right to left
    bool flip = false;    // rows bottom to top
    switch (orientation) {
        case ORIENTATION_TOPRIGHT:
        case ORIENTATION_RIGHTTOP:
            mirror = true;
            break;
        case ORIENTATION_BOTRIGHT:
        case ORIENTATION_RIGHTBOT:
            mirror = flip = true;
            break;
        case ORIENTATION_BOTLEFT:
        case ORIENTATION_LEFTBOT:
            flip = true;
            break;
        default:  // top left, or a value that names no corner
            break;
    }
    const std::size_t width = page->width;
    unsigned char *pixels = page->pixels.data();
    if (flip) {
        for (std::size_t top = 0, bottom = page->height; top + 1 < bottom; ++top, --bottom) {
            std::swap_ranges(pixels + top * width, pixels + (top + 1) * width,
                             pixels + (bottom - 1) * width);
        }
    }
    if (mirror) {
        for (std::size_t y = 0; y < page->height; ++y) {
            std::reverse(pixels + y * width, pixels + (y + 1) * width);
        }
    }
}

[[noreturn]] void Damaged(const std::string &what) {
    throw ImageError("truncated or damaged TIFF: " + what);
}

}  // namespace

struct TiffPages::Handle {
    MemoryTiff memory;
    TIFF *tiff = nullptr;
    // libtiff's last error or warning on this handle. The refusals are the reader's own words;
    // libtiff's stay here rather than on standard error, or in a handler the host has set.
    std::string lastMessage;
    ~Handle() {
        if (tiff != nullptr) {
            TIFFClose(tiff);
        }
    }
};

TiffPages::TiffPages(const std::vector<unsigned char> &bytes) : handle_(new Handle{}) {
    handle_->memory = MemoryTiff{bytes.data(), bytes.size()};
    // The handle's own handlers, so that libtiff's process-wide ones, which are the host's,
    // are neither changed nor called: returning 1 tells libtiff the message is dealt with.
    const TIFFErrorHandlerExtR keep = [](TIFF *, void *handle, const char *, const char *format,
                                         va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        static_cast<Handle *>(handle)->lastMessage = text;
        return 1;
    };
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        throw std::bad_alloc();
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, keep, handle_.get());
    TIFFOpenOptionsSetWarningHandlerExtR(options, keep, handle_.get());
    handle_->tiff = TIFFClientOpenExt("image", "rm", &handle_->memory, ReadTiff, WriteTiff,
                                      SeekTiff, CloseTiff, SizeOfTiff, MapTiff, UnmapTiff, options);
    TIFFOpenOptionsFree(options);
    TIFF *tiff = handle_->tiff;
    if (tiff == nullptr) {
        throw ImageError("truncated or damaged TIFF: its first page cannot be read");
    }
    for (;;) {
        TiffPageInfo info;
        info.directoryOffset = TIFFCurrentDirOffset(tiff);
        uint32_t width = 0, height = 0;
        uint16_t bits = 1, samples = 1;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &info.compression);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &info.planar);
        if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &info.photometric) != 1) {
            // As libtiff guesses when the tag is missing.
            info.photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        }
        info.tiled = TIFFIsTiled(tiff) != 0;
        uint16_t sampleFormat = SAMPLEFORMAT_UINT;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
        info.bySamples = BySamples(ReadAs(info.photometric, info.compression), info.compression,
                                   bits, samples, sampleFormat);
        const tmsize_t block = info.tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
        info.blockBytes = block > 0 ? static_cast<uint64_t>(block) : 0;
        if (info.photometric != PHOTOMETRIC_PALETTE &&
            StoredPhotometric(bytes.data(), bytes.size(), info.directoryOffset) ==
                PHOTOMETRIC_PALETTE) {
            info.photometric = PHOTOMETRIC_PALETTE;
            info.colourMapLost = true;
            info.bySamples = false;
        }
        info.header =
            PageHeader{width, height, bits, samples, info.photometric == PHOTOMETRIC_PALETTE};
        pages_.push_back(info);
        if (TIFFLastDirectory(tiff) != 0) {
            break;
        }
        if (TIFFReadDirectory(tiff) != 1) {
            const std::size_t before = pages_.size();
            throw ImageError("truncated or damaged TIFF: page " + std::to_string(before + 1) +
                             " cannot be read (" + std::to_string(before) +
                             (before == 1 ? " page" : " pages") + " before it)");
        }
    }
}

TiffPages::~TiffPages() = default;

GreyPage TiffPages::Decode(int number) const {
    const TiffPageInfo &info = Page(number);
    TIFF *tiff = handle_->tiff;
    if (TIFFSetSubDirectory(tiff, info.directoryOffset) != 1) {
        Damaged("its directory cannot be read again");
    }
    if (info.colourMapLost) {
        Damaged("a palette page whose colour map cannot be read");
    }
    GreyPage page;
    page.width = info.header.width;
    page.height = info.header.height;
    Resolution(tiff, &page);
    const uint64_t pixels = static_cast<uint64_t>(page.width) * page.height;

    const uint16_t photometric = ReadAs(info.photometric, info.compression);
    if (photometric != info.photometric) {
        // libjpeg turns the YCbCr into RGB, subsampled or not.
        TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);

    Layout l;
    l.bits = info.header.bitsPerSample;
    l.samples = info.header.samplesPerPixel;
    l.colours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    l.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    if (sampleFormat == SAMPLEFORMAT_INT) {
        l.signBit = 1u << (l.bits - 1);
    }
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    if (photometric == PHOTOMETRIC_PALETTE &&
        TIFFGetField(tiff, TIFFTAG_COLORMAP, &l.map[0], &l.map[1], &l.map[2]) != 1) {
        Damaged("a palette page without its colour map");
    }
    uint16_t extras = 0;
    uint16_t *extraKinds = nullptr;
    TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extras, &extraKinds);
    if (extras > 0 && extraKinds != nullptr && l.colours + extras <= l.samples &&
        (extraKinds[0] == EXTRASAMPLE_ASSOCALPHA || extraKinds[0] == EXTRASAMPLE_UNASSALPHA)) {
        // The first extra sample, after the colour ones; one of unspecified meaning is not alpha.
        l.alpha = l.colours;
        l.associated = extraKinds[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    page.pixels.resize(static_cast<std::size_t>(pixels));

    if (info.bySamples) {
        const bool planes = info.planar == PLANARCONFIG_SEPARATE && l.samples > 1;
        const int planeCount = planes ? l.samples : 1;
        const int perPlane = planes ? 1 : l.samples;
        uint32_t blockWidth = page.width;
        uint32_t blockHeight = page.height;
        if (info.tiled) {
            TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &blockWidth);
            TIFFGetField(tiff, TIFFTAG_TILELENGTH, &blockHeight);
        } else {
            uint32_t rows = page.height;
            TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
            blockHeight = std::clamp<uint32_t>(rows, 1, page.height);
        }
        if (blockWidth == 0 || blockHeight == 0) {
            Damaged("tiles of no size");
        }
        const tmsize_t blockSize = info.tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
        const tmsize_t rowSize = info.tiled ? TIFFTileRowSize(tiff) : TIFFScanlineSize(tiff);
        if (blockSize <= 0 || rowSize <= 0) {
            Damaged("its strips or tiles cannot be sized");
        }
        const uint64_t rowBytes = static_cast<uint64_t>(rowSize);
        const auto pixelBits = static_cast<uint64_t>(perPlane) * static_cast<uint64_t>(l.bits);
        if (rowBytes * 8 < static_cast<uint64_t>(blockWidth) * pixelBits) {
            Damaged("rows shorter than their samples");
        }
        std::vector<std::vector<unsigned char>> buffers(static_cast<std::size_t>(planeCount));
        for (auto &buffer : buffers) {
            buffer.resize(static_cast<std::size_t>(blockSize));
        }
        uint32_t sample[16] = {};
        for (uint32_t y0 = 0; y0 < page.height; y0 += blockHeight) {
            for (uint32_t x0 = 0; x0 < page.width; x0 += blockWidth) {
                const uint32_t rows = std::min(blockHeight, page.height - y0);
                const uint32_t columns = std::min(blockWidth, page.width - x0);
                for (int p = 0; p < planeCount; ++p) {
                    const uint16_t plane = static_cast<uint16_t>(p);
                    auto &buffer = buffers[static_cast<std::size_t>(p)];
                    const tmsize_t got =
                        info.tiled
                            ? TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, x0, y0, 0, plane),
                                                  buffer.data(), blockSize)
                            : TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, y0, plane),
                                                   buffer.data(), blockSize);
                    const uint64_t needed = rowBytes * (rows - 1) +
                                            (static_cast<uint64_t>(columns) * pixelBits + 7) / 8;
                    if (got < 0 || static_cast<uint64_t>(got) < needed) {
                        Damaged(std::string(info.tiled ? "a tile" : "a strip") +
                                " cannot be decoded");
                    }
                }
                for (uint32_t y = 0; y < rows; ++y) {
                    unsigned char *out =
                        page.pixels.data() + static_cast<std::size_t>(y0 + y) * page.width + x0;
                    for (uint32_t x = 0; x < columns; ++x) {
                        for (int s = 0; s < l.samples; ++s) {
                            const int p = planes ? s : 0;
                            const uint64_t index =
                                static_cast<uint64_t>(x) * static_cast<uint64_t>(perPlane) +
                                static_cast<uint64_t>(planes ? 0 : s);
                            sample[s] =
                                SampleAt(buffers[static_cast<std::size_t>(p)].data() + rowBytes * y,
                                         index, l.bits);
                        }
                        out[x] = PixelGrey(l, sample);
                    }
                }
            }
        }
        Orient(orientation, &page);
        return page;
    }

    // Everything else that libtiff can give as 8-bit RGBA, which it premultiplies.
    // The interface would take signed samples as unsigned, black as mid grey. (CIE L*a*b* has
    // signed a* and b* of its own, which it reads as such.)
    const bool signedSamples =
        sampleFormat == SAMPLEFORMAT_INT && photometric != PHOTOMETRIC_CIELAB;
    char message[1024] = {};
    if (signedSamples || TIFFRGBAImageOK(tiff, message) != 1) {
        const std::string kind = sampleFormat == SAMPLEFORMAT_IEEEFP ? " (floating point)"
                                 : sampleFormat == SAMPLEFORMAT_INT  ? " (signed)"
                                                                     : "";
        throw ImageError("a TIFF page of " + PhotometricName(photometric) + ", " +
                         std::to_string(l.bits) + " bits per sample" + kind +
                         ", which is not read" +
                         (!signedSamples && message[0] != 0 ? std::string(": ") + message : ""));
    }
    std::vector<uint32_t> raster(static_cast<std::size_t>(pixels));
    if (TIFFReadRGBAImageOriented(tiff, page.width, page.height, raster.data(), ORIENTATION_TOPLEFT,
                                  0) != 1) {
        Damaged("its samples cannot be decoded");
    }
    for (std::size_t i = 0; i < raster.size(); ++i) {
        const uint32_t v = raster[i];
        page.pixels[i] =
            GreyOfPremultiplied(Luma1000(TIFFGetR(v), TIFFGetG(v), TIFFGetB(v)), TIFFGetA(v));
    }
    return page;
}

}  // namespace vpages
