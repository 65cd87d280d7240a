// The page layer's C interface (velloris_pages.h) over the reader and the map methods. Every
// call works on copies it owns and writes the caller's buffers only once it has succeeded, so
// that a failure leaves them as they were; exceptions of the C++ code below stop here.
#include "velloris_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "autothreshold/threshold_search.h"
#include "pages/image_reader.h"
#include "pages/page_methods.h"

// The opaque handle a caller holds between opening an image and freeing it. It owns the encoded
// image, and pages are decoded from it anew at each call of velloris_pages_decode; no grey pixels
// are kept here.
struct velloris_pages {
    vpages::EncodedImage image;
};

namespace {

using vpages::GreyPage;

// Puts a message into the caller's fixed buffer, cut to fit and ended by a zero byte. A null
// reason means the caller wants no text. Successful calls pass "" so that a message left by an
// earlier failure does not remain.
void Say(velloris_pages_reason *reason, const std::string &text) {
    if (reason == nullptr) {
        return;
    }
    // One byte is held back for the ending zero, so a text as long as the buffer loses its last
    // character.
    const std::size_t n = std::min(text.size(), sizeof reason->text - 1);
    std::memcpy(reason->text, text.data(), n);
    reason->text[n] = '\0';
}

// The same cut as in Say, for the fixed text fields of the result structs. N comes from the array
// itself, so a field that is resized needs no change here.
template <std::size_t N>
void Copy(char (&field)[N], const std::string &text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The status of a reader's exception, its text the reason.
velloris_pages_status Failed(const std::exception &e, velloris_pages_reason *reason) {
    // The exception's own text goes in first and stays for all the cases below but one: what() of
    // a bad_alloc says little to a user, so it is overwritten.
    Say(reason, e.what());
    if (dynamic_cast<const std::bad_alloc *>(&e) != nullptr) {
        Say(reason, "no memory");
        return VELLORIS_PAGES_NO_MEMORY;
    }
    if (dynamic_cast<const vpages::NotAnImageError *>(&e) != nullptr) {
        return VELLORIS_PAGES_NOT_AN_IMAGE;
    }
    if (dynamic_cast<const vpages::TooLargeError *>(&e) != nullptr) {
        return VELLORIS_PAGES_TOO_LARGE;
    }
    if (dynamic_cast<const vpages::OverMemoryError *>(&e) != nullptr) {
        return VELLORIS_PAGES_OVER_MEMORY;
    }
    // Tested after the more specific errors, since dynamic_cast also matches a base class: a
    // specific error that derives from ImageError would otherwise be reported as damage.
    if (dynamic_cast<const vpages::ImageError *>(&e) != nullptr) {
        return VELLORIS_PAGES_DAMAGED;
    }
    return VELLORIS_PAGES_FAILED;
}

// Turns the C struct into the reader's limits. A null struct, or a zero in a field, keeps the
// reader's own default, so a caller can clear the struct and set just the fields it cares about.
vpages::ReadLimits Limits(const velloris_read_limits *given) {
    vpages::ReadLimits limits;
    if (given == nullptr) {
        return limits;
    }
    if (given->max_pixels != 0) {
        // A larger request is lowered to 2^32 - 1 pixels, the most that GreyFits accepts when the
        // decoded page is handed back to the map calls.
        limits.maxPixels = std::min<uint64_t>(given->max_pixels, 0xFFFFFFFFu);
    }
    if (given->max_pixels_unbounded != 0) {
        limits.maxPixelsUnbounded = given->max_pixels_unbounded;
    }
    if (given->memory_bytes != 0) {
        limits.memoryBytes = given->memory_bytes;
    }
    // With a window given, the reader can count the memory of Sauvola's map for a page's size
    // along with its own. The settings are captured by value, because the function outlives this
    // call inside the limits.
    if (given->sauvola_window != 0) {
        vpages::SauvolaSettings sauvola;
        // Bounded before the cast, so that a huge unsigned window cannot become a negative int.
        sauvola.window = static_cast<int>(std::min(given->sauvola_window, 1u << 20));
        limits.mapMemory = [sauvola](uint32_t width, uint32_t height) {
            return vpages::SauvolaMemory(width, height, sauvola);
        };
    }
    return limits;
}

// Bytes of a row of `width` pixels packed eight to a byte, in 64 bits: a width near 2^32 must
// not wrap to a row of no bytes.
uint64_t RowBytes(uint32_t width) {
    // Width 10 gives 17 / 8 = 2 bytes. In 32 bits, width 4294967295 plus 7 would wrap to 6 and
    // give 0, and a stride of 0 would then pass the callers' checks.
    return (static_cast<uint64_t>(width) + 7) / 8;
}

// How ReadWhole ended. The two failures are kept apart because velloris_pages_open_file reports
// them with different statuses.
enum class Read { kWhole, kUnreadable, kTooLarge };

// A file's bytes, read to its end whatever size it reports (pipes and /proc files report 0).
Read ReadWhole(const char *path, uint64_t most, std::vector<unsigned char> &bytes,
               std::string &why) {
    // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts during
    // the read.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return Read::kUnreadable;
    }
    struct stat st {};
    // On Linux a folder opens for reading without complaint and fails only at read, so it is
    // caught here to give a plainer message.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        why = "it is a folder";
        return Read::kUnreadable;
    }
    // The reported size is just a hint that spares regrowing the vector. It is capped by the
    // limit, so a huge sparse file does not reserve its full size, and the loop below still
    // decides where the file ends.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        bytes.reserve(
            static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), most)));
    }
    std::vector<unsigned char> piece(1 << 16);
    for (;;) {
        const ssize_t got = ::read(fd, piece.data(), piece.size());
        // A signal that arrived before any byte was read is no error; the same read is tried
        // again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // The text is taken before close, which may set errno itself.
            why = std::strerror(errno);
            ::close(fd);
            return Read::kUnreadable;
        }
        if (got == 0) {
            break;
        }
        // Checked before the bytes are added, so the vector does not grow past the limit. A file
        // of exactly `most` bytes passes, since the read after its last byte returns 0 and ends
        // the loop.
        if (bytes.size() + static_cast<std::size_t>(got) > most) {
            why = "its bytes do not fit in the memory the limits give";
            ::close(fd);
            return Read::kTooLarge;
        }
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
    }
    ::close(fd);
    return Read::kWhole;
}

// The common end of both open calls. It takes the bytes by value and moves them into the image, so
// the encoded file is not held twice. The caller's pointer is set only once the image has been
// built; on failure it keeps its old value.
velloris_pages_status Open(std::vector<unsigned char> bytes, const velloris_read_limits *limits,
                           velloris_pages **pages, velloris_pages_reason *reason) {
    try {
        auto opened = std::unique_ptr<velloris_pages>(
            new velloris_pages{vpages::EncodedImage(std::move(bytes), Limits(limits))});
        *pages = opened.release();
        Say(reason, "");
        return VELLORIS_PAGES_OK;
    } catch (const std::exception &e) {
        return Failed(e, reason);
    }
}

// The precondition shared by the calls that take a grey page. An empty page is valid whatever its
// pointer and stride, so what follows must not read pixels before checking for it. For other pages
// the pixel count is held below 2^32, which lets later code multiply width by height in 32 bits.
bool GreyFits(const velloris_grey *page) {
    if (page == nullptr) {
        return false;
    }
    // Multiplied in 64 bits: 65536 x 65536 would be 0 in 32 bits and pass for an empty page.
    const uint64_t pixels = static_cast<uint64_t>(page->width) * page->height;
    if (pixels == 0) {
        return true;
    }
    return page->pixels != nullptr && page->stride >= page->width && pixels <= 0xFFFFFFFFu;
}

// The page as the methods take it, its rows one after another: the caller's pixels read in
// place when their rows follow each other already (no copy of a page beside the caller's), else
// a copy.
struct Rows {
    // Stays empty when the caller's rows could be read in place.
    std::vector<unsigned char> copy;
    // Points into `copy` or into the caller's pixels and owns neither, so the Rows object and the
    // caller's page must both outlive its use.
    vpages::GreyView view;
};

void Gather(const velloris_grey &page, bool widthKnown, Rows &rows) {
    const std::size_t pixels = static_cast<std::size_t>(page.width) * page.height;
    // The pointer of an empty page is not looked at, as GreyFits does not check it.
    const unsigned char *first = pixels == 0 ? nullptr : page.pixels;
    // A page of a single row has no gap to close whatever its stride, so it too is read in place.
    // For 3 rows of 100 pixels at stride 128, 300 bytes are made and row 2 moves from offset 256
    // to offset 200.
    if (pixels != 0 && page.stride != page.width && page.height > 1) {
        rows.copy.resize(pixels);
        for (uint32_t y = 0; y < page.height; ++y) {
            std::memcpy(rows.copy.data() + static_cast<std::size_t>(y) * page.width,
                        page.pixels + static_cast<std::size_t>(y) * page.stride, page.width);
        }
        first = rows.copy.data();
    }
    const std::span<const unsigned char> all(first, pixels);
    if (widthKnown) {
        rows.view = vpages::GreyView(all, page.width, page.height);
    } else {
        // Without a known width the whole page is one long row. An empty page gets height 0, so
        // that width and height still agree with the number of pixels.
        rows.view = vpages::GreyView(all, static_cast<uint32_t>(pixels), pixels == 0 ? 0 : 1);
    }
}

// ChooseMethod does not return kGiven, so the default case stands for the driver alone;
// velloris_threshold_map writes VELLORIS_METHOD_GIVEN into its result without coming through here.
velloris_method Public(vpages::MapMethod method) {
    switch (method) {
        case vpages::MapMethod::kOtsu:
            return VELLORIS_METHOD_OTSU;
        case vpages::MapMethod::kSauvola:
            return VELLORIS_METHOD_SAUVOLA;
        default:
            return VELLORIS_METHOD_DRIVER;
    }
}

velloris_set_aside_reason Public(vpages::SetAsideReason why) {
    switch (why) {
        case vpages::SetAsideReason::kNoValley:
            return VELLORIS_SET_ASIDE_NO_VALLEY;
        case vpages::SetAsideReason::kOneColour:
            return VELLORIS_SET_ASIDE_ONE_COLOUR;
        case vpages::SetAsideReason::kLittleWhite:
            return VELLORIS_SET_ASIDE_LITTLE_WHITE;
        case vpages::SetAsideReason::kDarkBackground:
            return VELLORIS_SET_ASIDE_DARK_BACKGROUND;
        case vpages::SetAsideReason::kMoreBlack:
            return VELLORIS_SET_ASIDE_MORE_BLACK;
        case vpages::SetAsideReason::kNoneFound:
        // velloris_page_map skips the method that was taken, the one entry with kNone, before it
        // asks for a reason. The case is listed so that the switch covers the whole enum.
        case vpages::SetAsideReason::kNone:
            break;
    }
    return VELLORIS_SET_ASIDE_NONE_FOUND;
}

// A map in the driver's packing (one stream of bits) put into rows padded to whole bytes.
void PadRows(const std::vector<unsigned char> &stream, uint32_t width, uint32_t height,
             unsigned char *bits, std::size_t stride) {
    const std::size_t rowBytes = (static_cast<std::size_t>(width) + 7) / 8;
    for (uint32_t y = 0; y < height; ++y) {
        unsigned char *out = bits + static_cast<std::size_t>(y) * stride;
        // The row's first bit in the stream. In 64 bits, as a page may have close to 2^32 pixels.
        const uint64_t start = static_cast<uint64_t>(y) * width;
        const unsigned shift = static_cast<unsigned>(start % 8);
        const unsigned char *in = stream.data() + start / 8;
        const uint64_t streamBytes = stream.size();
        for (std::size_t b = 0; b < rowBytes; ++b) {
            // Each output byte joins the low bits of one stream byte to the high bits of the next.
            // In a map 10 wide, row 1 starts at bit 10: shift is 2 and `in` is at byte 1, so
            // out[0] takes the last 6 bits of byte 1 and the first 2 of byte 2.
            unsigned value = static_cast<unsigned>(in[b]) << shift;
            // The next byte is read only if the stream has one. In a 10 x 2 map of 20 bits, or 3
            // bytes, the last row's second byte would otherwise read byte 3. With shift 0 the byte
            // is complete already.
            if (shift != 0 && start / 8 + b + 1 < streamBytes) {
                value |= static_cast<unsigned>(in[b + 1]) >> (8 - shift);
            }
            out[b] = static_cast<unsigned char>(value & 0xFFu);
        }
        // The last byte also picked up the start of the next row; those bits are cleared. For
        // width 10 the mask is 0xC0, which keeps 2 pixels. A width that is a multiple of 8, or 0,
        // has nothing to clear, and at 0 there is no last byte to touch.
        if (width % 8 != 0) {
            out[rowBytes - 1] &= static_cast<unsigned char>(0xFFu << (8 - width % 8));
        }
    }
}

bool SettingsValid(const velloris_page_settings &s) {
    // velloris_page_map casts this number straight to vpages::Method, so both enums must number
    // the methods alike. The bounds on k are written as conditions to meet, which a NaN fails, and
    // the window's upper bound makes its later cast to int exact.
    return s.method >= VELLORIS_METHOD_AUTO && s.method <= VELLORIS_METHOD_SAUVOLA &&
           s.window >= 5 && s.window <= (1u << 20) && s.k >= 0.0 && s.k <= 1.0;
}

// Where a map goes: the caller's bit map and byte map, each NULL or with its stride (bits_stride
// VELLORIS_BITS_RUN_ON: rows run on).
struct MapOut {
    // Rows of whole bytes at bitsStride, or one unbroken run of bits; NULL when no bit map is
    // wanted.
    unsigned char *bits;
    std::size_t bitsStride;
    // One byte per pixel, 0xFF for white and 0x00 for black; NULL when no byte map is wanted.
    unsigned char *bytes;
    std::size_t bytesStride;
};

// The map of `grey` at `threshold` (Sauvola's when empty), its white share and whether it lost
// the page, into `out`; then, with everything made, the caller's buffers and `result`. Throws
// what the methods throw.
velloris_pages_status MakeMap(const vpages::GreyView &grey, const vpages::PageFacts &facts,
                              std::optional<int> threshold, const vpages::SauvolaSettings &sauvola,
                              const MapOut &to, velloris_page_result &out,
                              velloris_page_result *result, velloris_pages_reason *reason) {
    const uint32_t width = grey.width;
    const uint32_t height = grey.height;
    unsigned char *bits = to.bits;
    unsigned char *bytes = to.bytes;
    const std::size_t bits_stride = to.bitsStride;
    const std::size_t bytes_stride = to.bytesStride;
    std::vector<unsigned char> stream;  // Sauvola's map, in the driver's packing
    uint64_t white = 0;
    if (threshold) {
        out.threshold = *threshold;
        // White when p > 255 - threshold: the histogram counts them exactly.
        const int cut = std::clamp(255 - out.threshold, -1, 255);
        // Threshold 213 gives a cut of 42, so the levels 43 to 255 count as white, 213 of them.
        // Threshold 0 gives a cut of 255 and no white at all; the clamp keeps the index inside the
        // histogram for a threshold out of range.
        for (int v = cut + 1; v < 256; ++v) {
            white += facts.histogram[static_cast<std::size_t>(v)];
        }
    } else {
        // Tells the caller that no single threshold describes this map.
        out.threshold = -1;
        stream = vpages::SauvolaBitMap(grey, facts, sauvola);
        // Counting whole bytes is exact because SauvolaBitMap leaves the unused low bits of the
        // last byte 0.
        for (const unsigned char b : stream) {
            white += static_cast<uint64_t>(std::popcount(b));
        }
    }
    // An empty page would divide by zero; it reports 0 and, having no contrast, gets no warning
    // below.
    out.white_fraction = grey.pixels.empty()
                             ? 0.0
                             : static_cast<double>(white) / static_cast<double>(grey.pixels.size());
    const std::string lost = vpages::LostPageMessage(facts, out.white_fraction);
    out.warning = lost.empty() ? 0 : 1;
    Copy(out.warning_text, lost);

    // Only now, with everything made, the caller's buffers. A threshold's maps are the driver's
    // binarization of the page (or of each row, for rows of their own strides); it cannot fail
    // on pixels and buffers already checked. A page without pixels has maps of no bytes.
    if (threshold) {
        const std::size_t count = grey.pixels.size();
        // Binarizes n pixels from `first` on into either map or both, and puts the driver's status
        // text into the reason when that fails.
        auto cut = [&](std::size_t first, std::size_t n, unsigned char *byteMap,
                       unsigned char *bitMap) {
            const velloris_status made =
                velloris_binarize(grey.pixels.data() + first, n, out.threshold, byteMap, bitMap);
            if (made != VELLORIS_OK) {
                Say(reason, std::string("the map failed: ") + velloris_status_text(made));
            }
            return made == VELLORIS_OK;
        };
        // The bit rows still to be made. It becomes null once a run-on map is done, and the
        // choices below then deal with the byte map alone.
        unsigned char *rowBits = bits;
        // Run-on rows must come from one call over the whole page: at width 10 row 1 starts in the
        // middle of byte 1, where a call for that row alone could not begin.
        if (count != 0 && bits != nullptr && bits_stride == VELLORIS_BITS_RUN_ON) {
            if (!cut(0, count, nullptr, bits)) {
                return VELLORIS_PAGES_FAILED;
            }
            rowBits = nullptr;
        }
        // Byte rows without padding are also one run, but only if no padded bit map is due: that
        // one needs a call per row, and the byte map is then made in the same calls.
        if (count != 0 && bytes != nullptr && rowBits == nullptr && bytes_stride == width) {
            if (!cut(0, count, bytes, nullptr)) {
                return VELLORIS_PAGES_FAILED;
            }
        } else if (count != 0 && (rowBits != nullptr || bytes != nullptr)) {
            // Each row starts on a byte of its own, so the driver's packing of a single row is
            // already the padded form. Bytes between the row's end and the stride are not asked
            // for.
            for (uint32_t y = 0; y < height; ++y) {
                const std::size_t first = static_cast<std::size_t>(y) * width;
                if (!cut(first, width,
                         bytes == nullptr ? nullptr
                                          : bytes + static_cast<std::size_t>(y) * bytes_stride,
                         rowBits == nullptr
                             ? nullptr
                             : rowBits + static_cast<std::size_t>(y) * bits_stride)) {
                    return VELLORIS_PAGES_FAILED;
                }
            }
        }
        *result = out;
        // Clears the reason as the last step, after the result has been stored.
        Say(reason, "");
        return VELLORIS_PAGES_OK;
    }
    // From here on the map is Sauvola's, already finished in `stream`; what is left is copying,
    // which has no way to fail. A run-on buffer receives (pixels + 7) / 8 bytes.
    if (bits != nullptr && bits_stride == VELLORIS_BITS_RUN_ON) {
        if (!stream.empty()) {
            std::memcpy(bits, stream.data(), stream.size());
        }
    } else if (bits != nullptr) {
        PadRows(stream, width, height, bits, bits_stride);
    }
    if (bytes != nullptr) {
        for (uint32_t y = 0; y < height; ++y) {
            unsigned char *row = bytes + static_cast<std::size_t>(y) * bytes_stride;
            const uint64_t start = static_cast<uint64_t>(y) * width;
            for (uint32_t x = 0; x < width; ++x) {
                const uint64_t j = start + x;
                // The first pixel of a byte is its highest bit: pixel 10 is byte 1 under the mask
                // 0x80 >> 2 = 0x20.
                row[x] = (stream[j / 8] & (0x80u >> (j % 8))) != 0 ? 0xFF : 0x00;
            }
        }
    }
    *result = out;
    Say(reason, "");
    return VELLORIS_PAGES_OK;
}

}  // namespace

extern "C" {

// The texts are constants that the caller must not free. A number outside the enum, which C lets a
// caller pass, drops out of the switch to the last return.
const char *velloris_pages_status_text(velloris_pages_status status) {
    switch (status) {
        case VELLORIS_PAGES_OK:
            return "ok";
        case VELLORIS_PAGES_INVALID:
            return "invalid argument";
        case VELLORIS_PAGES_NO_MEMORY:
            return "out of memory";
        case VELLORIS_PAGES_UNREADABLE:
            return "the file cannot be read";
        case VELLORIS_PAGES_NOT_AN_IMAGE:
            return "not an image";
        case VELLORIS_PAGES_DAMAGED:
            return "damaged or truncated image";
        case VELLORIS_PAGES_TOO_LARGE:
            return "page too large";
        case VELLORIS_PAGES_OVER_MEMORY:
            return "page needs more memory than allowed";
        case VELLORIS_PAGES_FAILED:
            return "failed";
    }
    return "unknown status";
}

// Reads the file whole and hands the bytes to Open. Nothing of the file stays open afterwards, so
// it may be changed or deleted while the image is in use.
velloris_pages_status velloris_pages_open_file(const char *path, const velloris_read_limits *limits,
                                               velloris_pages **pages,
                                               velloris_pages_reason *reason) {
    if (path == nullptr || pages == nullptr) {
        Say(reason, "no file name or no place for the image");
        return VELLORIS_PAGES_INVALID;
    }
    std::vector<unsigned char> bytes;
    std::string why;
    // The memory limit for decoding also bounds the encoded bytes, so an endless pipe stops at the
    // limit.
    const uint64_t most = Limits(limits).memoryBytes;
    try {
        // Where size_t has 32 bits, the limit is lowered to what a vector could be asked to hold.
        const Read read = ReadWhole(
            path, std::min<uint64_t>(most, std::numeric_limits<std::size_t>::max()), bytes, why);
        if (read != Read::kWhole) {
            Say(reason, why);
            return read == Read::kTooLarge ? VELLORIS_PAGES_OVER_MEMORY : VELLORIS_PAGES_UNREADABLE;
        }
    } catch (const std::bad_alloc &) {
        Say(reason, "no memory for the file's bytes");
        return VELLORIS_PAGES_NO_MEMORY;
    }
    return Open(std::move(bytes), limits, pages, reason);
}

// Opens an image from a copy of the caller's bytes, which may be freed as soon as this returns. A
// null pointer is accepted with size 0; whether no bytes make an image is left to the reader.
velloris_pages_status velloris_pages_open_memory(const void *bytes, size_t size,
                                                 const velloris_read_limits *limits,
                                                 velloris_pages **pages,
                                                 velloris_pages_reason *reason) {
    if (pages == nullptr || (bytes == nullptr && size != 0)) {
        Say(reason, "no bytes or no place for the image");
        return VELLORIS_PAGES_INVALID;
    }
    std::vector<unsigned char> copy;
    try {
        const auto *first = static_cast<const unsigned char *>(bytes);
        copy.assign(first, first + size);
    } catch (const std::bad_alloc &) {
        Say(reason, "no memory for a copy of the bytes");
        return VELLORIS_PAGES_NO_MEMORY;
    }
    return Open(std::move(copy), limits, pages, reason);
}

// Ends the handle's life; null is allowed and does nothing.
void velloris_pages_free(velloris_pages *pages) {
    delete pages;
}

const char *velloris_pages_format(const velloris_pages *pages) {
    return pages == nullptr ? "" : pages->image.FormatName().c_str();
}

// Null counts as no pages. The valid page numbers of the other calls run from 0 to this count less
// one.
unsigned velloris_pages_count(const velloris_pages *pages) {
    return pages == nullptr ? 0u : static_cast<unsigned>(pages->image.PageCount());
}

velloris_pages_status velloris_pages_info(const velloris_pages *pages, unsigned page,
                                          velloris_page_info *info) {
    if (pages == nullptr || info == nullptr || page >= velloris_pages_count(pages)) {
        return VELLORIS_PAGES_INVALID;
    }
    try {
        // Filled in a local struct first, so that a lack of memory while describing the page
        // leaves the caller's struct as it was.
        velloris_page_info out{};
        const auto &header = pages->image.Header(static_cast<int>(page));
        out.width = header.width;
        out.height = header.height;
        out.memory_need = pages->image.MemoryNeed(static_cast<int>(page));
        Copy(out.description, pages->image.Describe(static_cast<int>(page)));
        *info = out;
        return VELLORIS_PAGES_OK;
    } catch (const std::bad_alloc &) {
        return VELLORIS_PAGES_NO_MEMORY;
    }
}

velloris_pages_status velloris_pages_decode(const velloris_pages *pages, unsigned page,
                                            unsigned char *pixels, size_t stride, double *x_dpi,
                                            double *y_dpi, velloris_pages_reason *reason) {
    if (pages == nullptr || page >= velloris_pages_count(pages)) {
        Say(reason, "no image, or no such page");
        return VELLORIS_PAGES_INVALID;
    }
    const auto &header = pages->image.Header(static_cast<int>(page));
    // Checked from the header before the decoding, which is the costly part. The buffer must hold
    // `stride` bytes for each row, with the page's pixels at the start.
    if (stride < header.width ||
        (pixels == nullptr && static_cast<uint64_t>(header.width) * header.height != 0)) {
        Say(reason, "no buffer for the pixels, or rows shorter than the page's");
        return VELLORIS_PAGES_INVALID;
    }
    try {
        const GreyPage grey = pages->image.Decode(static_cast<int>(page));
        // The caller sized its buffer by the header, so a page that decodes to other dimensions
        // must not be copied into it.
        if (grey.width != header.width || grey.height != header.height) {
            Say(reason, "the page decoded to another size than its header gives");
            return VELLORIS_PAGES_DAMAGED;
        }
        // Copied row by row, since the caller's rows may be longer than the page's; the bytes past
        // each row's end are left alone.
        for (uint32_t y = 0; y < grey.height; ++y) {
            std::memcpy(pixels + static_cast<std::size_t>(y) * stride,
                        grey.pixels.data() + static_cast<std::size_t>(y) * grey.width, grey.width);
        }
        // Either resolution may be declined with a null pointer.
        if (x_dpi != nullptr) {
            *x_dpi = grey.xDpi;
        }
        if (y_dpi != nullptr) {
            *y_dpi = grey.yDpi;
        }
        Say(reason, "");
        return VELLORIS_PAGES_OK;
    } catch (const std::exception &e) {
        return Failed(e, reason);
    }
}

// Finds Otsu's threshold alone, in the driver's convention. An empty page is no error and gives
// -1, the same mark that velloris_page_map puts into its result.
velloris_pages_status velloris_otsu(const velloris_grey *page, int *threshold) {
    if (!GreyFits(page) || threshold == nullptr) {
        return VELLORIS_PAGES_INVALID;
    }
    try {
        Rows rows;
        Gather(*page, true, rows);
        const vpages::GreyView &grey = rows.view;
        *threshold = grey.pixels.empty() ? -1 : vpages::OtsuThreshold(grey);
        return VELLORIS_PAGES_OK;
    } catch (const std::bad_alloc &) {
        return VELLORIS_PAGES_NO_MEMORY;
    } catch (const std::exception &) {
        return VELLORIS_PAGES_FAILED;
    }
}

velloris_pages_status velloris_sauvola(const velloris_grey *page, unsigned window, double k,
                                       int stretch, unsigned char *bits, size_t bits_stride,
                                       velloris_pages_reason *reason) {
    vpages::SauvolaSettings settings;
    // Lowered before the range check, because SauvolaFits in that check needs the settings; the
    // check itself tests the window as the caller gave it.
    settings.window = static_cast<int>(std::min(window, 1u << 20));
    settings.k = k;
    // GreyFits comes first since it catches a null page, which the later terms read. The test of k
    // is negated so that a NaN is refused too. With window 51 a page must be at least 53 pixels
    // each way, so an empty page is refused here as well.
    if (!GreyFits(page) || bits == nullptr || bits_stride < RowBytes(page->width) || window < 5 ||
        window > (1u << 20) || !(k >= 0.0 && k <= 1.0) ||
        !vpages::SauvolaFits(page->width, page->height, settings)) {
        Say(reason, "no page or map, a short row, or a window or k out of range for the page");
        return VELLORIS_PAGES_INVALID;
    }
    try {
        Rows rows;
        Gather(*page, true, rows);
        const vpages::GreyView &grey = rows.view;
        vpages::PageFacts facts = vpages::MeasurePage(grey, true);
        // The two values are the only facts SauvolaBitMap reads, so overwriting them affects
        // nothing but the stretch.
        if (stretch == 0) {
            facts.low = 0;
            facts.high = 0;  // no stretch: low == high leaves the grey as it is
        }
        const std::vector<unsigned char> stream = vpages::SauvolaBitMap(grey, facts, settings);
        PadRows(stream, page->width, page->height, bits, bits_stride);
        Say(reason, "");
        return VELLORIS_PAGES_OK;
    } catch (const std::exception &e) {
        const velloris_pages_status status = Failed(e, reason);
        // An ImageError here comes from the binarization and not from an encoded file, so its
        // status becomes a plain failure. The reason keeps the exception's text.
        return status == VELLORIS_PAGES_DAMAGED ? VELLORIS_PAGES_FAILED : status;
    }
}

// Window and k repeat the defaults of SauvolaSettings, and the two places must be changed
// together. velloris_page_map starts from these values when it gets no settings.
void velloris_page_settings_default(velloris_page_settings *settings) {
    if (settings == nullptr) {
        return;
    }
    settings->method = VELLORIS_METHOD_AUTO;
    settings->window = 51;
    settings->k = 0.6;
    settings->width_known = 1;
}

// The whole road for one page: Otsu's threshold, the driver's sweep, the page's facts,
// ChooseMethod's decision, then MakeMap. Both thresholds are worked out whichever method is asked
// for, as the result reports them. `bits` and `bytes` may each be null, and with both null the
// call still reports its choice.
velloris_pages_status velloris_page_map(velloris_engine *engine, const velloris_grey *page,
                                        const velloris_page_settings *settings,
                                        velloris_page_result *result, unsigned char *bits,
                                        size_t bits_stride, unsigned char *bytes,
                                        size_t bytes_stride, velloris_pages_reason *reason) {
    velloris_page_settings s;
    velloris_page_settings_default(&s);
    if (settings != nullptr) {
        s = *settings;
    }
    if (!GreyFits(page) || result == nullptr || !SettingsValid(s)) {
        Say(reason, "no page or result, a short row, or settings out of range");
        return VELLORIS_PAGES_INVALID;
    }
    // With an unknown width the maps are those of one long row, as Gather lays the page out.
    // GreyFits has bounded the product, so it does not wrap.
    const uint32_t width = s.width_known ? page->width : page->width * page->height;
    // A run-on bit map has no stride to compare. Without a known width the page's rows must follow
    // each other without gaps: 1000 x 100 pixels then count as one row of 100000, whose padded bit
    // row takes 12500 bytes.
    if ((bits != nullptr && bits_stride != VELLORIS_BITS_RUN_ON && bits_stride < RowBytes(width)) ||
        (bytes != nullptr && bytes_stride < width) ||
        (!s.width_known && page->height > 1 && page->stride != page->width)) {
        Say(reason, "a map's rows are shorter than the page's");
        return VELLORIS_PAGES_INVALID;
    }
    try {
        Rows rows;
        Gather(*page, s.width_known != 0, rows);
        const vpages::GreyView &grey = rows.view;
        velloris_page_result out{};
        out.otsu = grey.pixels.empty() ? -1 : vpages::OtsuThreshold(grey);

        // The sweep, as AutoThreshold on the same pixels.
        std::unique_ptr<velloris_engine, void (*)(velloris_engine *)> own(nullptr,
                                                                          velloris_engine_free);
        // A caller with many pages can pass one engine to reuse. Otherwise one is made for this
        // call, and `own` frees it on every way out, exceptions included.
        if (engine == nullptr) {
            own.reset(velloris_engine_new(0));
            if (!own) {
                Say(reason, "no memory for an engine");
                return VELLORIS_PAGES_NO_MEMORY;
            }
            engine = own.get();
        }
        const velloris_status swept = velloris_auto_threshold(
            engine, grey.pixels.data(), grey.pixels.size(), out.curves, &out.found);
        // Told apart from the other failures so that the caller can see that memory was the cause.
        if (swept == VELLORIS_NO_MEMORY) {
            Say(reason, "the driver ran out of memory measuring the size curve");
            return VELLORIS_PAGES_NO_MEMORY;
        }
        if (swept != VELLORIS_OK) {
            Say(reason, std::string("the size sweep failed: ") + velloris_status_text(swept));
            return VELLORIS_PAGES_FAILED;
        }

        vpages::SauvolaSettings sauvola;
        sauvola.window = static_cast<int>(s.window);
        sauvola.k = s.k;
        // Without a width there are no background blocks, so the check for a darkened background
        // passes and the other checks decide.
        const vpages::PageFacts facts = vpages::MeasurePage(grey, s.width_known != 0);
        // ChooseMethod expects an absent value, not -1, for a page without Otsu's threshold.
        const std::optional<int> otsu = out.otsu < 0 ? std::nullopt : std::optional<int>(out.otsu);
        // Decided here because ChooseMethod sees only the page's facts, not its width and height.
        const bool canSauvola =
            s.width_known != 0 && vpages::SauvolaFits(grey.width, grey.height, sauvola);
        const vpages::Choice choice = vpages::ChooseMethod(static_cast<vpages::Method>(s.method),
                                                           facts, out.found, otsu, canSauvola);

        out.method = Public(choice.method);
        Copy(out.note, choice.note);
        for (const vpages::Tried &tried : choice.tried) {
            // The method taken has an empty text and is reported in out.method instead. The
            // automatic chain sets aside two methods at most, the driver's and Otsu's, so it stays
            // within the four entries.
            if (tried.setAside.empty() || out.set_aside_count == 4) {
                continue;
            }
            velloris_set_aside &entry = out.set_aside[out.set_aside_count++];
            entry.method = Public(tried.method);
            // -1 marks a method that had no threshold, such as the driver when it found no valley.
            entry.threshold = tried.threshold.value_or(-1);
            entry.reason = Public(tried.reason);
            Copy(entry.text, tried.setAside);
        }

        return MakeMap(grey, facts, choice.threshold, sauvola,
                       {bits, bits_stride, bytes, bytes_stride}, out, result, reason);
    } catch (const std::exception &e) {
        const velloris_pages_status status = Failed(e, reason);
        return status == VELLORIS_PAGES_DAMAGED ? VELLORIS_PAGES_FAILED : status;
    }
}

// Makes the map at a threshold the caller chose, with no sweep and no checks of plausibility; the
// warning about a lost page is still given. The fields of the sweep stay zero in the result, so a
// `found` of 0 here says nothing about the page.
velloris_pages_status velloris_threshold_map(const velloris_grey *page, int threshold,
                                             int width_known, velloris_page_result *result,
                                             unsigned char *bits, size_t bits_stride,
                                             unsigned char *bytes, size_t bytes_stride,
                                             velloris_pages_reason *reason) {
    if (!GreyFits(page) || result == nullptr) {
        Say(reason, "no page or result, or a short row");
        return VELLORIS_PAGES_INVALID;
    }
    // The same rules for rows and strides as in velloris_page_map.
    const uint32_t width = width_known != 0 ? page->width : page->width * page->height;
    if ((bits != nullptr && bits_stride != VELLORIS_BITS_RUN_ON && bits_stride < RowBytes(width)) ||
        (bytes != nullptr && bytes_stride < width) ||
        (width_known == 0 && page->height > 1 && page->stride != page->width)) {
        Say(reason, "a map's rows are shorter than the page's");
        return VELLORIS_PAGES_INVALID;
    }
    try {
        Rows rows;
        Gather(*page, width_known != 0, rows);
        const vpages::GreyView &grey = rows.view;
        velloris_page_result out{};
        out.method = VELLORIS_METHOD_GIVEN;
        out.otsu = grey.pixels.empty() ? -1 : vpages::OtsuThreshold(grey);
        const vpages::PageFacts facts = vpages::MeasurePage(grey, width_known != 0);
        // A given threshold takes MakeMap's global branch, even when it is 0, so the Sauvola
        // settings are just a filler.
        return MakeMap(grey, facts, threshold, vpages::SauvolaSettings{},
                       {bits, bits_stride, bytes, bytes_stride}, out, result, reason);
    } catch (const std::exception &e) {
        const velloris_pages_status status = Failed(e, reason);
        return status == VELLORIS_PAGES_DAMAGED ? VELLORIS_PAGES_FAILED : status;
    }
}

// Searches size curves the caller already has, without pixels or an engine. `curves` must hold 4 x
// 256 values, one curve of 256 after another; no length is passed, so a shorter array cannot be
// noticed.
velloris_pages_status velloris_find_valley(const int32_t *curves, velloris_size_valley *valley) {
    if (curves == nullptr || valley == nullptr) {
        return VELLORIS_PAGES_INVALID;
    }
    int32_t table[4][256];
    // The search takes a two-dimensional table, which a flat pointer does not convert to, so the
    // 1024 values are copied into one.
    std::memcpy(table, curves, sizeof table);
    const velloris::SizeValley found = velloris::FindSizeValley(table);
    velloris_size_valley out{};
    out.has_fall = found.hasFall ? 1 : 0;
    out.fall_start = found.fallStart;
    out.fall_end = found.fallEnd;
    out.rise_count = found.riseCount;
    out.rise_end = found.riseEnd;
    out.threshold = found.threshold;
    *valley = out;
    return VELLORIS_PAGES_OK;
}

// Gives the short lower-case names, constants the caller must not free. Unlike Public above, it
// covers VELLORIS_METHOD_AUTO, which can be asked for but is not the method of a finished map.
const char *velloris_method_name(velloris_method method) {
    switch (method) {
        case VELLORIS_METHOD_AUTO:
            return "auto";
        case VELLORIS_METHOD_DRIVER:
            return "driver";
        case VELLORIS_METHOD_OTSU:
            return "otsu";
        case VELLORIS_METHOD_SAUVOLA:
            return "sauvola";
        case VELLORIS_METHOD_GIVEN:
            return "given";
    }
    return "unknown";
}

}  // extern "C"
