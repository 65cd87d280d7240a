// Raw image files on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/heap.h"
#include "image/raw_file.h"

namespace velloris {

bool ReadRawFile(const char *path, unsigned char **pixels, uint32_t *length) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    // The length comes from the stream that was opened, never from a second look-up by name,
    // which another process could have pointed at a different file in between.
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || S_ISDIR(status.st_mode) || status.st_size < 0 ||
        static_cast<uint64_t>(status.st_size) > UINT32_MAX ||
        static_cast<uint64_t>(status.st_size) > SIZE_MAX) {
        fclose(file);
        return false;
    }
    const auto size = static_cast<uint32_t>(status.st_size);
    unsigned char *block = nullptr;
    if (size != 0) {
        block = static_cast<unsigned char *>(HeapAllocate(size));
        if (block == nullptr || fread(block, 1, size, file) != size) {
            HeapRelease(block);
            fclose(file);
            return false;
        }
    }
    fclose(file);
    *pixels = block;
    *length = size;
    return true;
}

// Writes all bytes through `file` and closes it; true only when nothing failed on the way.
static bool WriteAndClose(FILE *file, const unsigned char *bytes, uint32_t length, bool sync) {
    bool ok = length == 0 || fwrite(bytes, 1, length, file) == length;
    ok = fflush(file) == 0 && ok;
    if (sync) {
        ok = fsync(fileno(file)) == 0 && ok;
    }
    ok = fclose(file) == 0 && ok;
    return ok;
}

static bool WriteInPlace(const char *path, const unsigned char *bytes, uint32_t length) {
    FILE *file = fopen(path, "wb");
    return file != nullptr && WriteAndClose(file, bytes, length, false);
}

// Creates a new file beside `target` (in the folder of its last '/') under a name that did not
// exist, with permissions `mode` before the umask. Returns the descriptor and the name in
// `tempName` (a heap block the caller releases), or -1.
static int CreateTemporaryBeside(const char *target, mode_t mode, char **tempName) {
    static const char kStem[] = ".velloris-save-";
    const char *slash = strrchr(target, '/');
    const size_t folderLength = slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
    // A short fixed name keeps the temporary file valid even beside a name at the length limit.
    const size_t nameSize = folderLength + sizeof(kStem) + 16;
    auto *name = static_cast<char *>(HeapAllocate(nameSize));
    if (name == nullptr) {
        return -1;
    }
    static unsigned long sequence;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const unsigned long tag = (static_cast<unsigned long>(getpid()) << 20) ^
                                  static_cast<unsigned long>(time(nullptr)) ^
                                  (++sequence * 2654435761UL);
        snprintf(name, nameSize, "%.*s%s%08lx", static_cast<int>(folderLength), target, kStem,
                 tag & 0xFFFFFFFFUL);
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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
    struct stat status;
    const bool exists = stat(path, &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) {
        return false;
    }
    if (exists && !S_ISREG(status.st_mode)) {
        return WriteInPlace(path, bytes, length);
    }

    // Replace the file that a symbolic link names, so that the link itself survives.
    char *resolved = nullptr;
    struct stat linkStatus;
    if (lstat(path, &linkStatus) == 0 && S_ISLNK(linkStatus.st_mode)) {
        if (!exists) {
            return WriteInPlace(path, bytes, length);  // a dangling link: let open create it
        }
        resolved = realpath(path, nullptr);
        if (resolved == nullptr) {
            return false;
        }
    }
    const char *target = resolved != nullptr ? resolved : path;

    char *tempName = nullptr;
    const mode_t mode = exists ? (status.st_mode & 07777) : 0666;
    const int fd = CreateTemporaryBeside(target, mode, &tempName);
    bool ok = fd >= 0;
    if (ok && exists) {
        // open() applied the umask; an existing file keeps exactly the permissions it had.
        ok = fchmod(fd, mode) == 0;
    }
    if (ok) {
        FILE *file = fdopen(fd, "wb");
        if (file == nullptr) {
            close(fd);
            ok = false;
        } else {
            ok = WriteAndClose(file, bytes, length, true);
        }
    } else if (fd >= 0) {
        close(fd);
    }
    if (ok) {
        ok = rename(tempName, target) == 0;
    }
    if (!ok && tempName != nullptr) {
        unlink(tempName);
    }
    HeapRelease(tempName);
    free(resolved);
    return ok;
}

}  // namespace velloris
