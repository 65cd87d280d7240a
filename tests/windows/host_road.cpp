// A host of the driver that binds the thirteen entry points at run time, the way an application
// does, and walks the typical road on a set of images. Built three ways from this one source:
//   - for Windows, binding by decorated name with GetProcAddress (and checking every ordinal),
//   - for Windows, linked against the MinGW import library (VELLORIS_HOST_LINKED),
//   - natively, binding the Itanium names with dlsym,
// each writing what it saw into a folder, so that the folders can be compared byte for byte.
//
// Usage: host_road LIBRARY OUTDIR [IMAGE...]
//   LIBRARY  the velloris.dll / libvelloris.so to load (ignored when linked)
//   OUTDIR   an existing folder; the host writes its own inputs under OUTDIR/in and its outputs
//            (results.txt, version.txt, reload.txt, NN-NAME.bytemap, .bitmap and .curves) into
//            OUTDIR
//   IMAGE    further raw images to walk the road on (named by their file name)
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/file_bytes.h"
#include "velloris.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <direct.h>
#include <windows.h>
// <windows.h> maps LoadImage to the Win32 LoadImageA; the driver's LoadImage is meant here.
#undef LoadImage
#else
#include <dlfcn.h>
#include <sys/stat.h>
#endif

namespace {

// The entry points as the host sees them, typed from the public header's declarations.
struct Api {
    decltype(&::AutoThreshold) AutoThreshold;
    decltype(&::DecreaseThreshold) DecreaseThreshold;
    decltype(&::DisableAcquire) DisableAcquire;
    decltype(&::EnableAcquire) EnableAcquire;
    decltype(&::GetDllDriverVersion) GetDllDriverVersion;
    decltype(&::GetMap) GetMap;
    decltype(&::IncreaseThreshold) IncreaseThreshold;
    decltype(&::InitDriver) InitDriver;
    decltype(&::LoadImage) LoadImage;
    decltype(&::QueryAcquireValue) QueryAcquireValue;
    decltype(&::QueryThresholdValue) QueryThresholdValue;
    decltype(&::SaveRawThresholdedImage) SaveRawThresholdedImage;
    decltype(&::SetThreshold) SetThreshold;
};

// The header's pointer types, which C hosts bind with, are the functions' own types.
#define VELLORIS_SAME_TYPE(function) \
    static_assert(std::is_same_v<decltype(&::function), Velloris##function##Fn>, #function)
VELLORIS_SAME_TYPE(AutoThreshold);
VELLORIS_SAME_TYPE(DecreaseThreshold);
VELLORIS_SAME_TYPE(DisableAcquire);
VELLORIS_SAME_TYPE(EnableAcquire);
VELLORIS_SAME_TYPE(GetDllDriverVersion);
VELLORIS_SAME_TYPE(GetMap);
VELLORIS_SAME_TYPE(IncreaseThreshold);
VELLORIS_SAME_TYPE(InitDriver);
VELLORIS_SAME_TYPE(LoadImage);
VELLORIS_SAME_TYPE(QueryAcquireValue);
VELLORIS_SAME_TYPE(QueryThresholdValue);
VELLORIS_SAME_TYPE(SaveRawThresholdedImage);
VELLORIS_SAME_TYPE(SetThreshold);
#undef VELLORIS_SAME_TYPE

Api api;
int failures = 0;
FILE *results = nullptr;

// Everything observable goes into results.txt; a line starting "FAIL" marks a broken
// expectation, which also fails the run.
void Note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(results, format, args);
    va_end(args);
    fputc('\n', results);
}

void Expect(bool condition, const char *what) {
    if (!condition) {
        ++failures;
        Note("FAIL %s", what);
        fprintf(stderr, "FAIL %s\n", what);
    }
}

// One entry point: the names a 32-bit and a 64-bit Windows C++ compiler give its signature (on
// x64 every pointer decorates with E, for its 64-bit width), its ordinal, and the name the Itanium
// ABI gives it on this native platform.
struct Binding {
    const char *windows32Name;
    const char *windows64Name;
    int ordinal;
    const char *itaniumName;
    void **slot;
};

#if ULONG_MAX == 0xFFFFFFFFUL
#define VELLORIS_I_LONG "l"
#define VELLORIS_I_ULONG "m"
#else
#define VELLORIS_I_LONG "i"
#define VELLORIS_I_ULONG "j"
#endif

template <typename F>
void **Slot(F *function) {
    return reinterpret_cast<void **>(function);
}

const Binding kBindings[] = {
    {"?AutoThreshold@@YAHQAY0BAA@JPAH@Z", "?AutoThreshold@@YAHQEAY0BAA@JPEAH@Z", 1,
     "_Z13AutoThresholdPA256_" VELLORIS_I_LONG "Pi", Slot(&api.AutoThreshold)},
    {"?DecreaseThreshold@@YAHXZ", "?DecreaseThreshold@@YAHXZ", 2, "_Z17DecreaseThresholdv",
     Slot(&api.DecreaseThreshold)},
    {"?DisableAcquire@@YAHXZ", "?DisableAcquire@@YAHXZ", 3, "_Z14DisableAcquirev",
     Slot(&api.DisableAcquire)},
    {"?EnableAcquire@@YAHXZ", "?EnableAcquire@@YAHXZ", 4, "_Z13EnableAcquirev",
     Slot(&api.EnableAcquire)},
    {"?GetDllDriverVersion@@YAHPAPAD@Z", "?GetDllDriverVersion@@YAHPEAPEAD@Z", 5,
     "_Z19GetDllDriverVersionPPc", Slot(&api.GetDllDriverVersion)},
    {"?GetMap@@YAHHPAKPAPAE@Z", "?GetMap@@YAHHPEAKPEAPEAE@Z", 6,
     "_Z6GetMapiP" VELLORIS_I_ULONG "PPh", Slot(&api.GetMap)},
    {"?IncreaseThreshold@@YAHXZ", "?IncreaseThreshold@@YAHXZ", 7, "_Z17IncreaseThresholdv",
     Slot(&api.IncreaseThreshold)},
    {"?InitDriver@@YAHXZ", "?InitDriver@@YAHXZ", 8, "_Z10InitDriverv", Slot(&api.InitDriver)},
    {"?LoadImage@@YAHPAKPAD@Z", "?LoadImage@@YAHPEAKPEAD@Z", 9,
     "_Z9LoadImageP" VELLORIS_I_ULONG "Pc", Slot(&api.LoadImage)},
    {"?QueryAcquireValue@@YAHPAH@Z", "?QueryAcquireValue@@YAHPEAH@Z", 10, "_Z17QueryAcquireValuePi",
     Slot(&api.QueryAcquireValue)},
    {"?QueryThresholdValue@@YAHPAH@Z", "?QueryThresholdValue@@YAHPEAH@Z", 11,
     "_Z19QueryThresholdValuePi", Slot(&api.QueryThresholdValue)},
    {"?SaveRawThresholdedImage@@YAHPAKPAD@Z", "?SaveRawThresholdedImage@@YAHPEAKPEAD@Z", 12,
     "_Z23SaveRawThresholdedImageP" VELLORIS_I_ULONG "Pc", Slot(&api.SaveRawThresholdedImage)},
    {"?SetThreshold@@YAHH@Z", "?SetThreshold@@YAHH@Z", 13, "_Z12SetThresholdi",
     Slot(&api.SetThreshold)},
};

// The text GetDllDriverVersion gives the build this host talks to.
#if defined(_WIN64)
const char kVersionText[] = "Velloris 64 bits Driver Version 0.02";
#else
const char kVersionText[] = "Velloris 32 bits Driver Version 0.02";
#endif

// ---- Loading and binding ---------------------------------------------------------------------

#if defined(VELLORIS_HOST_LINKED)

void *OpenLibrary(const char *) {
    // Bound by the loader through the import library, by the same decorated names.
    api = Api{&::AutoThreshold,     &::DecreaseThreshold,   &::DisableAcquire,
              &::EnableAcquire,     &::GetDllDriverVersion, &::GetMap,
              &::IncreaseThreshold, &::InitDriver,          &::LoadImage,
              &::QueryAcquireValue, &::QueryThresholdValue, &::SaveRawThresholdedImage,
              &::SetThreshold};
    return &api;
}
void CloseLibrary(void *) {}
bool CanReload() {
    return false;
}

#elif defined(_WIN32)

#if defined(_WIN64)
const char *WindowsName(const Binding &binding) {
    return binding.windows64Name;
}
const char *OtherMachineName(const Binding &binding) {
    return binding.windows32Name;
}
#else
const char *WindowsName(const Binding &binding) {
    return binding.windows32Name;
}
const char *OtherMachineName(const Binding &binding) {
    return binding.windows64Name;
}
#endif

void *OpenLibrary(const char *path) {
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) {
        fprintf(stderr, "cannot load %s (error %lu)\n", path, GetLastError());
        return nullptr;
    }
    for (const Binding &binding : kBindings) {
        FARPROC byName = GetProcAddress(module, WindowsName(binding));
        FARPROC byOrdinal =
            GetProcAddress(module, MAKEINTRESOURCEA(static_cast<WORD>(binding.ordinal)));
        Expect(byName != nullptr, WindowsName(binding));
        Expect(byName == byOrdinal, "ordinal gives the same address as the decorated name");
        if (strcmp(OtherMachineName(binding), WindowsName(binding)) != 0) {
            Expect(GetProcAddress(module, OtherMachineName(binding)) == nullptr,
                   "no export under the other machine's decorated name");
        }
        *binding.slot = reinterpret_cast<void *>(byName);
    }
    // Only the decorated names are exported: not the bare names nor the GNU ones.
    Expect(GetProcAddress(module, "InitDriver") == nullptr, "no bare InitDriver export");
    Expect(GetProcAddress(module, "_Z10InitDriverv") == nullptr, "no GNU-mangled export");
    Expect(GetProcAddress(module, MAKEINTRESOURCEA(14)) == nullptr, "no ordinal 14");
    return module;
}
void CloseLibrary(void *module) {
    FreeLibrary(static_cast<HMODULE>(module));
}
bool CanReload() {
    return true;
}

#else

void *OpenLibrary(const char *path) {
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return nullptr;
    }
    for (const Binding &binding : kBindings) {
        *binding.slot = dlsym(module, binding.itaniumName);
        Expect(*binding.slot != nullptr, binding.itaniumName);
    }
    Expect(dlsym(module, "InitDriver") == nullptr, "no bare InitDriver export");
    return module;
}
void CloseLibrary(void *module) {
    dlclose(module);
}
bool CanReload() {
    return true;
}

#endif

bool AllBound() {
    for (const Binding &binding : kBindings) {
        if (*binding.slot == nullptr) {
            return false;
        }
    }
    return true;
}

// ---- Files -----------------------------------------------------------------------------------

using Bytes = std::vector<unsigned char>;

void MakeFolder(const std::string &path) {
#if defined(_WIN32)
    _mkdir(path.c_str());
#else
    mkdir(path.c_str(), 0777);
#endif
}

bool WriteBytes(const std::string &path, const unsigned char *data, size_t length) {
    return filebytes::WriteWholeFile(path, data, length);
}

bool ReadBytes(const std::string &path, Bytes *bytes) {
    return filebytes::ReadWholeFile(path, bytes);
}

std::string BaseName(const std::string &path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// FNV-1a over a map, to log map contents at every step without a file per step.
uint32_t Digest(const unsigned char *data, size_t length) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ data[i]) * 16777619u;
    }
    return hash;
}

// The inputs the host makes itself, so that the road runs even where no fixture exists:
//   bytes9    the nine bytes 00 FF 80 7F 0D 0A 1A C8 81 (line ends and ^Z catch text-mode reads)
//   ascending the 256 byte values in order
//   empty     no bytes at all
//   page      a 256 x 160 page: light uneven paper, dark strokes in lines, a shaded patch
void MakeInputs(const std::string &folder, std::vector<std::string> *images) {
    const unsigned char nine[] = {0x00, 0xFF, 0x80, 0x7F, 0x0D, 0x0A, 0x1A, 0xC8, 0x81};
    Bytes ascending(256);
    for (int i = 0; i < 256; ++i) {
        ascending[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    }
    const int width = 256;
    const int height = 160;
    Bytes page(static_cast<size_t>(width * height));
    uint32_t noise = 12345u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            int value = 200 + x / 16 - (y * y) / 800 + static_cast<int>((noise >> 16) % 13) - 6;
            const bool textLine = y >= 10 && y < 100 && (y % 15) < 8;
            const bool stroke = textLine && x >= 12 && x < 240 && ((x / 3) * 7 + y / 15) % 5 < 2;
            if (stroke) {
                value = 40 + static_cast<int>((noise >> 20) % 30);
            }
            if (y >= 110 && x >= 120 && x < 220) {
                value = 90 + ((x - 120) * 3 + (y - 110) * 2) % 120;
            }
            page[static_cast<size_t>(y * width + x)] =
                static_cast<unsigned char>(value < 0 ? 0 : (value > 255 ? 255 : value));
        }
    }
    struct Input {
        const char *name;
        const unsigned char *data;
        size_t length;
    };
    const Input inputs[] = {{"bytes9", nine, sizeof nine},
                            {"ascending", ascending.data(), ascending.size()},
                            {"empty", nullptr, 0},
                            {"page", page.data(), page.size()}};
    for (const Input &input : inputs) {
        const std::string path = folder + "/" + input.name + ".raw";
        if (!WriteBytes(path, input.data, input.length)) {
            Expect(false, "writing an input image");
        }
        images->push_back(path);
    }
}

// ---- The road --------------------------------------------------------------------------------

int Threshold() {
    int value = -99999;
    api.QueryThresholdValue(&value);
    return value;
}

void NoteMaps(const char *when) {
    VellorisULong countByte = 0;
    VellorisULong countBit = 0;
    unsigned char *byteMap = nullptr;
    unsigned char *bitMap = nullptr;
    const int r0 = api.GetMap(0, &countByte, &byteMap);
    const int r1 = api.GetMap(1, &countBit, &bitMap);
    const uint32_t pixels = static_cast<uint32_t>(countByte);
    const size_t bitBytes = pixels / 8 + (pixels % 8 != 0 ? 1u : 0u);
    Note("%s: threshold %d, GetMap %d %d, count %lu %lu, byte map %08x, bit map %08x", when,
         Threshold(), r0, r1, static_cast<unsigned long>(countByte),
         static_cast<unsigned long>(countBit),
         static_cast<unsigned>(pixels == 0 ? 0 : Digest(byteMap, pixels)),
         static_cast<unsigned>(pixels == 0 ? 0 : Digest(bitMap, bitBytes)));
}

// The state a freshly loaded library must show before any call.
void CheckLoadState(const char *when) {
    int threshold = -1;
    int acquire = -1;
    VellorisULong count = 99;
    unsigned char *map = reinterpret_cast<unsigned char *>(&count);
    const int r = api.QueryThresholdValue(&threshold) + api.QueryAcquireValue(&acquire);
    const int g0 = api.GetMap(0, &count, &map);
    Note("%s: query %d, threshold %d, acquire %d, GetMap(0) %d count %lu map %s", when, r,
         threshold, acquire, g0, static_cast<unsigned long>(count), map ? "set" : "null");
    Expect(threshold == 0 && acquire == 0 && count == 0 && map == nullptr,
           "zero state right after the library is loaded");
    map = reinterpret_cast<unsigned char *>(&count);
    api.GetMap(1, &count, &map);
    Expect(count == 0 && map == nullptr, "null bit map right after the library is loaded");
}

void WriteCurves(const std::string &path, const CurveTable &curves) {
    // Little-endian 32-bit entries, row after row, whatever the host's own layout.
    Bytes out;
    for (int row = 0; row < 4; ++row) {
        for (int t = 0; t < 256; ++t) {
            const auto value = static_cast<uint32_t>(curves[row][t]);
            for (int shift = 0; shift < 32; shift += 8) {
                out.push_back(static_cast<unsigned char>((value >> shift) & 0xFF));
            }
        }
    }
    Expect(WriteBytes(path, out.data(), out.size()), "writing the curve table");
}

// Outputs are named NN-NAME after the image's place in the list, so that images of the same
// name from different folders keep apart.
void WalkRoad(size_t index, const std::string &image, const std::string &outDir) {
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%02u-", static_cast<unsigned>(index));
    const std::string name = prefix + BaseName(image);
    Note("== %s", name.c_str());
    std::string path = image;
    VellorisULong count = 0;

    Note("InitDriver %d, threshold %d", api.InitDriver(), Threshold());
    const int loaded = api.LoadImage(&count, path.data());
    Note("LoadImage %d, count %lu", loaded, static_cast<unsigned long>(count));
    Expect(loaded == 1, "LoadImage of an image");
    Bytes original;
    Expect(ReadBytes(image, &original) && original.size() == count, "pixel count = file length");
    int acquire = -1;
    Note("EnableAcquire %d, QueryAcquireValue %d -> %d", api.EnableAcquire(),
         api.QueryAcquireValue(&acquire), acquire);
    NoteMaps("after load");

    static CurveTable curves;
    for (auto &row : curves) {
        for (auto &entry : row) {
            entry = -7;  // row 1..3 entry 255 must keep what the caller left there
        }
    }
    int found = -1;
    const int autoResult = api.AutoThreshold(curves, &found);
    Note("AutoThreshold %d, found %d, threshold after %d", autoResult, found, Threshold());
    Expect(autoResult == 1 && Threshold() == 128, "AutoThreshold puts the threshold back");
    WriteCurves(outDir + "/" + name + ".curves", curves);

    const int chosen = found != 0 ? found : 128;
    Note("SetThreshold(%d) %d", chosen, api.SetThreshold(chosen));
    const std::string bytePath = outDir + "/" + name + ".bytemap";
    path = bytePath;
    Note("SaveRawThresholdedImage %d", api.SaveRawThresholdedImage(&count, path.data()));
    unsigned char *bitMap = nullptr;
    VellorisULong bitCount = 0;
    Note("GetMap(1) %d, count %lu", api.GetMap(1, &bitCount, &bitMap),
         static_cast<unsigned long>(bitCount));
    const uint32_t pixels = static_cast<uint32_t>(bitCount);
    const size_t bitBytes = pixels / 8 + (pixels % 8 != 0 ? 1u : 0u);
    Expect(WriteBytes(outDir + "/" + name + ".bitmap", bitMap, bitBytes), "writing the bit map");

    // The saved file is the byte map, and the bit map packs the same pixels.
    Bytes saved;
    Expect(ReadBytes(bytePath, &saved) && saved.size() == pixels, "saved file has count bytes");
    bool packed = saved.size() == pixels;
    for (uint32_t j = 0; packed && j < pixels; ++j) {
        const bool white = original[j] > 255 - chosen;
        packed = saved[j] == (white ? 0xFF : 0x00) &&
                 ((bitMap[j / 8] >> (7 - j % 8)) & 1) == (white ? 1 : 0);
    }
    Expect(packed, "byte map and bit map follow p > 255 - threshold");
}

// The stepping bounds 0 and 256, and steps from outside them, on the image loaded last.
void StepBounds() {
    Note("== stepping");
    struct Step {
        int start;
        bool up;
        int result;
        int after;
    };
    const Step steps[] = {{255, true, 1, 256},   {256, true, 0, 256},  {1, false, 1, 0},
                          {0, false, 0, 0},      {-5, false, 0, -5},   {-5, true, 1, -4},
                          {1000, true, 0, 1000}, {1000, false, 1, 999}};
    for (const Step &step : steps) {
        api.SetThreshold(step.start);
        const int result = step.up ? api.IncreaseThreshold() : api.DecreaseThreshold();
        const int after = Threshold();
        Note("from %d %s: %d, threshold %d", step.start, step.up ? "up" : "down", result, after);
        Expect(result == step.result && after == step.after, "stepping bound");
        NoteMaps("  maps");
    }
}

// Saves over an existing longer file, to a device, and into a folder that does not exist; loads
// of what is not a regular file.
void SaveCases(const std::string &outDir) {
    Note("== saving");
    std::string path = outDir + "/in/ascending.raw";
    VellorisULong count = 0;
    api.LoadImage(&count, path.data());
    const std::string over = outDir + "/replaced.raw";
    Bytes thousand(1000, 0x55);
    WriteBytes(over, thousand.data(), thousand.size());
    path = over;
    Note("save over 1000 bytes: %d", api.SaveRawThresholdedImage(nullptr, path.data()));
    Bytes now;
    Expect(ReadBytes(over, &now) && now.size() == 256, "a save replaces the file wholly");
#if defined(_WIN32)
    path = "NUL";
#else
    path = "/dev/null";
#endif
    Note("save to the null device: %d", api.SaveRawThresholdedImage(&count, path.data()));
    path = outDir + "/no-such-folder/x.raw";
    Note("save into a missing folder: %d", api.SaveRawThresholdedImage(&count, path.data()));
    path = outDir + "/in";
    Note("save over a folder: %d", api.SaveRawThresholdedImage(&count, path.data()));
    // Each refused load leaves the count as it was; the call is made before the count is read.
    count = 77;
    const auto refusedLoad = [&count](const char *what, std::string name) {
        const int result = api.LoadImage(&count, name.data());
        Note("load %s: %d, count %lu", what, result, static_cast<unsigned long>(count));
        Expect(result == 0 && count == 77, "a refused load leaves the count");
    };
    refusedLoad("a missing file", outDir + "/in/no-such-file.raw");
    refusedLoad("a folder", outDir + "/in");
#if defined(_WIN32)
    refusedLoad("the null device", "NUL");
#else
    refusedLoad("the null device", "/dev/null");
#endif
    NoteMaps("after the refused loads");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s LIBRARY OUTDIR [IMAGE...]\n", argv[0]);
        return 2;
    }
    const std::string outDir = argv[2];
    results = fopen((outDir + "/results.txt").c_str(), "wb");
    if (results == nullptr) {
        fprintf(stderr, "cannot write into %s\n", outDir.c_str());
        return 2;
    }
    void *module = OpenLibrary(argv[1]);
    if (module == nullptr || !AllBound()) {
        fclose(results);
        return 1;
    }
    // The text goes into a file of its own: it names the build, so it is the one output that
    // the 64-bit Windows host does not share with the native one.
    char *version = nullptr;
    const int versionResult = api.GetDllDriverVersion(&version);
    Note("GetDllDriverVersion %d", versionResult);
    Expect(version != nullptr && strcmp(version, kVersionText) == 0, "version text");
    Expect(version != nullptr &&
               WriteBytes(outDir + "/version.txt", reinterpret_cast<unsigned char *>(version),
                          strlen(version)),
           "writing the version text");
    CheckLoadState("at load");

    MakeFolder(outDir + "/in");
    std::vector<std::string> images;
    MakeInputs(outDir + "/in", &images);
    for (int i = 3; i < argc; ++i) {
        images.push_back(argv[i]);
    }
    for (size_t i = 0; i < images.size(); ++i) {
        WalkRoad(i, images[i], outDir);
    }
    StepBounds();
    SaveCases(outDir);

    // Unloading and loading again brings back the zero state: nothing survives in the library.
    // A host bound by the loader cannot unload, so this part has a file of its own.
    if (CanReload()) {
        fclose(results);
        results = fopen((outDir + "/reload.txt").c_str(), "wb");
        if (results == nullptr) {
            return 2;
        }
        CloseLibrary(module);
        module = OpenLibrary(argv[1]);
        if (module != nullptr && AllBound()) {
            CheckLoadState("after reload");
        } else {
            Expect(false, "reloading the library");
        }
    }
    if (module != nullptr) {
        CloseLibrary(module);
    }
    fclose(results);
    if (failures != 0) {
        fprintf(stderr, "%d failures\n", failures);
    }
    return failures == 0 ? 0 : 1;
}
