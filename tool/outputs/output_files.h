// Files the tool writes: every output goes to a hidden temporary file beside its final name and
// is renamed into place only when all of one image's outputs are complete, so an error or a full
// disk never leaves a half-written file under a name the user asked for.
#ifndef VELLORIS_CLI_OUTPUT_FILES_H
#define VELLORIS_CLI_OUTPUT_FILES_H

#include <cstddef>
#include <cstdio>
#include <map>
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

// The hidden folder of an out folder that holds what runs leave for later runs: the pages'
// records (page_records.h) and the list of outputs below.
std::string RecordFolder(const std::string &outDir);

// 16 hexadecimal digits of a 64-bit FNV-1a hash of `text`, for names of records.
std::string TextHash(const std::string &text);

// The outputs runs have put in place, each recorded by a small file in the record folder of the
// run's out folder named by a hash of the output's path (its folder with links resolved, and its
// name) relative to the out folder, so that a later run over a folder that holds them (velloris
// auto . in the folder of the scans, writing there) does not take them for inputs. Records are only
// ever added: an output is recorded before it is first put in place, and stays recorded when it is
// made again or removed.
//
// From this call on, every PendingFile committed and every file PutNewFile makes is recorded in
// the record folder of `outDir`, made when needed, before it is put in place; the files of the
// record folder itself are not. Call it before any other thread makes files.
void RecordOutputsIn(const std::string &outDir);

// Files put in `folder` (the report's pictures) are recorded by one entry for the folder, which
// the tool alone fills, rather than one each. Call it after RecordOutputsIn, before any other
// thread makes files.
void RecordOutputFolder(const std::string &folder);

// The outputs recorded in the record folder of an out folder and in those of the folders that
// hold a file, for the files that a folder given as input holds.
class RecordedOutputs {
  public:
    explicit RecordedOutputs(const std::string &outDir);
    // Whether the file or folder `path` (named as found) is an output some run recorded. Reads
    // only.
    bool Holds(const std::string &path);

  private:
    bool Recorded(const std::string &outFolder, const std::string &identity);
    std::string outFolder_;
    // Whether a folder holds a record folder, and a folder's name with links resolved, for the
    // folders seen so far.
    std::map<std::string, bool> hasRecords_;
    std::map<std::string, std::string> canonicalFolders_;
};

// A new file in place of whatever `path` named (a link is replaced, never followed; a folder is
// refused), holding `text`: made as a temporary file beside it and renamed over it. Its
// descriptor, open for writing at its end (close-on-exec); the caller closes it. Throws Failure
// and leaves `path` as it was.
int PutNewFile(const std::string &path, const std::string &text);

// An output on its way to `finalPath`. The temporary file exists from construction on, held
// (locked) by this run until it is renamed or removed, so that no other run's clean-up takes it;
// it is removed by the destructor unless Commit() has renamed it.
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

    // Finishes a kept writer, records the final name as an output (RecordOutputsIn) and renames
    // the temporary file to it. Throws Failure; the temporary file stays, to be removed by the
    // destructor.
    void Commit();

  private:
    std::string finalPath_;
    std::string tempPath_;
    std::FILE *stream_ = nullptr;
    std::unique_ptr<Writer> writer_;
    // Open, and so holding the temporary file's lock, until it is renamed or removed.
    int lockFd_ = -1;
    bool committed_ = false;
};

}  // namespace vcli

#endif
