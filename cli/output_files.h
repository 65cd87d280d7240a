// Files the tool writes: every output goes to a hidden temporary file beside its final name and
// is renamed into place only when all of one image's outputs are complete, so an error or a full
// disk never leaves a half-written file under a name the user asked for.
#ifndef VELLORIS_CLI_OUTPUT_FILES_H
#define VELLORIS_CLI_OUTPUT_FILES_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace vcli {

// A failure while processing one image; the message names the file and the problem.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "path: text", and "path: text: strerror(errno)" for the errno variant.
Failure FileFailure(const std::string &path, const std::string &text);
Failure FileErrnoFailure(const std::string &path, const std::string &text, int error);

// Throws when the folder that `path` would be created in does not exist or is not a folder, or
// when `path` itself is a folder.
void CheckOutputPath(const std::string &path);

// An output on its way to `finalPath`. The temporary file exists from construction on; it is
// removed by the destructor unless Commit() has renamed it.
class PendingFile {
  public:
    explicit PendingFile(std::string finalPath);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    const std::string &FinalPath() const { return finalPath_; }
    const std::string &TempPath() const { return tempPath_; }

    // The temporary file opened for writing (truncated), for writers that want a stream. Close()
    // flushes and closes it and throws when any write failed.
    std::FILE *Open();
    void Write(const void *data, std::size_t length);
    void Write(const std::string &text) { Write(text.data(), text.size()); }
    void Close();

    // A writer that adds to the temporary file in steps through a handle of its own (libtiff's,
    // for the pages of a TIFF) keeps it here from one step to the next, so that no step has to
    // open the file again and find its end.
    class Writer {
      public:
        virtual ~Writer() = default;
        // Writes what the handle still holds and closes it. Throws Failure.
        virtual void Finish() = 0;
    };
    // The writer kept, or null; it lives until FinishWriter(), KeepWriter() or the destructor.
    Writer *KeptWriter() const { return writer_.get(); }
    // Keeps `writer` (null for none), dropping an earlier one unfinished.
    void KeepWriter(std::unique_ptr<Writer> writer);
    // Finishes the kept writer, if any, and drops it. Throws Failure (it is dropped all the same).
    void FinishWriter();

    // Finishes a kept writer and renames the temporary file to its final name.
    void Commit();

  private:
    std::string finalPath_;
    std::string tempPath_;
    std::FILE *stream_ = nullptr;
    std::unique_ptr<Writer> writer_;
    bool committed_ = false;
};

}  // namespace vcli

#endif
