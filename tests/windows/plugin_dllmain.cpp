// A plug-in DLL that does its work in its DllMain, as some scanner plug-ins do: at process attach,
// with the loader lock held, it loads each page that host_plugin.exe left in the current folder
// and has velloris.dll choose a threshold for it. No thread that velloris.dll creates can run
// before this DllMain returns, so an AutoThreshold that waited for one would never return.
// The results wait in PluginResults for the host to compare.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "velloris.h"
#include "tests/windows/plugin_results.h"

namespace {

PluginPageResult results[kPluginPages];

void Run(PluginPageResult &result, const char *name) {
    char path[MAX_PATH];
    lstrcpynA(path, name, MAX_PATH);
    VellorisULong pixels = 0;
    result.loaded = InitDriver() == 1 && LoadImage(&pixels, path) == 1 ? 1 : 0;
    result.pixels = pixels;
    for (auto &row : result.curves) {
        for (auto &entry : row) {
            entry = -1;
        }
    }
    result.found = -1;
    result.status = result.loaded ? AutoThreshold(result.curves, &result.found) : -1;
}

}  // namespace

extern "C" __declspec(dllexport) const PluginPageResult *PluginResults() {
    return results;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        for (int k = 0; k < kPluginPages; ++k) {
            Run(results[k], kPluginPageNames[k]);
        }
    }
    return TRUE;
}
