#include "image_files.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

namespace vcli {
namespace {

constexpr uint64_t kMaxPixels = std::numeric_limits<uint32_t>::max();

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An input opened for reading; closed on every way out.
class InputFile {
  public:
    explicit InputFile(const std::string &path) : path_(path) {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            throw FileErrnoFailure(path, "cannot open", errno);
        }
        struct stat status {};
        if (fstat(fd_, &status) != 0) {
            const int error = errno;
            close(fd_);
            throw FileErrnoFailure(path, "cannot read", error);
        }
        if (S_ISDIR(status.st_mode)) {
            close(fd_);
            throw FileFailure(path, "is a directory, not an image file");
        }
        if (!S_ISREG(status.st_mode)) {
            close(fd_);
            throw FileFailure(path, "is not a regular file");
        }
        length_ = static_cast<uint64_t>(status.st_size);
    }
    ~InputFile() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
        } else if (fd_ >= 0) {
            close(fd_);
        }
    }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    uint64_t Length() const { return length_; }

    std::FILE *Stream() {
        if (stream_ == nullptr) {
            stream_ = fdopen(fd_, "rb");
            if (stream_ == nullptr) {
                throw FileErrnoFailure(path_, "cannot read", errno);
            }
        }
        return stream_;
    }

    std::vector<unsigned char> ReadAll() {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(length_));
        const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), Stream());
        if (std::ferror(Stream()) != 0) {
            throw FileErrnoFailure(path_, "cannot read", errno);
        }
        bytes.resize(got);
        return bytes;
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::FILE *stream_ = nullptr;
    uint64_t length_ = 0;
};

// ---- PGM --------------------------------------------------------------------------------------

// One header field of a PGM: white space and "#" comments to the end of the line come before
// it. Gives false at the end of the file or when the field is not a decimal number.
bool PgmNumber(const std::vector<unsigned char> &bytes, std::size_t *at, uint64_t *value) {
    while (*at < bytes.size()) {
        if (bytes[*at] == '#') {
            while (*at < bytes.size() && bytes[*at] != '\n' && bytes[*at] != '\r') {
                ++*at;
            }
        } else if (std::isspace(bytes[*at]) != 0) {
            ++*at;
        } else {
            break;
        }
    }
    if (*at >= bytes.size() || std::isdigit(bytes[*at]) == 0) {
        return false;
    }
    *value = 0;
    while (*at < bytes.size() && std::isdigit(bytes[*at]) != 0) {
        *value = *value * 10 + static_cast<uint64_t>(bytes[*at] - '0');
        if (*value > kMaxPixels) {
            return false;
        }
        ++*at;
    }
    return true;
}

void ReadPgm(const std::string &path, InputFile &file, GreyImage *image) {
    const std::vector<unsigned char> bytes = file.ReadAll();
    if (bytes.size() < 2 || bytes[0] != 'P') {
        throw FileFailure(path, "not a PGM file (no P5 signature)");
    }
    switch (bytes[1]) {
        case '5':
            break;
        case '2':
            throw FileFailure(path, "plain-text PGM (P2); only binary 8-bit grey PGM (P5) is read");
        case '3':
        case '6':
            throw FileFailure(path, "a colour PPM, not 8-bit grey");
        case '1':
        case '4':
            throw FileFailure(path, "a black-and-white PBM, not 8-bit grey");
        default:
            throw FileFailure(path, "not a PGM file (no P5 signature)");
    }
    std::size_t at = 2;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t maxval = 0;
    if (!PgmNumber(bytes, &at, &width) || !PgmNumber(bytes, &at, &height) ||
        !PgmNumber(bytes, &at, &maxval)) {
        throw FileFailure(path, "truncated or damaged PGM header");
    }
    if (at >= bytes.size() || std::isspace(bytes[at]) == 0) {
        throw FileFailure(path, "truncated or damaged PGM header");
    }
    ++at;  // the single white space character that ends the header
    if (maxval > 255) {
        throw FileFailure(path,
                          "a 16-bit PGM (maxval " + std::to_string(maxval) + "), not 8-bit grey");
    }
    if (maxval != 255) {
        throw FileFailure(path, "PGM maxval is " + std::to_string(maxval) +
                                    "; only 8-bit grey with maxval 255 is read");
    }
    if (width == 0 || height == 0) {
        throw FileFailure(path, "PGM of " + std::to_string(width) + " x " + std::to_string(height) +
                                    " pixels has no pixels");
    }
    if (width * height > kMaxPixels) {
        throw FileFailure(path, "too large for the driver (4 GiB of pixels or more)");
    }
    const uint64_t count = width * height;
    const uint64_t present = bytes.size() - at;
    if (present < count) {
        throw FileFailure(path, "truncated: " + std::to_string(width) + " x " +
                                    std::to_string(height) + " needs " + std::to_string(count) +
                                    " pixel bytes, the file holds " + std::to_string(present));
    }
    image->pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
    image->width = static_cast<uint32_t>(width);
    image->height = static_cast<uint32_t>(height);
}

// ---- PNG --------------------------------------------------------------------------------------
// libpng reports errors by longjmp. Everything with a destructor lives outside the functions
// that call setjmp, so the jump skips nothing that needs cleaning up.

struct PngState {
    char message[256] = {};
    std::jmp_buf jump;
};

[[noreturn]] void PngError(png_structp png, png_const_charp message) {
    auto *state = static_cast<PngState *>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    std::longjmp(state->jump, 1);
}

void PngWarning(png_structp, png_const_charp) {}

struct PngHeader {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colourType = 0;
};

// 0 when the picture was read, 1 when libpng failed (message in state), 2 when the header shows
// a picture that is not 8-bit grey or too large (header filled in).
int DecodePng(std::FILE *stream, PngState *state, PngHeader *header,
              std::vector<unsigned char> *pixels, std::vector<png_bytep> *rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, PngError, PngWarning);
    if (png == nullptr) {
        std::snprintf(state->message, sizeof state->message, "out of memory");
        return 1;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(state->message, sizeof state->message, "out of memory");
        return 1;
    }
    if (setjmp(state->jump) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        return 1;
    }
    png_init_io(png, stream);
    png_read_info(png, info);
    png_get_IHDR(png, info, &header->width, &header->height, &header->bitDepth, &header->colourType,
                 nullptr, nullptr, nullptr);
    if (header->colourType != PNG_COLOR_TYPE_GRAY || header->bitDepth != 8 ||
        static_cast<uint64_t>(header->width) * header->height > kMaxPixels) {
        png_destroy_read_struct(&png, &info, nullptr);
        return 2;
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    pixels->resize(static_cast<std::size_t>(header->width) * header->height);
    rows->resize(header->height);
    for (png_uint_32 y = 0; y < header->height; ++y) {
        (*rows)[y] = pixels->data() + static_cast<std::size_t>(y) * header->width;
    }
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
}

std::string DescribePngFormat(const PngHeader &header) {
    std::string kind;
    switch (header.colourType) {
        case PNG_COLOR_TYPE_GRAY:
            kind = "grey";
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            kind = "grey with alpha";
            break;
        case PNG_COLOR_TYPE_PALETTE:
            kind = "palette colour";
            break;
        case PNG_COLOR_TYPE_RGB:
            kind = "RGB colour";
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            kind = "RGBA colour";
            break;
        default:
            kind = "colour type " + std::to_string(header.colourType);
    }
    return kind + ", " + std::to_string(header.bitDepth) + " bits per sample";
}

void ReadPng(const std::string &path, InputFile &file, GreyImage *image) {
    unsigned char signature[8] = {};
    std::FILE *stream = file.Stream();
    if (std::fread(signature, 1, sizeof signature, stream) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        throw FileFailure(path, "not a PNG file (no PNG signature)");
    }
    std::rewind(stream);
    PngState state;
    PngHeader header;
    std::vector<png_bytep> rows;
    switch (DecodePng(stream, &state, &header, &image->pixels, &rows)) {
        case 0:
            break;
        case 2:
            if (static_cast<uint64_t>(header.width) * header.height > kMaxPixels) {
                throw FileFailure(path, "too large for the driver (4 GiB of pixels or more)");
            }
            throw FileFailure(path, "PNG is " + DescribePngFormat(header) + ", not 8-bit grey");
        default:
            throw FileFailure(path,
                              std::string("truncated or damaged PNG (") + state.message + ")");
    }
    image->width = header.width;
    image->height = header.height;
}

struct PngWriteState {
    PngState errors;
    std::FILE *stream = nullptr;
};

bool EncodePng(PngWriteState *state, uint32_t width, uint32_t height, png_bytep *rows) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &state->errors, PngError, PngWarning);
    if (png == nullptr) {
        std::snprintf(state->errors.message, sizeof state->errors.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(state->errors.message, sizeof state->errors.message, "out of memory");
        return false;
    }
    if (setjmp(state->errors.jump) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, state->stream);
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Row y of the picture from the driver's continuous bit map: `rowBytes` bytes, the first pixel
// in the high bit, the padding bits of the last byte 0. `invert` gives 1 for black.
void PackRow(const unsigned char *bitMap, uint64_t first, uint32_t width, bool invert,
             unsigned char *row) {
    const std::size_t rowBytes = (static_cast<std::size_t>(width) + 7) / 8;
    std::fill(row, row + rowBytes, 0);
    for (uint32_t x = 0; x < width; ++x) {
        const uint64_t j = first + x;
        const bool white = ((bitMap[j / 8] >> (7 - j % 8)) & 1u) != 0;
        if (white != invert) {
            row[x / 8] = static_cast<unsigned char>(row[x / 8] | (0x80u >> (x % 8)));
        }
    }
}

}  // namespace

InputKind KindOfInput(const std::string &path) {
    const std::string extension = Lower(std::filesystem::path(path).extension().string());
    if (extension == ".png") {
        return InputKind::kPng;
    }
    if (extension == ".pgm" || extension == ".pnm") {
        return InputKind::kPgm;
    }
    return InputKind::kRaw;
}

const char *KindName(InputKind kind) {
    switch (kind) {
        case InputKind::kPgm:
            return "PGM";
        case InputKind::kPng:
            return "PNG";
        case InputKind::kRaw:
            break;
    }
    return "raw";
}

GreyImage ReadGreyImage(const std::string &path, std::optional<uint32_t> rawWidth) {
    GreyImage image;
    image.kind = KindOfInput(path);
    InputFile file(path);
    if (image.kind == InputKind::kRaw) {
        if (file.Length() > kMaxPixels) {
            throw FileFailure(path, "too large for the driver (4 GiB or more)");
        }
        image.pixelCount = static_cast<uint32_t>(file.Length());
        if (rawWidth) {
            if (image.pixelCount % *rawWidth != 0) {
                throw FileFailure(path, "length " + std::to_string(image.pixelCount) +
                                            " bytes does not match --width " +
                                            std::to_string(*rawWidth) +
                                            " (not a whole number of rows)");
            }
            image.width = *rawWidth;
            image.height = image.pixelCount / *rawWidth;
        }
        return image;
    }
    if (image.kind == InputKind::kPgm) {
        ReadPgm(path, file, &image);
    } else {
        ReadPng(path, file, &image);
    }
    if (rawWidth && *rawWidth != *image.width) {
        throw FileFailure(path, "--width " + std::to_string(*rawWidth) + " does not match the " +
                                    KindName(image.kind) + "'s width " +
                                    std::to_string(*image.width));
    }
    image.pixelCount = static_cast<uint32_t>(image.pixels.size());
    return image;
}

void WriteBitMap(PendingFile &file, MapFormat format, const unsigned char *bitMap, uint32_t width,
                 uint32_t height) {
    const std::size_t rowBytes = (static_cast<std::size_t>(width) + 7) / 8;
    std::vector<unsigned char> packed(rowBytes * height);
    for (uint32_t y = 0; y < height; ++y) {
        PackRow(bitMap, static_cast<uint64_t>(y) * width, width, format == MapFormat::kPbm,
                packed.data() + rowBytes * y);
    }
    if (format == MapFormat::kPbm) {
        file.Write("P4\n# velloris bit map, 1 = black\n" + std::to_string(width) + " " +
                   std::to_string(height) + "\n");
        file.Write(packed.data(), packed.size());
        file.Close();
        return;
    }
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y) {
        rows[y] = packed.data() + rowBytes * y;
    }
    PngWriteState state;
    state.stream = file.Open();
    if (!EncodePng(&state, width, height, rows.data())) {
        throw FileFailure(file.FinalPath(),
                          std::string("cannot write PNG (") + state.errors.message + ")");
    }
    file.Close();
}

}  // namespace vcli
