#include "outputs/image_files.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>

#include "outputs/text.h"

namespace vcli {
namespace {

// An input opened for reading, checked to be a regular file; closed on every way out.
class InputFile {
  public:
    explicit InputFile(const std::string &path) : path_(path) {
        // Not blocking, so that a FIFO or a device waiting for a writer cannot hang the run
        // before it is seen not to be a regular file.
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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
            throw FileFailure(path, "is not a regular file (a pipe, socket or device), not read");
        }
        const int flags = fcntl(fd_, F_GETFL);
        if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            const int error = errno;
            close(fd_);
            throw FileErrnoFailure(path, "cannot read", error);
        }
        length_ = static_cast<uint64_t>(status.st_size);
    }
    ~InputFile() { close(fd_); }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    uint64_t Length() const { return length_; }

    std::vector<unsigned char> ReadAll() {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(length_));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = read(fd_, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                throw FileErrnoFailure(path_, "cannot read", errno);
            }
            if (got == 0) {
                break;  // the file became shorter: what is there is read
            }
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }

  private:
    std::string path_;
    int fd_ = -1;
    uint64_t length_ = 0;
};

// libpng reports errors by longjmp. Everything with a destructor lives outside the function
// that calls setjmp, so the jump skips nothing that needs cleaning up.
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

struct PngWriteState {
    PngState errors;
    std::FILE *stream = nullptr;
    int writeError = 0;  // errno of the write that failed, for the message
};

// libpng's own writer says only "Write Error": this one keeps the reason (a full disk, a quota).
void PngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto *state = static_cast<PngWriteState *>(png_get_io_ptr(png));
    errno = 0;
    if (std::fwrite(data, 1, length, state->stream) != length) {
        state->writeError = errno != 0 ? errno : EIO;
        png_error(png, "Write Error");
    }
}

void PngFlush(png_structp png) {
    auto *state = static_cast<PngWriteState *>(png_get_io_ptr(png));
    errno = 0;
    if (std::fflush(state->stream) != 0) {
        state->writeError = errno != 0 ? errno : EIO;
        png_error(png, "Write Error");
    }
}

// `bitDepth` 1 or 8, grey; `dpi` 0 when none is known.
bool EncodePng(PngWriteState *state, uint32_t width, uint32_t height, int bitDepth, int xDpi,
               int yDpi, png_bytep *rows) {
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
    png_set_write_fn(png, state, PngWrite, PngFlush);
    // Without this libpng refuses a page over a million pixels wide or high, which the reader
    // takes (the tool's own limits bound a page).
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, width, height, bitDepth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (xDpi > 0 && yDpi > 0) {
        // PNG stores pixels per metre.
        png_set_pHYs(png, info, static_cast<png_uint_32>(std::lround(xDpi / 0.0254)),
                     static_cast<png_uint_32>(std::lround(yDpi / 0.0254)), PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Row y of the picture from the driver's continuous bit map: `rowBytes` bytes, the first pixel
// in the high bit, the padding bits of the last byte 0. `invert` gives 1 for black. A byte at a
// time: the row's bits start `first % 8` bits into a byte of the map.
void PackRow(const unsigned char *bitMap, uint64_t first, uint32_t width, bool invert,
             unsigned char *row) {
    const std::size_t rowBytes = (static_cast<std::size_t>(width) + 7) / 8;
    const unsigned shift = static_cast<unsigned>(first % 8);
    const unsigned char *from = bitMap + first / 8;
    const unsigned flip = invert ? 0xFFu : 0x00u;
    for (std::size_t b = 0; b < rowBytes; ++b) {
        // The row's bits from this byte on; the map ends with the row's last bit at the latest.
        const uint64_t left = width - 8 * static_cast<uint64_t>(b);
        unsigned value = static_cast<unsigned>(from[b]) << shift;
        if (shift != 0 && left > 8 - shift) {
            value |= static_cast<unsigned>(from[b + 1]) >> (8 - shift);
        }
        value = (value ^ flip) & 0xFFu;
        if (left < 8) {
            value &= (0xFFu << (8 - left)) & 0xFFu;
        }
        row[b] = static_cast<unsigned char>(value);
    }
}

std::vector<unsigned char> PackedRows(const BitMapPage &page, bool invert, std::size_t rowBytes) {
    std::vector<unsigned char> packed(rowBytes * page.height);
    for (uint32_t y = 0; y < page.height; ++y) {
        PackRow(page.bitMap, static_cast<uint64_t>(y) * page.width, page.width, invert,
                packed.data() + rowBytes * y);
    }
    return packed;
}

void EncodePngTo(std::FILE *stream, const std::string &name, uint32_t width, uint32_t height,
                 int bitDepth, int xDpi, int yDpi, unsigned char *data, std::size_t rowBytes) {
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y) {
        rows[y] = data + rowBytes * y;
    }
    PngWriteState state;
    state.stream = stream;
    if (!EncodePng(&state, width, height, bitDepth, xDpi, yDpi, rows.data())) {
        if (state.writeError != 0) {
            throw FileErrnoFailure(name, "cannot write PNG", state.writeError);
        }
        throw FileFailure(name, std::string("cannot write PNG (") + state.errors.message + ")");
    }
}

struct MemoryStream {
    char *data = nullptr;
    std::size_t size = 0;
    std::FILE *stream = nullptr;
    MemoryStream() : stream(open_memstream(&data, &size)) {
        if (stream == nullptr) {
            throw Failure("out of memory for the report");
        }
    }
    ~MemoryStream() {
        if (stream != nullptr) {
            std::fclose(stream);
        }
        std::free(data);
    }
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;
    std::string Take() {
        std::fclose(stream);
        stream = nullptr;
        return std::string(data, size);
    }
};

}  // namespace

bool IsRawInput(const std::string &path, bool rawInput) {
    return rawInput || Lower(std::filesystem::path(path).extension().string()) == ".raw";
}

std::vector<unsigned char> ReadInputFile(const std::string &path, uint64_t memoryBytes) {
    InputFile file(path);
    if (file.Length() > memoryBytes) {
        throw FileFailure(path, "its " + std::to_string(file.Length()) +
                                    " bytes do not fit in the memory available");
    }
    return file.ReadAll();
}

uint64_t InputFileLength(const std::string &path) {
    return InputFile(path).Length();
}

uint64_t WriteByteMap(PendingFile &file, const std::vector<unsigned char> &bits, uint64_t pixels) {
    std::array<std::array<unsigned char, 8>, 256> bytes{};
    for (unsigned value = 0; value < 256; ++value) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            bytes[value][bit] = (value & (0x80u >> bit)) != 0 ? 0xFF : 0x00;
        }
    }
    constexpr std::size_t kPiece = 1 << 16;
    std::vector<unsigned char> piece;
    piece.reserve(kPiece);
    uint64_t white = 0;
    for (uint64_t at = 0; at < pixels; at += 8) {
        const unsigned char value = bits[static_cast<std::size_t>(at / 8)];
        const auto count = static_cast<std::ptrdiff_t>(std::min<uint64_t>(8, pixels - at));
        // The low bits of a partial last byte are 0, so they add no white.
        white += static_cast<uint64_t>(std::popcount(value));
        piece.insert(piece.end(), bytes[value].begin(), bytes[value].begin() + count);
        if (piece.size() + 8 > kPiece) {
            file.Write(piece.data(), piece.size());
            piece.clear();
        }
    }
    file.Write(piece.data(), piece.size());
    return white;
}

void WriteBitMap(PendingFile &file, MapFormat format, const BitMapPage &page) {
    const std::size_t rowBytes = (static_cast<std::size_t>(page.width) + 7) / 8;
    std::vector<unsigned char> packed = PackedRows(page, format == MapFormat::kPbm, rowBytes);
    if (format == MapFormat::kPbm) {
        file.Write("P4\n# velloris bit map, 1 = black\n" + std::to_string(page.width) + " " +
                   std::to_string(page.height) + "\n");
        file.Write(packed.data(), packed.size());
        file.Close();
        return;
    }
    EncodePngTo(file.Open(), file.FinalPath(), page.width, page.height, 1, page.xDpi, page.yDpi,
                packed.data(), rowBytes);
    file.Close();
}

namespace {

// The libtiff handle of a TIFF map whose pages are written one by one: kept open from page to
// page, libtiff knows where the last directory is, so that each page costs the same. (Opening
// the file again for each page had libtiff walk the whole chain of directories to link the new
// one, in time growing with the pages before it.)
class TiffMapWriter : public PendingFile::Writer {
  public:
    TiffMapWriter(const PendingFile &file, bool first)
        : name_(file.FinalPath()), temp_(file.TempPath()) {
        // The handle's own handlers keep libtiff's messages: the failure the tool reports is
        // its own, and libtiff's process-wide handlers stay as they are.
        const TIFFErrorHandlerExtR keep = [](TIFF *, void *writer, const char *, const char *format,
                                             va_list args) {
            char text[512];
            std::vsnprintf(text, sizeof text, format, args);
            static_cast<TiffMapWriter *>(writer)->lastMessage_ = text;
            return 1;  // dealt with: the process-wide handler is not called
        };
        TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
        if (options == nullptr) {
            throw std::bad_alloc();
        }
        TIFFOpenOptionsSetErrorHandlerExtR(options, keep, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options, keep, this);
        tiff_ = TIFFOpenExt(temp_.c_str(), first ? "w" : "a", options);
        TIFFOpenOptionsFree(options);
        if (tiff_ == nullptr) {
            throw FileFailure(name_, "cannot write the TIFF");
        }
    }
    ~TiffMapWriter() override {
        if (tiff_ != nullptr) {
            TIFFClose(tiff_);
        }
    }
    TiffMapWriter(const TiffMapWriter &) = delete;
    TiffMapWriter &operator=(const TiffMapWriter &) = delete;

    TIFF *Handle() const { return tiff_; }

    void Finish() override {
        TIFF *closing = tiff_;
        tiff_ = nullptr;
        TIFFClose(closing);
        struct stat status {};
        if (stat(temp_.c_str(), &status) != 0 || status.st_size == 0) {
            throw FileFailure(name_, "cannot write the TIFF");
        }
    }

  private:
    std::string name_;
    std::string temp_;
    std::string lastMessage_;  // libtiff's last error or warning on the handle
    TIFF *tiff_ = nullptr;
};

}  // namespace

void WriteTiffPage(PendingFile &file, const BitMapPage &page, bool first) {
    // libtiff directly rather than Leptonica, which writes 300 dpi when none is known.
    file.Close();
    auto *writer = dynamic_cast<TiffMapWriter *>(file.KeptWriter());
    if (first || writer == nullptr) {
        file.KeepWriter(nullptr);  // an earlier handle closed before the file is opened again
        auto opened = std::make_unique<TiffMapWriter>(file, first);
        writer = opened.get();
        file.KeepWriter(std::move(opened));
    }
    TIFF *t = writer->Handle();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, page.height);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    if (page.xDpi > 0 && page.yDpi > 0) {
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(page.xDpi));
        TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(page.yDpi));
    }
    const std::size_t rowBytes = (static_cast<std::size_t>(page.width) + 7) / 8;
    std::vector<unsigned char> packed = PackedRows(page, true, rowBytes);
    for (uint32_t y = 0; y < page.height; ++y) {
        if (TIFFWriteScanline(t, packed.data() + rowBytes * y, y, 0) < 0) {
            throw FileFailure(file.FinalPath(), "cannot write the TIFF");
        }
    }
    if (TIFFWriteDirectory(t) == 0) {
        throw FileFailure(file.FinalPath(), "cannot write the TIFF");
    }
}

void FinishTiffMap(PendingFile &file) {
    file.FinishWriter();
}

namespace {

// Leptonica sizes a PDF page from one resolution; a page with none is placed as a 300 dpi scan.
constexpr int kPdfDefaultDpi = 300;

// Leptonica dates the PDF by the clock, so that two runs over the same pages differ. The date is
// that of $SOURCE_DATE_EPOCH (seconds since 1970, UTC) when it is set, as reproducible builds
// do; otherwise the entry is blanked out, the file then having no creation date. Either way it
// keeps its length: the cross-reference table's offsets stay right.
void SetPdfDate(l_uint8 *data, std::size_t length) {
    static const char kKey[] = "/CreationDate (D:";
    const std::size_t keyLength = sizeof kKey - 1;
    // "D:YYYYMMDDHHMMSS" then Leptonica's zone, up to the closing parenthesis.
    const auto *begin = reinterpret_cast<const char *>(data);
    const char *end = begin + length;
    const char *key = std::search(begin, end, kKey, kKey + keyLength);
    if (key == end) {
        return;
    }
    const char *close = std::find(key + keyLength, end, ')');
    if (close == end || close - key - static_cast<std::ptrdiff_t>(keyLength) < 14) {
        return;
    }
    char *entry = reinterpret_cast<char *>(data) + (key - begin);
    const std::size_t entryLength = static_cast<std::size_t>(close - key) + 1;
    const char *epochText = std::getenv("SOURCE_DATE_EPOCH");
    char *last = nullptr;
    errno = 0;
    const long long epoch = epochText != nullptr ? std::strtoll(epochText, &last, 10) : -1;
    std::tm when{};
    const auto seconds = static_cast<std::time_t>(epoch);
    if (epochText != nullptr && *epochText != '\0' && *last == '\0' && errno == 0 && epoch >= 0 &&
        epoch < 253402300800LL && gmtime_r(&seconds, &when) != nullptr) {
        char digits[64];
        std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d", when.tm_year + 1900,
                      when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
        std::memcpy(entry + keyLength, digits, 14);
    } else {
        std::memset(entry, ' ', entryLength);
    }
}

// Until the file is finished, its temporary file holds each page as a whole one-page PDF behind
// an 8-byte length: Leptonica joins one-page PDFs of its own making, and a page is then never held
// in memory after it is written.
void AppendPdfBlob(PendingFile &file, const unsigned char *data, std::size_t length) {
    unsigned char header[8];
    for (int i = 0; i < 8; ++i) {
        header[i] = static_cast<unsigned char>((static_cast<uint64_t>(length) >> (8 * i)) & 0xFFu);
    }
    file.Write(header, sizeof header);
    file.Write(data, length);
}

struct PixDeleter {
    void operator()(PIX *pix) const { pixDestroy(&pix); }
};

}  // namespace

namespace {

// A one-page PDF of `pix` (1 bit, 1 = black) as a Group 4 image on a page of its size at `dpi`
// (300 when 0). `where` names the file it is for in a message. Leptonica makes the Group 4 data
// through libtiff, as it reads a .tif map back for --pdf, on handles of its own with libtiff's
// process-wide handlers: the tool's maps are its own and read and write without a message.
std::string OnePagePdf(PIX *pix, int dpi, const std::string &where) {
    l_uint8 *data = nullptr;
    size_t length = 0;
    if (pixConvertToPdfData(pix, L_G4_ENCODE, 0, &data, &length, 0, 0,
                            dpi > 0 ? dpi : kPdfDefaultDpi, nullptr, nullptr, 0) != 0 ||
        data == nullptr) {
        throw FileFailure(where, "cannot write the PDF page");
    }
    std::string page(reinterpret_cast<const char *>(data), length);
    lept_free(data);
    return page;
}

}  // namespace

std::string PdfPage(const BitMapPage &page, const std::string &where) {
    std::unique_ptr<PIX, PixDeleter> pix(
        pixCreate(static_cast<l_int32>(page.width), static_cast<l_int32>(page.height), 1));
    if (!pix) {
        throw FileFailure(where, "out of memory for the PDF page");
    }
    // Leptonica's 1-bit pixels are 1 = black, packed in 32-bit words of the machine's order.
    const std::size_t rowBytes = (static_cast<std::size_t>(page.width) + 7) / 8;
    const std::vector<unsigned char> packed = PackedRows(page, true, rowBytes);
    l_uint32 *words = pixGetData(pix.get());
    const auto wordsPerLine = static_cast<std::size_t>(pixGetWpl(pix.get()));
    for (uint32_t y = 0; y < page.height; ++y) {
        std::memcpy(words + wordsPerLine * y, packed.data() + rowBytes * y, rowBytes);
    }
    pixEndianByteSwap(pix.get());
    return OnePagePdf(pix.get(), page.xDpi, where);
}

std::string PdfPageOfMapFile(const std::string &path, int tiffPage, uint32_t width,
                             uint32_t height) {
    // Leptonica reads a 1-bit grey PNG as 1 = black, as its own 1-bit pixels are, and takes the
    // dpi from pHYs or the TIFF's resolution tags: the page comes out as it went in.
    std::unique_ptr<PIX, PixDeleter> pix(tiffPage >= 0 ? pixReadTiff(path.c_str(), tiffPage)
                                                       : pixRead(path.c_str()));
    if (!pix || pixGetDepth(pix.get()) != 1 || pixGetColormap(pix.get()) != nullptr ||
        static_cast<uint32_t>(pixGetWidth(pix.get())) != width ||
        static_cast<uint32_t>(pixGetHeight(pix.get())) != height) {
        return {};
    }
    return OnePagePdf(pix.get(), pixGetXRes(pix.get()), path);
}

void AppendPdfPage(PendingFile &file, const std::string &onePagePdf, bool first) {
    if (first) {
        file.Open();
    }
    AppendPdfBlob(file, reinterpret_cast<const unsigned char *>(onePagePdf.data()),
                  onePagePdf.size());
}

void WritePdfPage(PendingFile &file, const BitMapPage &page, bool first) {
    AppendPdfPage(file, PdfPage(page, file.FinalPath()), first);
}

void FinishPdf(PendingFile &file, const std::vector<std::size_t> &order) {
    file.Close();
    const std::vector<unsigned char> blobs = InputFile(file.TempPath()).ReadAll();
    struct PtraDeleter {
        void operator()(L_PTRA *pa) const {
            // The byte arrays go with it.
            l_int32 last = -1;
            ptraGetMaxIndex(pa, &last);
            for (l_int32 i = 0; i <= last; ++i) {
                auto *ba = static_cast<L_BYTEA *>(ptraRemove(pa, i, L_NO_COMPACTION));
                l_byteaDestroy(&ba);
            }
            L_PTRA *owned = pa;
            ptraDestroy(&owned, FALSE, FALSE);
        }
    };
    std::unique_ptr<L_PTRA, PtraDeleter> pages(ptraCreate(0));
    if (!pages) {
        throw FileFailure(file.FinalPath(), "out of memory for the PDF");
    }
    // Where each page is in the file, in the order they were added.
    std::vector<std::pair<std::size_t, std::size_t>> places;
    for (std::size_t at = 0; at < blobs.size();) {
        uint64_t length = 0;
        for (int i = 0; i < 8 && at + 8 <= blobs.size(); ++i) {
            length |= static_cast<uint64_t>(blobs[at + static_cast<std::size_t>(i)]) << (8 * i);
        }
        if (at + 8 > blobs.size() || length > blobs.size() - at - 8) {
            throw FileFailure(file.FinalPath(), "the PDF's pages were cut short");
        }
        places.emplace_back(at + 8, static_cast<std::size_t>(length));
        at += 8 + static_cast<std::size_t>(length);
    }
    const std::size_t count = order.empty() ? places.size() : order.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t which = order.empty() ? i : order[i];
        if (which >= places.size()) {
            throw FileFailure(file.FinalPath(), "the PDF's pages were cut short");
        }
        L_BYTEA *ba = l_byteaInitFromMem(blobs.data() + places[which].first, places[which].second);
        if (ba == nullptr || ptraAdd(pages.get(), ba) != 0) {
            l_byteaDestroy(&ba);
            throw FileFailure(file.FinalPath(), "out of memory for the PDF");
        }
    }
    l_uint8 *data = nullptr;
    size_t length = 0;
    if (ptraConcatenatePdfToData(pages.get(), nullptr, &data, &length) != 0 || data == nullptr) {
        throw FileFailure(file.FinalPath(), "cannot join the PDF's pages");
    }
    SetPdfDate(data, length);
    try {
        file.Open();
        file.Write(data, length);
        file.Close();
    } catch (...) {
        lept_free(data);
        throw;
    }
    lept_free(data);
}

std::string GreyPng(const unsigned char *pixels, uint32_t width, uint32_t height) {
    std::vector<unsigned char> copy(pixels, pixels + static_cast<std::size_t>(width) * height);
    MemoryStream memory;
    EncodePngTo(memory.stream, "report", width, height, 8, 0, 0, copy.data(), width);
    return memory.Take();
}

}  // namespace vcli
