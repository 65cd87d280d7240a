// Raw image files on Windows, through the C runtime's streams (msvcrt.dll) and kernel32.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // GetFinalPathNameByHandleA
#endif
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/heap.h"
#include "image/raw_file.h"

namespace velloris {

FILE *OpenForReading(const char *path) {
    return fopen(path, "rb");
}

bool StreamLength(FILE *file, uint64_t *length) {
    struct _stati64 status;
    if (_fstati64(_fileno(file), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG ||
        status.st_size < 0) {
        return false;
    }
    *length = static_cast<uint64_t>(status.st_size);
    return true;
}

bool SyncStream(FILE *file) {
    return _commit(_fileno(file)) == 0;
}

static bool WriteInPlace(const char *path, const unsigned char *bytes, uint32_t length) {
    FILE *file = fopen(path, "wb");
    return file != nullptr && WriteAndClose(file, bytes, length, false);
}

// Looks at what `path` names, following symbolic links. For a link to a file, `*resolved`
// receives the full name of that file (a heap block the caller releases).
static SaveTarget Inspect(const char *path, char **resolved) {
    *resolved = nullptr;
    const DWORD attributes = GetFileAttributesA(path);
    const bool isLink =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Opening for attributes only, with backup semantics so that a folder opens too, tells a
    // disk file from a device (NUL, CON, COM1) or a pipe without touching the contents.
    const HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (isLink) {
            return SaveTarget::kDanglingLink;
        }
        // Whatever kept the name from opening (missing, locked, no access) is met again by the
        // rename, which then fails without harm to the file.
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return SaveTarget::kMissing;
        }
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? SaveTarget::kFolder
                                                            : SaveTarget::kFile;
    }
    SaveTarget found = SaveTarget::kDevice;
    if (GetFileType(handle) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION information;
        if (GetFileInformationByHandle(handle, &information) == 0) {
            found = SaveTarget::kFile;
        } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            found = SaveTarget::kFolder;
        } else {
            found = SaveTarget::kFile;
        }
    }
    if (found == SaveTarget::kFile && isLink) {
        const DWORD needed = GetFinalPathNameByHandleA(handle, nullptr, 0, FILE_NAME_NORMALIZED);
        auto *name = needed == 0 ? nullptr : static_cast<char *>(HeapAllocate(needed));
        if (name != nullptr &&
            GetFinalPathNameByHandleA(handle, name, needed, FILE_NAME_NORMALIZED) < needed) {
            *resolved = name;
            found = SaveTarget::kLinkToFile;
        } else {
            HeapRelease(name);
            found = SaveTarget::kUnnamedLink;
        }
    }
    CloseHandle(handle);
    return found;
}

// The longest path that the C runtime's open and KERNEL32's *A functions take from a name
// without the long-path prefix: MAX_PATH less the ending zero.
constexpr size_t kLongestPlainPath = MAX_PATH - 1;

// Writes `value` in hex with `digits` digits (its lowest ones) at `out`; returns the end.
static char *PutHex(char *out, unsigned long value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = "0123456789abcdef"[value & 0xFu];
        value >>= 4;
    }
    return out + digits;
}

// Writes `value` in decimal at `out`; returns the end.
static char *PutDecimal(char *out, unsigned long value) {
    char reversed[10];
    int count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *out++ = reversed[--count];
    }
    return out;
}

// The number of hex digits of `value`, at least 1.
static int HexDigits(unsigned long value) {
    int digits = 1;
    while ((value >>= 4) != 0) {
        ++digits;
    }
    return digits;
}

// Creates a new file beside `target` (in the folder of its last separator) under a name that
// did not exist. Returns the descriptor and the name in `tempName` (a heap block the caller
// releases), or -1.
//
// The name carries the process id, so that a file left by a process that was killed during a
// save can be told from one that a live process is still writing: ".velloris-save-<pid>-<tag>",
// the pid in decimal and the tag in 8 hex digits, as on Linux. Where that would make the path
// longer than both the target's and the longest plain path, so that the open or the rename
// might refuse it where the target itself is taken, the name is "~<pid>-<tag>" with the pid in
// hex and as many tag digits (1 to 8) as keep it no longer than the target's own name.
static int CreateTemporaryBeside(const char *target, char **tempName) {
    static const char kStem[] = ".velloris-save-";
    const char *folderEnd = nullptr;
    size_t targetLength = 0;
    for (const char *c = target; *c != '\0'; ++c, ++targetLength) {
        if (*c == '/' || *c == '\\' || *c == ':') {
            folderEnd = c;
        }
    }
    const size_t folderLength =
        folderEnd == nullptr ? 0 : static_cast<size_t>(folderEnd - target) + 1;
    const size_t longest = targetLength > kLongestPlainPath ? targetLength : kLongestPlainPath;
    const size_t room = longest > folderLength ? longest - folderLength : 0;
    const auto pid = static_cast<unsigned long>(GetCurrentProcessId());
    // The long name: stem, up to 10 digits, '-', 8 digits.
    const size_t longName = sizeof(kStem) - 1 + 10 + 1 + 8;
    int decimalDigits = 0;
    for (unsigned long rest = pid; rest != 0 || decimalDigits == 0; rest /= 10) {
        ++decimalDigits;
    }
    const bool useLong = sizeof(kStem) - 1 + static_cast<size_t>(decimalDigits) + 1 + 8 <= room;
    const int pidHexDigits = HexDigits(pid);
    int tagDigits = 8;
    if (!useLong) {
        const size_t leafLength = targetLength - folderLength;
        const size_t fixed = 2 + static_cast<size_t>(pidHexDigits);  // '~', pid, '-'
        const size_t fits = leafLength > fixed ? leafLength - fixed : 0;
        tagDigits = fits < 1 ? 1 : fits > 8 ? 8 : static_cast<int>(fits);
    }
    const size_t nameSize = folderLength + longName + 1;
    auto *name = static_cast<char *>(HeapAllocate(nameSize));
    if (name == nullptr) {
        return -1;
    }
    static unsigned long sequence;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const unsigned long tag =
            static_cast<unsigned long>(GetTickCount()) ^ (++sequence * 2654435761UL) ^ (pid << 20);
        // Spelt out rather than formatted: the runtime's printf family would bring MinGW's own
        // formatting code (and its exit handlers) into the DLL.
        memcpy(name, target, folderLength);
        char *out = name + folderLength;
        if (useLong) {
            memcpy(out, kStem, sizeof(kStem) - 1);
            out = PutDecimal(out + sizeof(kStem) - 1, pid);
        } else {
            *out++ = '~';
            out = PutHex(out, pid, pidHexDigits);
        }
        *out++ = '-';
        out = PutHex(out, tag, tagDigits);
        *out = '\0';
        const int fd = _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                             _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            *tempName = name;
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    HeapRelease(name);
    return -1;
}

bool WriteRawFile(const char *path, const unsigned char *bytes, uint32_t length) {
    char *resolved = nullptr;
    switch (RouteFor(Inspect(path, &resolved))) {
        case SaveRoute::kRefuse:
            HeapRelease(resolved);
            return false;
        case SaveRoute::kInPlace:
            HeapRelease(resolved);
            return WriteInPlace(path, bytes, length);
        case SaveRoute::kReplace:
            break;
    }
    const char *target = resolved != nullptr ? resolved : path;

    char *tempName = nullptr;
    const int fd = CreateTemporaryBeside(target, &tempName);
    bool ok = fd >= 0;
    if (ok) {
        FILE *file = _fdopen(fd, "wb");
        if (file == nullptr) {
            _close(fd);
            ok = false;
        } else {
            ok = WriteAndClose(file, bytes, length, true);
        }
    }
    if (ok) {
        // Replaces the target in one step; a read-only or locked target makes this fail and
        // stays as it was.
        ok = MoveFileExA(tempName, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!ok && tempName != nullptr) {
        _unlink(tempName);
    }
    HeapRelease(tempName);
    HeapRelease(resolved);
    return ok;
}

}  // namespace velloris
