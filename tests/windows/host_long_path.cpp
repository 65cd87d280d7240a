// A host that saves to paths of every length that LoadImage takes: from a short folder name up
// to MAX_PATH - 1 characters (259), the longest a C runtime open or a *A function of KERNEL32
// accepts without the \\?\ prefix. Each target is first written by the host, loaded, and then
// replaced by SaveRawThresholdedImage; the save must succeed, write the map and leave nothing
// else in the folder; its temporary file, seen through a directory watch, must carry the
// process id as velloris.h says. Folder names and file names of both short and long lengths are
// tried, since the temporary file sits beside the target.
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

bool AllHex(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The name of the first file created in `folder` while `save` runs, seen through a directory
// watch armed before it; empty when none could be seen.
template <typename Save>
std::string FirstCreated(const std::string &folder, Save save) {
    HANDLE directory = CreateFileA(
        folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
        save();
        return "";
    }
    alignas(DWORD) static unsigned char changes[16384];
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const bool armed =
        overlapped.hEvent != nullptr &&
        (ReadDirectoryChangesW(directory, changes, sizeof changes, FALSE,
                               FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &overlapped, nullptr) != 0 ||
         GetLastError() == ERROR_IO_PENDING);
    save();
    std::string created;
    DWORD length = 0;
    // The save created at least one name and renamed it, so the watch has something to report.
    if (armed && GetOverlappedResult(directory, &overlapped, &length, TRUE) != 0) {
        for (size_t at = 0; at < length;) {
            const auto *change = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(changes + at);
            if (change->Action == FILE_ACTION_ADDED ||
                change->Action == FILE_ACTION_RENAMED_OLD_NAME) {
                const int count = static_cast<int>(change->FileNameLength / sizeof(WCHAR));
                char name[MAX_PATH] = {};
                WideCharToMultiByte(CP_ACP, 0, change->FileName, count, name, MAX_PATH - 1, nullptr,
                                    nullptr);
                created = name;
                break;
            }
            if (change->NextEntryOffset == 0) {
                break;
            }
            at += change->NextEntryOffset;
        }
    }
    CancelIo(directory);
    if (overlapped.hEvent != nullptr) {
        CloseHandle(overlapped.hEvent);
    }
    CloseHandle(directory);
    return created;
}

// Whether `temporary`, created beside `target` (`leaf` in `folder`), is the name the save
// gives: ".velloris-save-<pid>-<8 hex>" where that path fits in MAX_PATH - 1 characters, else
// "~<pid in hex>-<1 to 8 hex>", no longer than `leaf` unless it has a single tag digit, in a path
// no longer than MAX_PATH - 1. Says why not.
bool NamedAsDocumented(const std::string &folder, const std::string &leaf,
                       const std::string &temporary) {
    const unsigned long pid = GetCurrentProcessId();
    const std::string longStem = ".velloris-save-" + std::to_string(pid) + "-";
    char hex[16];
    snprintf(hex, sizeof hex, "%lx", pid);
    const std::string shortStem = std::string("~") + hex + "-";
    const bool longFits = folder.size() + 1 + longStem.size() + 8 <= MAX_PATH - 1;
    bool ok = false;
    if (longFits) {
        ok = temporary.compare(0, longStem.size(), longStem) == 0 &&
             temporary.size() == longStem.size() + 8 && AllHex(temporary.substr(longStem.size()));
    } else if (temporary.compare(0, shortStem.size(), shortStem) == 0) {
        const std::string tag = temporary.substr(shortStem.size());
        ok = AllHex(tag) && tag.size() <= 8 &&
             (temporary.size() <= leaf.size() || tag.size() == 1) &&
             folder.size() + 1 + temporary.size() <= MAX_PATH - 1;
    }
    if (!ok) {
        fprintf(stderr, "beside %s (%zu characters) the temporary name was '%s'\n", leaf.c_str(),
                folder.size() + 1 + leaf.size(), temporary.c_str());
    }
    return ok;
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
    std::string seenLong;
    std::string seenShort;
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
            int result = 0;
            const std::string temporary =
                FirstCreated(folder, [&] { result = SaveRawThresholdedImage(&pixels, &name[0]); });
            if (result != 1) {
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
            } else if (!NamedAsDocumented(folder, leaf, temporary)) {
                ++failures;
            } else {
                (temporary[0] == '~' ? seenShort : seenLong) = temporary;
            }
        }
    }
    printf(
        "%d saves to paths of 240 to %d characters, %d failed; temporary names such as '%s' "
        "and, beside the longest paths, '%s'\n",
        saves, MAX_PATH - 1, failures, seenLong.c_str(), seenShort.c_str());
    return failures == 0 && saves == 40 ? 0 : 1;
}
