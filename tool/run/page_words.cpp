/*
 * Turns the result of one page into report text, returning strings and printing nothing itself.
 * ReadWords gives the line that heads a page; ChoiceWords, MapWords and WroteWords give indented
 * lines that belong under it, each ending in a newline. The warning functions return text without
 * a newline, so the caller has to end those lines. An empty string or vector means there is
 * nothing to say. No state is kept between calls, so each answer depends on the arguments alone.
 */
#include "run/page_words.h"

#include <sstream>

#include "velloris.h"

namespace vcli {

using namespace vpages;

namespace {

// A threshold t turns the top t grey values white, so the first white one is 256 - t: 128 gives
// "128 to 255", and 1 gives "255 to 255". At 0 or below the range would start past 255, and at 256
// or above it would take in every value, so both ends get words of their own.
std::string WhiteRange(int threshold) {
    if (threshold <= 0) {
        return "every pixel black";
    }
    if (threshold >= 256) {
        return "every pixel white";
    }
    return "grey values " + std::to_string(256 - threshold) + " to 255 white";
}

// "  threshold found: ..." with the valley it comes from, or why there is none.
void FoundWords(std::ostringstream &say, const PageResult &r, const Options &o) {
    if (r.found != 0) {
        say << "  threshold found: " << r.found << " (the first long fall of the size curve "
            << "ends at " << r.valley.fallEnd << ", the rise ";
        if (r.valley.riseAtEnd) {
            say << "reaches its end from " << r.valley.riseStart << ", counted as 245)\n";
        } else {
            say << "starts at " << r.valley.riseStart << ")\n";
        }
        return;
    }
    // A found value of 0 stands for "no valley", not for a threshold of 0. The fallback is named
    // only under Method::kDriver.
    say << "  threshold found: 0 (no valley: " << r.valley.missing << ")";
    if (o.method == Method::kDriver) {
        say << "; using " << VELLORIS_FALLBACK_THRESHOLD << " instead";
    }
    say << "\n";
}

}  // namespace

std::string ReadWords(const PageSource &source, const PageResult &r) {
    std::ostringstream say;
    const GreyPage &grey = r.grey;
    // A raw source returns early because it has no format, description or dpi to name. Its size is
    // printed only when the width is known; the pixel count is given either way.
    if (source.raw) {
        say << source.where << ": raw, ";
        if (r.hasWidth) {
            say << grey.width << " x " << grey.height << ", ";
        }
        say << r.pixelCount << " pixels" << (r.hasWidth ? "" : " (width unknown)") << "\n";
        return say.str();
    }
    say << source.where << ": " << source.format << ", " << source.description << ", " << grey.width
        << " x " << grey.height << ", " << r.pixelCount << " pixels";
    if (grey.xDpi > 0) {
        say << ", " << grey.xDpi;
        // One figure is enough when both directions agree: 300 and 300 give "300 dpi", 300 and 200
        // give "300 x 200 dpi".
        if (grey.yDpi != grey.xDpi) {
            say << " x " << grey.yDpi;
        }
        say << " dpi";
    }
    say << "\n";
    return say.str();
}

std::vector<std::string> ReaderWarnings(const PageSource &source, const GreyPage &grey) {
    std::vector<std::string> out;
    for (const std::string &warning : grey.warnings) {
        out.push_back("warning: " + source.where + ": " + warning);
    }
    return out;
}

// Outside Mode::kAuto only the last line is made, without the method name. Sauvola's window and k
// are read from the options, not from the result.
std::string ChoiceWords(const PageResult &r, Mode mode, const Options &o) {
    std::ostringstream say;
    if (mode == Mode::kAuto) {
        FoundWords(say, r, o);
        for (const Tried &tried : r.choice.tried) {
            if (!tried.setAside.empty()) {
                say << "  set aside: " << TriedName(tried) << ": " << tried.setAside << "\n";
            }
        }
        if (!r.choice.note.empty()) {
            say << "  " << r.choice.note << "\n";
        }
    }
    if (r.choice.threshold) {
        say << "  threshold used: " << r.used << " (" << WhiteRange(r.used) << ")";
    } else {
        say << "  map made by Sauvola's local threshold (window " << o.sauvola.window << ", k "
            << o.sauvola.k << ")";
    }
    if (mode == Mode::kAuto) {
        say << ", method " << MapMethodName(r.choice.method);
    }
    if (r.otsu) {
        say << "; Otsu's method gives " << *r.otsu;
    }
    say << "\n";
    return say.str();
}

// Without a sweep there is no valley to compare, so r.swept is tested first.
std::string ValleyWarning(const PageSource &source, const PageResult &r) {
    if (!r.swept || r.valley.threshold == r.found) {
        return {};
    }
    return "warning: " + source.where + ": the size curve's valley gives " +
           std::to_string(r.valley.threshold) + " but the driver found " + std::to_string(r.found) +
           "; the plot's marks may not match";
}

std::string LostWarning(const PageSource &source, const PageResult &r) {
    return r.lost.empty() ? std::string() : "warning: " + source.where + ": " + r.lost;
}

std::string MapWords(const PageResult &r, bool mapWanted) {
    if (!mapWanted) {
        return {};
    }
    // The width is tested before the height, so a raw page of unknown width is told to give
    // --width and not that it is empty.
    if (!r.hasWidth) {
        return "  no bit map picture: a raw image's width is unknown (give --width)\n";
    }
    if (r.grey.height == 0) {
        return "  no bit map picture: the image is empty\n";
    }
    return {};
}

std::string WroteWords(const std::vector<std::string> &wrote) {
    std::string text;
    for (const std::string &line : wrote) {
        text += "  wrote " + line + "\n";
    }
    return text;
}

}  // namespace vcli
