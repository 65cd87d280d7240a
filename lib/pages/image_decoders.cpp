#include "pages/image_decoders.h"

#include <gif_lib.h>
#include <png.h>

#include <jerror.h>
#include <jpeglib.h>
#include <cstddef>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "pages/grey_values.h"

namespace vpages {
namespace {

// ---- PNG ------------------------------------------------------------------------------------

// libpng reports errors by longjmp: the functions that call setjmp hold nothing with a
// destructor, everything lives in this state, which its owner cleans up.
struct PngRead {
    const std::vector<unsigned char> *bytes = nullptr;
    std::size_t at = 0;
    char message[200] = {};
    std::jmp_buf jump;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngRead() { png_destroy_read_struct(&png, &info, nullptr); }
};

[[noreturn]] void PngFails(png_structp png, png_const_charp message) {
    auto *state = static_cast<PngRead *>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    std::longjmp(state->jump, 1);
}

void PngQuiet(png_structp, png_const_charp) {}

void PngBytes(png_structp png, png_bytep out, png_size_t length) {
    auto *state = static_cast<PngRead *>(png_get_io_ptr(png));
    if (state->bytes->size() - state->at < length) {
        png_error(png, "the file ends too soon");
    }
    std::memcpy(out, state->bytes->data() + state->at, length);
    state->at += length;
}

// Reads the header and sets the transformations: every kind to 8-bit grey, grey and alpha, RGB
// or RGBA, with a tRNS key or palette entries as alpha; no gamma or colour-space correction.
bool StartPng(PngRead *state) {
    state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, PngFails, PngQuiet);
    state->info = state->png != nullptr ? png_create_info_struct(state->png) : nullptr;
    if (state->info == nullptr) {
        std::snprintf(state->message, sizeof state->message, "out of memory");
        return false;
    }
    if (setjmp(state->jump) != 0) {
        return false;
    }
    png_set_read_fn(state->png, state, PngBytes);
    // libpng's own bound on the size, a million pixels a side unless set, would refuse wide
    // scans; the reader's limits on pixels and memory bound the page instead.
    png_set_user_limits(state->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(state->png, state->info);
    return true;
}

bool TransformPng(PngRead *state) {
    if (setjmp(state->jump) != 0) {
        return false;
    }
    png_set_expand(state->png);    // palette to RGB, 1, 2, 4 bits to 8, tRNS to alpha
    png_set_strip_16(state->png);  // the high byte of 16-bit samples
    png_set_interlace_handling(state->png);
    png_read_update_info(state->png, state->info);
    return true;
}

bool FinishPng(PngRead *state, png_bytep *rows) {
    if (setjmp(state->jump) != 0) {
        return false;
    }
    png_read_image(state->png, rows);
    return true;
}

[[noreturn]] void PngDamaged(const PngRead &state) {
    throw ImageError(std::string("truncated or damaged PNG (") + state.message + ")");
}

}  // namespace

PageHeader PngHeader(const std::vector<unsigned char> &bytes) {
    PngRead state;
    state.bytes = &bytes;
    if (!StartPng(&state)) {
        throw ImageError(std::string("truncated or damaged PNG: its header cannot be read (") +
                         state.message + ")");
    }
    const int type = png_get_color_type(state.png, state.info);
    PageHeader h;
    h.width = png_get_image_width(state.png, state.info);
    h.height = png_get_image_height(state.png, state.info);
    h.bitsPerSample = png_get_bit_depth(state.png, state.info);
    h.samplesPerPixel = png_get_channels(state.png, state.info);
    h.palette = type == PNG_COLOR_TYPE_PALETTE;
    return h;
}

GreyPage DecodePng(const std::vector<unsigned char> &bytes) {
    PngRead state;
    state.bytes = &bytes;
    if (!StartPng(&state) || !TransformPng(&state)) {
        PngDamaged(state);
    }
    GreyPage page;
    page.width = png_get_image_width(state.png, state.info);
    page.height = png_get_image_height(state.png, state.info);
    const std::size_t channels = png_get_channels(state.png, state.info);
    const std::size_t rowBytes = png_get_rowbytes(state.png, state.info);
    if (rowBytes < channels * page.width || channels < 1 || channels > 4) {
        throw ImageError("damaged PNG: " + std::to_string(channels) + " samples a pixel");
    }
    std::vector<unsigned char> samples(rowBytes * page.height);
    std::vector<png_bytep> rows(page.height);
    for (uint32_t y = 0; y < page.height; ++y) {
        rows[y] = samples.data() + rowBytes * y;
    }
    if (!FinishPng(&state, rows.data())) {
        PngDamaged(state);
    }
    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    if (png_get_pHYs(state.png, state.info, &xppm, &yppm, &unit) != 0 &&
        unit == PNG_RESOLUTION_METER) {
        page.xDpi = static_cast<int>(std::min<double>(xppm * 0.0254 + 0.5, 1 << 29));
        page.yDpi = static_cast<int>(std::min<double>(yppm * 0.0254 + 0.5, 1 << 29));
    }
    page.pixels.resize(static_cast<std::size_t>(page.width) * page.height);
    unsigned char *out = page.pixels.data();
    for (uint32_t y = 0; y < page.height; ++y) {
        const unsigned char *s = rows[y];
        for (uint32_t x = 0; x < page.width; ++x, s += channels) {
            uint32_t luma, alpha = 255;
            if (channels <= 2) {
                luma = 1000u * s[0];
                alpha = channels == 2 ? s[1] : 255;
            } else {
                luma = Luma1000(s[0], s[1], s[2]);
                alpha = channels == 4 ? s[3] : 255;
            }
            *out++ = GreyOf(luma, alpha);
        }
    }
    return page;
}

// ---- GIF ------------------------------------------------------------------------------------

namespace {

struct GifInput {
    const std::vector<unsigned char> *bytes;
    std::size_t at = 0;
};

int GifBytes(GifFileType *gif, GifByteType *out, int length) {
    auto *input = static_cast<GifInput *>(gif->UserData);
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                                    input->bytes->size() - input->at);
    std::memcpy(out, input->bytes->data() + input->at, count);
    input->at += count;
    return static_cast<int>(count);
}

struct GifCloser {
    void operator()(GifFileType *gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

[[noreturn]] void GifDamaged(const GifFileType *gif, const char *what) {
    const char *why = gif != nullptr ? GifErrorString(gif->Error) : nullptr;
    throw ImageError(std::string("truncated or damaged GIF: ") + what +
                     (why != nullptr ? std::string(" (") + why + ")" : ""));
}

}  // namespace

GreyPage DecodeGif(const std::vector<unsigned char> &bytes) {
    GifInput input{&bytes};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> file(DGifOpen(&input, GifBytes, &error));
    GifFileType *gif = file.get();
    if (gif == nullptr) {
        throw ImageError(std::string("truncated or damaged GIF: its header cannot be read (") +
                         (GifErrorString(error) != nullptr ? GifErrorString(error) : "") + ")");
    }
    int transparent = -1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) != GIF_OK) {
            GifDamaged(gif, "a block cannot be read");
        }
        if (record == TERMINATE_RECORD_TYPE) {
            GifDamaged(nullptr, "no image in it");
        }
        if (record == EXTENSION_RECORD_TYPE) {
            // Each sub-block is looked at and dropped; only the graphic control block before
            // the image counts, for its transparent index.
            int code = 0;
            GifByteType *block = nullptr;
            if (DGifGetExtension(gif, &code, &block) != GIF_OK) {
                GifDamaged(gif, "an extension block cannot be read");
            }
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
                transparent = (block[1] & 0x01) != 0 ? block[4] : -1;
            }
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif, &block) != GIF_OK) {
                    GifDamaged(gif, "an extension block cannot be read");
                }
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) {
            continue;
        }
        if (DGifGetImageDesc(gif) != GIF_OK) {
            GifDamaged(gif, "the image's descriptor cannot be read");
        }
        break;
    }
    const ColorMapObject *map =
        gif->Image.ColorMap != nullptr ? gif->Image.ColorMap : gif->SColorMap;
    if (map == nullptr) {
        GifDamaged(nullptr, "an image without a colour map");
    }
    // The page is the logical screen, grown to hold the image where it reaches past it, as
    // Pillow has it. Around the image is the background colour of the global colour map, or
    // white (transparent) when the image has a transparent index or there is no such colour.
    const uint32_t left = static_cast<uint32_t>(std::max(gif->Image.Left, 0));
    const uint32_t top = static_cast<uint32_t>(std::max(gif->Image.Top, 0));
    const uint32_t frameWidth = static_cast<uint32_t>(std::max(gif->Image.Width, 0));
    const uint32_t frameHeight = static_cast<uint32_t>(std::max(gif->Image.Height, 0));
    GreyPage page;
    page.width = std::max(static_cast<uint32_t>(std::max(gif->SWidth, 0)), left + frameWidth);
    page.height = std::max(static_cast<uint32_t>(std::max(gif->SHeight, 0)), top + frameHeight);
    unsigned char lookup[256] = {};  // an index past the colour map is black
    for (int i = 0; i < map->ColorCount && i < 256; ++i) {
        const GifColorType &c = map->Colors[i];
        lookup[i] = GreyOf(Luma1000(c.Red, c.Green, c.Blue), i == transparent ? 0 : 255);
    }
    unsigned char around = 255;
    if (transparent < 0 && gif->SColorMap != nullptr &&
        gif->SBackGroundColor < gif->SColorMap->ColorCount) {
        const GifColorType &c = gif->SColorMap->Colors[gif->SBackGroundColor];
        around = GreyOf(Luma1000(c.Red, c.Green, c.Blue), 255);
    }
    std::vector<unsigned char> indices(static_cast<std::size_t>(frameWidth) * frameHeight);
    const bool interlaced = gif->Image.Interlace;
    const uint32_t starts[] = {0, 4, 2, 1};
    const uint32_t steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < (interlaced ? 4 : 1); ++pass) {
        const uint32_t step = interlaced ? steps[pass] : 1;
        for (uint32_t y = interlaced ? starts[pass] : 0; y < frameHeight; y += step) {
            unsigned char *row = indices.data() + static_cast<std::size_t>(y) * frameWidth;
            if (DGifGetLine(gif, row, static_cast<int>(frameWidth)) != GIF_OK) {
                GifDamaged(gif, "its image data cannot be decoded");
            }
        }
    }
    page.pixels.assign(static_cast<std::size_t>(page.width) * page.height, around);
    for (uint32_t y = 0; y < frameHeight; ++y) {
        const unsigned char *in = indices.data() + static_cast<std::size_t>(y) * frameWidth;
        unsigned char *out =
            page.pixels.data() + static_cast<std::size_t>(top + y) * page.width + left;
        for (uint32_t x = 0; x < frameWidth; ++x) {
            out[x] = lookup[in[x]];
        }
    }
    return page;
}

// ---- BMP ------------------------------------------------------------------------------------

namespace {

uint32_t Le16At(const std::vector<unsigned char> &b, std::size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8;
}

uint32_t Le32(const std::vector<unsigned char> &b, std::size_t at) {
    return Le16At(b, at) | Le16At(b, at + 2) << 16;
}

struct BmpInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    bool topDown = false;
    int bits = 0;
    uint32_t compression = 0;
    std::size_t dataAt = 0;
    std::size_t paletteAt = 0;
    std::size_t paletteEntry = 4;  // blue, green, red and a reserved byte; 3 in OS/2 1.x
    uint32_t colours = 0;
    // Red, green, blue and alpha; RGB555 unless bit fields say otherwise, no alpha.
    uint32_t masks[4] = {0x7C00, 0x03E0, 0x001F, 0};
    int xDpi = 0;
    int yDpi = 0;
};

[[noreturn]] void BmpDamaged(const std::string &what) {
    throw ImageError("truncated or damaged BMP: " + what);
}

[[noreturn]] void BmpNotRead(const std::string &what) {
    throw ImageError("a BMP of " + what + ", which is not read: convert it to PNG or TIFF first");
}

// One run of set bits, within a pixel of `bits` bits; 0 (no such field) passes too.
bool OneRun(uint32_t mask, int bits) {
    if (mask == 0) {
        return true;
    }
    const uint32_t run = mask >> __builtin_ctz(mask);
    return (run & (run + 1)) == 0 && (bits == 32 || mask >> bits == 0);
}

// The header's fields: the 12-byte header of OS/2 1.x (16-bit sizes, no compression, palette
// entries of three bytes), or the Windows one of 40 bytes or longer (52 and 56: bit fields of
// colour and alpha in the header, 108 and 124: V4 and V5), or OS/2 2.x's of 16 to 64 bytes,
// whose compression 3 and 4 are its own Huffman and RLE24 codings. Throws for a header that
// cannot be read and for the kinds that are not.
BmpInfo ParseBmp(const std::vector<unsigned char> &b) {
    BmpInfo info;
    if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') {
        BmpDamaged("its header cannot be read");
    }
    const uint32_t headerSize = Le32(b, 14);
    if ((headerSize != 12 && headerSize < 16) || headerSize > b.size() - 14) {
        BmpDamaged("its header cannot be read");
    }
    int64_t width = 0, height = 0;
    if (headerSize == 12) {
        width = Le16At(b, 18);
        height = Le16At(b, 20);
        info.bits = static_cast<int>(Le16At(b, 24));
        info.paletteEntry = 3;
    } else {
        width = static_cast<int32_t>(Le32(b, 18));
        height = static_cast<int32_t>(Le32(b, 22));
        info.bits = static_cast<int>(Le16At(b, 28));
        info.compression = headerSize >= 20 ? Le32(b, 30) : 0;
        if (headerSize >= 32) {
            const auto ppm = [](uint32_t v) {
                return static_cast<int>(std::min(v, 1u << 30) / 39.37 + 0.5);
            };
            info.xDpi = ppm(Le32(b, 38));
            info.yDpi = ppm(Le32(b, 42));
        }
        info.colours = headerSize >= 36 ? Le32(b, 46) : 0;
    }
    const bool windows = headerSize == 40 || headerSize == 52 || headerSize == 56 ||
                         headerSize == 108 || headerSize == 124;
    const uint32_t c = info.compression;
    if (!windows && headerSize != 12 && (c == 3 || c == 4)) {
        BmpNotRead(std::string("OS/2 compression ") + (c == 3 ? "3 (Huffman)" : "4 (RLE24)"));
    }
    if (c > 6 || c == 4 || c == 5) {
        BmpNotRead("compression " + std::to_string(c) +
                   (c == 4   ? " (JPEG)"
                    : c == 5 ? " (PNG)"
                             : ""));
    }
    const int n = info.bits;
    const bool ours =
        (c == 0 && (n == 1 || n == 2 || n == 4 || n == 8 || n == 16 || n == 24 || n == 32)) ||
        (c == 1 && n == 8) || (c == 2 && n == 4) || ((c == 3 || c == 6) && (n == 16 || n == 32));
    if (!ours) {
        BmpDamaged(std::to_string(n) + " bits a pixel with compression " + std::to_string(c));
    }
    if (width <= 0 || height == 0 || height == INT32_MIN) {
        BmpDamaged("a size of " + std::to_string(width) + " x " + std::to_string(height));
    }
    info.width = static_cast<uint32_t>(width);
    info.topDown = height < 0;
    info.height = static_cast<uint32_t>(height < 0 ? -height : height);
    info.dataAt = Le32(b, 10);
    std::size_t after = 14 + headerSize;
    if (n == 32 && c == 0) {
        // The fourth byte is reserved, not alpha, as most writers leave it (0 or anything).
        info.masks[0] = 0xFF0000;
        info.masks[1] = 0xFF00;
        info.masks[2] = 0xFF;
    } else if (c == 3 || c == 6) {
        // Red, green, blue (and with compression 6 alpha) follow a 40-byte header, and are in
        // a longer one at the same place; the alpha mask is in the header from 56 bytes.
        const bool alpha = c == 6 || headerSize >= 56;
        if (b.size() < (alpha ? 70u : 66u)) {
            BmpDamaged("its bit fields cannot be read");
        }
        for (std::size_t i = 0; i < 4; ++i) {
            info.masks[i] = i < 3 || alpha ? Le32(b, 54 + 4 * i) : 0;
        }
        if (headerSize == 40) {
            after += c == 6 ? 16 : 12;
        }
        for (const uint32_t mask : info.masks) {
            if (!OneRun(mask, n)) {
                BmpDamaged("a bit field that is not one run of bits");
            }
        }
        if ((info.masks[0] | info.masks[1] | info.masks[2]) == 0) {
            BmpDamaged("no bit field of any colour");
        }
    }
    info.paletteAt = after;
    if (n > 8) {
        info.colours = 0;  // a colour table beside direct colour is only a hint for displays
    } else {
        const uint32_t most = 1u << n;
        if (info.colours == 0 || info.colours > most) {
            info.colours = most;
        }
        if (info.dataAt >= after) {
            // The palette ends where the pixels start (OS/2 1.x files often hold fewer colours).
            info.colours = static_cast<uint32_t>(
                std::min<std::size_t>(info.colours, (info.dataAt - after) / info.paletteEntry));
        }
        if (after + info.paletteEntry * info.colours > b.size()) {
            BmpDamaged("its palette ends early");
        }
    }
    return info;
}

// A bit field's value on 0..255: v x 255 / its largest, rounded half up.
unsigned char FieldValue(uint32_t pixel, uint32_t mask) {
    if (mask == 0) {
        return 0;
    }
    const int shift = __builtin_ctz(mask);
    const uint64_t most = mask >> shift;
    const uint64_t v = (pixel & mask) >> shift;
    return static_cast<unsigned char>((2 * v * 255 + most) / (2 * most));
}

}  // namespace

PageHeader BmpHeader(const std::vector<unsigned char> &bytes) {
    const BmpInfo info = ParseBmp(bytes);
    if (info.bits <= 8) {
        return PageHeader{info.width, info.height, info.bits, 1, true};
    }
    if (info.bits == 24) {
        return PageHeader{info.width, info.height, 8, 3, false};
    }
    // The widest field, for the description.
    int widest = 0;
    for (const uint32_t mask : info.masks) {
        widest = std::max(widest, __builtin_popcount(mask));
    }
    return PageHeader{info.width, info.height, widest, info.masks[3] != 0 ? 4 : 3, false};
}

GreyPage DecodeBmp(const std::vector<unsigned char> &b) {
    const BmpInfo info = ParseBmp(b);
    GreyPage page;
    page.width = info.width;
    page.height = info.height;
    page.xDpi = info.xDpi;
    page.yDpi = info.yDpi;
    page.pixels.resize(static_cast<std::size_t>(page.width) * page.height);
    auto rowOf = [&](uint32_t stored) {
        const uint32_t y = info.topDown ? stored : page.height - 1 - stored;
        return page.pixels.data() + static_cast<std::size_t>(y) * page.width;
    };
    unsigned char lookup[256] = {};  // an index past the palette is black
    for (uint32_t i = 0; i < info.colours; ++i) {
        const unsigned char *c = b.data() + info.paletteAt + info.paletteEntry * i;  // B, G, R
        lookup[i] = GreyOf(Luma1000(c[2], c[1], c[0]), 255);
    }
    if (info.compression == 0 || info.compression == 3 || info.compression == 6) {
        const std::size_t rowBytes =
            (static_cast<std::size_t>(page.width) * static_cast<std::size_t>(info.bits) + 31) / 32 *
            4;
        if (info.dataAt > b.size() || (b.size() - info.dataAt) / rowBytes < page.height) {
            BmpDamaged("its rows end before the last");
        }
        const auto n = static_cast<unsigned>(info.bits);
        for (uint32_t r = 0; r < page.height; ++r) {
            const unsigned char *in = b.data() + info.dataAt + rowBytes * r;
            unsigned char *out = rowOf(r);
            for (uint32_t x = 0; x < page.width; ++x) {
                if (n <= 8) {
                    // Pixels from the high bits of each byte down.
                    const std::size_t bit = static_cast<std::size_t>(x) * n;
                    const unsigned index = (in[bit / 8] >> (8 - n - bit % 8)) & ((1u << n) - 1);
                    out[x] = lookup[index];
                } else if (n == 24) {
                    const unsigned char *s = in + 3 * static_cast<std::size_t>(x);
                    out[x] = GreyOf(Luma1000(s[2], s[1], s[0]), 255);
                } else {
                    const unsigned char *s = in + static_cast<std::size_t>(x) * (n / 8);
                    const uint32_t pixel = n == 16 ? static_cast<uint32_t>(s[0] | s[1] << 8)
                                                   : static_cast<uint32_t>(s[0]) |
                                                         static_cast<uint32_t>(s[1]) << 8 |
                                                         static_cast<uint32_t>(s[2]) << 16 |
                                                         static_cast<uint32_t>(s[3]) << 24;
                    const uint32_t alpha =
                        info.masks[3] != 0 ? FieldValue(pixel, info.masks[3]) : 255;
                    out[x] = GreyOf(
                        Luma1000(FieldValue(pixel, info.masks[0]), FieldValue(pixel, info.masks[1]),
                                 FieldValue(pixel, info.masks[2])),
                        alpha);
                }
            }
        }
        return page;
    }
    // RLE8 or RLE4: runs from the bottom row up.
    if (info.topDown) {
        BmpDamaged("a run-length coded image stored top down");
    }
    // Pixels the runs skip (end of line, delta, end of bitmap) keep the palette's first colour.
    std::fill(page.pixels.begin(), page.pixels.end(), lookup[0]);
    const bool four = info.bits == 4;
    std::size_t at = info.dataAt;
    uint32_t x = 0, r = 0;
    auto put = [&](unsigned index) {
        if (x < page.width && r < page.height) {
            rowOf(r)[x] = lookup[index];
        }
        ++x;
    };
    for (;;) {
        if (at + 2 > b.size()) {
            BmpDamaged("its runs end before the end of the bitmap");
        }
        const unsigned count = b[at];
        const unsigned value = b[at + 1];
        at += 2;
        if (count > 0) {
            for (unsigned i = 0; i < count; ++i) {
                put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
            }
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++r;
        } else if (value == 1) {  // end of bitmap
            break;
        } else if (value == 2) {  // delta: right and up
            if (at + 2 > b.size()) {
                BmpDamaged("its runs end before the end of the bitmap");
            }
            x += b[at];
            r += b[at + 1];
            at += 2;
        } else {  // `value` pixels as they are, padded to whole 16-bit words
            const std::size_t length = four ? (value + 1) / 2 : value;
            if (at + length > b.size()) {
                BmpDamaged("its runs end before the end of the bitmap");
            }
            for (unsigned i = 0; i < value; ++i) {
                put(four ? (i % 2 == 0 ? b[at + i / 2] >> 4 : b[at + i / 2] & 0x0F) : b[at + i]);
            }
            at += (length + 1) / 2 * 2;
        }
        if (r >= page.height) {
            break;
        }
    }
    return page;
}

// ---- PNM ------------------------------------------------------------------------------------

namespace {

struct PnmInfo {
    char kind = 0;  // '1' to '7'
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t maxval = 1;
    int depth = 1;       // samples a pixel
    bool alpha = false;  // the last sample is alpha (PAM)
    std::size_t dataAt = 0;
};

bool PnmSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Whitespace and comments, which may stand wherever whitespace may.
void PnmSkip(const std::vector<unsigned char> &b, std::size_t *at) {
    while (*at < b.size()) {
        if (PnmSpace(b[*at])) {
            ++*at;
        } else if (b[*at] == '#') {
            while (*at < b.size() && b[*at] != '\n' && b[*at] != '\r') {
                ++*at;
            }
        } else {
            break;
        }
    }
}

// Whitespace and comments, then a decimal number; false when there is none.
bool PnmNumber(const std::vector<unsigned char> &b, std::size_t *at, uint64_t *value) {
    PnmSkip(b, at);
    if (*at >= b.size() || b[*at] < '0' || b[*at] > '9') {
        return false;
    }
    *value = 0;
    while (*at < b.size() && b[*at] >= '0' && b[*at] <= '9') {
        *value = *value * 10 + (b[*at] - '0');
        if (*value > 0xFFFFFFFFu) {
            return false;
        }
        ++*at;
    }
    return true;
}

// The one whitespace character that ends a binary file's header; a comment there ends with
// its line's end, which is then that character.
bool PnmEndOfHeader(const std::vector<unsigned char> &b, std::size_t *at) {
    if (*at < b.size() && b[*at] == '#') {
        while (*at < b.size() && b[*at] != '\n' && b[*at] != '\r') {
            ++*at;
        }
    }
    if (*at >= b.size() || !PnmSpace(b[*at])) {
        return false;
    }
    ++*at;
    return true;
}

[[noreturn]] void PnmDamaged(const std::string &what) {
    throw ImageError("truncated or damaged PNM: " + what);
}

// A PAM's header: lines of a name and its value up to ENDHDR, comments among them.
PnmInfo ParsePam(const std::vector<unsigned char> &b) {
    PnmInfo info;
    info.kind = '7';
    std::size_t at = 2;
    uint64_t width = 0, height = 0, depth = 0, maxval = 0;
    std::string type;
    for (;;) {
        PnmSkip(b, &at);
        std::size_t end = at;
        while (end < b.size() && !PnmSpace(b[end])) {
            ++end;
        }
        if (end == at) {
            PnmDamaged("its header ends before ENDHDR");
        }
        const std::string name(b.begin() + static_cast<std::ptrdiff_t>(at),
                               b.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
        if (name == "ENDHDR") {
            while (at < b.size() && b[at] != '\n') {
                ++at;
            }
            if (at >= b.size()) {
                PnmDamaged("its header ends before its samples");
            }
            info.dataAt = at + 1;
            break;
        }
        std::size_t lineEnd = at;
        while (lineEnd < b.size() && b[lineEnd] != '\n') {
            ++lineEnd;
        }
        if (name == "TUPLTYPE") {
            std::size_t from = at;
            while (from < lineEnd && PnmSpace(b[from])) {
                ++from;
            }
            std::size_t to = lineEnd;
            while (to > from && PnmSpace(b[to - 1])) {
                --to;
            }
            // Appended in place: `"" + std::string(...)` is taken by GCC 12 at -O3 for an
            // overlapping copy (-Wrestrict).
            if (!type.empty()) {
                type += ' ';
            }
            type.append(b.begin() + static_cast<std::ptrdiff_t>(from),
                        b.begin() + static_cast<std::ptrdiff_t>(to));
        } else if (name == "WIDTH" || name == "HEIGHT" || name == "DEPTH" || name == "MAXVAL") {
            uint64_t v = 0;
            while (at < lineEnd && (b[at] == ' ' || b[at] == '\t')) {
                ++at;
            }
            if (!PnmNumber(b, &at, &v) || at > lineEnd) {
                PnmDamaged("its header's " + name + " is not a number");
            }
            (name == "WIDTH"    ? width
             : name == "HEIGHT" ? height
             : name == "DEPTH"  ? depth
                                : maxval) = v;
        }
        at = lineEnd;  // other names are not needed
    }
    struct Tuple {
        const char *name;
        uint64_t depth;
    };
    static const Tuple kTuples[] = {
        {"BLACKANDWHITE", 1},       {"GRAYSCALE", 1},       {"RGB", 3},
        {"BLACKANDWHITE_ALPHA", 2}, {"GRAYSCALE_ALPHA", 2}, {"RGB_ALPHA", 4}};
    bool known = type.empty();
    for (const Tuple &t : kTuples) {
        if (type == t.name) {
            known = true;
            if (depth != t.depth) {
                PnmDamaged("a PAM of tuple type " + type + " with " + std::to_string(depth) +
                           " samples a pixel");
            }
        }
    }
    if (!known) {
        throw ImageError("a PAM of tuple type " + type +
                         ", which is not read: convert it to PNG or TIFF first");
    }
    if (depth < 1 || depth > 4) {
        PnmDamaged("a PAM of " + std::to_string(depth) + " samples a pixel");
    }
    if (maxval < 1 || maxval > 65535 || width == 0 || height == 0) {
        PnmDamaged("its header cannot be read");
    }
    info.width = static_cast<uint32_t>(width);
    info.height = static_cast<uint32_t>(height);
    info.depth = static_cast<int>(depth);
    info.alpha = depth == 2 || depth == 4;
    info.maxval = static_cast<uint32_t>(maxval);
    return info;
}

PnmInfo ParsePnm(const std::vector<unsigned char> &b) {
    if (b.size() < 3 || b[0] != 'P' || b[1] < '1' || b[1] > '7' ||
        (!PnmSpace(b[2]) && b[2] != '#')) {
        PnmDamaged("its header cannot be read");
    }
    if (b[1] == '7') {
        return ParsePam(b);
    }
    PnmInfo info;
    info.kind = static_cast<char>(b[1]);
    const bool bitmap = info.kind == '1' || info.kind == '4';
    std::size_t at = 2;
    uint64_t w = 0, h = 0, maxval = 1;
    if (!PnmNumber(b, &at, &w) || !PnmNumber(b, &at, &h) ||
        (!bitmap && !PnmNumber(b, &at, &maxval)) || w == 0 || h == 0 || maxval == 0 ||
        maxval > 65535) {
        PnmDamaged("its header cannot be read");
    }
    const bool text = info.kind <= '3';
    if (text) {
        info.dataAt = at;  // the samples' reader skips what separates them
    } else if (!PnmEndOfHeader(b, &at)) {
        PnmDamaged("its header cannot be read");
    } else {
        info.dataAt = at;
    }
    info.width = static_cast<uint32_t>(w);
    info.height = static_cast<uint32_t>(h);
    info.maxval = static_cast<uint32_t>(maxval);
    info.depth = info.kind == '3' || info.kind == '6' ? 3 : 1;
    return info;
}

// A sample on 0..255: as it is at maxval 255, its high byte at 65535 (as other 16-bit samples),
// else v x 255 / maxval rounded half up.
constexpr const char *kSamplesEnd = "its samples end before the last pixel";

unsigned char PnmValue(uint64_t v, uint64_t maxval) {
    if (maxval == 65535) {
        return static_cast<unsigned char>(v >> 8);
    }
    return static_cast<unsigned char>((2 * v * 255 + maxval) / (2 * maxval));
}

}  // namespace

PageHeader PnmHeader(const std::vector<unsigned char> &bytes) {
    const PnmInfo info = ParsePnm(bytes);
    const bool bitmap = info.kind == '1' || info.kind == '4';
    return PageHeader{info.width, info.height,
                      bitmap              ? 1
                      : info.maxval < 256 ? 8
                                          : 16,
                      info.depth, false};
}

GreyPage DecodePnm(const std::vector<unsigned char> &b) {
    const PnmInfo info = ParsePnm(b);
    GreyPage page;
    page.width = info.width;
    page.height = info.height;
    page.pixels.resize(static_cast<std::size_t>(page.width) * page.height);
    const std::size_t samples = static_cast<std::size_t>(info.depth);
    std::size_t at = info.dataAt;
    const char kind = info.kind;
    if (kind == '1' || kind == '4') {
        // 1 is black. A plain file's digits need nothing between them; a binary one's rows are
        // whole bytes, the first pixel in the high bit.
        const std::size_t rowBytes = (static_cast<std::size_t>(page.width) + 7) / 8;
        if (kind == '4' && (at > b.size() || (b.size() - at) / rowBytes < page.height)) {
            PnmDamaged(kSamplesEnd);
        }
        unsigned char *out = page.pixels.data();
        for (uint32_t y = 0; y < page.height; ++y) {
            for (uint32_t x = 0; x < page.width; ++x) {
                bool black = false;
                if (kind == '1') {
                    PnmSkip(b, &at);
                    if (at >= b.size() || (b[at] != '0' && b[at] != '1')) {
                        if (at >= b.size()) {
                            PnmDamaged(kSamplesEnd);
                        }
                        throw ImageError(
                            "damaged PNM: a pixel of a plain bitmap is neither 0 nor 1");
                    }
                    black = b[at++] == '1';
                } else {
                    black = ((b[at + rowBytes * y + x / 8] >> (7 - x % 8)) & 1) != 0;
                }
                *out++ = black ? 0 : 255;
            }
        }
        return page;
    }
    const bool text = kind == '2' || kind == '3';
    const std::size_t sampleBytes = info.maxval < 256 ? 1 : 2;
    if (!text && (at > b.size() || (b.size() - at) / sampleBytes / samples < page.pixels.size())) {
        PnmDamaged(kSamplesEnd);
    }
    const uint64_t maxval = info.maxval;
    auto next = [&]() -> unsigned char {
        uint64_t v = 0;
        if (text) {
            if (!PnmNumber(b, &at, &v)) {
                PnmDamaged(kSamplesEnd);
            }
        } else {
            v = sampleBytes == 1 ? b[at] : static_cast<uint64_t>(b[at] << 8 | b[at + 1]);
            at += sampleBytes;
        }
        if (v > maxval) {
            throw ImageError("damaged PNM: a sample of " + std::to_string(v) +
                             " is above its maxval " + std::to_string(maxval));
        }
        return PnmValue(v, maxval);
    };
    for (unsigned char &p : page.pixels) {
        uint32_t luma = 0;
        if (samples <= 2) {
            luma = 1000u * next();
        } else {
            const uint32_t r = next(), g = next(), bl = next();
            luma = Luma1000(r, g, bl);
        }
        p = GreyOf(luma, info.alpha ? next() : 255);
    }
    return page;
}

}  // namespace vpages

// ---- JPEG -----------------------------------------------------------------------------------

namespace vpages {
namespace {

// libjpeg's error manager, made for one decoding: a fatal error leaves through longjmp to the
// call that set the jump, with the message kept; a warning is kept as the page's instead of
// going to standard error. libjpeg's own emit_message stays, so that the warnings that count
// are those it would print: the first of corrupt data, and none of its traces.
struct JpegRead {
    jpeg_error_mgr manager = {};
    jpeg_source_mgr source = {};
    const std::vector<unsigned char> *bytes = nullptr;
    std::size_t at = 0;
    std::jmp_buf jump;
    jpeg_decompress_struct info = {};
    bool created = false;
    char message[JMSG_LENGTH_MAX] = {};
    std::vector<std::string> *warnings = nullptr;
    ~JpegRead() {
        if (created) {
            jpeg_destroy_decompress(&info);
        }
    }
};

JpegRead *JpegState(j_common_ptr info) {
    // The manager is the state's first member, and libjpeg is given its address.
    return reinterpret_cast<JpegRead *>(info->err);
}

[[noreturn]] void JpegFails(j_common_ptr info) {
    JpegRead *state = JpegState(info);
    (*info->err->format_message)(info, state->message);
    std::longjmp(state->jump, 1);
}

// Called from libjpeg's C frames, which nothing may be thrown through: a warning that finds no
// memory is dropped.
void JpegWarns(j_common_ptr info) noexcept {
    char text[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, text);
    try {
        JpegState(info)->warnings->emplace_back(text);
    } catch (...) {
    }
}

// The bytes are handed to libjpeg as its stdio source hands over a file's, 4096 at a time, and
// the end as it does: a fake end marker after a warning. How many bytes libjpeg has at hand
// decides how its Huffman decoder reads, and so whether stray bytes near the end are taken for
// data or warned of; this keeps both as Leptonica, reading through stdio, has them.
constexpr std::size_t kJpegChunk = 4096;

JpegRead *SourceState(j_decompress_ptr info) {
    return reinterpret_cast<JpegRead *>(reinterpret_cast<unsigned char *>(info->src) -
                                        offsetof(JpegRead, source));
}

void JpegSourceStart(j_decompress_ptr) {}
void JpegSourceEnd(j_decompress_ptr) {}

boolean JpegFill(j_decompress_ptr info) {
    static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
    JpegRead *state = SourceState(info);
    const std::size_t left = state->bytes->size() - state->at;
    if (left == 0) {
        if (state->at == 0) {
            ERREXIT(info, JERR_INPUT_EMPTY);
        }
        WARNMS(info, JWRN_JPEG_EOF);
        info->src->next_input_byte = kEnd;
        info->src->bytes_in_buffer = 2;
        return TRUE;
    }
    const std::size_t given = std::min(left, kJpegChunk);
    info->src->next_input_byte = state->bytes->data() + state->at;
    info->src->bytes_in_buffer = given;
    state->at += given;
    return TRUE;
}

void JpegSkip(j_decompress_ptr info, long count) {
    if (count <= 0) {
        return;
    }
    jpeg_source_mgr *src = info->src;
    while (count > static_cast<long>(src->bytes_in_buffer)) {
        count -= static_cast<long>(src->bytes_in_buffer);
        (void)JpegFill(info);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void MakeJpegManager(JpegRead *state, std::vector<std::string> *warnings) {
    state->warnings = warnings;
    state->info.err = jpeg_std_error(&state->manager);
    state->manager.error_exit = JpegFails;
    state->manager.output_message = JpegWarns;
}

// The header, and with `start` the decompression started.
bool StartJpeg(JpegRead *state, const std::vector<unsigned char> &bytes, bool start) {
    if (setjmp(state->jump) != 0) {
        return false;
    }
    jpeg_create_decompress(&state->info);
    state->created = true;
    state->bytes = &bytes;
    state->source.init_source = JpegSourceStart;
    state->source.fill_input_buffer = JpegFill;
    state->source.skip_input_data = JpegSkip;
    state->source.resync_to_restart = jpeg_resync_to_restart;
    state->source.term_source = JpegSourceEnd;
    state->info.src = &state->source;
    jpeg_read_header(&state->info, TRUE);
    if (start) {
        jpeg_start_decompress(&state->info);
    } else {
        jpeg_calc_output_dimensions(&state->info);
    }
    return true;
}

// One row into `row`; false on a fatal error or when libjpeg gives no row.
bool JpegRow(JpegRead *state, JSAMPROW row) {
    if (setjmp(state->jump) != 0) {
        return false;
    }
    return jpeg_read_scanlines(&state->info, &row, 1) == 1;
}

bool FinishJpeg(JpegRead *state) {
    if (setjmp(state->jump) != 0) {
        return false;
    }
    jpeg_finish_decompress(&state->info);
    return true;
}

}  // namespace

// libjpeg's defaults throughout, as Leptonica decodes: the accurate integer DCT, smooth
// upsampling, YCbCr to RGB by libjpeg, CMYK and YCCK as CMYK to RGB by Leptonica's rule (Adobe
// stores the inks inverted). A warning before the last row (data made good within the image)
// refuses the page, as Leptonica does; one after it, such as stray bytes before the end marker,
// is kept in the page's warnings.
PageHeader JpegHeader(const std::vector<unsigned char> &bytes) {
    // A warning here comes again while the page decodes, which refuses it then.
    std::vector<std::string> warnings;
    JpegRead state;
    MakeJpegManager(&state, &warnings);
    const bool read = StartJpeg(&state, bytes, false);
    const jpeg_decompress_struct &info = state.info;
    if (!read || info.output_width < 1 || info.output_height < 1 || info.out_color_components < 1 ||
        info.out_color_components > 4) {
        throw ImageError(std::string("truncated or damaged JPEG: its header cannot be read") +
                         (state.message[0] != 0 ? std::string(" (") + state.message + ")" : ""));
    }
    return PageHeader{info.output_width, info.output_height, 8, info.out_color_components, false};
}

GreyPage DecodeJpeg(const std::vector<unsigned char> &bytes) {
    GreyPage page;
    JpegRead state;
    MakeJpegManager(&state, &page.warnings);
    auto damaged = [&](const char *why) -> ImageError {
        std::string text = "truncated or damaged JPEG";
        const std::string said = state.message[0] != 0    ? state.message
                                 : !page.warnings.empty() ? page.warnings.front()
                                                          : why;
        return ImageError(text + " (" + said + ")");
    };
    if (!StartJpeg(&state, bytes, true)) {
        throw damaged("");
    }
    jpeg_decompress_struct &info = state.info;
    const int components = info.output_components;
    const bool inks =
        components == 4 && (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK);
    if (components != 1 && components != 3 && !inks) {
        throw ImageError("a JPEG of " + std::to_string(components) +
                         " components, which is not read");
    }
    page.width = info.output_width;
    page.height = info.output_height;
    page.pixels.resize(static_cast<std::size_t>(page.width) * page.height);
    std::vector<unsigned char> row(static_cast<std::size_t>(page.width) *
                                   static_cast<std::size_t>(components));
    for (uint32_t y = 0; y < page.height; ++y) {
        if (!JpegRow(&state, row.data()) || info.err->num_warnings > 0) {
            throw damaged("a row cannot be read");
        }
        unsigned char *out = page.pixels.data() + static_cast<std::size_t>(y) * page.width;
        const unsigned char *in = row.data();
        for (uint32_t x = 0; x < page.width; ++x, in += components) {
            if (components == 1) {
                out[x] = in[0];
                continue;
            }
            uint32_t r = in[0], g = in[1], b = in[2];
            if (inks) {
                const uint32_t k = in[3];
                if (info.saw_Adobe_marker) {
                    r = k * in[0] / 255;
                    g = k * in[1] / 255;
                    b = k * in[2] / 255;
                } else {
                    r = k * (255 - in[0]) / 255;
                    g = k * (255 - in[1]) / 255;
                    b = k * (255 - in[2]) / 255;
                }
            }
            out[x] = GreyOf(Luma1000(r, g, b), 255);
        }
    }
    // Pixels per inch as Leptonica gives them: dots per centimetre times 2.54, rounded; no
    // resolution for any other unit.
    if (info.density_unit == 1) {
        page.xDpi = info.X_density;
        page.yDpi = info.Y_density;
    } else if (info.density_unit == 2) {
        page.xDpi = static_cast<int>(static_cast<float>(info.X_density) * 2.54 + 0.5);
        page.yDpi = static_cast<int>(static_cast<float>(info.Y_density) * 2.54 + 0.5);
    }
    if (!FinishJpeg(&state)) {
        throw damaged("");
    }
    return page;
}

}  // namespace vpages
