// The road of a typical host on an arbitrary file: load it, choose a threshold automatically,
// set it and save the map. Every figure is checked against the plain reference: the pixel
// count, the maps after each step, the whole curve table, the threshold found and the bytes
// of the saved file.
#include <string.h>

#include <string>
#include <vector>

#include "velloris.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/reference/reference.h"

namespace {

using fuzzsupport::Bytes;

constexpr VellorisLong kUntouched = 0x5EED;

// Both maps that GetMap lends equal the reference maps of `pixels` at `threshold`.
void CheckMaps(const Bytes &pixels, int32_t threshold) {
    Bytes byteMap;
    Bytes bitMap;
    reference::Binarize(pixels.data(), static_cast<uint32_t>(pixels.size()), threshold, &byteMap,
                        &bitMap);
    VellorisULong count = 0;
    unsigned char *map = nullptr;
    FUZZ_CHECK(GetMap(0, &count, &map) == 1);
    FUZZ_CHECK(count == pixels.size());
    FUZZ_CHECK(count == 0 || memcmp(map, byteMap.data(), count) == 0);
    FUZZ_CHECK(GetMap(1, &count, &map) == 1);
    FUZZ_CHECK(count == pixels.size());
    FUZZ_CHECK(bitMap.empty() || memcmp(map, bitMap.data(), bitMap.size()) == 0);
    int current = -1;
    FUZZ_CHECK(QueryThresholdValue(&current) == 1);
    FUZZ_CHECK(current == threshold);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Each input costs 257 rebuilds and 2 x 256 compressions; small images find the same paths.
    if (size > 8192) {
        return 0;
    }
    const Bytes pixels(data, data + size);
    const std::string &folder = fuzzsupport::ScratchFolder();
    std::string imagePath = folder + "/scan image.raw";
    std::string savePath = folder + "/saved map.raw";
    FUZZ_CHECK(fuzzsupport::WriteWholeFile(imagePath, pixels));

    FUZZ_CHECK(InitDriver() == 1);
    VellorisULong count = 0xFFFFFFFF;
    FUZZ_CHECK(LoadImage(&count, imagePath.data()) == 1);
    FUZZ_CHECK(count == size);
    CheckMaps(pixels, 128);
    FUZZ_CHECK(EnableAcquire() == 1);

    static VellorisLong curves[4][256];
    for (auto &row : curves) {
        for (auto &entry : row) {
            entry = kUntouched;
        }
    }
    int found = -1;
    FUZZ_CHECK(AutoThreshold(curves, &found) == 1);
    int32_t expected[4][256] = {};
    const int32_t expectedThreshold =
        reference::Sweep(pixels.data(), static_cast<uint32_t>(size), expected);
    FUZZ_CHECK(found == expectedThreshold);
    FUZZ_CHECK(found == 0 || (found >= 17 && found <= 249));
    for (int t = 0; t < 256; ++t) {
        FUZZ_CHECK(curves[0][t] == expected[0][t]);
    }
    for (int row = 1; row < 4; ++row) {
        for (int t = 0; t < 255; ++t) {
            FUZZ_CHECK(curves[row][t] == expected[row][t]);
        }
        FUZZ_CHECK(curves[row][255] == kUntouched);
    }
    CheckMaps(pixels, 128);
    int acquire = 0;
    FUZZ_CHECK(QueryAcquireValue(&acquire) == 1);
    FUZZ_CHECK(acquire == 1);

    const int chosen = found != 0 ? found : 128;
    FUZZ_CHECK(SetThreshold(chosen) == 1);
    CheckMaps(pixels, chosen);
    FUZZ_CHECK(SaveRawThresholdedImage(&count, savePath.data()) == 1);
    Bytes saved;
    FUZZ_CHECK(fuzzsupport::ReadWholeFile(savePath, &saved));
    Bytes byteMap;
    Bytes bitMap;
    reference::Binarize(pixels.data(), static_cast<uint32_t>(size), chosen, &byteMap, &bitMap);
    FUZZ_CHECK(saved == byteMap);
    CheckMaps(pixels, chosen);
    return 0;
}
