// velloris: a command-line host of the velloris driver. It walks a host's usual road through the
// driver's thirteen entry points for each page of each image it is given and shows what happened.
//
//   velloris auto IMAGE... [options]               threshold chosen by AutoThreshold
//   velloris binarize IMAGE... --threshold T [...]  threshold given
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "curve_report.h"
#include "image_files.h"
#include "image_reader.h"
#include "leftovers.h"
#include "output_files.h"
#include "run_report.h"
#include "threshold_policy.h"
#include "velloris.h"

namespace {

using vcli::Failure;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The threshold used when AutoThreshold finds no valley; the same value InitDriver sets.
constexpr int kFallbackThreshold = 128;
// The report shows the bit map this far below and above the threshold used.
constexpr int kReportStep = 16;
constexpr uint64_t kDriverMaxPixels = std::numeric_limits<uint32_t>::max();
const char kStem[] = "{stem}";
const char kPage[] = "{page}";

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Mode { kAuto, kBinarize };

struct Options {
    std::vector<std::string> images;
    std::string widthText;
    std::string outDir = ".";
    std::string rawName = "{stem}-bw.raw";
    std::string mapName = "{stem}-bw.png";
    bool noMap = false;
    std::string curveName;
    std::string plotName;
    std::string thresholdText;
    bool rawInput = false;
    std::string maxPixelsText;
    std::string summaryName;
    std::string reportName;
    bool quiet = false;
    bool skipExisting = false;
    bool strict = false;
    vcli::Method method = vcli::Method::kAuto;
    vcli::SauvolaSettings sauvola;

    std::optional<uint32_t> width;
    int threshold = 0;
    uint64_t maxPixels = kDriverMaxPixels;
    vcli::MapFormat mapFormat = vcli::MapFormat::kPng;
};

// Where one image's outputs go, {stem} replaced and {page} still to be; empty names are not
// written.
struct Plan {
    std::string input;
    bool isRaw = false;
    std::string rawName;
    std::string map;
    std::string curve;
    std::string plot;
};

std::string DriverVersion() {
    char *version = nullptr;
    if (GetDllDriverVersion(&version) != 1 || version == nullptr) {
        return "unknown driver version";
    }
    return version;
}

// A whole decimal number in [low, high]; `what` names it in the message.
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

std::string ReplaceAll(std::string pattern, const std::string &key, const std::string &value) {
    for (std::size_t at = pattern.find(key); at != std::string::npos;
         at = pattern.find(key, at + value.size())) {
        pattern.replace(at, key.size(), value);
    }
    return pattern;
}

// The output name for `input` from a pattern: {stem} replaced, a relative name put in outDir.
std::string OutputName(const std::string &pattern, const std::string &input,
                       const std::string &outDir) {
    if (pattern.empty()) {
        return {};
    }
    const std::filesystem::path name(
        ReplaceAll(pattern, kStem, std::filesystem::path(input).stem().string()));
    if (name.is_absolute() || outDir == ".") {
        return name.string();
    }
    return (std::filesystem::path(outDir) / name).string();
}

// Text as it may go to a terminal: control characters, which a file's name may hold, each shown
// as '?' so that a name cannot move the cursor, clear the screen or retitle the window. C1 codes
// (U+0080 to U+009F) count too, as some terminals act on them. `keepNewlines` for text of
// several lines.
std::string Printable(const std::string &text, bool keepNewlines = false) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' && keepNewlines) {
            out += '\n';
        } else if (c < 0x20 || c == 0x7F) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Whether all pages of a multi-page input go into the one file: a TIFF map without {page}.
bool SharedByPages(const std::string &name, vcli::MapFormat format) {
    return format == vcli::MapFormat::kTiff && name.find(kPage) == std::string::npos;
}

// The name of one page's output. For a multi-page input a name without {page} gets "-{page}"
// before its extension; {page} is the page number from 1, zero-padded to the width of the count.
std::string PageName(const std::string &name, int page, int pageCount, bool shared) {
    if (name.empty() || shared) {
        return name;
    }
    std::string pattern = name;
    if (pageCount > 1 && pattern.find(kPage) == std::string::npos) {
        const std::filesystem::path path(pattern);
        const std::string extension = path.extension().string();
        pattern = pattern.substr(0, pattern.size() - extension.size()) + "-" + kPage + extension;
    }
    std::string number = std::to_string(page);
    const std::size_t digits = std::to_string(pageCount).size();
    if (number.size() < digits) {
        number.insert(0, digits - number.size(), '0');
    }
    return ReplaceAll(pattern, kPage, number);
}

// Every name a run reads or writes, by path and, for a file that exists, by its identity
// (device and inode), so that no output replaces an input or another output however the names
// are spelled (o/./x and o/x, a hard link).
class NameClaims {
  public:
    void AddInput(const std::string &name) {
        const Key key = KeyOf(name);
        inputPaths_.insert(key.path);
        if (key.id) {
            inputIds_.insert(*key.id);
        }
    }
    // Takes all of `names` (empty ones ignored) and gives "", or gives why one cannot be
    // written and takes none of them.
    std::string Claim(const std::vector<std::string> &names) {
        std::set<std::string> paths;
        std::set<Id> ids;
        for (const std::string &name : names) {
            if (name.empty()) {
                continue;
            }
            const Key key = KeyOf(name);
            if (inputPaths_.count(key.path) != 0 || (key.id && inputIds_.count(*key.id) != 0)) {
                return name + ": is one of the input images and would be overwritten";
            }
            if (outputPaths_.count(key.path) != 0 || !paths.insert(key.path).second ||
                (key.id && (outputIds_.count(*key.id) != 0 || !ids.insert(*key.id).second))) {
                return name + ": two outputs would be written to this name";
            }
        }
        outputPaths_.insert(paths.begin(), paths.end());
        outputIds_.insert(ids.begin(), ids.end());
        return {};
    }

  private:
    using Id = std::pair<dev_t, ino_t>;
    struct Key {
        std::string path;
        std::optional<Id> id;
    };
    static Key KeyOf(const std::string &name) {
        Key key;
        std::error_code error;
        key.path = std::filesystem::weakly_canonical(name, error).string();
        if (error) {
            key.path = std::filesystem::absolute(name).lexically_normal().string();
        }
        struct stat status {};
        if (stat(name.c_str(), &status) == 0) {
            key.id = Id(status.st_dev, status.st_ino);
        }
        return key;
    }
    std::set<std::string> inputPaths_;
    std::set<Id> inputIds_;
    std::set<std::string> outputPaths_;
    std::set<Id> outputIds_;
};

// Checks everything that can be checked before the first image is touched, so that a mistake
// in the command line writes nothing at all.
std::vector<Plan> PlanOutputs(Options &o, Mode mode, const std::vector<std::string> &givenNames) {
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
    const std::string mapExtension = Lower(std::filesystem::path(o.mapName).extension().string());
    if (mapExtension == ".pbm") {
        o.mapFormat = vcli::MapFormat::kPbm;
    } else if (mapExtension == ".tif" || mapExtension == ".tiff") {
        o.mapFormat = vcli::MapFormat::kTiff;
    } else if (mapExtension != ".png") {
        throw UsageError("--map: '" + o.mapName + "' must end in .png, .pbm or .tif");
    }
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

    std::vector<Plan> plans;
    NameClaims claims;
    for (const std::string &image : o.images) {
        claims.AddInput(image);
    }
    auto claim = [&](const std::string &name) {
        const std::string clash = claims.Claim({name});
        if (!clash.empty()) {
            throw UsageError(clash);
        }
    };
    for (const std::string &image : o.images) {
        Plan plan;
        plan.input = image;
        plan.isRaw = vcli::IsRawInput(image, o.rawInput);
        plan.rawName = OutputName(o.rawName, image, o.outDir);
        plan.map = o.noMap ? std::string() : OutputName(o.mapName, image, o.outDir);
        plan.curve = OutputName(o.curveName, image, o.outDir);
        plan.plot = OutputName(o.plotName, image, o.outDir);
        for (const std::string *name : {&plan.rawName, &plan.map, &plan.curve, &plan.plot}) {
            claim(*name);
        }
        plans.push_back(plan);
    }
    o.summaryName = OutputName(o.summaryName, "", o.outDir);
    o.reportName = OutputName(o.reportName, "", o.outDir);
    claim(o.summaryName);
    claim(o.reportName);
    // The folders must exist before anything is processed.
    struct stat status {};
    if (o.outDir != "." && stat(o.outDir.c_str(), &status) != 0) {
        throw vcli::FileFailure(o.outDir, "output folder does not exist");
    }
    for (const Plan &plan : plans) {
        for (const std::string *name : {&plan.rawName, &plan.map, &plan.curve, &plan.plot}) {
            if (!name->empty()) {
                vcli::CheckOutputPath(*name);
            }
        }
    }
    for (const std::string *name : {&o.summaryName, &o.reportName}) {
        if (!name->empty()) {
            vcli::CheckOutputPath(*name);
        }
    }
    return plans;
}

// Memory this process may still take: what the system has available, within the address-space
// and data limits (ulimit -v, ulimit -d) less what the process already uses.
uint64_t AvailableMemory() {
    uint64_t available = std::numeric_limits<uint64_t>::max();
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) {
            available = static_cast<uint64_t>(kib) * 1024;
        }
    }
    unsigned long long pages = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
    const uint64_t used =
        static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
            available = std::min(available, cap > used ? cap - used : 0);
        }
    }
    return available;
}

std::string WhiteRange(int threshold) {
    if (threshold <= 0) {
        return "every pixel black";
    }
    if (threshold >= 256) {
        return "every pixel white";
    }
    return "grey values " + std::to_string(256 - threshold) + " to 255 white";
}

std::vector<char> CString(const std::string &text) {
    std::vector<char> chars(text.begin(), text.end());
    chars.push_back('\0');
    return chars;
}

bool Exists(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// Progress on standard error: a line redrawn in place on a terminal (images done of total, the
// current file, pixels per second, time left), a plain line per image otherwise.
class Progress {
  public:
    Progress(std::size_t total, bool quiet)
        : total_(total),
          quiet_(quiet),
          tty_(isatty(STDERR_FILENO) == 1),
          start_(std::chrono::steady_clock::now()) {}

    void Working(std::size_t index, const std::string &file, int page, int pageCount) {
        if (!tty_ || quiet_ || total_ < 2) {
            return;
        }
        const double seconds = Elapsed();
        std::string line =
            "[" + std::to_string(index + 1) + "/" + std::to_string(total_) + "] " + file;
        if (pageCount > 1) {
            line += " page " + std::to_string(page + 1) + "/" + std::to_string(pageCount);
        }
        if (seconds > 0 && pixels_ > 0) {
            char rate[64];
            std::snprintf(rate, sizeof rate, "  %.1f Mpixel/s",
                          static_cast<double>(pixels_) / seconds / 1e6);
            line += rate;
        }
        if (index > 0) {
            const double left =
                seconds / static_cast<double>(index) * static_cast<double>(total_ - index);
            line += "  " + Duration(left) + " left";
        }
        std::fprintf(stderr, "\r\033[K%s", Printable(line).c_str());
        std::fflush(stderr);
    }
    void Pixels(uint64_t count) { pixels_ += count; }
    // Before an error message or at the end: the terminal line cleared.
    void Clear() {
        if (tty_ && !quiet_ && total_ >= 2) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
    }
    void Done(std::size_t index, const std::string &file, const std::string &outcome) {
        if (tty_ || quiet_ || total_ < 2) {
            return;
        }
        std::fprintf(stderr, "velloris: [%zu/%zu] %s: %s\n", index + 1, total_,
                     Printable(file).c_str(), outcome.c_str());
    }

  private:
    double Elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    static std::string Duration(double seconds) {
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

    std::size_t total_;
    bool quiet_;
    bool tty_;
    std::chrono::steady_clock::time_point start_;
    uint64_t pixels_ = 0;
};

// What the whole run keeps: the summary and report on their way, and the counts.
struct RunState {
    std::optional<vcli::PendingFile> summary;
    std::optional<vcli::PendingFile> report;
    int ok = 0;
    int warnings = 0;
    int failed = 0;
    int skipped = 0;
    int section = 0;
    // Pages' names are known only once an image is open: each image claims them then.
    NameClaims names;
};

void Record(RunState &run, const vcli::PageRecord &record, int pageCount,
            const vcli::ReportPictures &pictures) {
    if (record.status == "ok") {
        ++run.ok;
    } else if (record.status == "warning") {
        ++run.warnings;
    } else if (record.status == "failed") {
        ++run.failed;
    } else {
        ++run.skipped;
    }
    if (run.summary) {
        run.summary->Write(vcli::SummaryLine(record));
    }
    if (run.report) {
        run.report->Write(vcli::ReportPage(record, pageCount, pictures, ++run.section));
    }
}

// One input file, its pages taken in turn.
class ImageJob {
  public:
    ImageJob(const Plan &plan, Mode mode, const Options &o, RunState &run, Progress &progress,
             std::size_t index)
        : plan_(plan), mode_(mode), o_(o), run_(run), progress_(progress), index_(index) {}

    // Gives "ok", "failed" or "skipped" for the progress line.
    std::string Run() {
        try {
            Open();
        } catch (const std::exception &e) {
            Fail(std::nullopt, e.what());
            return "failed";
        }
        const bool shared =
            pageCount_ > 1 && !plan_.map.empty() && SharedByPages(plan_.map, o_.mapFormat);
        std::vector<std::string> outputs;
        for (int page = 0; page < pageCount_; ++page) {
            const PageNames names = Names(page, shared);
            // A map that holds all pages is one name.
            outputs.insert(outputs.end(),
                           {names.raw, shared && page > 0 ? std::string() : names.map, names.curve,
                            names.plot});
        }
        if (const std::string clash = run_.names.Claim(outputs); !clash.empty()) {
            Fail(std::nullopt, plan_.input + ": not processed, nothing written for it: " + clash);
            return "failed";
        }
        try {
            for (const std::string &name : outputs) {
                if (!name.empty()) {
                    vcli::CheckOutputPath(name);
                }
            }
        } catch (const std::exception &e) {
            Fail(std::nullopt,
                 plan_.input + ": not processed, nothing written for it: " + e.what());
            return "failed";
        }
        bool skipAll = false;
        if (o_.skipExisting && shared) {
            skipAll = true;
            for (int page = 0; page < pageCount_ && skipAll; ++page) {
                skipAll = AllExist(page, shared);
            }
        }
        int pagesFailed = 0;
        int pagesSkipped = 0;
        for (int page = 0; page < pageCount_; ++page) {
            if (o_.skipExisting && (shared ? skipAll : AllExist(page, shared))) {
                vcli::PageRecord record = Base(page);
                record.status = "skipped";
                record.message = "its outputs exist";
                Record(run_, record, pageCount_, {});
                ++pagesSkipped;
                continue;
            }
            progress_.Working(index_, plan_.input, page, pageCount_);
            try {
                ProcessPage(page, shared);
            } catch (const std::exception &e) {
                Fail(page, e.what());
                ++pagesFailed;
            }
        }
        if (sharedMap_) {
            if (pagesFailed == 0) {
                try {
                    sharedMap_->Commit();
                    Say("  wrote " + sharedMap_->FinalPath() + " (bit maps of all " +
                        std::to_string(pageCount_) + " pages, Group 4 TIFF)\n");
                } catch (const std::exception &e) {
                    Fail(std::nullopt, e.what());
                    ++pagesFailed;
                }
            } else {
                Error(sharedMap_->FinalPath() + ": not written, as a page of " + plan_.input +
                      " failed");
            }
            sharedMap_.reset();
        }
        if (pagesFailed != 0) {
            return "failed";
        }
        if (warned_) {
            return "warning";
        }
        return pagesSkipped == pageCount_ ? "skipped" : "ok";
    }

  private:
    void Say(const std::string &text) const {
        if (!o_.quiet) {
            std::cout << Printable(text, true) << std::flush;
        }
    }
    void Error(const std::string &text) const {
        progress_.Clear();
        std::cerr << "velloris: " << Printable(text) << "\n";
    }

    vcli::PageRecord Base(std::optional<int> page) const {
        vcli::PageRecord record;
        record.file = plan_.input;
        if (page) {
            record.page = *page + 1;
            if (image_) {
                record.width = image_->Header(*page).width;
                record.height = image_->Header(*page).height;
            } else if (o_.width) {
                record.width = *o_.width;
                record.height = static_cast<uint32_t>(rawLength_ / *o_.width);
            }
        }
        return record;
    }

    void Fail(std::optional<int> page, const std::string &message) {
        Error(message);
        vcli::PageRecord record = Base(page);
        record.status = "failed";
        record.message = message;
        Record(run_, record, pageCount_, {});
    }

    void Open() {
        if (plan_.isRaw) {
            rawLength_ = vcli::InputFileLength(plan_.input);
            if (rawLength_ > kDriverMaxPixels) {
                throw vcli::FileFailure(plan_.input, "too large for the driver (4 GiB or more)");
            }
            if (o_.width && rawLength_ % *o_.width != 0) {
                throw vcli::FileFailure(plan_.input, "length " + std::to_string(rawLength_) +
                                                         " bytes does not match --width " +
                                                         std::to_string(*o_.width) +
                                                         " (not a whole number of rows)");
            }
            if (rawLength_ > o_.maxPixels) {
                throw vcli::FileFailure(
                    plan_.input, std::to_string(rawLength_) + " pixels is more than the limit of " +
                                     std::to_string(o_.maxPixels) + " (--max-pixels)");
            }
            pageCount_ = 1;
            return;
        }
        vcli::ReadLimits limits;
        limits.maxPixels = o_.maxPixels;
        if (!o_.maxPixelsText.empty()) {
            limits.maxPixelsUnbounded = o_.maxPixels;
        }
        limits.memoryBytes = AvailableMemory();
        if (o_.method == vcli::Method::kAuto || o_.method == vcli::Method::kSauvola) {
            const vcli::SauvolaSettings sauvola = o_.sauvola;
            limits.mapMemory = [sauvola](uint32_t width, uint32_t height) {
                return vcli::SauvolaMemory(width, height, sauvola);
            };
        }
        try {
            image_.emplace(vcli::ReadInputFile(plan_.input, limits.memoryBytes), limits);
        } catch (const vcli::ImageError &e) {
            throw vcli::FileFailure(plan_.input, e.what());
        }
        pageCount_ = image_->PageCount();
        if (o_.width) {
            for (int page = 0; page < pageCount_; ++page) {
                if (image_->Header(page).width != *o_.width) {
                    throw vcli::FileFailure(
                        plan_.input, "--width " + std::to_string(*o_.width) +
                                         " does not match the " + image_->FormatName() +
                                         "'s width " + std::to_string(image_->Header(page).width));
                }
            }
        }
    }

    struct PageNames {
        std::string raw, map, curve, plot;
    };
    PageNames Names(int page, bool shared) const {
        const int count = pageCount_;
        return {PageName(plan_.rawName, page + 1, count, false),
                PageName(plan_.map, page + 1, count, shared),
                PageName(plan_.curve, page + 1, count, false),
                PageName(plan_.plot, page + 1, count, false)};
    }
    bool AllExist(int page, bool shared) const {
        const PageNames names = Names(page, shared);
        bool any = false;
        for (const std::string *name : {&names.raw, &names.map, &names.curve, &names.plot}) {
            if (name->empty()) {
                continue;
            }
            // A raw image without --width has no map picture, so none is expected.
            if (name == &names.map && plan_.isRaw && !o_.width) {
                continue;
            }
            any = true;
            if (!Exists(*name)) {
                return false;
            }
        }
        return any;
    }

    void ProcessPage(int page, bool shared) {
        std::ostringstream say;
        const PageNames names = Names(page, shared);
        vcli::GreyPage grey;
        std::optional<vcli::ScratchFile> scratch;
        std::string loadPath = plan_.input;
        const std::string where =
            pageCount_ > 1 ? plan_.input + " page " + std::to_string(page + 1) : plan_.input;
        if (plan_.isRaw) {
            grey.pixels = vcli::ReadInputFile(plan_.input, AvailableMemory());
            if (grey.pixels.size() != rawLength_) {
                throw vcli::FileFailure(plan_.input, "the file changed while it was read");
            }
            if (o_.width) {
                grey.width = *o_.width;
                grey.height = static_cast<uint32_t>(rawLength_ / *o_.width);
            }
            say << plan_.input << ": raw, ";
            if (o_.width) {
                say << grey.width << " x " << grey.height << ", ";
            }
            say << rawLength_ << " pixels" << (o_.width ? "" : " (width unknown)") << "\n";
        } else {
            try {
                grey = image_->Decode(page);
            } catch (const vcli::ImageError &e) {
                throw vcli::FileFailure(where, e.what());
            }
            say << where << ": " << image_->FormatName() << ", " << image_->Describe(page) << ", "
                << grey.width << " x " << grey.height << ", " << grey.pixels.size() << " pixels";
            if (grey.xDpi > 0) {
                say << ", " << grey.xDpi;
                if (grey.yDpi != grey.xDpi) {
                    say << " x " << grey.yDpi;
                }
                say << " dpi";
            }
            say << "\n";
            scratch.emplace(grey.pixels.data(), grey.pixels.size());
            loadPath = scratch->Path();
        }
        const bool hasWidth = plan_.isRaw ? o_.width.has_value() : true;
        std::optional<int> otsu;
        try {
            otsu = vcli::OtsuThreshold(grey);
        } catch (const vcli::ImageError &) {
            // An image without pixels has no Otsu threshold.
        }

        InitDriver();
        VellorisULong pixelCount = 0;
        std::vector<char> loadName = CString(loadPath);
        if (LoadImage(&pixelCount, loadName.data()) != 1) {
            throw Failure(where + ": the driver could not load the image");
        }
        scratch.reset();
        if (pixelCount != grey.pixels.size()) {
            throw Failure(where + ": the file changed while it was read (the driver loaded " +
                          std::to_string(pixelCount) + " pixels)");
        }
        EnableAcquire();

        CurveTable curves = {};
        int found = 0;
        int used = o_.threshold;
        vcli::Valley valley;
        if (mode_ == Mode::kAuto) {
            if (AutoThreshold(curves, &found) != 1) {
                throw Failure(where + ": the driver ran out of memory measuring the size curve");
            }
            used = found != 0 ? found : kFallbackThreshold;
            valley = vcli::FindValley(curves);
            if (found != 0) {
                say << "  threshold found: " << found << " (the first long fall of the size curve "
                    << "ends at " << valley.fallEnd << ", the rise ";
                if (valley.riseAtEnd) {
                    say << "reaches its end from " << valley.riseStart << ", counted as 245)\n";
                } else {
                    say << "starts at " << valley.riseStart << ")\n";
                }
            } else {
                say << "  threshold found: 0 (no valley: " << valley.missing << ")";
                if (o_.method == vcli::Method::kDriver) {
                    say << "; using " << kFallbackThreshold << " instead";
                }
                say << "\n";
            }
            if (valley.threshold != found && !o_.quiet) {
                Error("warning: " + where + ": the size curve's valley gives " +
                      std::to_string(valley.threshold) + " but the driver found " +
                      std::to_string(found) + "; the plot's marks may not match");
            }
        }
        // Which method makes the map: the threshold given, or the policy's choice after the
        // sweep. A local method's map is made here and saved by the tool, not the driver.
        const vcli::PageFacts facts = vcli::MeasurePage(grey, hasWidth);
        vcli::Choice choice;
        choice.method = vcli::MapMethod::kGiven;
        choice.threshold = used;
        if (mode_ == Mode::kAuto) {
            choice = vcli::ChooseMethod(
                o_.method, facts, found, otsu,
                hasWidth && vcli::SauvolaFits(grey.width, grey.height, o_.sauvola));
            for (const vcli::Tried &tried : choice.tried) {
                if (!tried.setAside.empty()) {
                    say << "  set aside: " << vcli::TriedName(tried) << ": " << tried.setAside
                        << "\n";
                }
            }
            if (!choice.note.empty()) {
                say << "  " << choice.note << "\n";
            }
        }
        std::vector<unsigned char> localBits;
        if (choice.threshold) {
            used = *choice.threshold;
            SetThreshold(used);
            say << "  threshold used: " << used << " (" << WhiteRange(used) << ")";
        } else {
            localBits = vcli::SauvolaBitMap(grey, facts, o_.sauvola);
            say << "  map made by Sauvola's local threshold (window " << o_.sauvola.window << ", k "
                << o_.sauvola.k << ")";
        }
        if (mode_ == Mode::kAuto) {
            say << ", method " << vcli::MapMethodName(choice.method);
        }
        if (otsu) {
            say << "; Otsu's method gives " << *otsu;
        }
        say << "\n";

        vcli::PendingFile raw(names.raw);
        unsigned char *bitMap = localBits.data();
        VellorisULong mapCount = pixelCount;
        uint64_t white = 0;
        const uint64_t byteCount = pixelCount;
        if (choice.threshold) {
            std::vector<char> rawName = CString(raw.TempPath());
            int saved = 0;
            {
                // The driver's own temporary file comes and goes inside this call.
                const vcli::StopDeferred deferred;
                saved = SaveRawThresholdedImage(&pixelCount, rawName.data());
            }
            if (saved != 1) {
                throw Failure(names.raw + ": the driver could not write the binarized image");
            }
            GetMap(1, &mapCount, &bitMap);
            unsigned char *byteMap = nullptr;
            VellorisULong count = 0;
            GetMap(0, &count, &byteMap);
            for (VellorisULong i = 0; i < count; ++i) {
                white += byteMap[i] != 0 ? 1 : 0;
            }
        } else {
            white = vcli::WriteByteMap(raw, localBits, pixelCount);
            raw.Close();
        }
        std::vector<std::string> wrote;
        wrote.push_back(names.raw + " (binarized raw, " + std::to_string(mapCount) +
                        " bytes, 0x00 black, 0xFF white)");

        const vcli::BitMapPage bits{bitMap, grey.width, grey.height, grey.xDpi, grey.yDpi};
        std::optional<vcli::PendingFile> map;
        if (!names.map.empty()) {
            if (!hasWidth) {
                say << "  no bit map picture: a raw image's width is unknown (give --width)\n";
            } else if (grey.height == 0) {
                say << "  no bit map picture: the image is empty\n";
            } else if (o_.mapFormat == vcli::MapFormat::kTiff && shared) {
                if (!sharedMap_) {
                    sharedMap_.emplace(names.map);
                }
                // The file starts with the first page that gets this far.
                vcli::WriteTiffPage(*sharedMap_, bits, sharedPages_ == 0);
                ++sharedPages_;
            } else {
                map.emplace(names.map);
                if (o_.mapFormat == vcli::MapFormat::kTiff) {
                    vcli::WriteTiffPage(*map, bits, true);
                } else {
                    vcli::WriteBitMap(*map, o_.mapFormat, bits);
                }
                wrote.push_back(names.map + " (bit map, " + std::to_string(grey.width) + " x " +
                                std::to_string(grey.height) +
                                (o_.mapFormat == vcli::MapFormat::kPbm    ? ", PBM)"
                                 : o_.mapFormat == vcli::MapFormat::kTiff ? ", Group 4 TIFF)"
                                                                          : ", 1-bit PNG)"));
            }
        }
        std::optional<vcli::PendingFile> curve;
        if (!names.curve.empty()) {
            curve.emplace(names.curve);
            curve->Write(vcli::CurveCsv(curves));
            curve->Close();
            wrote.push_back(names.curve + " (curve table: size and the three difference rows)");
        }
        vcli::PlotLabels labels;
        labels.imageName = std::filesystem::path(plan_.input).filename().string();
        if (pageCount_ > 1) {
            labels.imageName += " page " + std::to_string(page + 1);
        }
        labels.pixelCount = pixelCount;
        labels.foundThreshold = found;
        labels.usedThreshold = used;
        labels.localMethod = !choice.threshold.has_value();
        labels.otsuThreshold = otsu.value_or(-1);
        std::string plotSvg;
        if (mode_ == Mode::kAuto && (!names.plot.empty() || run_.report)) {
            plotSvg = vcli::CurvePlotSvg(curves, valley, labels);
        }
        std::optional<vcli::PendingFile> plot;
        if (!names.plot.empty()) {
            plot.emplace(names.plot);
            plot->Write(plotSvg);
            plot->Close();
            wrote.push_back(names.plot + " (plot of the size curve)");
        }

        vcli::PageRecord record = Base(page);
        record.width = hasWidth ? std::optional<uint32_t>(grey.width) : std::nullopt;
        record.height = hasWidth ? std::optional<uint32_t>(grey.height) : std::nullopt;
        if (mode_ == Mode::kAuto) {
            record.found = found;
        }
        record.used = choice.threshold;
        record.method = vcli::MapMethodName(choice.method);
        record.otsu = otsu;
        record.whiteFraction =
            byteCount == 0 ? 0.0 : static_cast<double>(white) / static_cast<double>(byteCount);
        record.status = "ok";
        for (const vcli::Tried &tried : choice.tried) {
            if (!tried.setAside.empty()) {
                record.setAside.push_back(vcli::TriedName(tried) + ": " + tried.setAside);
            }
        }
        record.note = choice.note;
        if (const std::string lost = vcli::LostPageMessage(facts, *record.whiteFraction);
            !lost.empty()) {
            record.status = "warning";
            record.message = lost;
            warned_ = true;
            if (!o_.quiet) {
                Error("warning: " + where + ": " + lost);
            }
        }

        vcli::ReportPictures pictures;
        if (run_.report && hasWidth && grey.height != 0) {
            pictures.grey = vcli::GreyPng(grey.pixels.data(), grey.width, grey.height);
            pictures.used = vcli::BitMapPng(bits);
            // The other bit maps come from the driver too, at their thresholds; the outputs
            // above are complete by now.
            auto at = [&](int threshold) {
                SetThreshold(threshold);
                unsigned char *other = nullptr;
                VellorisULong count = 0;
                GetMap(1, &count, &other);
                return vcli::BitMapPng({other, grey.width, grey.height, 0, 0});
            };
            // The map of each method the policy set aside, then Otsu's if it is not one of them.
            bool otsuShown = choice.method == vcli::MapMethod::kOtsu;
            for (const vcli::Tried &tried : choice.tried) {
                if (!tried.setAside.empty() && tried.threshold) {
                    pictures.setAside.push_back(
                        {"set aside: " + vcli::TriedName(tried), at(*tried.threshold)});
                    otsuShown = otsuShown || tried.method == vcli::MapMethod::kOtsu;
                }
            }
            if (otsu && !otsuShown) {
                pictures.otsu = at(*otsu);
            }
            if (choice.threshold) {
                pictures.lower = at(used - kReportStep);
                pictures.upper = at(used + kReportStep);
            }
        }
        pictures.plotSvg = plotSvg;

        raw.Commit();
        for (std::optional<vcli::PendingFile> *file : {&map, &curve, &plot}) {
            if (file->has_value()) {
                (*file)->Commit();
            }
        }
        progress_.Pixels(grey.pixels.size());
        for (const std::string &line : wrote) {
            say << "  wrote " << line << "\n";
        }
        Say(say.str());
        Record(run_, record, pageCount_, pictures);
    }

    const Plan &plan_;
    Mode mode_;
    const Options &o_;
    RunState &run_;
    Progress &progress_;
    std::size_t index_;
    std::optional<vcli::EncodedImage> image_;
    uint64_t rawLength_ = 0;
    int pageCount_ = 1;
    std::optional<vcli::PendingFile> sharedMap_;
    int sharedPages_ = 0;
    bool warned_ = false;
};

int Run(Options &o, Mode mode, const std::vector<std::string> &givenNames) {
    const std::vector<Plan> plans = PlanOutputs(o, mode, givenNames);
    std::vector<std::string> outputs = {o.summaryName, o.reportName};
    RunState run;
    for (const Plan &plan : plans) {
        run.names.AddInput(plan.input);
        outputs.insert(outputs.end(), {plan.rawName, plan.map, plan.curve, plan.plot});
    }
    vcli::RemoveLeftovers(outputs);
    run.names.Claim({o.summaryName, o.reportName});
    if (!o.summaryName.empty()) {
        run.summary.emplace(o.summaryName);
        run.summary->Write(vcli::SummaryHeader());
    }
    if (!o.reportName.empty()) {
        run.report.emplace(o.reportName);
        run.report->Write(vcli::ReportStart(
            "velloris " + std::string(mode == Mode::kAuto ? "auto" : "binarize") + ": " +
            std::to_string(plans.size()) + (plans.size() == 1 ? " image" : " images")));
    }
    Progress progress(plans.size(), o.quiet);
    std::size_t imagesFailed = 0;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        progress.Working(i, plans[i].input, 0, 1);
        ImageJob job(plans[i], mode, o, run, progress, i);
        const std::string outcome = job.Run();
        progress.Clear();
        progress.Done(i, plans[i].input, outcome);
        imagesFailed += outcome == "failed" ? 1u : 0u;
    }
    if (run.report) {
        run.report->Write(vcli::ReportEnd(run.ok, run.warnings, run.failed, run.skipped));
        run.report->Commit();
    }
    if (run.summary) {
        run.summary->Commit();
    }
    if (imagesFailed != 0 && plans.size() > 1) {
        std::cerr << "velloris: " << imagesFailed << " of " << plans.size() << " images failed\n";
    }
    if (imagesFailed != 0) {
        return kExitFailure;
    }
    // A page that lost its content is no failure unless the run asked for that.
    return o.strict && run.warnings != 0 ? kExitFailure : 0;
}

const char kInputHelp[] =
    "Image files, in any format Leptonica reads: PNG, JPEG, TIFF (every page), PNM (P1 to P7), "
    "BMP, GIF, WebP and JPEG 2000, recognised by their content, never by their name. A file is "
    "taken as the driver's raw format (one grey byte per pixel, no header) only when its name "
    "ends in .raw or with --raw-input. Several images are processed in turn.";

const char kNamesHelp[] =
    "\nConversion to the driver's 8-bit grey: grey stays; 16-bit takes the high byte; 1-bit "
    "gives 0 and 255, 2- and 4-bit grey scale to 0..255; a palette goes through its colours; "
    "colour becomes Rec. 601 luma 0.299 R + 0.587 G + 0.114 B; alpha is composited over white; "
    "the result is rounded once, halves up.\n"
    "Size: a page's header is checked before any pixel is decoded, against --max-pixels "
    "(default 4294967295, the driver's limit), against the memory available (the system's, "
    "within ulimit -v and -d) and, for PNG, GIF, BMP, PNM, TIFF uncompressed or with Deflate, "
    "LZW or PackBits, and JPEG with Huffman codes (two bits at least per 8 x 8 block of each "
    "component, one when progressive), against what the file's size can hold; the formats it "
    "bounds nothing for (WebP, JPEG 2000, arithmetic JPEG, RLE BMP, fax TIFF, ...) at 2^29 "
    "pixels unless --max-pixels is given. A JPEG of more than 300 scans is refused.\n"
    "Output names: {stem} is the input's name without folder and extension; a name without "
    "a folder goes into --out-dir. With several images each name given must contain {stem}. "
    "For an input of several pages (a multi-page TIFF) {page} is the page number from 1, "
    "zero-padded to the width of the page count, and a name without {page} gets -{page} before "
    "its extension (scan.tif gives scan-bw-1.raw, scan-bw-2.raw, ...), except a .tif map, which "
    "holds all pages in one file.\n"
    "Maps: .png is 1-bit grey (1 = white), .pbm is P4 (1 = black), .tif is 1 bit per sample, "
    "CCITT Group 4, min-is-white (0 = white, 1 = black); PNG and TIFF carry the input's dpi.\n"
    "A bit map picture needs the width: image files carry it, raw input needs --width.\n"
    "Every output is written to a temporary file and renamed into place once all of a page's "
    "outputs are complete (a .tif of all pages once all its pages are), so it is complete or "
    "absent. One failed image or page never stops the others.\n"
    "--summary columns: file,page,width,height,found,used,method,otsu,white_fraction,status,"
    "message: page from 1, found the threshold AutoThreshold found (0 for none; empty for "
    "binarize) whatever --method says, used the threshold used (empty for sauvola's local map), "
    "method what made the map (driver, otsu, sauvola, given), otsu Otsu's global threshold on the "
    "same grey pixels (by Leptonica, in the same convention: t makes the t highest grey values "
    "white), white_fraction the share of white pixels in the map, status ok, warning (the map is "
    "over 99.5% white or black although the grey page has contrast, with the message), failed "
    "(with the message) or skipped.\n"
    "Progress goes to standard error when there are several images: one line redrawn on a "
    "terminal, a plain line per image otherwise; --quiet leaves only errors.\n"
    "Exit status: 0 done (every page ok, warning or skipped), 1 an image failed or, with --strict, "
    "a page got a warning, 2 usage error, 130 stopped by SIGINT, 143 stopped by SIGTERM "
    "(unfinished outputs are removed).\n";

const char kMethodHelp[] =
    "which method makes each page's map (default auto). driver: AutoThreshold's threshold, or "
    "128 when it finds none, the driver's own road. otsu: Otsu's global threshold, for evenly lit "
    "pages. sauvola: Sauvola's local threshold (--window, --k), for shading, stains and faint "
    "ink (on the grey values stretched to 0..255). auto: the driver's threshold when it is "
    "plausible, else "
    "Otsu's when that is, else Sauvola's; a threshold is plausible when its map keeps at least "
    "half the page white, is not over 99.5% one colour, turns at most 0.2% of the page's "
    "background (the brightest pixel of each 32 x 32 block) black, and, for the driver's, has "
    "at most 1.6 times the black of Otsu's map. Sauvola needs the page's width (not a raw "
    "input without --width) and a page larger than the window: otherwise Otsu's all the same. "
    "Pick driver to see what a host of the driver gets, otsu or sauvola to force one method; "
    "auto reads best on most scans. The summary's found is always AutoThreshold's";

void AddCommon(CLI::App *command, Options &o) {
    command->add_option("IMAGE", o.images, kInputHelp)->required()->type_name("");
    command
        ->add_option("-w,--width", o.widthText,
                     "row length in pixels of a raw image (image files carry their own)")
        ->type_name("W");
    command->add_flag("--raw-input", o.rawInput,
                      "take every input as the driver's raw format, whatever its content");
    command
        ->add_option("--max-pixels", o.maxPixelsText,
                     "refuse a page of more pixels than N, from its header, before decoding "
                     "(default and most 4294967295)")
        ->type_name("N");
    command
        ->add_option("-o,--out-dir", o.outDir,
                     "folder for the outputs, which must exist (default: current folder)")
        ->type_name("DIR");
    command
        ->add_option("--raw", o.rawName,
                     "binarized raw file, saved by the driver (default {stem}-bw.raw)")
        ->type_name("NAME");
    command
        ->add_option("--map", o.mapName,
                     "picture of the bit map: .png (1-bit grey), .pbm (P4) or .tif (Group 4, "
                     "all pages in one file), rows padded to whole bytes (default {stem}-bw.png)")
        ->type_name("NAME");
    command->add_flag("--no-map", o.noMap, "write no picture of the bit map");
    command
        ->add_option("--summary", o.summaryName,
                     "CSV with one line per image page: file,page,width,height,found,used,"
                     "method,otsu,white_fraction,status,message")
        ->type_name("NAME.csv");
    command->add_flag("--skip-existing", o.skipExisting,
                      "skip an image page whose outputs all exist (listed as skipped in the "
                      "summary), so that an interrupted run resumes");
    command->add_flag("-q,--quiet", o.quiet, "print errors only");
    command->add_flag("--strict", o.strict,
                      "exit with status 1 when a page gets the status warning (its map is more "
                      "than 99.5% white or black although the grey page has contrast)");
}

}  // namespace

int main(int argc, char **argv) {
    vcli::TakeStopSignals();
    Options o;
    CLI::App app{
        "velloris: binarize grey images with the velloris driver and show how it "
        "chooses a threshold.",
        "velloris"};
    app.set_version_flag("--version", DriverVersion, "print the driver's version string");
    app.require_subcommand(1, 1);
    app.footer("Run 'velloris auto --help' or 'velloris binarize --help' for a command's options.");

    CLI::App *autoCommand = app.add_subcommand(
        "auto",
        "Have the driver choose the threshold: InitDriver, LoadImage, EnableAcquire, "
        "AutoThreshold, then the map from the method --method picks (default auto: the threshold "
        "found when it is plausible, else Otsu's, else Sauvola's local one); with a threshold, "
        "SetThreshold, SaveRawThresholdedImage, GetMap. Otsu's threshold is shown beside it.");
    AddCommon(autoCommand, o);
    autoCommand
        ->add_option("--curve", o.curveName,
                     "CSV of the curve table: threshold,size,diff1,diff2,diff3 with "
                     "diffK = 10 x (size(t+K) - size(t)), one line per threshold")
        ->type_name("NAME.csv");
    autoCommand
        ->add_option("--plot", o.plotName,
                     "SVG picture of the size curve and the difference rows, with the "
                     "first long fall, the start of the rise, the threshold and Otsu's marked")
        ->type_name("NAME.svg");
    autoCommand
        ->add_option("--report", o.reportName,
                     "one self-contained HTML page for the run: per image page the grey input "
                     "and the bit maps at the threshold used, at Otsu's and 16 below and above, "
                     "as thumbnails that open full size, the size curve and the summary's numbers")
        ->type_name("NAME.html");
    int threads = 0;
    autoCommand
        ->add_option("--threads", threads,
                     "threads AutoThreshold may share the sweep among, this one included: 1 to "
                     "64, or 0 for every processor the tool may run on (default 0); sets "
                     "VELLORIS_THREADS for this process")
        ->check(CLI::Range(0, 64))
        ->type_name("N");
    const std::map<std::string, vcli::Method> methods = {{"auto", vcli::Method::kAuto},
                                                         {"driver", vcli::Method::kDriver},
                                                         {"otsu", vcli::Method::kOtsu},
                                                         {"sauvola", vcli::Method::kSauvola}};
    std::string methodText = "auto";
    autoCommand->add_option("--method", methodText, kMethodHelp)
        ->check(CLI::IsMember({"auto", "driver", "otsu", "sauvola"}).description(""))
        ->type_name("auto|driver|otsu|sauvola");
    autoCommand
        ->add_option("--window", o.sauvola.window,
                     "Sauvola's window, the side of the square in pixels around each pixel "
                     "(5 to 4001, default 51; an even number is taken one larger)")
        ->check(CLI::Range(5, 4001))
        ->type_name("PIXELS");
    autoCommand
        ->add_option("--k", o.sauvola.k,
                     "Sauvola's k: how far below its window's mean a pixel must be to be black, "
                     "on the page's grey values stretched to 0..255 first (0 to 1, default 0.6; "
                     "larger keeps noise and faint strokes white)")
        ->check(CLI::Range(0.0, 1.0))
        ->type_name("K");
    autoCommand->footer(kNamesHelp);

    CLI::App *binarizeCommand = app.add_subcommand(
        "binarize",
        "Binarize at a threshold you give: InitDriver, LoadImage, EnableAcquire, SetThreshold, "
        "SaveRawThresholdedImage, GetMap.");
    AddCommon(binarizeCommand, o);
    binarizeCommand
        ->add_option("-t,--threshold", o.thresholdText,
                     "T makes the T highest grey values white: a pixel p is white when "
                     "p > 255 - T. 128 whitens 128..255, 0 or less gives all black, 256 or "
                     "more all white; any whole number is accepted")
        ->type_name("T")
        ->required();
    binarizeCommand->footer(kNamesHelp);

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kExitUsage;
    }

    const Mode mode = autoCommand->parsed() ? Mode::kAuto : Mode::kBinarize;
    o.method = methods.at(methodText);
    if (mode == Mode::kAuto) {
        setenv("VELLORIS_THREADS", std::to_string(threads).c_str(), 1);
    }
    CLI::App *command = mode == Mode::kAuto ? autoCommand : binarizeCommand;
    std::vector<std::string> givenNames;
    for (const char *option : {"--raw", "--map", "--curve", "--plot"}) {
        if (command->get_option_no_throw(option) != nullptr && command->count(option) != 0) {
            givenNames.emplace_back(option);
        }
    }
    try {
        return Run(o, mode, givenNames);
    } catch (const UsageError &e) {
        std::cerr << "velloris " << command->get_name() << ": " << Printable(e.what())
                  << "\nRun 'velloris " << command->get_name() << " --help' for the options.\n";
        return kExitUsage;
    } catch (const std::exception &e) {
        std::cerr << "velloris: " << Printable(e.what()) << "\n";
        return kExitFailure;
    }
}
