#include "image_decoders.h"

#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "grey_values.h"

namespace vcli {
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
    GreyPage page;
    page.width = static_cast<uint32_t>(std::max(gif->Image.Width, 0));
    page.height = static_cast<uint32_t>(std::max(gif->Image.Height, 0));
    unsigned char lookup[256] = {};  // an index past the colour map is black
    for (int i = 0; i < map->ColorCount && i < 256; ++i) {
        const GifColorType &c = map->Colors[i];
        lookup[i] = GreyOf(Luma1000(c.Red, c.Green, c.Blue), i == transparent ? 0 : 255);
    }
    page.pixels.resize(static_cast<std::size_t>(page.width) * page.height);
    const bool interlaced = gif->Image.Interlace;
    const uint32_t starts[] = {0, 4, 2, 1};
    const uint32_t steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < (interlaced ? 4 : 1); ++pass) {
        const uint32_t step = interlaced ? steps[pass] : 1;
        for (uint32_t y = interlaced ? starts[pass] : 0; y < page.height; y += step) {
            unsigned char *row = page.pixels.data() + static_cast<std::size_t>(y) * page.width;
            if (DGifGetLine(gif, row, static_cast<int>(page.width)) != GIF_OK) {
                GifDamaged(gif, "its image data cannot be decoded");
            }
        }
    }
    for (unsigned char &p : page.pixels) {
        p = lookup[p];
    }
    return page;
}

// ---- BMP ------------------------------------------------------------------------------------

namespace {

uint32_t Le32(const std::vector<unsigned char> &b, std::size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

struct BmpInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    bool topDown = false;
    int bits = 0;
    uint32_t compression = 0;
    std::size_t dataAt = 0;
    std::size_t paletteAt = 0;
    uint32_t colours = 0;
    uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F};  // RGB555 unless bit fields say otherwise
    int xDpi = 0;
    int yDpi = 0;
};

bool ParseBmp(const std::vector<unsigned char> &b, BmpInfo *info) {
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') {
        return false;
    }
    const uint32_t headerSize = Le32(b, 14);
    if (headerSize < 40 || headerSize > b.size()) {
        return false;
    }
    const auto width = static_cast<int32_t>(Le32(b, 18));
    const auto height = static_cast<int32_t>(Le32(b, 22));
    info->bits = static_cast<int>(b[28] | b[29] << 8);
    info->compression = Le32(b, 30);
    const bool ours = (info->bits == 16 && (info->compression == 0 || info->compression == 3)) ||
                      (info->bits == 8 && info->compression == 1) ||
                      (info->bits == 4 && info->compression == 2);
    if (!ours || width <= 0 || height == 0 || height == INT32_MIN) {
        return false;
    }
    info->width = static_cast<uint32_t>(width);
    info->topDown = height < 0;
    info->height = static_cast<uint32_t>(height < 0 ? -height : height);
    info->dataAt = Le32(b, 10);
    const auto ppm = [](uint32_t v) {
        return static_cast<int>(std::min(v, 1u << 30) / 39.37 + 0.5);
    };
    info->xDpi = ppm(Le32(b, 38));
    info->yDpi = ppm(Le32(b, 42));
    info->colours = Le32(b, 46);
    std::size_t after = 14 + headerSize;
    if (info->compression == 3) {
        // The masks follow a 40-byte header; a longer one holds them at the same place.
        if (b.size() < 66) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            info->masks[i] = Le32(b, 54 + 4 * static_cast<std::size_t>(i));
        }
        if (headerSize == 40) {
            after += 12;
        }
    }
    info->paletteAt = after;
    if (info->bits <= 8 && (info->colours == 0 || info->colours > (1u << info->bits))) {
        info->colours = 1u << info->bits;
    }
    return true;
}

[[noreturn]] void BmpDamaged(const std::string &what) {
    throw ImageError("truncated or damaged BMP: " + what);
}

// A bit field's value on 0..255: v x 255 / its largest, rounded half up.
unsigned char FieldValue(uint32_t pixel, uint32_t mask) {
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) {
        ++shift;
    }
    const uint32_t most = mask >> shift;
    const uint64_t v = (pixel & mask) >> shift;
    return static_cast<unsigned char>((2 * v * 255 + most) / (2 * most));
}

}  // namespace

bool OwnBmp(const std::vector<unsigned char> &bytes, PageHeader *header) {
    BmpInfo info;
    if (!ParseBmp(bytes, &info)) {
        return false;
    }
    *header = PageHeader{info.width, info.height, info.bits == 16 ? 5 : info.bits,
                         info.bits == 16 ? 3 : 1, info.bits != 16};
    if (info.bits == 16) {
        // The widest field, for the description.
        int widest = 0;
        for (const uint32_t mask : info.masks) {
            widest = std::max(widest, __builtin_popcount(mask));
        }
        header->bitsPerSample = widest;
    }
    return true;
}

GreyPage DecodeBmp(const std::vector<unsigned char> &b) {
    BmpInfo info;
    if (!ParseBmp(b, &info)) {
        BmpDamaged("its header cannot be read");
    }
    if (info.bits == 16) {
        for (const uint32_t mask : info.masks) {
            if (mask > 0xFFFF || (mask != 0 && ((mask >> __builtin_ctz(mask)) &
                                                ((mask >> __builtin_ctz(mask)) + 1)) != 0)) {
                BmpDamaged("a bit field that is not one run of bits");
            }
        }
    }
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
    if (info.bits == 16) {
        const std::size_t rowBytes = (static_cast<std::size_t>(page.width) * 2 + 3) / 4 * 4;
        if (info.dataAt > b.size() || (b.size() - info.dataAt) / rowBytes < page.height) {
            BmpDamaged("its rows end before the last");
        }
        for (uint32_t r = 0; r < page.height; ++r) {
            const unsigned char *in = b.data() + info.dataAt + rowBytes * r;
            unsigned char *out = rowOf(r);
            for (uint32_t x = 0; x < page.width; ++x) {
                const uint32_t pixel = static_cast<uint32_t>(in[2 * x] | in[2 * x + 1] << 8);
                out[x] = GreyOf(
                    Luma1000(FieldValue(pixel, info.masks[0]), FieldValue(pixel, info.masks[1]),
                             FieldValue(pixel, info.masks[2])),
                    255);
            }
        }
        return page;
    }
    // RLE8 or RLE4: the palette, then runs from the bottom row up.
    if (info.topDown) {
        BmpDamaged("a run-length coded image stored top down");
    }
    if (info.paletteAt + 4 * static_cast<std::size_t>(info.colours) > b.size()) {
        BmpDamaged("its palette ends early");
    }
    unsigned char lookup[256] = {};  // an index past the palette is black
    for (uint32_t i = 0; i < info.colours; ++i) {
        const unsigned char *c = b.data() + info.paletteAt + 4 * i;  // blue, green, red
        lookup[i] = GreyOf(Luma1000(c[2], c[1], c[0]), 255);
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
    char kind = 0;  // '2', '3', '5' or '6'
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t maxval = 0;
    std::size_t dataAt = 0;
};

// Whitespace and comments, then a decimal number; false when there is none.
bool PnmNumber(const std::vector<unsigned char> &b, std::size_t *at, uint64_t *value) {
    for (;;) {
        while (*at < b.size() && std::strchr(" \t\r\n\v\f", b[*at]) != nullptr && b[*at] != 0) {
            ++*at;
        }
        if (*at < b.size() && b[*at] == '#') {
            while (*at < b.size() && b[*at] != '\n' && b[*at] != '\r') {
                ++*at;
            }
            continue;
        }
        break;
    }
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

bool ParsePnm(const std::vector<unsigned char> &b, PnmInfo *info) {
    if (b.size() < 3 || b[0] != 'P' || std::strchr("2356", b[1]) == nullptr || b[1] == 0) {
        return false;
    }
    std::size_t at = 2;
    uint64_t w = 0, h = 0, maxval = 0;
    if (!PnmNumber(b, &at, &w) || !PnmNumber(b, &at, &h) || !PnmNumber(b, &at, &maxval) ||
        at >= b.size() || std::strchr(" \t\r\n\v\f", b[at]) == nullptr || b[at] == 0) {
        return false;
    }
    if (maxval == 0 || maxval > 65535 || maxval == 255 || maxval == 65535 || w == 0 || h == 0) {
        return false;
    }
    info->kind = static_cast<char>(b[1]);
    info->width = static_cast<uint32_t>(w);
    info->height = static_cast<uint32_t>(h);
    info->maxval = static_cast<uint32_t>(maxval);
    info->dataAt = at + 1;
    return true;
}

}  // namespace

bool OwnPnm(const std::vector<unsigned char> &bytes, PageHeader *header) {
    PnmInfo info;
    if (!ParsePnm(bytes, &info)) {
        return false;
    }
    const bool colour = info.kind == '3' || info.kind == '6';
    *header =
        PageHeader{info.width, info.height, info.maxval < 256 ? 8 : 16, colour ? 3 : 1, false};
    return true;
}

GreyPage DecodePnm(const std::vector<unsigned char> &b) {
    PnmInfo info;
    if (!ParsePnm(b, &info)) {
        throw ImageError("truncated or damaged PNM: its header cannot be read");
    }
    GreyPage page;
    page.width = info.width;
    page.height = info.height;
    page.pixels.resize(static_cast<std::size_t>(page.width) * page.height);
    const int samples = info.kind == '3' || info.kind == '6' ? 3 : 1;
    const bool text = info.kind == '2' || info.kind == '3';
    const std::size_t sampleBytes = info.maxval < 256 ? 1 : 2;
    std::size_t at = info.dataAt;
    if (text) {
        at = info.dataAt - 1;  // PnmNumber skips the separator itself
    } else if ((b.size() - at) / sampleBytes / static_cast<std::size_t>(samples) <
               page.pixels.size()) {
        throw ImageError("truncated or damaged PNM: its samples end before the last pixel");
    }
    const uint64_t maxval = info.maxval;
    auto next = [&]() -> unsigned char {
        uint64_t v = 0;
        if (text) {
            if (!PnmNumber(b, &at, &v)) {
                throw ImageError(
                    "truncated or damaged PNM: its samples end before the last "
                    "pixel");
            }
        } else {
            v = sampleBytes == 1 ? b[at] : static_cast<uint64_t>(b[at] << 8 | b[at + 1]);
            at += sampleBytes;
        }
        if (v > maxval) {
            throw ImageError("damaged PNM: a sample of " + std::to_string(v) +
                             " is above its maxval " + std::to_string(maxval));
        }
        return static_cast<unsigned char>((2 * v * 255 + maxval) / (2 * maxval));
    };
    for (unsigned char &p : page.pixels) {
        if (samples == 1) {
            p = next();
        } else {
            const uint32_t r = next(), g = next(), bl = next();
            p = GreyOf(Luma1000(r, g, bl), 255);
        }
    }
    return page;
}

}  // namespace vcli
