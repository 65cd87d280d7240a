// A random sequence of the thirteen entry points with random arguments, checked after every
// call against a small model of the driver's state: the threshold, the pixel count, the acquire
// flag, the image and the maps that the model builds from its image at its threshold with the
// plain reference. Loads and saves name random, missing and impossible files, and some of them
// run with one of the library's allocations failing.
#include <string.h>

#include <string>

#include "velloris.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/reference/reference.h"
#include "tests/support/fault_heap.h"

namespace {

using fuzzsupport::Bytes;
using fuzzsupport::Reader;

// Loads stay small so that an AutoThreshold in the sequence costs little.
constexpr size_t kLargestImage = 700;
constexpr int kMostCalls = 120;
constexpr int kMostSweeps = 2;

struct Model {
    Bytes image;  // the pixels of the last load; imageSize of them count
    uint32_t imageSize = 0;
    int32_t threshold = 0;
    int32_t acquire = 0;
    // The maps of the last rebuild, the pixel count they were built for and where they live.
    uint32_t mapPixels = 0;
    Bytes byteMap;
    Bytes bitMap;
    unsigned char *byteMapPointer = nullptr;
    unsigned char *bitMapPointer = nullptr;
};

Model model;
std::string folder;

void LentMaps(unsigned char **byteMap, unsigned char **bitMap, VellorisULong *count) {
    VellorisULong other = 0;
    FUZZ_CHECK(GetMap(0, count, byteMap) == 1);
    FUZZ_CHECK(GetMap(1, &other, bitMap) == 1);
    FUZZ_CHECK(other == *count);
}

// The driver has just rebuilt its maps (a load, or a threshold change that returned 1).
void Rebuilt() {
    const bool sameSize = model.imageSize == model.mapPixels;
    reference::Binarize(model.image.data(), model.imageSize, model.threshold, &model.byteMap,
                        &model.bitMap);
    model.mapPixels = model.imageSize;
    unsigned char *byteMap = nullptr;
    unsigned char *bitMap = nullptr;
    VellorisULong count = 0;
    LentMaps(&byteMap, &bitMap, &count);
    if (sameSize) {
        // Maps of an unchanged size are rebuilt where they are.
        FUZZ_CHECK(byteMap == model.byteMapPointer);
        FUZZ_CHECK(bitMap == model.bitMapPointer);
    }
    model.byteMapPointer = byteMap;
    model.bitMapPointer = bitMap;
}

// Everything the entry points show agrees with the model.
void CheckState() {
    int value = -7;
    FUZZ_CHECK(QueryThresholdValue(&value) == 1);
    FUZZ_CHECK(value == model.threshold);
    FUZZ_CHECK(QueryAcquireValue(&value) == 1);
    FUZZ_CHECK(value == model.acquire);
    unsigned char *byteMap = nullptr;
    unsigned char *bitMap = nullptr;
    VellorisULong count = 0;
    LentMaps(&byteMap, &bitMap, &count);
    FUZZ_CHECK(count == model.imageSize);
    FUZZ_CHECK(byteMap == model.byteMapPointer);
    FUZZ_CHECK(bitMap == model.bitMapPointer);
    if (count != 0) {
        // A load rebuilds at once, and InitDriver sets the count to 0: with pixels to show, the
        // maps are always those of the current image at the current threshold.
        FUZZ_CHECK(model.mapPixels == count);
        Bytes byteExpected;
        Bytes bitExpected;
        reference::Binarize(model.image.data(), count, model.threshold, &byteExpected,
                            &bitExpected);
        FUZZ_CHECK(byteExpected == model.byteMap && bitExpected == model.bitMap);
        FUZZ_CHECK(memcmp(byteMap, model.byteMap.data(), count) == 0);
        FUZZ_CHECK(memcmp(bitMap, model.bitMap.data(), model.bitMap.size()) == 0);
    }
}

// The folder holds only the files that the sequence names: no save leaves a temporary behind.
void CheckNoStrayFiles() {
    for (const std::string &name : fuzzsupport::ListFolder(folder)) {
        FUZZ_CHECK(name == "empty.raw" || name.rfind("image ", 0) == 0 ||
                   name.rfind("out", 0) == 0 || name == "\xFF\x01.raw");
    }
}

std::string ImageName(Reader &in) {
    return folder + "/image " + std::to_string(in.Below(3)) + ".raw";
}

std::string SaveName(Reader &in) {
    // The names include a space and bytes beyond ASCII.
    static const char *const kNames[] = {"/out.raw", "/out \xC3\xA9t\xC3\xA9.raw", "/\xFF\x01.raw"};
    return folder + kNames[in.Below(3)];
}

void Load(Reader &in, bool withFault) {
    const Bytes pixels = in.Block(kLargestImage);
    std::string path = ImageName(in);
    FUZZ_CHECK(fuzzsupport::WriteWholeFile(path, pixels));
    if (withFault) {
        faultheap::FailAllocation(1 + in.Below(4));
    }
    VellorisULong count = 0xC0FFEE;
    const int result = LoadImage(&count, path.data());
    const bool fired = withFault && faultheap::Fired();
    faultheap::FailAllocation(0);
    if (fired) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(count == 0xC0FFEE);
        return;
    }
    FUZZ_CHECK(result == 1);
    FUZZ_CHECK(count == pixels.size());
    model.image = pixels;
    model.imageSize = static_cast<uint32_t>(pixels.size());
    Rebuilt();
}

void RefusedLoad(Reader &in) {
    VellorisULong count = 0xC0FFEE;
    std::string path;
    switch (in.Below(5)) {
        case 0:
            path = folder + "/missing.raw";
            break;
        case 1:
            path = folder;  // a directory
            break;
        case 2:
            path = "";
            break;
        case 3: {
            path = ImageName(in);
            FUZZ_CHECK(fuzzsupport::WriteWholeFile(path, in.Block(kLargestImage)));
            FUZZ_CHECK(LoadImage(nullptr, path.data()) == 0);
            return;
        }
        default:
            FUZZ_CHECK(LoadImage(&count, nullptr) == 0);
            FUZZ_CHECK(count == 0xC0FFEE);
            return;
    }
    FUZZ_CHECK(LoadImage(&count, path.data()) == 0);
    FUZZ_CHECK(count == 0xC0FFEE);
}

void Save(Reader &in, bool withFault) {
    std::string path = SaveName(in);
    Bytes before;
    const bool existed = fuzzsupport::ReadWholeFile(path, &before);
    if (withFault) {
        faultheap::FailAllocation(1 + in.Below(2));
    }
    VellorisULong ignored = 0xC0FFEE;
    const int result =
        SaveRawThresholdedImage(in.Byte() % 2 != 0 ? &ignored : nullptr, path.data());
    const bool fired = withFault && faultheap::Fired();
    faultheap::FailAllocation(0);
    FUZZ_CHECK(ignored == 0xC0FFEE);
    Bytes after;
    const bool exists = fuzzsupport::ReadWholeFile(path, &after);
    if (fired) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(exists == existed);
        FUZZ_CHECK(after == before);
        return;
    }
    FUZZ_CHECK(result == 1);
    FUZZ_CHECK(exists);
    FUZZ_CHECK(after.size() == model.imageSize);
    FUZZ_CHECK(model.imageSize == 0 ||
               memcmp(after.data(), model.byteMap.data(), after.size()) == 0);
}

void RefusedSave(Reader &in) {
    std::string path;
    int expected = 0;
    switch (in.Below(6)) {
        case 0:
            path = folder + "/no such folder/out.raw";
            break;
        case 1:
            path = folder;
            break;
        case 2:
            path = "";
            break;
        case 3:
            FUZZ_CHECK(SaveRawThresholdedImage(nullptr, nullptr) == 0);
            return;
        case 4:
            // Written in place; a full device refuses any byte, and an empty map writes none.
            path = "/dev/full";
            expected = model.imageSize == 0 ? 1 : 0;
            break;
        default:
            path = "/dev/null";
            expected = 1;
            break;
    }
    FUZZ_CHECK(SaveRawThresholdedImage(nullptr, path.data()) == expected);
}

void Sweep(Reader &in, int *sweeps) {
    static VellorisLong curves[4][256];
    int found = -1;
    switch (in.Below(4)) {
        case 0:
            FUZZ_CHECK(AutoThreshold(nullptr, &found) == 0);
            FUZZ_CHECK(found == -1);
            return;
        case 1:
            FUZZ_CHECK(AutoThreshold(curves, nullptr) == 0);
            return;
        default:
            break;
    }
    if (++*sweeps > kMostSweeps) {
        return;
    }
    for (int row = 1; row < 4; ++row) {
        curves[row][255] = 0x5EED;
    }
    FUZZ_CHECK(AutoThreshold(curves, &found) == 1);
    int32_t expected[4][256] = {};
    const int32_t expectedThreshold =
        reference::Sweep(model.image.data(), model.imageSize, expected);
    FUZZ_CHECK(found == expectedThreshold);
    for (int row = 0; row < 4; ++row) {
        for (int t = 0; t < (row == 0 ? 256 : 255); ++t) {
            FUZZ_CHECK(curves[row][t] == expected[row][t]);
        }
        FUZZ_CHECK(row == 0 || curves[row][255] == 0x5EED);
    }
    Rebuilt();  // at the threshold from before the call
}

// Back to the state at load time, through the entry points, so that each input starts alike.
void StartAfresh() {
    std::string empty = folder + "/empty.raw";
    FUZZ_CHECK(fuzzsupport::WriteWholeFile(empty, {}));
    VellorisULong count = 1;
    FUZZ_CHECK(LoadImage(&count, empty.data()) == 1);
    FUZZ_CHECK(SetThreshold(0) == 1);
    FUZZ_CHECK(DisableAcquire() == 1);
    model = Model{};
    unsigned char *byteMap = nullptr;
    unsigned char *bitMap = nullptr;
    LentMaps(&byteMap, &bitMap, &count);
    model.byteMapPointer = byteMap;
    model.bitMapPointer = bitMap;
    CheckState();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    folder = fuzzsupport::ScratchFolder();
    StartAfresh();
    Reader in(data, size);
    int sweeps = 0;
    for (int call = 0; call < kMostCalls && !in.empty(); ++call) {
        switch (in.Byte() % 17) {
            case 0:
                FUZZ_CHECK(InitDriver() == 1);
                model.threshold = 128;
                model.imageSize = 0;
                break;
            case 1:
                model.threshold = in.Threshold();
                FUZZ_CHECK(SetThreshold(model.threshold) == 1);
                Rebuilt();
                break;
            case 2:
                if (model.threshold >= 256) {
                    FUZZ_CHECK(IncreaseThreshold() == 0);
                } else {
                    FUZZ_CHECK(IncreaseThreshold() == 1);
                    ++model.threshold;
                    Rebuilt();
                }
                break;
            case 3:
                if (model.threshold <= 0) {
                    FUZZ_CHECK(DecreaseThreshold() == 0);
                } else {
                    FUZZ_CHECK(DecreaseThreshold() == 1);
                    --model.threshold;
                    Rebuilt();
                }
                break;
            case 4:
                FUZZ_CHECK(QueryThresholdValue(nullptr) == 0);
                break;
            case 5:
                FUZZ_CHECK(EnableAcquire() == 1);
                model.acquire = 1;
                break;
            case 6:
                FUZZ_CHECK(DisableAcquire() == 1);
                model.acquire = 0;
                break;
            case 7:
                FUZZ_CHECK(QueryAcquireValue(nullptr) == 0);
                break;
            case 8: {
                const auto selector = static_cast<int>(in.Word());
                VellorisULong count = 0xC0FFEE;
                unsigned char *map = nullptr;
                FUZZ_CHECK(GetMap(selector, &count, &map) == 1);
                FUZZ_CHECK(count == model.imageSize);
                FUZZ_CHECK(map == (selector != 0 ? model.bitMapPointer : model.byteMapPointer));
                count = 0xC0FFEE;
                FUZZ_CHECK(GetMap(selector, &count, nullptr) == 0);
                FUZZ_CHECK(count == 0xC0FFEE);
                FUZZ_CHECK(GetMap(selector, nullptr, &map) == 0);
                break;
            }
            case 9: {
                char *version = nullptr;
                FUZZ_CHECK(GetDllDriverVersion(&version) == 1);
                FUZZ_CHECK(strcmp(version, "Velloris 32 bits Driver Version 0.02") == 0);
                FUZZ_CHECK(GetDllDriverVersion(nullptr) == 0);
                break;
            }
            case 10:
            case 11:
                Load(in, false);
                break;
            case 12:
                RefusedLoad(in);
                break;
            case 13:
                Save(in, false);
                CheckNoStrayFiles();
                break;
            case 14:
                RefusedSave(in);
                CheckNoStrayFiles();
                break;
            case 15:
                Sweep(in, &sweeps);
                break;
            default:
                if (in.Byte() % 2 == 0) {
                    Load(in, true);
                } else {
                    Save(in, true);
                    CheckNoStrayFiles();
                }
                break;
        }
        CheckState();
    }
    return 0;
}
