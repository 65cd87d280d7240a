// The page layer's C interface: what it reads, its statuses, what it leaves alone on failure,
// and its maps against the driver's own C interface on the same pixels.
#include <gtest/gtest.h>

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "velloris_engine.h"
#include "velloris_pages.h"

namespace {

// The vector holds exactly the string's characters with no terminating zero, so its size can be
// passed on as the file's length.
std::vector<unsigned char> Bytes(const std::string &text) {
    return {text.begin(), text.end()};
}

// A binary PGM of the given pixels, written by hand.
std::vector<unsigned char> Pgm(uint32_t width, uint32_t height,
                               const std::vector<unsigned char> &pixels) {
    // For 7 x 3 pixels the header is "P5\n7 3\n255\n", 11 bytes. Exactly one newline may follow
    // 255, because the pixels start at the very next byte.
    std::vector<unsigned char> file =
        Bytes("P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n");
    // The number of pixels is not checked against width and height, so the caller must pass width
    // * height of them for a whole file.
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

// A page like a scan of text: light paper with some shading, and dark strokes.
std::vector<unsigned char> TextPage(uint32_t width, uint32_t height, unsigned seed) {
    // The standard fixes mt19937's sequence for a given seed. With its raw output reduced by %
    // instead of a library distribution, a seed gives the same page everywhere.
    std::mt19937 random(seed);
    std::vector<unsigned char> page(static_cast<std::size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Paper lies in 200..246 (200 + 39 + 7 at most), so the sum never wraps in a byte and
            // stays far above the strokes' 20..49.
            page[static_cast<std::size_t>(y) * width + x] =
                static_cast<unsigned char>(200 + (x + y) % 40 + random() % 8);
        }
    }
    for (int stroke = 0; stroke < 120; ++stroke) {
        // Both sides must be more than 12: at 12 the remainder is by zero, and below it the
        // unsigned difference wraps. With x0 at most width - 13, a stroke 10 pixels long ends at
        // width - 4 or before, inside the page.
        const auto x0 = static_cast<uint32_t>(random() % (width - 12));
        const auto y0 = static_cast<uint32_t>(random() % (height - 12));
        const bool across = random() % 2 == 0;
        for (uint32_t i = 0; i < 10; ++i) {
            for (uint32_t t = 0; t < 2; ++t) {
                const uint32_t x = across ? x0 + i : x0 + t;
                const uint32_t y = across ? y0 + t : y0 + i;
                page[static_cast<std::size_t>(y) * width + x] =
                    static_cast<unsigned char>(20 + random() % 30);
            }
        }
    }
    // A ramp through every grey value along the first row, so that a map off by one threshold
    // differs somewhere.
    for (uint32_t x = 0; x < width; ++x) {
        // The ramp is drawn after the strokes so that none of them covers it. It starts at 0 and
        // ends at exactly 255; a width of 1 would divide by zero.
        page[x] = static_cast<unsigned char>(x * 255 / (width - 1));
    }
    return page;
}

// Owns the handle and frees it at the end of the scope, also when a failed ASSERT leaves the test
// early. It must not be copied: both copies would free the same handle.
struct Opened {
    velloris_pages *pages = nullptr;
    ~Opened() { velloris_pages_free(pages); }
};

TEST(PagesRead, APageComesBackAsItsGreyRowsAtTheCallersStride) {
    const uint32_t width = 7;
    const uint32_t height = 3;
    std::vector<unsigned char> pixels(width * height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // The values run from 0 to 20 * 11 = 220 without wrapping, so all 21 pixels differ and a
        // swapped row or column shows.
        pixels[i] = static_cast<unsigned char>(i * 11);
    }
    const std::vector<unsigned char> file = Pgm(width, height, pixels);
    Opened opened;
    velloris_pages_reason reason;
    ASSERT_EQ(velloris_pages_open_memory(file.data(), file.size(), nullptr, &opened.pages, &reason),
              VELLORIS_PAGES_OK)
        << reason.text;
    EXPECT_STREQ(velloris_pages_format(opened.pages), "PNM");
    EXPECT_EQ(velloris_pages_count(opened.pages), 1u);
    velloris_page_info info;
    ASSERT_EQ(velloris_pages_info(opened.pages, 0, &info), VELLORIS_PAGES_OK);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    EXPECT_GT(info.memory_need, 0u);

    // Rows are 10 bytes apart with 7 pixels in each. The 3 bytes left over hold 0xAB (171), which
    // is no multiple of 11 and so equals no pixel: an overrun or a missing write is seen either
    // way.
    const std::size_t stride = width + 3;
    std::vector<unsigned char> out(stride * height, 0xAB);
    // The start value of -1 tells a resolution written as 0 from one never written.
    double xDpi = -1;
    double yDpi = -1;
    ASSERT_EQ(velloris_pages_decode(opened.pages, 0, out.data(), stride, &xDpi, &yDpi, nullptr),
              VELLORIS_PAGES_OK);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < stride; ++x) {
            const unsigned char want = x < width ? pixels[y * width + x] : 0xAB;
            EXPECT_EQ(out[y * stride + x], want) << "x " << x << ", y " << y;
        }
    }
    EXPECT_EQ(xDpi, 0.0);  // a PGM gives none
    EXPECT_EQ(yDpi, 0.0);
}

// In the cases a limit of 0 sets no bound: the 100 x 100 page opens with every limit but the first
// at 0. The first limit bounds the pixels and the third the memory in bytes.
struct OpenCase {
    const char *name;
    std::vector<unsigned char> bytes;
    velloris_read_limits limits;
    velloris_pages_status status;
};

TEST(PagesRead, EachRefusalHasItsStatusAndReasonAndWritesNoImage) {
    const std::vector<unsigned char> page100 = Pgm(100, 100, std::vector<unsigned char>(10000, 9));
    std::vector<unsigned char> truncated = page100;
    // The file shrinks from 10015 bytes to 5015. Its 15-byte header stays whole and still promises
    // 10000 pixels where 5000 are left, so the refusal comes from comparing the two.
    truncated.resize(truncated.size() - 5000);
    // The memory limit of 20000 is above the file's own 10015 bytes, so that refusal has to count
    // more than the file itself. The pixel limit is inclusive: 10000 pixels pass at 10000 and fail
    // at 9999.
    const std::vector<OpenCase> cases = {
        {"text", Bytes("hello, this is no picture\n"), {}, VELLORIS_PAGES_NOT_AN_IMAGE},
        {"no bytes", {}, {}, VELLORIS_PAGES_NOT_AN_IMAGE},
        {"header cut short", Bytes("P5\n100"), {}, VELLORIS_PAGES_DAMAGED},
        {"more pixels than the limit", page100, {9999, 0, 0, 0}, VELLORIS_PAGES_TOO_LARGE},
        {"pixels at the limit", page100, {10000, 0, 0, 0}, VELLORIS_PAGES_OK},
        {"more than the file holds", truncated, {}, VELLORIS_PAGES_TOO_LARGE},
        {"more memory than allowed", page100, {0, 0, 20000, 0}, VELLORIS_PAGES_OVER_MEMORY},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that is only compared, never followed. Unlike a null start value, it also shows
        // a failing call that sets the handle to null.
        auto *const untouched = reinterpret_cast<velloris_pages *>(0x1);
        velloris_pages *pages = untouched;
        velloris_pages_reason reason;
        // For the case without bytes, data() may be null. With a size of 0 that is expected to be
        // no image, whereas BadArgumentsAreRefused expects a null pointer with a size of 4 to be
        // invalid.
        const velloris_pages_status status =
            velloris_pages_open_memory(c.bytes.data(), c.bytes.size(), &c.limits, &pages, &reason);
        EXPECT_EQ(status, c.status) << reason.text;
        if (status == VELLORIS_PAGES_OK) {
            // The reason starts uninitialised, so this holds only if a successful open writes an
            // empty text as well.
            EXPECT_STREQ(reason.text, "");
            // Freed by hand and only here: on the other branch the handle is still the marker,
            // which an Opened would try to free.
            velloris_pages_free(pages);
        } else {
            EXPECT_EQ(pages, untouched);
            EXPECT_STRNE(reason.text, "");
        }
    }
}

TEST(PagesRead, FilesAreReadToTheirEndAndFailuresNamed) {
    // mkdtemp writes the folder's real name over the X's, so this must be a writable array, and
    // the path can be built only after the call.
    char folder[] = "/tmp/velloris-pages-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/page.pgm";
    const std::vector<unsigned char> file = Pgm(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);

    Opened opened;
    ASSERT_EQ(velloris_pages_open_file(path.c_str(), nullptr, &opened.pages, nullptr),
              VELLORIS_PAGES_OK);
    unsigned char pixels[8] = {};
    ASSERT_EQ(velloris_pages_decode(opened.pages, 0, pixels, 4, nullptr, nullptr, nullptr),
              VELLORIS_PAGES_OK);
    // The last of the 8 pixels is checked because it is also the file's last byte: a read that
    // stopped short would miss it.
    EXPECT_EQ(pixels[7], 8);

    velloris_pages *pages = nullptr;
    velloris_pages_reason reason;
    EXPECT_EQ(velloris_pages_open_file((path + ".missing").c_str(), nullptr, &pages, &reason),
              VELLORIS_PAGES_UNREADABLE);
    EXPECT_NE(std::string(reason.text).find("No such file"), std::string::npos) << reason.text;
    // A folder exists but has no bytes to read as a file, so it shares the status of a missing
    // file.
    EXPECT_EQ(velloris_pages_open_file(folder, nullptr, &pages, &reason),
              VELLORIS_PAGES_UNREADABLE);
    // A file whose size the system gives as 0, with its bytes all the same: not an image, but
    // read (a /proc file is text).
    EXPECT_EQ(velloris_pages_open_file("/proc/self/status", nullptr, &pages, &reason),
              VELLORIS_PAGES_NOT_AN_IMAGE);
    EXPECT_NE(std::string(reason.text).find("text"), std::string::npos) << reason.text;
    // One handle went through all three failing opens, so null here means that none of them set
    // it.
    EXPECT_EQ(pages, nullptr);
    // The page goes first because rmdir removes only an empty folder.
    std::remove(path.c_str());
    rmdir(folder);
}

// libtiff's handlers belong to the host: a host that counts libtiff's errors keeps counting its
// own, and sees none of the page layer's, before and after the page layer has read TIFFs.
int hostTiffErrors = 0;
int hostTiffWarnings = 0;

// libtiff calls a plain function with no pointer of the host's, so the counts have to be globals.
// They are shared by the whole process, and the test sets them to 0 before it relies on them.
void CountTiffError(const char *, const char *, va_list) {
    ++hostTiffErrors;
}

void CountTiffWarning(const char *, const char *, va_list) {
    ++hostTiffWarnings;
}

// A file in memory with its read position, passed to libtiff as the client handle. It must outlive
// the TIFF opened on it, since the callbacks keep using its address.
struct HostTiff {
    std::vector<unsigned char> bytes;
    toff_t at = 0;
};

tmsize_t HostRead(thandle_t h, void *buffer, tmsize_t size) {
    auto *m = static_cast<HostTiff *>(h);
    // HostSeek may leave the position past the end. toff_t is unsigned, so the plain difference
    // would then wrap to a huge count; the test makes it 0.
    const toff_t left = m->at < m->bytes.size() ? m->bytes.size() - m->at : 0;
    // A read across the end is cut short: with 23 bytes held and the position at 20, a request for
    // 8 copies 3 and returns 3, which is how libtiff learns that the data ended.
    const toff_t n = std::min<toff_t>(left, static_cast<toff_t>(size));
    std::memcpy(buffer, m->bytes.data() + m->at, n);
    m->at += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t HostWrite(thandle_t, void *, tmsize_t) {
    return 0;
}
toff_t HostSeek(thandle_t h, toff_t offset, int whence) {
    auto *m = static_cast<HostTiff *>(h);
    // The position is not held to the buffer. A step back arrives as a large unsigned offset, and
    // the wrapping addition still lands on the right place.
    m->at = whence == SEEK_SET   ? offset
            : whence == SEEK_CUR ? m->at + offset
                                 : m->bytes.size() + offset;
    return m->at;
}
// Nothing to release: the HostTiff belongs to the caller, on its stack in HostOpensGarbage.
int HostClose(thandle_t) {
    return 0;
}
toff_t HostSize(thandle_t h) {
    return static_cast<HostTiff *>(h)->bytes.size();
}

// The host's own libtiff call on bytes that are no TIFF: one error, through the host's handler.
void HostOpensGarbage() {
    HostTiff garbage{Bytes("these bytes are no TIFF")};
    // No mapping callbacks are given, so libtiff takes the bytes through HostRead. They do not
    // begin with a TIFF signature, so the open fails and reports an error through whatever handler
    // is installed.
    TIFF *tiff = TIFFClientOpen("host", "r", &garbage, HostRead, HostWrite, HostSeek, HostClose,
                                HostSize, nullptr, nullptr);
    if (tiff != nullptr) {
        TIFFClose(tiff);
    }
}

// A little-endian TIFF of a 4 x 4 grey page whose directory is as given.
std::vector<unsigned char> Tiff(const std::vector<std::vector<uint32_t>> &entries) {
    // "II" says little-endian, 42 marks a TIFF, and 8 is the offset of the directory, which
    // follows this 8-byte header at once.
    std::vector<unsigned char> file = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // Writes the low byte first, to match "II": 273 (0x0111) in 2 bytes becomes 0x11, 0x01.
    auto put = [&file](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            file.push_back(static_cast<unsigned char>(value >> (8 * i)));
        }
    };
    put(static_cast<uint32_t>(entries.size()), 2);
    // Each entry takes 12 bytes, so the seven grey entries make a file of 8 + 2 + 84 + 4 = 98
    // bytes. The entries are written as given, so the caller must list them in ascending order of
    // tag, as TIFF requires.
    for (const std::vector<uint32_t> &e : entries) {  // tag, type, value
        put(e[0], 2);
        put(e[1], 2);
        put(1, 4);
        // A short value sits in the first two bytes of the 4-byte field. In little-endian order,
        // writing all four bytes therefore suits both shorts and longs.
        put(e[2], 4);
    }
    // An offset of 0 ends the chain of directories, so the file has one page.
    put(0, 4);
    return file;
}

TEST(PagesRead, LibtiffsHandlersStayTheHosts) {
    constexpr uint32_t kShort = 3, kLong = 4;
    // Size, 8 bits a sample, no compression, black at 0, one sample a pixel and 4 rows a strip.
    // Where the strip lies (273) and how long it is (279) are left out, and only the first damaged
    // file adds them.
    const std::vector<std::vector<uint32_t>> grey = {
        {256, kShort, 4}, {257, kShort, 4}, {258, kShort, 8}, {259, kShort, 1},
        {262, kShort, 1}, {277, kShort, 1}, {278, kShort, 4}};
    std::vector<std::vector<uint32_t>> stripPastTheEnd = grey;
    // Position 5 is between 262 and 277, which keeps the tags ascending; 279 can simply go last.
    // The strip claims to start at 100000 in a file of 122 bytes, so the directory is sound and
    // only the pixels are out of reach.
    stripPastTheEnd.insert(stripPastTheEnd.begin() + 5, {273, kLong, 100000});
    stripPastTheEnd.push_back({279, kLong, 16});
    std::vector<unsigned char> countPastTheEnd = Tiff(grey);
    countPastTheEnd.resize(10);  // the directory says 7 entries and ends there
    const std::vector<std::pair<std::string, std::vector<unsigned char>>> damaged = {
        {"its strip past the end", Tiff(stripPastTheEnd)},
        {"its directory cut short", countPastTheEnd},
    };

    // The handlers go in before the page layer reads anything, so a count above 0 after the loop
    // can only come from its reads.
    TIFFSetErrorHandler(CountTiffError);
    TIFFSetWarningHandler(CountTiffWarning);
    hostTiffErrors = 0;
    hostTiffWarnings = 0;
    for (const auto &[name, bytes] : damaged) {
        SCOPED_TRACE(name);
        velloris_pages *pages = nullptr;
        velloris_pages_reason reason;
        velloris_pages_status status =
            velloris_pages_open_memory(bytes.data(), bytes.size(), nullptr, &pages, &reason);
        // The damage may come out at open or only at decode. Either is accepted, and the status of
        // the last call made is the one checked.
        if (status == VELLORIS_PAGES_OK) {
            std::vector<unsigned char> pixels(16);
            status = velloris_pages_decode(pages, 0, pixels.data(), 4, nullptr, nullptr, &reason);
            velloris_pages_free(pages);
        }
        EXPECT_EQ(status, VELLORIS_PAGES_DAMAGED) << reason.text;
    }
    EXPECT_EQ(hostTiffErrors, 0) << "the page layer's libtiff errors reached the host's handler";
    EXPECT_EQ(hostTiffWarnings, 0);

    // Counts of 0 would also result if the page layer had removed the handlers. An error of the
    // host's own shows that they still work.
    HostOpensGarbage();
    EXPECT_EQ(hostTiffErrors, 1) << "the host's own libtiff error missed its handler";
    // Still installed: setting them again gives back the host's.
    EXPECT_EQ(TIFFSetErrorHandler(nullptr), CountTiffError);
    // The setter returns the handler it replaces, which proves what was installed. Passing null
    // also leaves the process without the test's handlers.
    EXPECT_EQ(TIFFSetWarningHandler(nullptr), CountTiffWarning);

    // Set after the page layer has read TIFFs, the host's handler hears the host alone too.
    TIFFSetErrorHandler(CountTiffError);
    hostTiffErrors = 0;
    velloris_pages *pages = nullptr;
    EXPECT_EQ(velloris_pages_open_memory(countPastTheEnd.data(), countPastTheEnd.size(), nullptr,
                                         &pages, nullptr),
              VELLORIS_PAGES_DAMAGED);
    // The count of 1 below covers both opens: the page layer's failure just above must add
    // nothing, and the host's adds one.
    HostOpensGarbage();
    EXPECT_EQ(hostTiffErrors, 1);
    // The handler is global to the process, so it is taken out before later tests run.
    TIFFSetErrorHandler(nullptr);
}

TEST(PagesRead, AFileOverTheMemoryLimitIsRefusedAsFromMemory) {
    char path[] = "/tmp/velloris-pages-big-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // 40015 bytes with the header, about twice the limit, so the file's size alone is over it.
    const std::vector<unsigned char> file = Pgm(200, 200, std::vector<unsigned char>(40000, 7));
    ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fd);
    const velloris_read_limits limits{0, 0, 20000, 0};  // fewer bytes than the file has
    velloris_pages *pages = nullptr;
    velloris_pages_reason reason;
    EXPECT_EQ(velloris_pages_open_file(path, &limits, &pages, &reason), VELLORIS_PAGES_OVER_MEMORY)
        << reason.text;
    // The same limits and bytes through the other entry point must give the same status, so a
    // caller can switch between file and memory without handling a new case.
    EXPECT_EQ(velloris_pages_open_memory(file.data(), file.size(), &limits, &pages, &reason),
              VELLORIS_PAGES_OVER_MEMORY)
        << reason.text;
    EXPECT_EQ(pages, nullptr);
    std::remove(path);
}

TEST(PagesRead, BadArgumentsAreRefused) {
    velloris_pages *pages = nullptr;
    const std::vector<unsigned char> file = Pgm(2, 2, {1, 2, 3, 4});
    EXPECT_EQ(velloris_pages_open_memory(nullptr, 4, nullptr, &pages, nullptr),
              VELLORIS_PAGES_INVALID);
    EXPECT_EQ(velloris_pages_open_memory(file.data(), file.size(), nullptr, nullptr, nullptr),
              VELLORIS_PAGES_INVALID);
    EXPECT_EQ(velloris_pages_open_file(nullptr, nullptr, &pages, nullptr), VELLORIS_PAGES_INVALID);
    Opened opened;
    ASSERT_EQ(velloris_pages_open_memory(file.data(), file.size(), nullptr, &opened.pages, nullptr),
              VELLORIS_PAGES_OK);
    unsigned char out[4] = {9, 9, 9, 9};
    // The file has one page, so index 1 is the first one out of range.
    EXPECT_EQ(velloris_pages_decode(opened.pages, 1, out, 2, nullptr, nullptr, nullptr),
              VELLORIS_PAGES_INVALID);
    // A stride of 1 is less than the width of 2: rows would overlap in the output.
    EXPECT_EQ(velloris_pages_decode(opened.pages, 0, out, 1, nullptr, nullptr, nullptr),
              VELLORIS_PAGES_INVALID);
    EXPECT_EQ(velloris_pages_decode(opened.pages, 0, nullptr, 2, nullptr, nullptr, nullptr),
              VELLORIS_PAGES_INVALID);
    EXPECT_EQ(out[0], 9);
    velloris_page_info info;
    EXPECT_EQ(velloris_pages_info(opened.pages, 1, &info), VELLORIS_PAGES_INVALID);
    // 15: past the last status, within what the type holds.
    EXPECT_STREQ(velloris_pages_status_text(static_cast<velloris_pages_status>(15)),
                 "unknown status");
}

// Bit j of a row-padded map.
bool White(const std::vector<unsigned char> &bits, std::size_t stride, uint32_t x, uint32_t y) {
    // The leftmost pixel is the highest bit. For x = 10 this reads byte 1 of the row with mask
    // 0x80 >> 2 = 0x20.
    return (bits[y * stride + x / 8] & (0x80u >> (x % 8))) != 0;
}

class PageMap : public ::testing::TestWithParam<int> {};

// Whatever the chain takes, its numbers are the driver's interface's on the same pixels and its
// map is the one that method makes.
TEST_P(PageMap, AgreesWithTheDriversInterfaceOnTheSamePixels) {
    // 203 pixels take 26 bytes with 5 spare bits in the last one. The spare-bit check below needs
    // a width that is no multiple of 8, since at a multiple its mask would cover a whole byte of
    // pixels.
    const uint32_t width = 203;  // rows that do not end on a byte
    const uint32_t height = 150;
    const std::vector<unsigned char> pixels = TextPage(width, height, 7);
    velloris_grey grey{pixels.data(), width, height, width};
    velloris_page_settings settings;
    velloris_page_settings_default(&settings);
    settings.method = static_cast<velloris_method>(GetParam());

    const std::size_t stride = (width + 7) / 8 + 2;
    // Each buffer starts with a filler that shows what was written. 0x77 is neither 0x00 nor 0xFF,
    // so a grey byte left out fails the comparison.
    std::vector<unsigned char> bits(stride * height, 0x5A);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(width) * height, 0x77);
    velloris_page_result result;
    velloris_pages_reason reason;
    ASSERT_EQ(velloris_page_map(nullptr, &grey, &settings, &result, bits.data(), stride,
                                bytes.data(), width, &reason),
              VELLORIS_PAGES_OK)
        << reason.text;

    // A separate engine runs the sweep again on the same pixels, so the numbers in the result are
    // compared with a second computation and not with themselves.
    velloris_engine *engine = velloris_engine_new(1);
    ASSERT_NE(engine, nullptr);
    int32_t curves[4][256];
    int found = -1;
    ASSERT_EQ(velloris_auto_threshold(engine, pixels.data(), pixels.size(), curves, &found),
              VELLORIS_OK);
    velloris_engine_free(engine);
    EXPECT_EQ(result.found, found);
    // The table is plain 32-bit integers without padding, so comparing its 4096 bytes compares
    // every entry.
    EXPECT_EQ(std::memcmp(result.curves, curves, sizeof curves), 0);
    int otsu = 0;
    ASSERT_EQ(velloris_otsu(&grey, &otsu), VELLORIS_PAGES_OK);
    EXPECT_EQ(result.otsu, otsu);

    std::vector<unsigned char> want(stride * height, 0x5A);
    // The branch follows the method reported, not the one asked for, because the chain may choose
    // any of them and a method asked for may fall back to another.
    if (result.method == VELLORIS_METHOD_SAUVOLA) {
        EXPECT_EQ(result.threshold, -1);
        ASSERT_EQ(
            velloris_sauvola(&grey, settings.window, settings.k, 1, want.data(), stride, nullptr),
            VELLORIS_PAGES_OK);
    } else {
        ASSERT_GE(result.threshold, 0);
        for (uint32_t y = 0; y < height; ++y) {
            // Called once for each row so that every row starts on a new byte. One call over the
            // page would pack the rows without a gap, which is the layout checked further down.
            ASSERT_EQ(velloris_binarize(pixels.data() + y * width, width, result.threshold, nullptr,
                                        want.data() + y * stride),
                      VELLORIS_OK);
        }
    }
    uint64_t white = 0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            ASSERT_EQ(White(bits, stride, x, y), White(want, stride, x, y)) << x << ", " << y;
            EXPECT_EQ(bytes[y * width + x], White(want, stride, x, y) ? 0xFF : 0x00);
            white += White(want, stride, x, y) ? 1u : 0u;
        }
        // The spare bits of a row's last byte are 0; bytes past the row are not written.
        EXPECT_EQ(bits[y * stride + (width + 7) / 8 - 1] & ((1u << (8 - width % 8)) - 1), 0u);
        // The row's pixels end in byte 26 of 28, so this last byte must still hold the filler.
        EXPECT_EQ(bits[y * stride + stride - 1], 0x5A);
    }
    EXPECT_DOUBLE_EQ(result.white_fraction, static_cast<double>(white) / (width * height));
    EXPECT_EQ(result.warning, 0) << result.warning_text;

    // With bits_stride VELLORIS_BITS_RUN_ON the same map comes with its rows run on, as
    // velloris_binarize packs it, and from rows of a longer stride (the page gathered) the same
    // again.
    std::vector<unsigned char> wide(static_cast<std::size_t>(width + 5) * height, 0x33);
    for (uint32_t y = 0; y < height; ++y) {
        // The 5 bytes after each row keep 0x33, a dark grey. If they were taken for pixels they
        // would shift the rows after them and change the map.
        std::memcpy(wide.data() + y * (width + 5), pixels.data() + y * width, width);
    }
    for (const velloris_grey &from : {grey, velloris_grey{wide.data(), width, height, width + 5}}) {
        const std::size_t streamBytes = (pixels.size() + 7) / 8;
        // 30450 pixels need 3807 bytes; one more is kept to catch a write past the end.
        std::vector<unsigned char> stream(streamBytes + 1, 0x5A);
        velloris_page_result again;
        ASSERT_EQ(velloris_page_map(nullptr, &from, &settings, &again, stream.data(),
                                    VELLORIS_BITS_RUN_ON, nullptr, 0, nullptr),
                  VELLORIS_PAGES_OK);
        EXPECT_EQ(again.method, result.method);
        EXPECT_EQ(again.threshold, result.threshold);
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // Rows follow each other bit by bit: the first pixel of row 1 is bit 203, in byte
                // 25 with mask 0x10, and not the start of a byte.
                const std::size_t j = static_cast<std::size_t>(y) * width + x;
                ASSERT_EQ((stream[j / 8] & (0x80u >> (j % 8))) != 0, White(want, stride, x, y))
                    << x << ", " << y << " stride " << from.stride;
            }
        }
        // The last byte carries 30450 % 8 = 2 pixels, so its 6 low bits must be 0.
        EXPECT_EQ(stream[streamBytes - 1] & ((1u << (8 - pixels.size() % 8)) - 1), 0u);
        EXPECT_EQ(stream[streamBytes], 0x5A);  // nothing past the map
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, PageMap,
                         ::testing::Values(VELLORIS_METHOD_AUTO, VELLORIS_METHOD_DRIVER,
                                           VELLORIS_METHOD_OTSU, VELLORIS_METHOD_SAUVOLA));

TEST(PageMapRefusals, NothingIsWrittenOnFailure) {
    const std::vector<unsigned char> pixels = TextPage(64, 64, 3);
    velloris_grey grey{pixels.data(), 64, 64, 64};
    velloris_page_settings settings;
    velloris_page_settings_default(&settings);
    std::vector<unsigned char> bits(8 * 64, 0x33);
    velloris_page_result result;
    // Every byte becomes 0x44, so an untouched int reads 0x44444444, a value that no real result
    // is likely to have.
    std::memset(&result, 0x44, sizeof result);
    // All calls share one result and one map without a reset between them, so a write by an
    // earlier refusal would also show in later checks.
    const auto check = [&](const velloris_grey *page, const velloris_page_settings *s,
                           std::size_t stride) {
        EXPECT_EQ(
            velloris_page_map(nullptr, page, s, &result, bits.data(), stride, nullptr, 0, nullptr),
            VELLORIS_PAGES_INVALID);
        EXPECT_EQ(bits[0], 0x33);
        EXPECT_EQ(result.found, static_cast<int>(0x44444444));
    };
    velloris_page_settings small = settings;
    // Each bad setting is changed in its own copy, so that a refusal has one possible cause.
    small.window = 3;
    check(&grey, &small, 8);
    velloris_page_settings badK = settings;
    badK.k = 1.5;
    check(&grey, &badK, 8);
    velloris_page_settings badMethod = settings;
    badMethod.method = 9;  // as a C host may store it
    check(&grey, &badMethod, 8);
    check(&grey, &settings, 7);  // rows of 64 pixels need 8 bytes
    velloris_grey shortRows = grey;
    shortRows.stride = 63;
    check(&shortRows, &settings, 8);
    check(nullptr, &settings, 8);
    // A row so long that its bytes, counted in 32 bits, would wrap to none: refused before a
    // pixel is read.
    velloris_grey wide{pixels.data(), 0xFFFFFFFFu, 1, 0xFFFFFFFFu};
    // In 32 bits 0xFFFFFFFF + 7 wraps to 6, and 6 / 8 is 0 bytes, so a stride of 0 would look
    // sufficient. The buffer holds only 64 * 64 pixels, far fewer than the row claims.
    check(&wide, &settings, 0);
}

TEST(PageMapRows, APageWithoutPixelsHasTheFallbackAndAnEmptyMap) {
    velloris_grey none{nullptr, 0, 0, 0};
    unsigned char bits[1] = {0x5A};
    velloris_page_result result;
    velloris_page_settings settings;
    velloris_page_settings_default(&settings);
    // The driver's method is asked for by name so that the outcome does not depend on the chain:
    // without pixels there is no threshold to find, and the fallback is used.
    settings.method = VELLORIS_METHOD_DRIVER;
    ASSERT_EQ(velloris_page_map(nullptr, &none, &settings, &result, bits, 1, nullptr, 0, nullptr),
              VELLORIS_PAGES_OK);
    EXPECT_EQ(result.threshold, VELLORIS_FALLBACK_THRESHOLD);
    EXPECT_EQ(result.otsu, -1);
    EXPECT_EQ(bits[0], 0x5A);
}

TEST(PageMapRows, APageOfUnknownWidthIsOneRow) {
    const std::vector<unsigned char> pixels = TextPage(50, 40, 5);
    velloris_grey grey{pixels.data(), 50, 40, 50};
    velloris_page_settings settings;
    velloris_page_settings_default(&settings);
    settings.width_known = 0;
    // The page is a single row of 2000 pixels, 250 bytes. Rows packed one by one would take 7
    // bytes each, 280 in all, so only a map that runs on across rows can match.
    const std::size_t stride = (50 * 40 + 7) / 8;
    std::vector<unsigned char> bits(stride);
    velloris_page_result result;
    ASSERT_EQ(velloris_page_map(nullptr, &grey, &settings, &result, bits.data(), stride, nullptr, 0,
                                nullptr),
              VELLORIS_PAGES_OK);
    // No local method without rows: the chain ends on a global threshold and says why.
    EXPECT_NE(result.method, VELLORIS_METHOD_SAUVOLA);
    std::vector<unsigned char> want(stride);
    ASSERT_EQ(
        velloris_binarize(pixels.data(), pixels.size(), result.threshold, nullptr, want.data()),
        VELLORIS_OK);
    EXPECT_EQ(bits, want);
}

// A threshold given: the driver's map at it, the white share counted here from the grey values,
// Otsu's threshold beside it, and the warning only where the map is one colour.
TEST(ThresholdMap, TheMapAtTheThresholdGivenWithWhatIsSaidOfIt) {
    const uint32_t width = 203;
    const uint32_t height = 40;
    const std::vector<unsigned char> pixels = TextPage(width, height, 11);
    velloris_grey grey{pixels.data(), width, height, width};
    int otsu = 0;
    ASSERT_EQ(velloris_otsu(&grey, &otsu), VELLORIS_PAGES_OK);
    struct Case {
        int threshold;
        int warning;
    };
    // A pixel is white above 255 - threshold. At -5 and 0 that bound is 260 and 255, so none is
    // white; at 256 and 300 it is -1 and -45, so all are. Only 128 leaves both colours, and only
    // there is no warning expected.
    for (const Case c : {Case{-5, 1}, Case{0, 1}, Case{128, 0}, Case{256, 1}, Case{300, 1}}) {
        for (const int widthKnown : {1, 0}) {
            // Without a known width the same 8120 pixels are passed as one row. Everything
            // expected below is the same for both shapes.
            const velloris_grey from =
                widthKnown != 0 ? grey
                                : velloris_grey{pixels.data(), width * height, 1, width * height};
            const std::size_t streamBytes = (pixels.size() + 7) / 8;
            std::vector<unsigned char> bits(streamBytes, 0x5A);
            velloris_page_result result;
            ASSERT_EQ(velloris_threshold_map(&from, c.threshold, widthKnown, &result, bits.data(),
                                             VELLORIS_BITS_RUN_ON, nullptr, 0, nullptr),
                      VELLORIS_PAGES_OK);
            std::vector<unsigned char> want(streamBytes);
            ASSERT_EQ(
                velloris_binarize(pixels.data(), pixels.size(), c.threshold, nullptr, want.data()),
                VELLORIS_OK);
            EXPECT_EQ(bits, want) << c.threshold;
            std::size_t white = 0;
            for (const unsigned char p : pixels) {
                // The pixel is widened to int before the comparison, so a negative bound such as
                // -45 works as it should.
                white += p > 255 - c.threshold ? 1u : 0u;
            }
            EXPECT_DOUBLE_EQ(result.white_fraction,
                             static_cast<double>(white) / static_cast<double>(pixels.size()));
            EXPECT_EQ(result.method, VELLORIS_METHOD_GIVEN);
            EXPECT_EQ(result.threshold, c.threshold);
            EXPECT_EQ(result.found, 0);
            // Otsu's threshold depends only on how often each grey value occurs, so neither the
            // threshold given nor the shape of the page changes it.
            EXPECT_EQ(result.otsu, otsu);
            EXPECT_EQ(result.set_aside_count, 0u);
            EXPECT_EQ(result.warning, c.warning) << c.threshold << " " << result.warning_text;
            EXPECT_STREQ(result.note, "");
        }
    }
    EXPECT_STREQ(velloris_method_name(VELLORIS_METHOD_GIVEN), "given");
    velloris_page_result untouched;
    // Only this field is set, and only this field is read after the refused calls; the others stay
    // indeterminate.
    untouched.threshold = 7;
    EXPECT_EQ(velloris_threshold_map(nullptr, 1, 1, &untouched, nullptr, 0, nullptr, 0, nullptr),
              VELLORIS_PAGES_INVALID);
    std::vector<unsigned char> row(10);
    // A row of 203 pixels needs 26 bytes and the stride is 3. The refusal must come before any
    // write, since the buffer has only 10 bytes.
    EXPECT_EQ(velloris_threshold_map(&grey, 1, 1, &untouched, row.data(), 3, nullptr, 0, nullptr),
              VELLORIS_PAGES_INVALID);
    EXPECT_EQ(untouched.threshold, 7);
}

TEST(Sauvola, AWindowOutOfRangeIsRefusedAndWritesNothing) {
    const std::vector<unsigned char> pixels = TextPage(64, 64, 2);
    velloris_grey grey{pixels.data(), 64, 64, 64};
    std::vector<unsigned char> bits(8 * 64, 0x21);
    for (const unsigned window : {4u, (1u << 20) + 1, 63u}) {  // 63: wider than the page allows
        EXPECT_EQ(velloris_sauvola(&grey, window, 0.5, 1, bits.data(), 8, nullptr),
                  VELLORIS_PAGES_INVALID)
            << window;
    }
    EXPECT_EQ(velloris_sauvola(&grey, 15, 1.5, 1, bits.data(), 8, nullptr), VELLORIS_PAGES_INVALID);
    // Checked before the valid call below, which writes to the same buffer. That call differs only
    // in its window and k, so the refusals above come from those values.
    EXPECT_EQ(bits[0], 0x21);
    EXPECT_EQ(velloris_sauvola(&grey, 15, 0.5, 1, bits.data(), 8, nullptr), VELLORIS_PAGES_OK);
}

TEST(Otsu, AnEmptyPageHasNone) {
    velloris_grey grey{nullptr, 0, 0, 0};
    // Started at 0 so that the -1 for "none" is seen to be written.
    int threshold = 0;
    ASSERT_EQ(velloris_otsu(&grey, &threshold), VELLORIS_PAGES_OK);
    EXPECT_EQ(threshold, -1);
    EXPECT_EQ(velloris_otsu(nullptr, &threshold), VELLORIS_PAGES_INVALID);
}

// Otsu's threshold on two equal peaks cuts between them: values 40 and 200, each on half the
// page, split anywhere from 41 to 200, so the driver's threshold is 256 - cut in 56..215 and
// makes exactly the 200s white.
TEST(Otsu, TwoPeaksAreCutBetweenThem) {
    std::vector<unsigned char> pixels(1000, 40);
    std::fill(pixels.begin() + 500, pixels.end(), 200);
    velloris_grey grey{pixels.data(), 100, 10, 100};
    int threshold = 0;
    ASSERT_EQ(velloris_otsu(&grey, &threshold), VELLORIS_PAGES_OK);
    // Together the two checks accept every threshold from 56 to 215. All cuts between the peaks
    // split the pixels alike and score the same, so the test does not ask which one is returned.
    EXPECT_GT(200, 255 - threshold);
    EXPECT_LE(40, 255 - threshold);
}

// A curve table by hand: positions [fallFrom, fallTo) fall in `fallRow`, [riseFrom, riseTo)
// rise in `riseRow`, every other difference is 0.
struct ValleyCase {
    const char *name;
    int fallRow, fallFrom, fallTo;
    int riseRow, riseFrom, riseTo;
    velloris_size_valley want;  // has_fall, fall_start, fall_end, rise_count, rise_end, threshold
};

// Each expectation is worked out by hand from the search's rules: a fall is 17 falling positions
// in a row, carried on while they fall; the rise is the first 10 rising positions in a row after
// it, or fewer that reach position 255; the threshold is (fall_end + rise_end - 10) / 2.
TEST(FindValley, EachShapeOfTheCurveGivesItsValley) {
    // Worked through: the first case gives (40 + 70 - 10) / 2 = 50, and the rise of 5 gives (40 +
    // 255 - 10) / 2 = 142, rounded down. A fall with no rise after it has rise_end 255 and
    // threshold 0, the same threshold as with no fall at all.
    const ValleyCase cases[] = {
        {"fall then rise", 1, 5, 40, 1, 60, 255, {1, 5, 40, 10, 70, 50}},
        {"flat", 1, 0, 0, 1, 0, 0, {0, 0, 0, 0, 0, 0}},
        {"a fall of 16 is none", 1, 5, 21, 1, 30, 255, {0, 0, 0, 0, 0, 0}},
        {"the fall lasts to the end", 1, 5, 255, 1, 0, 0, {1, 5, 255, 0, 255, 0}},
        {"a rise of 5 at the end", 1, 5, 40, 1, 250, 255, {1, 5, 40, 5, 255, 142}},
        {"no rise", 1, 5, 40, 1, 0, 0, {1, 5, 40, 0, 255, 0}},
        {"rows 3 and 2 count too", 3, 0, 17, 2, 17, 27, {1, 0, 17, 10, 27, 17}},
        {"a rise of 9 starts over", 1, 5, 40, 1, 45, 54, {1, 5, 40, 0, 255, 0}},
    };
    for (const ValleyCase &c : cases) {
        // A fresh zeroed table for each case keeps one case's differences out of the next. Row 0
        // stays zero in all of them.
        int32_t curves[4][256] = {};
        for (int t = c.fallFrom; t < c.fallTo; ++t) {
            curves[c.fallRow][t] = -30;
        }
        for (int t = c.riseFrom; t < c.riseTo; ++t) {
            curves[c.riseRow][t] = 40;
        }
        // Entry 255 of rows 1..3 is no position: a fall there extends nothing.
        curves[1][255] = -1;
        velloris_size_valley got{};
        // The interface takes a flat pointer, with row r, position t at index r * 256 + t.
        ASSERT_EQ(velloris_find_valley(&curves[0][0], &got), VELLORIS_PAGES_OK) << c.name;
        EXPECT_EQ(got.has_fall, c.want.has_fall) << c.name;
        EXPECT_EQ(got.fall_start, c.want.fall_start) << c.name;
        // In the case whose fall lasts to the end, positions 5..254 fall and entry 255 is negative
        // as well, yet the end expected is 255 and not 256.
        EXPECT_EQ(got.fall_end, c.want.fall_end) << c.name;
        EXPECT_EQ(got.rise_count, c.want.rise_count) << c.name;
        EXPECT_EQ(got.rise_end, c.want.rise_end) << c.name;
        EXPECT_EQ(got.threshold, c.want.threshold) << c.name;
    }
    // A rise broken after 9 positions starts over: 10 more from 55 end it at 65.
    int32_t curves[4][256] = {};
    for (int t = 5; t < 40; ++t) {
        curves[1][t] = -30;
    }
    for (int t = 45; t < 65; ++t) {
        // Positions 45..53 are nine rises, 54 breaks the run, and 55..64 are the ten that count.
        curves[1][t] = t == 54 ? 0 : 40;
    }
    velloris_size_valley got{};
    ASSERT_EQ(velloris_find_valley(&curves[0][0], &got), VELLORIS_PAGES_OK);
    EXPECT_EQ(got.rise_end, 65);
    // 55 is where the counted rise begins, rise_end - 10, so the threshold is the middle between
    // the end of the fall and the start of the rise: 47.
    EXPECT_EQ(got.threshold, (40 + 55) / 2);

    velloris_size_valley untouched{7, 7, 7, 7, 7, 7};
    EXPECT_EQ(velloris_find_valley(nullptr, &untouched), VELLORIS_PAGES_INVALID);
    EXPECT_EQ(untouched.threshold, 7);
    EXPECT_EQ(velloris_find_valley(&curves[0][0], nullptr), VELLORIS_PAGES_INVALID);
}

// On a table the sweep filled from a page with a valley (the sample scan), the valley's
// threshold is the one AutoThreshold found.
TEST(FindValley, GivesTheThresholdTheSweepFound) {
    velloris_pages *pages = nullptr;
    ASSERT_EQ(velloris_pages_open_file(VELLORIS_SAMPLE_PAGE, nullptr, &pages, nullptr),
              VELLORIS_PAGES_OK);
    // Takes over the handle only once the open has succeeded, so every later early exit frees it.
    const Opened opened{pages};
    velloris_page_info info;
    ASSERT_EQ(velloris_pages_info(pages, 0, &info), VELLORIS_PAGES_OK);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(info.width) * info.height);
    ASSERT_EQ(velloris_pages_decode(pages, 0, pixels.data(), info.width, nullptr, nullptr, nullptr),
              VELLORIS_PAGES_OK);
    velloris_grey grey{pixels.data(), info.width, info.height, info.width};
    velloris_page_result result;
    // Only the numbers are wanted here, so no map buffers are passed, and null settings are
    // accepted.
    ASSERT_EQ(velloris_page_map(nullptr, &grey, nullptr, &result, nullptr, 0, nullptr, 0, nullptr),
              VELLORIS_PAGES_OK);
    // 0 means that the sweep found no valley; the comparison below would then say nothing about a
    // real one.
    ASSERT_NE(result.found, 0);
    velloris_size_valley valley{};
    ASSERT_EQ(velloris_find_valley(&result.curves[0][0], &valley), VELLORIS_PAGES_OK);
    EXPECT_EQ(valley.threshold, result.found);
    // A count of 10 means the rise was complete and not one cut off at position 255.
    EXPECT_EQ(valley.rise_count, 10);
    // rise_end - rise_count is the first position of the rise, so the fall must end strictly
    // before it, and the threshold lies between the two.
    EXPECT_LT(valley.fall_end, valley.rise_end - valley.rise_count);
}

}  // namespace
