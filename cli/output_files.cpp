#include "output_files.h"

#include "leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace vcli {
namespace {

// The permissions a newly created file would get, as mkstemp's 0600 is meant only for the
// temporary name. umask can only be read by setting it, so it is read once, before main and any
// job thread: a file another thread made while the mask was 0 would get no mask at all.
mode_t CreationMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}
const mode_t kCreationMode = CreationMode();

std::string FolderOf(const std::string &path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

Failure FileFailure(const std::string &path, const std::string &text) {
    return Failure(path + ": " + text);
}

Failure FileErrnoFailure(const std::string &path, const std::string &text, int error) {
    return Failure(path + ": " + text + ": " + std::strerror(error));
}

void CheckOutputPath(const std::string &path) {
    const std::string folder = FolderOf(path);
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            throw FileFailure(folder, "output folder does not exist");
        }
        throw FileErrnoFailure(folder, "cannot use as output folder", errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        throw FileFailure(folder, "output folder is not a folder");
    }
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        throw FileFailure(path, "is a directory, cannot write a file there");
    }
    // An output is renamed into place, which would put a file where a device, FIFO or socket
    // was (as root, /dev/null itself).
    if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        throw FileFailure(path,
                          "is a device, FIFO or socket, not a file: outputs are written "
                          "only to files");
    }
}

PendingFile::PendingFile(std::string finalPath) : finalPath_(std::move(finalPath)) {
    // The temporary name does not grow with the final one, so any name that fits in the folder
    // can be written.
    const int fd = CreateListedTemp(FolderOf(finalPath_), kPartialStem, &tempPath_);
    if (fd < 0) {
        throw FileErrnoFailure(finalPath_, "cannot create", errno);
    }
    const int error = fchmod(fd, kCreationMode) == 0 ? 0 : errno;
    close(fd);
    if (error != 0) {
        unlink(tempPath_.c_str());
        Unlist(tempPath_);
        throw FileErrnoFailure(finalPath_, "cannot create", error);
    }
}

PendingFile::~PendingFile() {
    writer_.reset();  // its handle closed before the file is removed
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
    if (!committed_) {
        unlink(tempPath_.c_str());
        Unlist(tempPath_);
    }
}

std::FILE *PendingFile::Open() {
    if (stream_ == nullptr) {
        stream_ = std::fopen(tempPath_.c_str(), "wb");
        if (stream_ == nullptr) {
            throw FileErrnoFailure(finalPath_, "cannot write", errno);
        }
    }
    return stream_;
}

void PendingFile::Write(const void *data, std::size_t length) {
    std::FILE *stream = Open();
    if (length != 0 && std::fwrite(data, 1, length, stream) != length) {
        throw FileErrnoFailure(finalPath_, "cannot write", errno);
    }
}

void PendingFile::Close() {
    if (stream_ == nullptr) {
        return;
    }
    const bool failed = std::ferror(stream_) != 0;
    const int closed = std::fclose(stream_);
    const int error = errno;
    stream_ = nullptr;
    if (failed || closed != 0) {
        throw FileErrnoFailure(finalPath_, "cannot write", error);
    }
}

void PendingFile::KeepWriter(std::unique_ptr<Writer> writer) {
    writer_.reset();
    writer_ = std::move(writer);
}

void PendingFile::FinishWriter() {
    const std::unique_ptr<Writer> writer = std::move(writer_);
    if (writer) {
        writer->Finish();
    }
}

void PendingFile::Commit() {
    FinishWriter();
    Close();
    if (std::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
        throw FileErrnoFailure(finalPath_, "cannot write", errno);
    }
    committed_ = true;
    Unlist(tempPath_);
}

}  // namespace vcli
