// Raw image files on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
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

FILE *OpenForReading(const char *path) {
    // Without O_NONBLOCK, opening a FIFO waits until something opens it for writing, which could
    // hang the host for a file that is then refused anyway. A regular file reads the same either
    // way; the flag is cleared all the same so that the stream sees ordinary blocking reads.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    FILE *file = nullptr;
    if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        file = fdopen(fd, "rb");
    }
    if (file == nullptr) {
        close(fd);
    }
    return file;
}

bool StreamLength(FILE *file, uint64_t *length) {
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return false;
    }
    *length = static_cast<uint64_t>(status.st_size);
    return true;
}

bool SyncStream(FILE *file) {
    return fsync(fileno(file)) == 0;
}

static bool WriteInPlace(const char *path, const unsigned char *bytes, uint32_t length) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previousMask;
    const bool blocked = pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask) == 0;
    sigset_t pending;
    const bool pendingBefore =
        blocked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

    FILE *file = fopen(path, "wb");
    const bool ok = file != nullptr && WriteAndClose(file, bytes, length, false);

    if (blocked) {
        if (!pendingBefore && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const struct timespec noWait = {0, 0};
            while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }
    return ok;
}

// Opens the folder that holds `target` (the part before its last '/'), for the calls that act
// relative to it, and gives in `*leaf` the name within it. Working from the folder keeps every
// name passed to the system as short as the folder's own, so a target at the system's length
// limit can still get a temporary file beside it. -1 when the folder cannot be opened.
static int OpenFolderOf(const char *target, const char **leaf) {
#ifdef O_PATH
    constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // needs no read right
#else
    constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    const char *slash = strrchr(target, '/');
    if (slash == nullptr) {
        *leaf = target;
        return open(".", kFolderFlags);
    }
    *leaf = slash + 1;
    // The root keeps its one '/'.
    const size_t folderLength = slash == target ? 1 : static_cast<size_t>(slash - target);
    auto *folder = static_cast<char *>(HeapAllocate(folderLength + 1));
    if (folder == nullptr) {
        return -1;
    }
    memcpy(folder, target, folderLength);
    folder[folderLength] = '\0';
    const int fd = open(folder, kFolderFlags);
    HeapRelease(folder);
    return fd;
}

// Creates a new file in the folder `folderFd` under a name that did not exist, with permissions
// `mode` before the umask. Returns the descriptor and the name in `name`, or -1. The name
// carries the process id (".velloris-save-<pid>-<tag>"), so that a file left by a process that
// was killed during a save can be told from one that a live process is still writing.
static int CreateTemporaryIn(int folderFd, mode_t mode, char (&name)[48]) {
    static unsigned long sequence;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const unsigned long tag =
            static_cast<unsigned long>(time(nullptr)) ^ (++sequence * 2654435761UL);
        snprintf(name, sizeof name, ".velloris-save-%ld-%08lx", static_cast<long>(getpid()),
                 tag & 0xFFFFFFFFUL);
        const int fd = openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// Writes the bytes to a new file in the folder of `target` and renames it over `target`, an
// existing regular file with permissions `mode` when `exists`, else a missing one.
static bool ReplaceAtomically(const char *target, bool exists, mode_t mode,
                              const unsigned char *bytes, uint32_t length) {
    const char *leaf = nullptr;
    const int folderFd = OpenFolderOf(target, &leaf);
    if (folderFd < 0) {
        return false;
    }
    // The rename would replace a file that the caller may not write, which an open for writing
    // would have refused.
    if (exists && faccessat(folderFd, leaf, W_OK, AT_EACCESS) != 0) {
        close(folderFd);
        return false;
    }
    char tempName[48];
    const int fd = CreateTemporaryIn(folderFd, exists ? mode : 0666, tempName);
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
        ok = renameat(folderFd, tempName, folderFd, leaf) == 0;
    }
    if (!ok && fd >= 0) {
        unlinkat(folderFd, tempName, 0);
    }
    close(folderFd);
    return ok;
}

// Tells what `path` names. For a file, `*mode` receives its permissions; for a link to a file,
// `*resolved` also receives that file's full name (from realpath, released with free).
static SaveTarget Inspect(const char *path, char **resolved, mode_t *mode) {
    *resolved = nullptr;
    *mode = 0;
    struct stat status;
    const bool exists = stat(path, &status) == 0;
    // Only a missing file is created. A name that the system refuses for any other reason (too
    // long, a folder on the way that cannot be searched or is no folder) would be refused by an
    // open for writing as well, although its folder alone might be reached.
    if (!exists && errno != ENOENT) {
        return SaveTarget::kUnreachable;
    }
    if (exists && S_ISDIR(status.st_mode)) {
        return SaveTarget::kFolder;
    }
    if (exists && !S_ISREG(status.st_mode)) {
        return SaveTarget::kDevice;
    }
    struct stat linkStatus;
    const bool isLink = lstat(path, &linkStatus) == 0 && S_ISLNK(linkStatus.st_mode);
    if (!exists) {
        return isLink ? SaveTarget::kDanglingLink : SaveTarget::kMissing;
    }
    *mode = status.st_mode & 07777;
    if (!isLink) {
        return SaveTarget::kFile;
    }
    // The file that the link names is replaced, so that the link itself survives.
    *resolved = realpath(path, nullptr);
    return *resolved != nullptr ? SaveTarget::kLinkToFile : SaveTarget::kUnnamedLink;
}

bool WriteRawFile(const char *path, const unsigned char *bytes, uint32_t length) {
    char *resolved = nullptr;
    mode_t mode = 0;
    const SaveTarget target = Inspect(path, &resolved, &mode);
    bool ok = false;
    switch (RouteFor(target)) {
        case SaveRoute::kRefuse:
            break;
        case SaveRoute::kInPlace:
            ok = WriteInPlace(path, bytes, length);
            break;
        case SaveRoute::kReplace:
            ok = ReplaceAtomically(resolved != nullptr ? resolved : path,
                                   target != SaveTarget::kMissing, mode, bytes, length);
            break;
    }
    free(resolved);
    return ok;
}

}  // namespace velloris
