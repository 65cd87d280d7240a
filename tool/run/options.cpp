/*
 * Turns the option texts into checked values and a flat list of input files, in place in one
 * Options object. CheckOptions drives the rest: it gathers the names, expands folders, finds the
 * common folder, then parses the numbers and tests the output names, throwing UsageError at the
 * first mistake. The order matters, because the checks on several images and on whether anything
 * would be written need the expanded list and the parsed width.
 */
#include "run/options.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "outputs/map_formats.h"
#include "outputs/text.h"
#include "run/progress_stream.h"

namespace vcli {

long long ParseWhole(const std::string &text, const std::string &what, long long low,
                     long long high) {
    long long value = 0;
    const char *first = text.data();
    const char *last = first + text.size();
    // from_chars takes no leading plus sign, so one is skipped here and "+12" gives 12. It stops
    // at the first character that is not a digit: "12x" leaves end short of last and is refused
    // below.
    if (!text.empty() && *first == '+') {
        ++first;
    }
    const auto [end, error] = std::from_chars(first, last, value);
    if (text.empty() || end != last || error == std::errc::invalid_argument) {
        throw UsageError(what + ": '" + text + "' is not a whole number");
    }
    // On overflow from_chars leaves value at 0, which may well lie within the range, so the error
    // code has to be tested as well.
    if (error == std::errc::result_out_of_range || value < low || value > high) {
        throw UsageError(what + ": " + text + " is out of range (" + std::to_string(low) + " to " +
                         std::to_string(high) + ")");
    }
    return value;
}

namespace {

// One name a line, as find -print or ls writes them; empty lines are left out, and a line's
// carriage return too (a list written on Windows). With `nullNames` each name ends in NUL
// instead, as find -print0 writes them, so that a name may hold any other byte.
void ReadNames(std::istream &in, std::vector<std::string> &names, bool nullNames) {
    // A last name without its terminator is still taken, since getline succeeds when it has read
    // any characters.
    for (std::string line; std::getline(in, line, nullNames ? '\0' : '\n');) {
        if (!nullNames && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            names.push_back(line);
        }
    }
}

// The regular files below `folder`, at any depth, sorted by name: hidden files and folders
// (the tool's own temporary files among them), the out folder and the outputs runs recorded
// (RecordedOutputs) left out.
std::vector<std::string> FilesBelow(const std::string &folder, const std::string &outDir) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path out = fs::weakly_canonical(outDir, error);
    const fs::path top = fs::weakly_canonical(folder, error);
    std::vector<std::string> files;
    RecordedOutputs recorded(outDir);
    fs::recursive_directory_iterator walk(folder, error);
    if (error) {
        throw UsageError(folder + ": cannot read the folder: " + error.message());
    }
    for (auto entry = fs::begin(walk); entry != fs::end(walk); entry.increment(error)) {
        if (error) {
            throw UsageError(folder + ": cannot read the folder: " + error.message());
        }
        const std::string name = entry->path().filename().string();
        const bool isFolder = entry->is_directory(error);
        if (!name.empty() && name[0] == '.') {
            if (isFolder) {
                walk.disable_recursion_pending();
            }
            continue;
        }
        if (isFolder) {
            // Canonical paths are compared, so that the out folder is recognised however it was
            // spelled. The test is left out for the default out folder "." and when the walk
            // starts in the out folder itself.
            if (outDir != "." && top != out && fs::weakly_canonical(entry->path(), error) == out) {
                walk.disable_recursion_pending();
            }
            // A folder that runs fill with outputs (a report's pictures).
            if (recorded.Holds(entry->path().string())) {
                walk.disable_recursion_pending();
            }
            continue;
        }
        if (entry->is_regular_file(error) && !recorded.Holds(entry->path().string())) {
            files.push_back(entry->path().string());
        }
    }
    // Directory iteration promises no order. Sorting fixes the order of the inputs, and with it
    // which of two clashing inputs keeps its names.
    std::sort(files.begin(), files.end());
    return files;
}

// The deepest folder that holds every one of `folders` (absolute and normal).
std::string CommonFolder(const std::vector<std::filesystem::path> &folders) {
    std::filesystem::path common;
    bool first = true;
    for (const std::filesystem::path &folder : folders) {
        if (first) {
            common = folder;
            first = false;
            continue;
        }
        std::filesystem::path shared;
        auto a = common.begin();
        auto b = folder.begin();
        // Whole path elements are compared, not characters: /a/scans and /a/scans2 share /a, where
        // a common text prefix would give /a/scans.
        for (; a != common.end() && b != folder.end() && *a == *b; ++a, ++b) {
            shared /= *a;
        }
        common = shared;
    }
    // The list is empty when no input was named; CheckOptions reports that after this call.
    return common.empty() ? "." : common.string();
}

// A run that would write nothing is a mistake in the command line. The summary, report, curve
// table and plot are written for any input; the map picture (and so a PDF page) only for a page
// whose width is known, which a raw input has only with --width.
void CheckSomethingWritten(const Options &o) {
    const bool anyNamed = !o.rawName.empty() || !o.curveName.empty() || !o.plotName.empty() ||
                          !o.summaryName.empty() || !o.reportName.empty();
    if (anyNamed) {
        return;
    }
    if (o.noMap && o.pdfName.empty()) {
        throw UsageError(
            "--no-map: nothing would be written; ask for the byte map (--raw NAME), a PDF "
            "(--pdf NAME.pdf), a summary (--summary) or, with auto, --curve, --plot or --report");
    }
    // One input that is not raw is enough for the run to go ahead, even when the others are raw. A
    // width given counts for them all, so the inputs are then not looked at.
    const bool widthKnown =
        o.width.has_value() || std::any_of(o.images.begin(), o.images.end(), [&](const auto &in) {
            return !IsRawInput(in, o.rawInput);
        });
    if (!widthKnown) {
        throw UsageError(
            "nothing would be written: a raw image without --width has no map picture; give "
            "--width, or ask for the byte map (--raw NAME) or a summary (--summary)");
    }
}

}  // namespace

// Call this once per Options object: it appends to o.images and o.fromFolder, and a second call
// would leave more marks in fromFolder than there are images.
void CheckOptions(Options &o, Mode mode, const std::vector<std::string> &givenNames) {
    if (o.progressFd >= 0 && !OpenForWriting(o.progressFd)) {
        throw UsageError("--progress-fd " + std::to_string(o.progressFd) +
                         ": no descriptor open for writing there");
    }
    // Listed names are added after those from the command line, so both can be used together, and
    // a listed folder is expanded like any other.
    if (o.filesFrom == "-") {
        ReadNames(std::cin, o.images, o.nullNames);
    } else if (!o.filesFrom.empty()) {
        std::ifstream list(o.filesFrom);
        if (!list) {
            throw UsageError("--files-from: " + o.filesFrom +
                             ": cannot open: " + std::strerror(errno));
        }
        ReadNames(list, o.images, o.nullNames);
        // A read error ends the loop in ReadNames just as the end of the list does. Without this
        // test a list read in part would pass for a whole one.
        if (list.bad()) {
            throw UsageError("--files-from: " + o.filesFrom + ": cannot read it");
        }
    }
    // images and o.fromFolder grow by one entry each per file, so that an index into one fits the
    // other. The new list is built apart because the loop is still reading o.images.
    std::vector<std::string> images;
    std::vector<std::filesystem::path> folders;
    std::string firstFolder;
    for (const std::string &image : o.images) {
        std::error_code error;
        // With an error code, is_directory answers false for a path that does not exist, so a
        // missing input stays in the list as a file and is not refused here.
        if (std::filesystem::is_directory(image, error)) {
            firstFolder = firstFolder.empty() ? image : firstFolder;
            o.folderGiven = true;
            for (std::string &file : FilesBelow(image, o.outDir)) {
                images.push_back(std::move(file));
                o.fromFolder.push_back(true);
            }
            std::filesystem::path folder = std::filesystem::absolute(image).lexically_normal();
            // A trailing slash survives normalising as an empty last element: /a/scans/ has no
            // filename, and its parent_path is /a/scans. The same happens to ".", which becomes
            // the current folder with a slash at its end. Dropping that element lets CommonFolder
            // compare like with like.
            folders.push_back(folder.has_filename() ? folder : folder.parent_path());
        } else {
            images.push_back(image);
            o.fromFolder.push_back(o.foundInFolder);
            folders.push_back(std::filesystem::absolute(image).lexically_normal().parent_path());
        }
    }
    // Noted before the list is replaced. A file named always leaves an entry, so names given but
    // none left means that they were all folders without usable files, which gets its own message.
    const bool anyInput = !o.images.empty();
    o.images = std::move(images);
    if (o.baseDir.empty()) {
        o.commonFolder = CommonFolder(folders);
    } else {
        const std::filesystem::path base = std::filesystem::absolute(o.baseDir).lexically_normal();
        o.commonFolder = (base.has_filename() ? base : base.parent_path()).string();
    }
    if (anyInput && o.images.empty()) {
        throw UsageError("no input: no files below " + firstFolder);
    }
    if (o.images.empty()) {
        throw UsageError(o.filesFrom.empty() ? "no input: give IMAGE... or --files-from FILE"
                                             : "--files-from: " + o.filesFrom + " names no input");
    }
    // An empty text leaves width unset, which CheckSomethingWritten takes as unknown; a width that
    // is set is at least 1.
    if (!o.widthText.empty()) {
        o.width = static_cast<uint32_t>(
            ParseWhole(o.widthText, "--width", 1, std::numeric_limits<uint32_t>::max()));
    }
    if (!o.maxPixelsText.empty()) {
        o.maxPixels = static_cast<uint64_t>(ParseWhole(o.maxPixelsText, "--max-pixels", 1,
                                                       static_cast<long long>(kDriverMaxPixels)));
    }
    // The threshold is required in this mode: ParseWhole refuses an empty text as not a whole
    // number.
    if (mode == Mode::kBinarize) {
        o.threshold = static_cast<int>(ParseWhole(o.thresholdText, "--threshold",
                                                  std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
    }
    // An empty rawName also stands for no byte map at all, so only givenNames can tell an empty
    // name that was typed from the default.
    const bool rawGiven =
        std::find(givenNames.begin(), givenNames.end(), "--raw") != givenNames.end();
    if (rawGiven && o.rawName.empty()) {
        throw UsageError("--raw: the name is empty (leave --raw out to write no byte map)");
    }
    // The name is checked with --no-map too, so a bad ending is refused even when no map picture
    // is asked for.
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
    if (!o.pdfName.empty()) {
        if (Lower(std::filesystem::path(o.pdfName).extension()) != ".pdf") {
            throw UsageError("--pdf: '" + o.pdfName + "' must end in .pdf");
        }
        for (const char *placeholder : {kStem, kExt, kDir, kPage}) {
            if (o.pdfName.find(placeholder) != std::string::npos) {
                throw UsageError("--pdf: '" + o.pdfName + "' is one file for the whole run, so " +
                                 placeholder +
                                 " has no value there (--map {stem}.pdf makes one PDF per input)");
            }
        }
    }
    // A fixed name does for one image, but two would write to the same file, and {page} alone does
    // not help because page numbers start again with each input. {stem} does not rule out every
    // clash: a/x.png and b/x.png still share a stem, which the claims made in PlanNames find
    // later.
    if (o.images.size() > 1) {
        for (const std::string &option : givenNames) {
            // Whatever is not one of the first three options is taken as --plot, so a new option
            // put in givenNames needs its own case here.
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
    CheckSomethingWritten(o);
}

}  // namespace vcli
