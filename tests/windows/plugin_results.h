// What plugin_dllmain.cpp found for each page in its DllMain, read back by host_plugin.cpp.
#ifndef VELLORIS_WINDOWS_PLUGIN_RESULTS_H
#define VELLORIS_WINDOWS_PLUGIN_RESULTS_H

#include "velloris.h"

// An A4 page, on which the threads share the image's summary, and a strip of it under a
// megapixel, on which only the caller summarises.
inline constexpr int kPluginPages = 2;
inline constexpr const char *kPluginPageNames[kPluginPages] = {"plugin_a4.raw", "plugin_strip.raw"};

struct PluginPageResult {
    int loaded;  // InitDriver and LoadImage both gave 1
    VellorisULong pixels;
    int status;  // AutoThreshold's result
    int found;
    CurveTable curves;
};

using PluginResultsFn = const PluginPageResult *(*)();

#endif
