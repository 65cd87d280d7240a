// Progress on standard error: a line redrawn in place on a terminal (images done of total, the
// current file, pixels per second, time left), a plain line per image otherwise, nothing for a
// single image or with --quiet. Jobs working at once share one: every call may come from any
// thread, and the terminal line shows the latest page begun, with the images done of all jobs.
#ifndef VELLORIS_CLI_PROGRESS_H
#define VELLORIS_CLI_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace vcli {

class Progress {
  public:
    Progress(std::size_t total, bool quiet);

    // Image `index` (from 0) is at page `page` (from 0) of `pageCount`.
    void Working(std::size_t index, const std::string &file, int page, int pageCount);
    // Pixels done, for the rate.
    void Pixels(uint64_t count);
    // Before an error message or at the end: the terminal line cleared.
    void Clear();
    // `text` on standard output. When that is the terminal the line is drawn on, the line is
    // cleared first, so that the text does not run on from it, and drawn again below the text.
    void Print(const std::string &text);
    // Image `index` ended with `outcome` ("ok", "failed", ...): its line when not on a
    // terminal, the terminal's line redrawn with the counts until the last image.
    void Done(std::size_t index, const std::string &file, const std::string &outcome);

  private:
    struct Latest {
        std::size_t index = 0;
        std::string file;
        int page = 0;
        int pageCount = 1;
    };
    void Draw();
    double Elapsed() const;
    static std::string Duration(double seconds);

    std::size_t total_;
    bool quiet_;
    bool tty_;
    bool outTty_;  // standard output on a terminal too
    std::chrono::steady_clock::time_point start_;
    std::mutex lock_;
    uint64_t pixels_ = 0;
    std::size_t done_ = 0;  // images ended
    Latest latest_;
};

}  // namespace vcli

#endif
