// A host that saves to paths of every length that LoadImage takes: from a short folder name up
// to MAX_PATH - 1 characters (259), the longest a C runtime open or a *A function of KERNEL32
// accepts without the \\?\ prefix. Each target is first written by the host, loaded, and then
// replaced by SaveRawThresholdedImage; the save must succeed, write the map and leave nothing
// else in the folder. Folder names and file names of both short and long lengths are tried,
// since the temporary file sits beside the target.
//
// Usage: host_long_path FOLDER    (a folder to make, whose full name is well under 200
//                                  characters; everything is made inside it)
// Exits with 0 when every save did its work, else 1, having printed what failed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>

#include "tests/support/file_bytes.h"
#include "velloris.h"

namespace {

// Every entry of `folder` but `keep`, by name.
std::string OtherEntries(const std::string &folder, const std::string &keep) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    std::string others;
    if (search == INVALID_HANDLE_VALUE) {
        return "<cannot list>";
    }
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != ".." && name != keep) {
            others += " " + name;
        }
    } while (FindNextFileA(search, &found) != 0);
    FindClose(search);
    return others;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: host_long_path FOLDER\n");
        return 1;
    }
    if (CreateDirectoryA(argv[1], nullptr) == 0) {
        fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }
    char base[MAX_PATH];
    const DWORD baseLength = GetFullPathNameA(argv[1], MAX_PATH, base, nullptr);
    if (baseLength == 0 || baseLength > 200) {
        fprintf(stderr, "%s: no short full name\n", argv[1]);
        return 1;
    }
    const unsigned char image[] = {0x00, 0xFF, 0x80, 0x7F, 0x0D, 0x0A, 0x1A, 0xC8, 0x81};
    // At threshold 128, p > 127 is white.
    const unsigned char map[] = {0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    int failures = 0;
    int saves = 0;
    // Targets of every total length from 240 to 259, each once with a long file name in a short
    // folder and once in a folder as long as CreateDirectory allows (under 248 characters) with
    // a name that fills the rest, as short as one character.
    for (size_t total = 240; total <= MAX_PATH - 1; ++total) {
        for (int longName = 0; longName < 2; ++longName) {
            std::string folder = base;
            folder.append("\\").append(std::to_string(total)).append(longName ? "n" : "f");
            CreateDirectoryA(folder.c_str(), nullptr);
            if (!longName) {
                const size_t length = total - 2 < 240 ? total - 2 : 240;
                const size_t fill = length - folder.size() - 1;
                folder.append("\\").append(fill, 'f');
                if (CreateDirectoryA(folder.c_str(), nullptr) == 0) {
                    fprintf(stderr, "%zu: cannot make the folder: error %lu\n", total,
                            static_cast<unsigned long>(GetLastError()));
                    ++failures;
                    continue;
                }
            }
            std::string leaf(total - folder.size() - 1, 'n');
            leaf[0] = 'p';
            const std::string target = folder + "\\" + leaf;
            if (target.size() != total || !filebytes::WriteWholeFile(target, image, sizeof image)) {
                fprintf(stderr, "%zu: cannot write the image (%zu characters)\n", total,
                        target.size());
                ++failures;
                continue;
            }
            std::string name = target;
            VellorisULong pixels = 0;
            if (InitDriver() != 1 || LoadImage(&pixels, &name[0]) != 1 || pixels != 9) {
                fprintf(stderr, "%zu: LoadImage refuses it\n", total);
                ++failures;
                continue;
            }
            ++saves;
            filebytes::Bytes saved;
            const std::string others = OtherEntries(folder, leaf);
            if (SaveRawThresholdedImage(&pixels, &name[0]) != 1) {
                fprintf(stderr, "%zu: the save to a %zu-character name fails\n", total,
                        leaf.size());
                ++failures;
            } else if (!filebytes::ReadWholeFile(target, &saved) || saved.size() != sizeof map ||
                       memcmp(saved.data(), map, sizeof map) != 0) {
                fprintf(stderr, "%zu: the saved file is not the map\n", total);
                ++failures;
            } else if (!others.empty() || !OtherEntries(folder, leaf).empty()) {
                fprintf(stderr, "%zu: the folder also holds%s\n", total,
                        OtherEntries(folder, leaf).c_str());
                ++failures;
            }
        }
    }
    printf("%d saves to paths of 240 to %d characters, %d failed\n", saves, MAX_PATH - 1, failures);
    return failures == 0 && saves == 40 ? 0 : 1;
}
