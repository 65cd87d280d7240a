// A host that loads velloris.dll, gives it an A4 page (300 dpi, 2480 x 3508 pixels, the 17.6 MiB
// of an image and its two maps), unloads it with FreeLibrary and starts again, as a host that
// keeps the driver loaded only while it scans does. The memory the driver took must go with it:
// over the last cycles the process's working set and private bytes may not grow by a cycle's
// worth, nor by anything near it.
//
// Usage: host_unload DLL FOLDER
//   DLL     the velloris.dll to load and unload
//   FOLDER  an existing folder; the page is written there as a4.raw
// The private bytes are the commit charge, PagefileUsage (Wine fills PrivateUsage with 0).
// Prints the figures of every cycle; exits with 0 only when every call did its work, every load
// started from the zero state, the DLL was gone after every FreeLibrary and neither figure grew
// by kMaxGrowth or more from cycle kWarmUpCycles to the last.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After <windows.h>: psapi.h needs its types.
#include <psapi.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/a4_page.h"
#include "tests/support/file_bytes.h"
#include "velloris.h"

namespace {

constexpr int kCycles = 50;
constexpr int kWarmUpCycles = 10;  // the growth is measured over the cycles after these
constexpr SIZE_T kMaxGrowth = 1024 * 1024;

// Bound by ordinal, which is the same on x86 and x64 (the road host checks that each ordinal
// and decorated name agree).
struct Api {
    decltype(&::GetMap) GetMap;
    decltype(&::InitDriver) InitDriver;
    decltype(&::LoadImage) LoadImage;
    decltype(&::QueryThresholdValue) QueryThresholdValue;
    decltype(&::SetThreshold) SetThreshold;
};

template <typename F>
bool Bind(HMODULE module, WORD ordinal, F *function) {
    *function = reinterpret_cast<F>(
        reinterpret_cast<void *>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
    return *function != nullptr;
}

bool Fail(int cycle, const char *what) {
    fprintf(stderr, "cycle %d: %s\n", cycle, what);
    return false;
}

// One load, page and unload. False, having said why, when any step did not work.
bool Cycle(const char *dll, int cycle, std::string pagePath) {
    HMODULE module = LoadLibraryA(dll);
    if (module == nullptr) {
        return Fail(cycle, "LoadLibrary failed");
    }
    Api api{};
    bool ok = Bind(module, 6, &api.GetMap) && Bind(module, 8, &api.InitDriver) &&
              Bind(module, 9, &api.LoadImage) && Bind(module, 11, &api.QueryThresholdValue) &&
              Bind(module, 13, &api.SetThreshold);
    if (!ok) {
        FreeLibrary(module);
        return Fail(cycle, "an ordinal is missing");
    }
    // Every load starts from the state of a fresh library, whatever the last one held.
    int threshold = -1;
    ok = api.QueryThresholdValue(&threshold) == 1 && threshold == 0;
    if (!ok) {
        Fail(cycle, "the threshold is not 0 right after the load");
    }
    VellorisULong count = 0;
    unsigned char *bitMap = nullptr;
    if (ok && !(api.InitDriver() == 1 && api.LoadImage(&count, pagePath.data()) == 1 &&
                count == a4page::kPixels && api.SetThreshold(100) == 1 &&
                api.GetMap(1, &count, &bitMap) == 1 && bitMap != nullptr)) {
        ok = Fail(cycle, "the page's road failed");
    }
    if (ok) {
        // The lent bit map is there to be read, to the last byte.
        unsigned sum = 0;
        for (VellorisULong i = 0; i < (count + 7) / 8; ++i) {
            sum += bitMap[i];
        }
        ok = sum != 0 || Fail(cycle, "the bit map is all black");
    }
    if (!FreeLibrary(module)) {
        return Fail(cycle, "FreeLibrary failed");
    }
    if (GetModuleHandleA("velloris.dll") != nullptr) {
        return Fail(cycle, "velloris.dll is still loaded after FreeLibrary");
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s DLL FOLDER\n", argv[0]);
        return 2;
    }
    const std::string pagePath = std::string(argv[2]) + "/a4.raw";
    if (!filebytes::WriteWholeFile(pagePath, a4page::Make())) {
        fprintf(stderr, "cannot write %s\n", pagePath.c_str());
        return 2;
    }
    std::vector<PROCESS_MEMORY_COUNTERS> figures;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        if (!Cycle(argv[1], cycle, pagePath)) {
            return 1;
        }
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
            fprintf(stderr, "GetProcessMemoryInfo failed (error %lu)\n", GetLastError());
            return 1;
        }
        figures.push_back(counters);
        printf("cycle %2d: working set %8.1f MiB, private bytes %8.1f MiB\n", cycle,
               static_cast<double>(counters.WorkingSetSize) / 1048576.0,
               static_cast<double>(counters.PagefileUsage) / 1048576.0);
    }
    const PROCESS_MEMORY_COUNTERS &from = figures[kWarmUpCycles - 1];
    const PROCESS_MEMORY_COUNTERS &to = figures.back();
    struct Figure {
        const char *name;
        SIZE_T from;
        SIZE_T to;
    };
    const Figure checked[] = {{"working set", from.WorkingSetSize, to.WorkingSetSize},
                              {"private bytes", from.PagefileUsage, to.PagefileUsage}};
    int failures = 0;
    for (const Figure &figure : checked) {
        const double growth =
            (static_cast<double>(figure.to) - static_cast<double>(figure.from)) / 1048576.0;
        printf("%s: %+.2f MiB over cycles %d to %d (%.3f MiB per cycle)\n", figure.name, growth,
               kWarmUpCycles, kCycles, growth / (kCycles - kWarmUpCycles));
        if (figure.to >= figure.from + kMaxGrowth) {
            fprintf(stderr, "%s grew by 1 MiB or more over the last %d cycles\n", figure.name,
                    kCycles - kWarmUpCycles);
            ++failures;
        }
    }
    fflush(stdout);
    return failures == 0 ? 0 : 1;
}
