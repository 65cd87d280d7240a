// host.cpp as README.txt's MinGW commands build it: a C++ host that includes <windows.h> and
// velloris.h as the README says, links velloris.dll through libvelloris.dll.a and uses the C++
// runtime (strings, vectors, an exception), so that host.exe needs MinGW's runtime DLLs unless
// the commands link that runtime in. It loads nine bytes of its own and prints the version
// text. Exit status 0 when every call answered as documented, else the number of the step.
#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "velloris.h"

namespace {

void Check(bool condition, const char *step) {
    if (!condition) {
        throw std::runtime_error(step);
    }
}

}  // namespace

int main() {
    try {
        char *version = nullptr;
        Check(GetDllDriverVersion(&version) == 1, "GetDllDriverVersion");
        const std::string text(version);
        const std::vector<unsigned char> image = {0x00, 0xFF, 0x80, 0x7F, 0x0D,
                                                  0x0A, 0x1A, 0xC8, 0x81};
        std::FILE *file = std::fopen("readme_host.raw", "wb");
        Check(file != nullptr && std::fwrite(image.data(), 1, image.size(), file) == image.size() &&
                  std::fclose(file) == 0,
              "write readme_host.raw");
        char name[] = "readme_host.raw";
        unsigned long pixelCount = 0;
        Check(InitDriver() == 1 && LoadImage(&pixelCount, name) == 1 && pixelCount == 9,
              "LoadImage");
        unsigned char *map = nullptr;
        unsigned long count = 0;
        Check(GetMap(0, &count, &map) == 1 && count == 9, "GetMap");
        // Threshold 128: white above 127.
        const std::vector<unsigned char> expected = {0x00, 0xFF, 0xFF, 0x00, 0x00,
                                                     0x00, 0x00, 0xFF, 0xFF};
        Check(std::vector<unsigned char>(map, map + count) == expected, "byte map at 128");
        std::printf("%s\n", text.c_str());
        return 0;
    } catch (const std::exception &error) {
        std::printf("failed: %s\n", error.what());
        return 1;
    }
}
