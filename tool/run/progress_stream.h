// Progress and results for a program that runs the tool (--progress-fd FD): one JSON object a
// line on a descriptor the caller opened, each line written whole with one write(2), so that a
// reader takes a line at a time and a run killed at any moment leaves only whole lines. The
// events, each an object with "event" first:
//   {"event":"start","command":"auto","inputs":N}  once, when the inputs are known
//   {"event":"page",...}   as each page (or input that has no page) is recorded: "input" (from
//                          1, in the order of --list-inputs), "file", "page" (from 1, or null),
//                          "status", "pixels", and the summary's numbers by its column names
//   {"event":"input","input":I,"file":...,"status":...,"done":D}  as an input ends, D inputs
//                          ended so far
//   {"event":"end","exit_status":S,"images":..,"pages":..,"ok":..,"warning":..,"failed":..,
//                          "skipped":..}  once, as the run ends with status S
// Numbers not known are null. Text is UTF-8; a byte of a name that is no part of UTF-8 text is
// given as U+FFFD. The human output on standard output and standard error is not changed.
#ifndef VELLORIS_CLI_PROGRESS_STREAM_H
#define VELLORIS_CLI_PROGRESS_STREAM_H

#include <cstddef>
#include <mutex>
#include <string>

#include "outputs/run_report.h"

namespace vcli {

// `text` as a JSON string, quotes included.
std::string JsonString(const std::string &text);

// Whether `fd` is a descriptor open for writing (CheckOptions refuses another --progress-fd).
bool OpenForWriting(int fd);

// The counts the end event gives.
struct StreamTotals {
    std::size_t images = 0;
    int pages = 0, ok = 0, warnings = 0, failed = 0, skipped = 0;
};

class ProgressStream {
  public:
    // Writes on `fd`, which stays the caller's (never closed here).
    explicit ProgressStream(int fd);

    // Each from any thread. A line that cannot be written (the reader went away) ends the
    // stream; the run goes on.
    void Start(const std::string &command, std::size_t inputs);
    void Page(std::size_t index, const PageRecord &record);
    void Input(std::size_t index, const std::string &file, PageStatus status);
    void End(int exitStatus, const StreamTotals &totals);

  private:
    void Line(const std::string &json);
    // Writes `json` and its newline; lock_ held.
    void Write(const std::string &json);

    int fd_;
    std::mutex lock_;
    bool broken_ = false;
    std::size_t inputsDone_ = 0;
};

}  // namespace vcli

#endif
