// The tool's temporary files, and how none of them outlives it.
//
// Every temporary file the tool makes (an output on its way to its name) carries the process id in
// its name, is locked by the run that made it (an open file description lock, held on a
// descriptor kept open) and is listed here from the moment it is created until it is renamed or
// removed. SIGINT and SIGTERM are taken by a thread of their own, which parks every thread that
// makes files, removes whatever is listed and ends the process with 128 + the signal number. A
// run that was killed outright (SIGKILL, a crash, the machine going down) leaves the files of the
// pages it was working on; the next run that writes into the same folders removes them, once it
// has seen that no live run holds their lock. The lock, not the process id, is what tells: a run
// in another PID namespace (another container) or on another machine sharing the folder (NFS)
// has ids that mean nothing here, but its locks are seen.
#ifndef VELLORIS_CLI_LEFTOVERS_H
#define VELLORIS_CLI_LEFTOVERS_H

#include <string>
#include <vector>

namespace vcli {

// Blocks SIGINT and SIGTERM and starts the thread that waits for them. Call it first in main,
// before any other thread exists, so that every thread started later (the driver's sweep among
// them) inherits the blocked signals and the waiting thread alone receives them. A signal that
// the tool was started with ignored stays ignored. The calling thread makes and renames files:
// on a stop it is parked (by SIGRTMIN) before they are removed, as is every thread that a
// FileThread lists.
void TakeStopSignals();

// Lists the calling thread, for its life, as one that makes and renames files (a job's): a stop
// parks it before the files are removed. Made on the thread itself, and ended on it before it
// returns.
class FileThread {
  public:
    FileThread();
    ~FileThread();
    FileThread(const FileThread &) = delete;
    FileThread &operator=(const FileThread &) = delete;

  private:
    bool listed_ = false;
};

// Creates a new empty file named `<folder>/<stem><pid>-XXXXXX` (mkstemp), takes the write lock
// on it that tells other runs it is in use and lists it for removal on a stop signal; the name
// comes back in `*path`. The descriptor (read and write, close-on-exec), or -1 with errno set and
// `*path` unchanged. The lock lasts as long as this descriptor is open: the caller keeps it open
// until the file has been renamed into place or removed, and may open and close the name itself
// meanwhile. On a file system without locks the file is made all the same, unlocked. `stem` is
// one of the stems below.
int CreateListedTemp(const std::string &folder, const char *stem, std::string *path);

// Takes `path` off the list: it has been renamed into place or removed.
void Unlist(const std::string &path);

// While one lives, a stop signal waits: the list and the file threads do not change under the
// stop. Not to be nested, nor held while a temporary file is created or unlisted.
class StopDeferred {
  public:
    StopDeferred();
    ~StopDeferred();
    StopDeferred(const StopDeferred &) = delete;
    StopDeferred &operator=(const StopDeferred &) = delete;
};

// Removes, from the folders of `outputs` and from the scratch folder, the temporary files that
// earlier runs of the tool (and the driver's saves) left there: only regular files of this user
// whose name carries the id of no process that exists here and whose lock no run holds (a file
// whose lock cannot be taken stays).
void RemoveLeftovers(const std::vector<std::string> &outputs);

// The folder of the system's temporary files: $TMPDIR when set and not empty, else /tmp.
std::string ScratchFolder();

// The file name stems, each followed by the process id and '-'. They are short and fixed, so a
// temporary name fits in a folder whenever the name of the output it stands for does. Only the
// first is still made; the others are what earlier versions of the tool left (a grey image for
// the driver's LoadImage, the driver's own save), removed all the same.
inline constexpr char kPartialStem[] = ".velloris-partial-";
inline constexpr char kInputStem[] = "velloris-input-";
inline constexpr char kDriverSaveStem[] = ".velloris-save-";

}  // namespace vcli

#endif
