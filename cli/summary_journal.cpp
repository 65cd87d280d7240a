#include "summary_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "output_files.h"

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
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        throw FileErrnoFailure(path_, "cannot create", errno);
    }
    Append(header);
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
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    unlink(path_.c_str());
}

}  // namespace vcli
