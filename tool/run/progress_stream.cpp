/*
 * Formats run events as JSON and writes them to a descriptor, one per line. Start, Page and End
 * build a whole object and pass it to Line, which takes lock_ and calls Write. Input takes the
 * lock itself, because its running count must be raised and written in one step. Once a write
 * fails, broken_ stays set and later events are dropped without an error to the caller.
 */
#include "run/progress_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace vcli {

namespace {

// The length of the UTF-8 sequence that starts at `at`, or 0 when none does (a stray or
// overlong byte, a surrogate, a code point past U+10FFFF, a sequence cut short).
std::size_t Utf8Length(const std::string &text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is tested first, so that the bytes after it are read only when the sequence fits.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

template <typename T>
std::string Number(const std::optional<T> &value) {
    return value ? std::to_string(*value) : "null";
}

}  // namespace

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const std::size_t length = Utf8Length(text, at);
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

bool OpenForWriting(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    // The access mode is a field, not a single bit, so it is masked out and compared; O_WRONLY and
    // O_RDWR both pass. A descriptor that is not open makes fcntl return -1.
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

ProgressStream::ProgressStream(int fd) : fd_(fd) {}

void ProgressStream::Line(const std::string &json) {
    // Held while writing, so that lines of jobs side by side never interleave.
    const std::lock_guard<std::mutex> hold(lock_);
    Write(json);
}

void ProgressStream::Write(const std::string &json) {
    const std::string line = json + "\n";
    std::size_t written = 0;
    // write may take only part of the line, so the loop goes on from the first byte not yet
    // written. An interrupted call is tried again; any other failure, or a return of 0, ends the
    // stream, which also keeps this from looping forever.
    while (!broken_ && written < line.size()) {
        const ssize_t n = write(fd_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            broken_ = true;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
}

void ProgressStream::Start(const std::string &command, std::size_t inputs) {
    Line("{\"event\":\"start\",\"command\":" + JsonString(command) +
         ",\"inputs\":" + std::to_string(inputs) + "}");
}

void ProgressStream::Page(std::size_t index, const PageRecord &r) {
    std::optional<uint64_t> pixels;
    if (r.width && r.height) {
        // Widened before multiplying, as 70000 x 70000 is 4,900,000,000 and does not fit in 32
        // bits. If either side is unknown, pixels stays null.
        pixels = uint64_t{*r.width} * *r.height;
    }
    std::string white = "null";
    if (r.whiteFraction) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", *r.whiteFraction);
        white = text;
    }
    // The index counts from 0 and is raised by one here, while r.page is written as it stands. An
    // empty method becomes null, but an empty message stays an empty string.
    Line("{\"event\":\"page\",\"input\":" + std::to_string(index + 1) +
         ",\"file\":" + JsonString(r.file) + ",\"page\":" + Number(r.page) +
         ",\"status\":" + JsonString(StatusName(r.status)) + ",\"pixels\":" + Number(pixels) +
         ",\"width\":" + Number(r.width) + ",\"height\":" + Number(r.height) +
         ",\"found\":" + Number(r.found) + ",\"used\":" + Number(r.used) +
         ",\"method\":" + (r.method.empty() ? std::string("null") : JsonString(r.method)) +
         ",\"otsu\":" + Number(r.otsu) + ",\"white_fraction\":" + white +
         ",\"message\":" + JsonString(r.message) + "}");
}

void ProgressStream::Input(std::size_t index, const std::string &file, PageStatus status) {
    // The count and the line under one hold, so that the lines give the counts in order.
    const std::lock_guard<std::mutex> hold(lock_);
    const std::size_t done = ++inputsDone_;
    // Calls Write and not Line, which would lock the mutex a second time and deadlock. If the
    // count were raised outside this hold, a job with done 5 could write before the one with done
    // 4.
    Write("{\"event\":\"input\",\"input\":" + std::to_string(index + 1) +
          ",\"file\":" + JsonString(file) + ",\"status\":" + JsonString(StatusName(status)) +
          ",\"done\":" + std::to_string(done) + "}");
}

// The totals are the caller's own; inputsDone_ is not checked against them.
void ProgressStream::End(int exitStatus, const StreamTotals &t) {
    Line("{\"event\":\"end\",\"exit_status\":" + std::to_string(exitStatus) +
         ",\"images\":" + std::to_string(t.images) + ",\"pages\":" + std::to_string(t.pages) +
         ",\"ok\":" + std::to_string(t.ok) + ",\"warning\":" + std::to_string(t.warnings) +
         ",\"failed\":" + std::to_string(t.failed) + ",\"skipped\":" + std::to_string(t.skipped) +
         "}");
}

}  // namespace vcli
