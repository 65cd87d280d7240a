#include "outputs/summary_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "outputs/output_files.h"

namespace vcli {
namespace {

// All of `text`, however many calls the kernel takes; 0 or the errno.
int WriteAll(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace

std::string JournalName(const std::string &summaryName) {
    return summaryName + ".journal";
}

SummaryJournal::SummaryJournal(std::string path, const std::string &header)
    : path_(std::move(path)) {
    // A new file in place of whatever had the name: a link planted there is replaced, not
    // written through, and an earlier run's journal is left whole until this one is in place.
    fd_ = PutNewFile(path_, header);
    const int flags = fcntl(fd_, F_GETFL);
    struct stat status {};
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_APPEND) != 0 || fstat(fd_, &status) != 0) {
        const int error = errno;
        close(fd_);
        fd_ = -1;
        throw FileErrnoFailure(path_, "cannot write", error);
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
}

SummaryJournal::~SummaryJournal() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void SummaryJournal::Append(const std::string &line) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (fd_ < 0) {
        return;
    }
    if (const int error = WriteAll(fd_, line); error != 0) {
        throw FileErrnoFailure(path_, "cannot write", error);
    }
}

void SummaryJournal::Remove() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (fd_ < 0) {
        return;
    }
    close(fd_);
    fd_ = -1;
    // Only the journal this run made: not a file put under its name since.
    struct stat status {};
    if (lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
        unlink(path_.c_str());
    }
}

}  // namespace vcli
