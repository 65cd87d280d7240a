#include "outputs/output_files.h"

#include "outputs/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// A folder's absolute name with the links in it resolved (as far as it exists).
std::filesystem::path CanonicalFolder(const std::string &folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(fs::absolute(folder, error), error);
    return error ? fs::absolute(folder).lexically_normal() : canonical;
}

std::string IdentityIn(const std::filesystem::path &folder, const std::string &path) {
    return (folder / std::filesystem::path(path).filename()).lexically_normal().string();
}

// How an output is known in the list of outputs: its folder with links resolved, and its own
// name as it is (the output may be missing yet, or a link it will replace).
std::string OutputIdentity(const std::string &path) {
    return IdentityIn(CanonicalFolder(FolderOf(path)), path);
}

constexpr char kOutputFirstLine[] = "velloris output 1\n";

// An output's entry in the list of the out folder `outFolder` (with links resolved): named by
// a hash of the output's path relative to the out folder, which it holds, so that an out folder
// moved whole keeps its list.
struct OutputEntry {
    std::string name;
    std::string text;
};
OutputEntry EntryFor(const std::filesystem::path &outFolder, const std::string &identity) {
    const std::string relative =
        std::filesystem::path(identity).lexically_relative(outFolder).string();
    return {TextHash("output\n" + relative) + ".out", kOutputFirstLine + relative + "\n"};
}

// The out folder outputs are recorded for, with links resolved, or empty before
// RecordOutputsIn; the folders whose files are recorded by the folder's own entry, by their
// name with links resolved, each with its identity.
std::filesystem::path outputFolder;
std::map<std::string, std::string> wholeFolders;

// Up to `most` bytes of a regular file, not through a link; empty when it cannot be read.
std::string ReadSmall(const std::string &path, std::size_t most) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string text(most, '\0');
    std::size_t done = 0;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        while (done < most) {
            const ssize_t got = read(fd, text.data() + done, most - done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
    }
    close(fd);
    text.resize(done);
    return text;
}

// Records `path` as an output, unless it is in the record folder itself or already recorded.
void RecordOutput(const std::string &path) {
    if (outputFolder.empty()) {
        return;
    }
    const std::string records = RecordFolder(outputFolder.string());
    std::string identity = OutputIdentity(path);
    const std::string folder = std::filesystem::path(identity).parent_path().string();
    if (folder == records) {
        return;
    }
    if (const auto whole = wholeFolders.find(folder); whole != wholeFolders.end()) {
        identity = whole->second;
    }
    const OutputEntry entry = EntryFor(outputFolder, identity);
    const std::string entryPath = records + "/" + entry.name;
    if (ReadSmall(entryPath, entry.text.size() + 1) == entry.text) {
        return;
    }
    if (mkdir(records.c_str(), 0777) != 0 && errno != EEXIST) {
        throw FileErrnoFailure(records, "cannot make the folder of the records", errno);
    }
    // Whole or not at all, as runs that share the out folder may record the same output at once.
    PendingFile file(entryPath);
    file.Write(entry.text);
    file.Commit();
}

}  // namespace

std::string RecordFolder(const std::string &outDir) {
    return outDir + "/.velloris";
}

std::string TextHash(const std::string &text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

void RecordOutputsIn(const std::string &outDir) {
    outputFolder = CanonicalFolder(outDir);
}

void RecordOutputFolder(const std::string &folder) {
    wholeFolders.emplace(CanonicalFolder(folder).string(), OutputIdentity(folder));
}

RecordedOutputs::RecordedOutputs(const std::string &outDir)
    : outFolder_(CanonicalFolder(outDir).string()) {}

bool RecordedOutputs::Recorded(const std::string &outFolder, const std::string &identity) {
    auto known = hasRecords_.find(outFolder);
    if (known == hasRecords_.end()) {
        struct stat status {};
        const std::string records = RecordFolder(outFolder);
        known =
            hasRecords_
                .emplace(outFolder, lstat(records.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
                .first;
    }
    if (!known->second) {
        return false;
    }
    const OutputEntry entry = EntryFor(outFolder, identity);
    return ReadSmall(RecordFolder(outFolder) + "/" + entry.name, entry.text.size() + 1) ==
           entry.text;
}

bool RecordedOutputs::Holds(const std::string &path) {
    const std::string folder = FolderOf(path);
    auto canonical = canonicalFolders_.find(folder);
    if (canonical == canonicalFolders_.end()) {
        canonical = canonicalFolders_.emplace(folder, CanonicalFolder(folder).string()).first;
    }
    const std::string identity = IdentityIn(canonical->second, path);
    if (Recorded(outFolder_, identity)) {
        return true;
    }
    // A run that wrote into one of the file's folders, with that folder as its out folder.
    for (std::filesystem::path above = std::filesystem::path(identity).parent_path();;
         above = above.parent_path()) {
        if (above.string() != outFolder_ && Recorded(above.string(), identity)) {
            return true;
        }
        if (!above.has_relative_path()) {
            return false;
        }
    }
}

int PutNewFile(const std::string &path, const std::string &text) {
    RecordOutput(path);
    std::string temp;
    const int fd = CreateListedTemp(FolderOf(path), kPartialStem, &temp);
    if (fd < 0) {
        throw FileErrnoFailure(path, "cannot create", errno);
    }
    int error = fchmod(fd, kCreationMode) == 0 ? 0 : errno;
    for (std::size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno != EINTR) {
            error = errno;
        }
        done += written > 0 ? static_cast<std::size_t>(written) : 0;
    }
    if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temp.c_str());
        Unlist(temp);
        close(fd);
        throw FileErrnoFailure(path, "cannot create", error);
    }
    Unlist(temp);
    return fd;
}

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
    lockFd_ = CreateListedTemp(FolderOf(finalPath_), kPartialStem, &tempPath_);
    if (lockFd_ < 0) {
        throw FileErrnoFailure(finalPath_, "cannot create", errno);
    }
    if (fchmod(lockFd_, kCreationMode) != 0) {
        const int error = errno;
        unlink(tempPath_.c_str());
        Unlist(tempPath_);
        close(lockFd_);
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
    // The lock goes only once the name is gone, so that no clean-up meets the file unlocked.
    if (lockFd_ >= 0) {
        close(lockFd_);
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
    RecordOutput(finalPath_);
    if (std::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
        throw FileErrnoFailure(finalPath_, "cannot write", errno);
    }
    committed_ = true;
    Unlist(tempPath_);
    close(lockFd_);
    lockFd_ = -1;
}

}  // namespace vcli
