// The road of a typical host through the shipped library, as a program of its own: initialise,
// load a scan, switch acquiring on, choose a threshold, set it, save the map and borrow the bit
// map. The leak check runs it under valgrind; it exits with 0 only when every call did its work.
//   host_road IMAGE.raw OUTPUT.raw
#include <stdio.h>

#include "velloris.h"

namespace {

int Fail(const char *call) {
    fprintf(stderr, "host_road: %s failed\n", call);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: host_road IMAGE.raw OUTPUT.raw\n");
        return 2;
    }
    char *version = nullptr;
    if (GetDllDriverVersion(&version) != 1) {
        return Fail("GetDllDriverVersion");
    }
    if (InitDriver() != 1) {
        return Fail("InitDriver");
    }
    VellorisULong pixelCount = 0;
    if (LoadImage(&pixelCount, argv[1]) != 1) {
        return Fail("LoadImage");
    }
    if (EnableAcquire() != 1) {
        return Fail("EnableAcquire");
    }
    static CurveTable curves;
    int found = 0;
    if (AutoThreshold(curves, &found) != 1) {
        return Fail("AutoThreshold");
    }
    if (SetThreshold(found != 0 ? found : 128) != 1) {
        return Fail("SetThreshold");
    }
    if (SaveRawThresholdedImage(&pixelCount, argv[2]) != 1) {
        return Fail("SaveRawThresholdedImage");
    }
    unsigned char *bitMap = nullptr;
    if (GetMap(1, &pixelCount, &bitMap) != 1) {
        return Fail("GetMap");
    }
    // Touch every byte the host was lent, so that a short map shows up as an invalid read.
    unsigned sum = 0;
    for (VellorisULong i = 0; i < pixelCount / 8 + (pixelCount % 8 != 0 ? 1 : 0); ++i) {
        sum += bitMap[i];
    }
    int acquire = 0;
    if (QueryAcquireValue(&acquire) != 1 || DisableAcquire() != 1) {
        return Fail("QueryAcquireValue");
    }
    printf("%s: %lu pixels, threshold %d, bit map sum %u\n", version,
           static_cast<unsigned long>(pixelCount), found, sum);
    return 0;
}
