// Progress on standard error: a line redrawn in place on a terminal (images done of total, the
// current file, pixels per second, time left), a plain line per image otherwise, nothing for a
// single image or with --quiet.
#ifndef VELLORIS_CLI_PROGRESS_H
#define VELLORIS_CLI_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vcli {

class Progress {
  public:
    Progress(std::size_t total, bool quiet);

    // Image `index` (from 0) is at page `page` (from 0) of `pageCount`.
    void Working(std::size_t index, const std::string &file, int page, int pageCount);
    // Pixels done, for the rate.
    void Pixels(uint64_t count) { pixels_ += count; }
    // Before an error message or at the end: the terminal line cleared.
    void Clear();
    // Image `index` ended with `outcome` ("ok", "failed", ...).
    void Done(std::size_t index, const std::string &file, const std::string &outcome);

  private:
    double Elapsed() const;
    static std::string Duration(double seconds);

    std::size_t total_;
    bool quiet_;
    bool tty_;
    std::chrono::steady_clock::time_point start_;
    uint64_t pixels_ = 0;
};

}  // namespace vcli

#endif
