/*
 * Keeps one status line on standard error up to date while several jobs report to it. Working
 * stores the page begun last, Pixels and Done add to the totals, and Draw builds the line from all
 * of these. The public calls take lock_ before they touch that shared state, while Draw expects it
 * to be held already. Print and Clear wipe the line so that other output does not run into it.
 */
#include "run/progress.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "outputs/text.h"

namespace vcli {

// The terminal checks are made once, here. The clock starts here too, so the rate and the time
// left include any time spent before the first page.
Progress::Progress(std::size_t total, bool quiet)
    : total_(total),
      quiet_(quiet),
      tty_(isatty(STDERR_FILENO) == 1),
      outTty_(isatty(STDOUT_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

void Progress::Working(std::size_t index, const std::string &file, int page, int pageCount) {
    // These members are not changed after construction, so they can be read before the lock is
    // taken.
    if (!tty_ || quiet_ || total_ < 2) {
        return;
    }
    const std::lock_guard<std::mutex> hold(lock_);
    latest_ = {index, file, page, pageCount};
    Draw();
}

// The line of the page begun last, with the rate and the time left of the whole run.
void Progress::Draw() {
    const double seconds = Elapsed();
    // Appended piece by piece, not `"[" + std::to_string(...)`: GCC 12 at -O3 takes that for an
    // overlapping copy and warns (-Wrestrict), which the package build treats as an error.
    std::string line = "[";
    line += std::to_string(latest_.index + 1);
    line += '/';
    line += std::to_string(total_);
    line += "] ";
    line += latest_.file;
    if (latest_.pageCount > 1) {
        line += " page ";
        line += std::to_string(latest_.page + 1);
        line += '/';
        line += std::to_string(latest_.pageCount);
    }
    if (seconds > 0 && pixels_ > 0) {
        char rate[64];
        std::snprintf(rate, sizeof rate, "  %.1f Mpixel/s",
                      static_cast<double>(pixels_) / seconds / 1e6);
        line += rate;
    }
    // Takes the mean time per ended image for those still to come: 2 of 6 done after 10 s gives 10
    // / 2 * 4 = 20 s left. With none done there is no mean, and the division would be by zero.
    if (done_ > 0) {
        const double left =
            seconds / static_cast<double>(done_) * static_cast<double>(total_ - done_);
        line += "  ";
        line += Duration(left);
        line += " left";
    }
    std::fprintf(stderr, "\r\033[K%s", Printable(line).c_str());
    std::fflush(stderr);
}

void Progress::Pixels(uint64_t count) {
    const std::lock_guard<std::mutex> hold(lock_);
    pixels_ += count;
}

void Progress::Clear() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (tty_ && !quiet_ && total_ >= 2) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

void Progress::Print(const std::string &text) {
    const std::lock_guard<std::mutex> hold(lock_);
    // An empty latest_.file means that Working has not stored a page yet. With standard output
    // redirected, the text cannot touch the line, so it is left alone.
    const bool drawn = tty_ && outTty_ && !quiet_ && total_ >= 2 && !latest_.file.empty();
    if (drawn) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    // `text` should end in a newline, since Draw starts by erasing the row the cursor is on.
    std::cout << text << std::flush;
    if (drawn && done_ < total_) {
        Draw();
    }
}

void Progress::Done(std::size_t index, const std::string &file, const std::string &outcome) {
    const std::lock_guard<std::mutex> hold(lock_);
    // Counted before the early returns, so done_ is right whether or not anything is shown.
    ++done_;
    if (quiet_ || total_ < 2) {
        return;
    }
    if (tty_) {
        // Jobs side by side may begin no page for a while: the counts move on all the same.
        if (done_ < total_) {
            Draw();
        }
        return;
    }
    // The number is the image's place in the input, not the count done, so with parallel jobs
    // [3/5] may come before [2/5].
    std::fprintf(stderr, "velloris: [%zu/%zu] %s: %s\n", index + 1, total_, Printable(file).c_str(),
                 outcome.c_str());
}

double Progress::Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string Progress::Duration(double seconds) {
    // Rounding comes before the unit is chosen, so 59.6 becomes 60 and prints "1m00s", not "60s".
    // From an hour up the seconds are dropped: 3725 gives "1h02m".
    const long whole = static_cast<long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ldh%02ldm", whole / 3600, whole / 60 % 60);
    } else if (whole >= 60) {
        std::snprintf(text, sizeof text, "%ldm%02lds", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lds", whole);
    }
    return text;
}

}  // namespace vcli
