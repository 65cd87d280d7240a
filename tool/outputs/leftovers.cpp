#include "outputs/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vcli {
namespace {

// The stop thread's stack: it calls nothing deeper than unlink and the park signal.
constexpr size_t kStopThreadStack = 256 * 1024;

// A new temporary file that another run's clean-up takes before it is locked is made again under
// another name, at most this many times.
constexpr int kMostAttempts = 100;

// The list, guarded by `listLock`. Both are made once and never destroyed, so that a signal
// taken while the process is already running its exit handlers still finds them whole.
pthread_mutex_t listLock = PTHREAD_MUTEX_INITIALIZER;
std::vector<std::string> *listedTemps = new std::vector<std::string>;

// The threads that make and rename the files (the one that called TakeStopSignals and every
// job's) are parked by a signal of their own before the files go, so that nothing they do by
// name (a stream opened for writing, libtiff's open) can bring a removed name back. Listed
// under `listLock`.
constexpr int kMostFileThreads = 128;
pthread_t fileThreads[kMostFileThreads];
int fileThreadCount = 0;
std::atomic<int> stopping{0};
std::atomic<int> parked{0};

int ParkSignal() {
    return SIGRTMIN;
}

extern "C" void Park(int) {
    if (stopping.load() == 0) {
        return;  // not sent by the stop: nothing to do
    }
    parked.fetch_add(1);
    for (;;) {
        pause();
    }
}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The id that follows `stem` in `name` ("<stem><digits>-..."), or 0 when there is none.
pid_t IdIn(const char *name, const char *stem) {
    const std::size_t stemLength = std::strlen(stem);
    if (std::strncmp(name, stem, stemLength) != 0) {
        return 0;
    }
    const char *digits = name + stemLength;
    long long id = 0;
    const char *c = digits;
    for (; *c >= '0' && *c <= '9' && c - digits < 10; ++c) {
        id = id * 10 + (*c - '0');
    }
    if (c == digits || *c != '-' || id <= 0 || id > static_cast<long long>(INT32_MAX)) {
        return 0;
    }
    return static_cast<pid_t>(id);
}

// A lock on the whole of the file open as `fd`, taken at once or not at all: a write lock by the
// run that made the file, a read lock by one that would remove it. The locks belong to the open
// file (not to the process), so the tool's own later opens and closes of the name leave them be,
// and they are seen by every process on the machine whatever its PID namespace, and by other
// machines on NFS. 0 or the errno.
int LockWhole(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

// Whether `name` in the folder open as `dirFd` still names the file open as `fd`.
bool StillNamed(int dirFd, const char *name, int fd) {
    struct stat named {};
    struct stat open {};
    return fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Removes `name` from the folder open as `dirFd` when no live run holds it. The run that made a
// temporary file holds a lock on it until the file is renamed or removed, so a file whose lock
// can be taken is one that no run is writing, whichever machine or PID namespace it was made in;
// one whose lock cannot be taken, for whatever reason, stays. The name is removed while the lock
// is held, so a run cannot take the file up in between.
void RemoveUnheld(int dirFd, const char *name) {
    const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
        LockWhole(fd, F_RDLCK) == 0 && StillNamed(dirFd, name, fd)) {
        unlinkat(dirFd, name, 0);
    }
    close(fd);
}

// Removes from `folder` the regular files of this user named `<stem><id>-...` for each of
// `stems`, where `keep(id)` is false and no live run holds them.
template <typename Keep>
void RemoveNamed(const std::string &folder, const std::vector<const char *> &stems, Keep keep) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const int fd = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        for (const char *stem : stems) {
            const pid_t id = IdIn(entry->d_name, stem);
            if (id == 0 || keep(id)) {
                continue;
            }
            struct stat status {};
            if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
                RemoveUnheld(fd, entry->d_name);
            }
        }
    }
    closedir(dir);
}

// One descriptor is held for each temporary file until it is renamed or removed: a page's
// outputs and pictures for each job at once. The soft limit on open files (1024 by default,
// which jobs side by side come near) is raised to the hard one with the first temporary file;
// the tool waits on no descriptor with select(), the one use that a larger limit would break.
void RaiseOpenFileLimit() {
    static const bool raised = [] {
        struct rlimit limit {};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        return true;
    }();
    static_cast<void>(raised);
}

// A process of that id still exists (EPERM: it belongs to someone else, but it is there).
bool Alive(pid_t id) {
    return kill(id, 0) == 0 || errno != ESRCH;
}

void *WaitForStop(void *) {
    const sigset_t set = StopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    // Held to the end, so that the file threads are parked outside any change to the list.
    // Nothing here allocates: a parked thread may hold the heap's lock.
    pthread_mutex_lock(&listLock);
    stopping.store(1);
    int sent = 0;
    for (int k = 0; k < fileThreadCount; ++k) {
        sent += pthread_kill(fileThreads[k], ParkSignal()) == 0 ? 1 : 0;
    }
    // Each parks as soon as its current system call returns (a write or an fsync of one page
    // at most).
    const timespec pause = {0, 1000000};
    while (parked.load() < sent) {
        nanosleep(&pause, nullptr);
    }
    for (const std::string &path : *listedTemps) {
        unlink(path.c_str());
    }
    // On a terminal the progress line is cleared first, so that the message does not run on
    // from it.
    static const char kMessage[] =
        "\r\033[Kvelloris: stopped; the unfinished outputs were removed\n";
    const std::size_t skip = isatty(STDERR_FILENO) == 1 ? 0 : 4;
    const ssize_t ignored = write(STDERR_FILENO, kMessage + skip, sizeof kMessage - 1 - skip);
    static_cast<void>(ignored);
    _exit(128 + signal);
}

}  // namespace

void TakeStopSignals() {
    fileThreads[0] = pthread_self();
    fileThreadCount = 1;
    struct sigaction park {};
    park.sa_handler = Park;
    sigemptyset(&park.sa_mask);
    if (sigaction(ParkSignal(), &park, nullptr) != 0) {
        return;
    }
    const sigset_t set = StopSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // It only waits and unlinks: a small stack keeps it from taking the default 8 MiB of a
    // process whose address space is bounded (ulimit -v), where the memory check counts it.
    pthread_attr_setstacksize(&attributes,
                              std::max(static_cast<size_t>(PTHREAD_STACK_MIN), kStopThreadStack));
    pthread_t thread;
    if (pthread_create(&thread, &attributes, WaitForStop, nullptr) != 0) {
        // Without the thread the signals would never be taken: let them end the tool as before.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    pthread_attr_destroy(&attributes);
}

int CreateListedTemp(const std::string &folder, const char *stem, std::string *path) {
    const std::string pattern = folder + "/" + stem + std::to_string(getpid()) + "-XXXXXX";
    // Created, locked and listed under the stop's lock, so that a stop never finds the file
    // unlisted. A run elsewhere that cleans the folder may have locked (and so be removing) the
    // new file before its lock is taken, or have removed it already: then it is made anew under
    // another name.
    RaiseOpenFileLimit();
    const StopDeferred hold;
    for (int attempt = 0;; ++attempt) {
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        const int error = LockWhole(fd, F_WRLCK);
        const bool taken = error == 0 && StillNamed(AT_FDCWD, name.data(), fd);
        // A file system without locks (EINVAL, ENOLCK) keeps the file unlocked: the process id
        // in its name still keeps this machine's runs from removing it.
        if (taken || (error != 0 && error != EAGAIN && error != EACCES)) {
            *path = name.data();
            listedTemps->push_back(*path);
            return fd;
        }
        close(fd);
        if (error != 0) {
            unlink(name.data());  // being removed by the run that holds it, which may be gone
        }
        if (attempt == kMostAttempts) {
            errno = EAGAIN;
            return -1;
        }
    }
}

void Unlist(const std::string &path) {
    const StopDeferred lock;
    for (auto it = listedTemps->begin(); it != listedTemps->end(); ++it) {
        if (*it == path) {
            listedTemps->erase(it);
            return;
        }
    }
}

FileThread::FileThread() {
    const StopDeferred lock;
    if (fileThreadCount < kMostFileThreads) {
        fileThreads[fileThreadCount++] = pthread_self();
        listed_ = true;
    }
}

FileThread::~FileThread() {
    if (!listed_) {
        return;
    }
    const StopDeferred lock;
    const pthread_t self = pthread_self();
    for (int k = 0; k < fileThreadCount; ++k) {
        if (pthread_equal(fileThreads[k], self) != 0) {
            fileThreads[k] = fileThreads[--fileThreadCount];
            return;
        }
    }
}

StopDeferred::StopDeferred() {
    pthread_mutex_lock(&listLock);
}

StopDeferred::~StopDeferred() {
    pthread_mutex_unlock(&listLock);
}

void RemoveLeftovers(const std::vector<std::string> &outputs) {
    std::set<std::string> folders;
    for (const std::string &output : outputs) {
        if (!output.empty()) {
            const std::filesystem::path parent = std::filesystem::path(output).parent_path();
            folders.insert(parent.empty() ? std::string(".") : parent.string());
        }
    }
    const pid_t self = getpid();
    const auto keep = [self](pid_t id) { return id == self || Alive(id); };
    for (const std::string &folder : folders) {
        RemoveNamed(folder, {kPartialStem, kDriverSaveStem}, keep);
    }
    RemoveNamed(ScratchFolder(), {kInputStem}, keep);
}

std::string ScratchFolder() {
    const char *folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

}  // namespace vcli
