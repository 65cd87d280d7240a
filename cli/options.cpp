#include "options.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "map_formats.h"
#include "text.h"

namespace vcli {

long long ParseWhole(const std::string &text, const std::string &what, long long low,
                     long long high) {
    long long value = 0;
    const char *first = text.data();
    const char *last = first + text.size();
    if (!text.empty() && *first == '+') {
        ++first;
    }
    const auto [end, error] = std::from_chars(first, last, value);
    if (text.empty() || end != last || error == std::errc::invalid_argument) {
        throw UsageError(what + ": '" + text + "' is not a whole number");
    }
    if (error == std::errc::result_out_of_range || value < low || value > high) {
        throw UsageError(what + ": " + text + " is out of range (" + std::to_string(low) + " to " +
                         std::to_string(high) + ")");
    }
    return value;
}

namespace {

// One name a line, as find -print or ls writes them; empty lines are left out, and a line's
// carriage return too (a list written on Windows).
void ReadNames(std::istream &in, std::vector<std::string> &names) {
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            names.push_back(line);
        }
    }
}

}  // namespace

void CheckOptions(Options &o, Mode mode, const std::vector<std::string> &givenNames) {
    if (o.filesFrom == "-") {
        ReadNames(std::cin, o.images);
    } else if (!o.filesFrom.empty()) {
        std::ifstream list(o.filesFrom);
        if (!list) {
            throw UsageError("--files-from: " + o.filesFrom +
                             ": cannot open: " + std::strerror(errno));
        }
        ReadNames(list, o.images);
        if (list.bad()) {
            throw UsageError("--files-from: " + o.filesFrom + ": cannot read it");
        }
    }
    if (o.images.empty()) {
        throw UsageError(o.filesFrom.empty() ? "no input: give IMAGE... or --files-from FILE"
                                             : "--files-from: " + o.filesFrom + " names no input");
    }
    if (!o.widthText.empty()) {
        o.width = static_cast<uint32_t>(
            ParseWhole(o.widthText, "--width", 1, std::numeric_limits<uint32_t>::max()));
    }
    if (!o.maxPixelsText.empty()) {
        o.maxPixels = static_cast<uint64_t>(ParseWhole(o.maxPixelsText, "--max-pixels", 1,
                                                       static_cast<long long>(kDriverMaxPixels)));
    }
    if (mode == Mode::kBinarize) {
        o.threshold = static_cast<int>(ParseWhole(o.thresholdText, "--threshold",
                                                  std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
    }
    if (o.rawName.empty()) {
        throw UsageError("--raw: the name is empty (the binarized raw file is always written)");
    }
    const MapFormatRow *map = MapFormatForName(o.mapName);
    if (map == nullptr) {
        throw UsageError("--map: '" + o.mapName + "' must end in " + MapExtensionList());
    }
    o.mapFormat = map->format;
    if (!o.summaryName.empty() &&
        Lower(std::filesystem::path(o.summaryName).extension()) != ".csv") {
        throw UsageError("--summary: '" + o.summaryName + "' must end in .csv");
    }
    if (!o.reportName.empty()) {
        const std::string extension = Lower(std::filesystem::path(o.reportName).extension());
        if (extension != ".html" && extension != ".htm") {
            throw UsageError("--report: '" + o.reportName + "' must end in .html");
        }
    }
    if (o.images.size() > 1) {
        for (const std::string &option : givenNames) {
            const std::string &name = option == "--raw"     ? o.rawName
                                      : option == "--map"   ? o.mapName
                                      : option == "--curve" ? o.curveName
                                                            : o.plotName;
            if (name.find(kStem) == std::string::npos) {
                throw UsageError(option + ": '" + name + "' would be written for each of the " +
                                 std::to_string(o.images.size()) +
                                 " images; put {stem} in the name");
            }
        }
    }
}

}  // namespace vcli
