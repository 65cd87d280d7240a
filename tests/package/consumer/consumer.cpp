// A program of someone who installed the velloris packages: it walks a host's road on a raw
// image and prints what the driver answered, so that builds against different copies of the
// library can be compared. It also names the library file it was bound to.
//   consumer IMAGE.raw OUTPUT.raw
#include <dlfcn.h>

#include <cstdio>

#include "velloris.h"

namespace {

int Fail(const char *call) {
    std::fprintf(stderr, "consumer: %s failed\n", call);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer IMAGE.raw OUTPUT.raw\n");
        return 2;
    }
    Dl_info where{};
    if (dladdr(reinterpret_cast<void *>(&InitDriver), &where) == 0 || where.dli_fname == nullptr) {
        return Fail("dladdr");
    }
    std::printf("library: %s\n", where.dli_fname);
    char *version = nullptr;
    if (GetDllDriverVersion(&version) != 1 || InitDriver() != 1) {
        return Fail("GetDllDriverVersion or InitDriver");
    }
    std::printf("version: %s\n", version);
    VellorisULong pixelCount = 0;
    if (LoadImage(&pixelCount, argv[1]) != 1) {
        return Fail("LoadImage");
    }
    static CurveTable curves;
    int found = 0;
    if (AutoThreshold(curves, &found) != 1) {
        return Fail("AutoThreshold");
    }
    std::printf("pixels: %u\nfound: %d\n", static_cast<unsigned>(pixelCount), found);
    for (int t = 0; t < 256; ++t) {
        std::printf("%d,%d,%d,%d,%d\n", t, static_cast<int>(curves[0][t]),
                    static_cast<int>(curves[1][t]), static_cast<int>(curves[2][t]),
                    static_cast<int>(curves[3][t]));
    }
    if (SetThreshold(found != 0 ? found : 128) != 1) {
        return Fail("SetThreshold");
    }
    if (SaveRawThresholdedImage(&pixelCount, argv[2]) != 1) {
        return Fail("SaveRawThresholdedImage");
    }
    return 0;
}
