// A host that loads a plug-in whose DllMain calls AutoThreshold (plugin_dllmain.cpp) with
// VELLORIS_THREADS=4: the call runs with the loader lock held, where the threads it creates
// cannot run, and must still return, with the results it gives outside DllMain.
//
// Usage: host_plugin PLUGIN FOLDER
//   PLUGIN  velloris_plugin.dll, beside the velloris.dll it and this host are linked with
//   FOLDER  an existing folder; the pages are written there and the plug-in reads them there
// The plug-in is loaded on a thread of its own. Should the load not return within a minute, the
// host says so and ends the process at once (TerminateProcess, since an ordinary exit would wait
// for the loader lock too) with status 2. Exits with 0 when every call in the DllMain did its
// work and gave what the same call gives afterwards, on the host's thread alone and on four
// threads, else 1.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/a4_page.h"
#include "tests/support/file_bytes.h"
#include "velloris.h"
#include "tests/windows/plugin_results.h"

namespace {

constexpr DWORD kLoadTimeoutMs = 60 * 1000;
constexpr uint32_t kStripRows = 400;  // 992 000 pixels

struct Load {
    const char *plugin;
    HMODULE module;
};

DWORD WINAPI LoadPlugin(LPVOID argument) {
    auto &load = *static_cast<Load *>(argument);
    load.module = LoadLibraryA(load.plugin);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: host_plugin PLUGIN FOLDER\n");
        return 1;
    }
    if (SetCurrentDirectoryA(argv[2]) == 0) {
        fprintf(stderr, "cannot enter %s\n", argv[2]);
        return 1;
    }
    const std::vector<unsigned char> a4 = a4page::Make();
    const std::vector<unsigned char> strip(a4.begin(),
                                           a4.begin() + size_t{a4page::kWidth} * kStripRows);
    if (!filebytes::WriteWholeFile(kPluginPageNames[0], a4.data(), a4.size()) ||
        !filebytes::WriteWholeFile(kPluginPageNames[1], strip.data(), strip.size())) {
        fprintf(stderr, "cannot write the pages\n");
        return 1;
    }

    SetEnvironmentVariableA("VELLORIS_THREADS", "4");
    Load load = {argv[1], nullptr};
    HANDLE loader = CreateThread(nullptr, 0, LoadPlugin, &load, 0, nullptr);
    if (loader == nullptr) {
        fprintf(stderr, "cannot create the loading thread\n");
        return 1;
    }
    if (WaitForSingleObject(loader, kLoadTimeoutMs) != WAIT_OBJECT_0) {
        fprintf(stderr, "the plug-in's DllMain has not returned after %lu s\n",
                static_cast<unsigned long>(kLoadTimeoutMs / 1000));
        fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 2);
    }
    CloseHandle(loader);
    if (load.module == nullptr) {
        fprintf(stderr, "cannot load %s: error %lu\n", argv[1],
                static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    auto results = reinterpret_cast<PluginResultsFn>(
        reinterpret_cast<void *>(GetProcAddress(load.module, "PluginResults")));
    if (results == nullptr) {
        fprintf(stderr, "the plug-in exports no PluginResults\n");
        return 1;
    }

    // The same calls outside any DllMain, on this thread alone and on four threads (which can
    // run now).
    int failures = 0;
    for (const char *threads : {static_cast<const char *>(nullptr), "4"}) {
        SetEnvironmentVariableA("VELLORIS_THREADS", threads);
        for (int k = 0; k < kPluginPages; ++k) {
            const PluginPageResult &inside = results()[k];
            static PluginPageResult outside;
            char path[MAX_PATH];
            lstrcpynA(path, kPluginPageNames[k], MAX_PATH);
            VellorisULong pixels = 0;
            outside.loaded = InitDriver() == 1 && LoadImage(&pixels, path) == 1 ? 1 : 0;
            for (auto &row : outside.curves) {
                for (auto &entry : row) {
                    entry = -1;
                }
            }
            outside.found = -1;
            outside.status = AutoThreshold(outside.curves, &outside.found);
            const bool sameCurves =
                memcmp(inside.curves, outside.curves, sizeof outside.curves) == 0;
            const bool same = inside.loaded == 1 && inside.status == 1 && outside.loaded == 1 &&
                              outside.status == 1 && inside.pixels == pixels &&
                              inside.found == outside.found && sameCurves;
            printf(
                "%s: %lu pixels, in DllMain: load %d, AutoThreshold %d, threshold %d; "
                "afterwards on %s: threshold %d, curves %s\n",
                kPluginPageNames[k], static_cast<unsigned long>(inside.pixels), inside.loaded,
                inside.status, inside.found, threads == nullptr ? "one thread" : "four",
                outside.found, sameCurves ? "the same" : "differ");
            failures += same ? 0 : 1;
        }
    }
    FreeLibrary(load.module);
    return failures == 0 ? 0 : 1;
}
