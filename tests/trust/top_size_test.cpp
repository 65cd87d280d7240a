// The driver's exports on the longest image a raw file can hold, 2^32 - 1 pixels: a load that
// reads it to its end, and maps whose bit map ends in a partial byte at the top of the 32-bit
// range. The file is sparse, so it takes no disk space; the load still needs the memory the
// image and its maps take (8.5 GiB), which is why this suite runs alone.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/test_support.h"

namespace {

using testsupport::Bytes;
using testsupport::DriverTest;
using testsupport::LoadBytes;
using testsupport::LoadPath;

using TopSizeTest = DriverTest;

// The last `count` bytes of the map `selector` lends (0 the byte map, else the bit map), which
// is `length` bytes long, and its first `count`.
struct MapEnds {
    Bytes first;
    Bytes last;
};
MapEnds Ends(int selector, uint64_t length, size_t count) {
    VellorisULong pixels = 0;
    unsigned char *map = nullptr;
    EXPECT_EQ(GetMap(selector, &pixels, &map), 1);
    EXPECT_EQ(pixels, UINT32_MAX);
    if (map == nullptr) {
        return {};
    }
    return {Bytes(map, map + count), Bytes(map + length - count, map + length)};
}

TEST_F(TopSizeTest, TheLongestFileLoadsAndBinarizesToTheEndOfItsMaps) {
    constexpr uint64_t kPixels = UINT32_MAX;
    const std::string path = scratch_.File("longest.raw");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The last seven pixels, 2^32 - 8 to 2^32 - 2, fill the bit map's last byte but its low bit;
    // the one before them ends the last whole byte.
    const unsigned char tail[] = {0x90, 0xFF, 0x00, 0x80, 0x7F, 0xC8, 0x0A, 0x81};
    const bool written = pwrite(fd, tail, sizeof tail, static_cast<off_t>(kPixels - 8)) ==
                         static_cast<ssize_t>(sizeof tail);
    close(fd);
    ASSERT_TRUE(written);

    ASSERT_EQ(SetThreshold(128), 1);
    VellorisULong count = 0;
    ASSERT_EQ(LoadPath(path, &count), 1);
    ASSERT_EQ(count, kPixels);
    // At 128 the pixels from 0x80 up are white: 0x90 ends the last whole byte as its low bit
    // (01), and FF 00 80 7F C8 0A 81 give 1010 1010 (AA).
    const uint64_t bitBytes = kPixels / 8 + 1;
    MapEnds bits = Ends(1, bitBytes, 2);
    EXPECT_EQ(bits.first, (Bytes{0x00, 0x00}));
    EXPECT_EQ(bits.last, (Bytes{0x01, 0xAA}));
    MapEnds bytes = Ends(0, kPixels, 8);
    EXPECT_EQ(bytes.first, Bytes(8, 0x00));
    EXPECT_EQ(bytes.last, (Bytes{0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}));

    // At 255 every pixel but 0 is white; at 256 all are, the spare low bit staying 0.
    ASSERT_EQ(SetThreshold(255), 1);
    bits = Ends(1, bitBytes, 2);
    EXPECT_EQ(bits.first, (Bytes{0x00, 0x00}));
    EXPECT_EQ(bits.last, (Bytes{0x01, 0xBE}));
    ASSERT_EQ(SetThreshold(256), 1);
    bits = Ends(1, bitBytes, 2);
    EXPECT_EQ(bits.first, (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(bits.last, (Bytes{0xFF, 0xFE}));

    // An empty image gives the memory back before the next test.
    ASSERT_EQ(LoadBytes({}), 1);
}

}  // namespace
