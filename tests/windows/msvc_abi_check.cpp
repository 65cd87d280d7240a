// A host as an MSVC-ABI compiler builds it, for x86 or x64: it includes the public header, calls
// all thirteen entry points and needs nothing else, so the symbols of this object are exactly the
// names a Visual C++ host asks velloris.dll for. Linked against velloris.lib with no runtime
// library at all, it is also a complete program: its entry returns 0 when every call answered
// as documented, else the number of the first call that did not.
//
// It loads bytes9.raw (00 FF 80 7F 0D 0A 1A C8 81) from the current folder.
#include "velloris.h"

#if defined(_WIN64)
#define VELLORIS_VERSION_TEXT "Velloris 64 bits Driver Version 0.02"
// The x64 convention, also when /Gv makes vectorcall the default.
#define VELLORIS_ENTRY_CALL __cdecl
#else
#define VELLORIS_VERSION_TEXT "Velloris 32 bits Driver Version 0.02"
#define VELLORIS_ENTRY_CALL __stdcall
#endif

namespace {

// The header's pointer types are the functions' own, calling convention included: built with
// another default convention (the stdcall build of this host), a pointer type without __cdecl
// would differ.
template <typename A, typename B>
struct SameType {
    static constexpr bool value = false;
};
template <typename A>
struct SameType<A, A> {
    static constexpr bool value = true;
};
#define VELLORIS_SAME_TYPE(function) \
    static_assert(SameType<decltype(&function), Velloris##function##Fn>::value, #function)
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

CurveTable curves;  // static: a 4 KiB local would ask for the runtime's stack probe

bool Same(const unsigned char *a, const unsigned char *b, unsigned long length) {
    for (unsigned long i = 0; i < length; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

bool SameText(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

unsigned long Road() {
    char *version = nullptr;
    if (GetDllDriverVersion(&version) != 1 || !SameText(version, VELLORIS_VERSION_TEXT)) {
        return 1;
    }
    int value = -1;
    if (QueryThresholdValue(&value) != 1 || value != 0) {
        return 2;  // the library starts at threshold 0
    }
    if (QueryAcquireValue(&value) != 1 || value != 0) {
        return 3;
    }
    if (InitDriver() != 1 || QueryThresholdValue(&value) != 1 || value != 128) {
        return 4;
    }
    char image[] = "bytes9.raw";
    unsigned long pixelCount = 0;
    if (LoadImage(&pixelCount, image) != 1 || pixelCount != 9) {
        return 5;
    }
    if (EnableAcquire() != 1 || QueryAcquireValue(&value) != 1 || value != 1) {
        return 6;
    }
    int found = -1;
    if (AutoThreshold(curves, &found) != 1 || QueryThresholdValue(&value) != 1 || value != 128) {
        return 7;
    }
    if (SetThreshold(128) != 1) {
        return 8;
    }
    unsigned char *map = nullptr;
    unsigned long count = 0;
    static const unsigned char kByteMap[] = {0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    static const unsigned char kBitMap[] = {0x61, 0x80};
    if (GetMap(0, &count, &map) != 1 || count != 9 || !Same(map, kByteMap, 9)) {
        return 9;
    }
    if (GetMap(1, &count, &map) != 1 || count != 9 || !Same(map, kBitMap, 2)) {
        return 10;
    }
    char sink[] = "NUL";
    if (SaveRawThresholdedImage(&pixelCount, sink) != 1) {
        return 11;
    }
    if (SetThreshold(255) != 1 || IncreaseThreshold() != 1 || IncreaseThreshold() != 0) {
        return 12;
    }
    if (SetThreshold(1) != 1 || DecreaseThreshold() != 1 || DecreaseThreshold() != 0) {
        return 13;
    }
    if (DisableAcquire() != 1 || QueryAcquireValue(&value) != 1 || value != 0) {
        return 14;
    }
    return 0;
}

}  // namespace

// The process entry point: the loader calls it with the process environment block.
extern "C" unsigned long VELLORIS_ENTRY_CALL VellorisAbiEntry(void *) {
    return Road();
}
