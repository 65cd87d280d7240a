/*
 * Turns one page's results into key=value text and reads it back, so that a later run can tell
 * whether the page's outputs still hold. Prepare builds the whole text in memory and hands it to a
 * PendingRecord, whose Start and Finish bracket the renaming of the outputs. The state kept
 * between runs is on disk: a record and a marker per page, both named by PageKey. Look reads the
 * two and returns a record only when its input, page, options and file identity match the present
 * ones. Whatever Prepare writes, Parse must be able to read, so the two change together.
 */
#include "run/page_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "outputs/report_files.h"
#include "velloris_engine.h"

namespace vcli {
namespace {

constexpr char kFirstLine[] = "velloris page record 1";
constexpr char kLastLine[] = "end";

// Keeps a value on one line, since Parse splits the text at newlines. The backslash is doubled so
// that a backslash followed by the letter n in a message isn't read back as a line break.
std::string Escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The inverse of Escaped. After a backslash, n and r become control characters and any other
// character stands for itself, which covers the doubled backslash; a lone backslash at the end is
// kept.
std::string Unescaped(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

// No value gives an empty field, which ParseOptional reads back as no value, so an absent number
// stays distinct from 0.
template <typename T>
std::string Optional(const std::optional<T> &value) {
    return value ? std::to_string(*value) : std::string();
}

// A whole number of the record, or nothing for an empty field; false for anything else.
template <typename T>
bool ParseOptional(const std::string &text, std::optional<T> &value) {
    if (text.empty()) {
        value.reset();
        return true;
    }
    char *end = nullptr;
    // strtoll reports overflow through errno and doesn't clear it on success, so an old error left
    // there would reject a good number.
    errno = 0;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    value = static_cast<T>(number);
    return true;
}

// The input as it is now: its size and modification time, which the record must match.
std::string InputIdentity(const std::string &input) {
    struct stat status {};
    if (stat(input.c_str(), &status) != 0) {
        return "missing";
    }
    // Compared only as text, so the nanoseconds need no padding: 5 s and 7 ns give "5.7".
    return std::to_string(status.st_size) + " bytes, modified " +
           std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}

// True for a regular file, also through a symbolic link; a directory or any failure of stat counts
// as absent.
bool Exists(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

struct Parsed {
    std::map<std::string, std::string> fields;
    PageRecord record;
    ReportPictures pictures;
};

// The record's lines read back; false when it is not one this tool writes, or not whole.
bool Parse(const std::string &path, Parsed &out) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line != kFirstLine) {
        return false;
    }
    bool ended = false;
    while (std::getline(in, line)) {
        if (line == kLastLine) {
            ended = true;
            break;
        }
        // Split at the first equals sign, so a value may hold more of them: "message=a=b" gives
        // the key message and the value a=b.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            return false;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = Unescaped(line.substr(equals + 1));
        if (key == "set_aside") {
            out.record.setAside.push_back(value);
        } else if (key == "picture") {
            // Opens a new picture; the caption, thumbnail and full lines after it fill the last
            // one opened, so they can't come first.
            out.pictures.push_back({value, "", "", ""});
        } else if (key == "caption" || key == "thumbnail" || key == "full") {
            if (out.pictures.empty()) {
                return false;
            }
            ReportPicture &picture = out.pictures.back();
            (key == "caption"     ? picture.caption
             : key == "thumbnail" ? picture.file
                                  : picture.full) = value;
        } else {
            out.fields[key] = value;
        }
    }
    // Without the closing line the text was cut short, and even the fields that were read are
    // refused.
    if (!ended) {
        return false;
    }
    // Indexing the map creates a missing key with an empty value, so an absent number reads as no
    // value.
    auto &f = out.fields;
    PageRecord &r = out.record;
    if (!ParseOptional(f["width"], r.width) || !ParseOptional(f["height"], r.height) ||
        !ParseOptional(f["found"], r.found) || !ParseOptional(f["used"], r.used) ||
        !ParseOptional(f["otsu"], r.otsu) || !ParseOptional(f["page"], r.page)) {
        return false;
    }
    if (!f["white_fraction"].empty()) {
        char *end = nullptr;
        r.whiteFraction = std::strtod(f["white_fraction"].c_str(), &end);
        if (*end != '\0') {
            return false;
        }
    }
    // Only these two statuses make a usable record; with any other, Look has the page made again.
    if (f["status"] == StatusName(PageStatus::kOk)) {
        r.status = PageStatus::kOk;
    } else if (f["status"] == StatusName(PageStatus::kWarning)) {
        r.status = PageStatus::kWarning;
    } else {
        return false;
    }
    r.method = f["method"];
    r.message = f["message"];
    r.note = f["note"];
    return true;
}

std::string RecordPath(const std::string &folder, const std::string &key) {
    return folder + "/" + key + ".rec";
}

std::string MarkerPath(const std::string &folder, const std::string &key) {
    return folder + "/" + key + ".commit";
}

}  // namespace

// The newline keeps path and number apart: without it, "scan1" page 2 and "scan" page 12 would
// both hash a text ending in "scan12".
std::string PageKey(const std::string &input, int page) {
    return TextHash(AbsolutePath(input) + "\n" + std::to_string(page));
}

// Look compares this text whole, so an option that changes a page's numbers must appear here, or
// records made with another value of it would be reused.
std::string RecordedOptions(const Options &o, Mode mode) {
    std::ostringstream text;
    text << "velloris " << velloris_version() << ", "
         << (mode == Mode::kAuto ? "auto" : "binarize");
    if (mode == Mode::kAuto) {
        // Indexed by the method's enum value, so the names must stay in the enum's order and cover
        // all of it.
        static const char *const kMethods[] = {"auto", "driver", "otsu", "sauvola"};
        text << ", method " << kMethods[static_cast<int>(o.method)] << ", window "
             << o.sauvola.window << ", k ";
        char k[32];
        // Seventeen significant digits tell any two doubles apart; the stream's default six would
        // write 0.34 and 0.3400001 alike.
        std::snprintf(k, sizeof k, "%.17g", o.sauvola.k);
        text << k;
    } else {
        text << ", threshold " << o.threshold;
    }
    if (o.width) {
        text << ", width " << *o.width;
    }
    if (o.rawInput) {
        text << ", raw input";
    }
    return text.str();
}

PendingRecord::PendingRecord(const std::string &folder, const std::string &key,
                             const std::string &text)
    : record_(RecordPath(folder, key)), marker_(MarkerPath(folder, key)), text_(text) {}

void PendingRecord::Start() {
    // A new file renamed over the name: whatever had it (a link that would put the marker
    // elsewhere) is replaced, and a marker of a commit cut off earlier stays until the new one
    // is in place.
    close(PutNewFile(marker_, ""));
    // Comes after the marker: a stop between the two steps leaves the old record with outputs not
    // yet touched, while the reverse order could leave neither file, which Look takes for a run
    // without records. A missing record is the normal case for a first commit.
    if (unlink(record_.c_str()) != 0 && errno != ENOENT) {
        throw FileErrnoFailure(record_, "cannot remove the earlier record", errno);
    }
}

void PendingRecord::Finish() {
    // Written only now, so that the records of a long multi-page image's pages, which wait for
    // its map, hold no temporary file (nor its descriptor) meanwhile.
    PendingFile file(record_);
    file.Write(text_);
    file.Commit();
    // Last, so that there is always a record or a marker to find. A marker that stays behind does
    // no harm, as Look tries the record first.
    unlink(marker_.c_str());
}

PageRecords::PageRecords(const std::string &outDir, std::string options)
    : folder_(RecordFolder(outDir)), options_(std::move(options)) {}

std::vector<std::string> PageRecords::Names(const std::string &input, int page) const {
    const std::string key = PageKey(input, page);
    return {RecordPath(folder_, key), MarkerPath(folder_, key)};
}

// Without a record, the marker alone decides between kRedo and kNone. With one, each check that
// fails returns early with kRedo, and kReuse is set only after all have passed.
EarlierPage PageRecords::Look(const std::string &input, int page, bool needPictures) const {
    const std::string key = PageKey(input, page);
    const std::string path = RecordPath(folder_, key);
    EarlierPage earlier;
    if (!Exists(path)) {
        earlier.state = Exists(MarkerPath(folder_, key)) ? EarlierPage::State::kRedo
                                                         : EarlierPage::State::kNone;
        return earlier;
    }
    earlier.state = EarlierPage::State::kRedo;
    Parsed parsed;
    // The path and page are compared although the key was made from them, because different inputs
    // could share a hash.
    if (!Parse(path, parsed) || parsed.fields["input"] != AbsolutePath(input) ||
        parsed.record.page != page || parsed.fields["options"] != options_ ||
        parsed.fields["input_identity"] != InputIdentity(input)) {
        return earlier;
    }
    if (needPictures) {
        // A record made without a report lists no pictures, so the loop below would pass it; this
        // field tells it from a page that has none.
        if (parsed.fields["report"] != "yes") {
            return earlier;
        }
        for (const ReportPicture &picture : parsed.pictures) {
            if (!Exists(picture.file)) {
                return earlier;
            }
        }
    }
    // A commit cut off between the record and the marker's removal was whole.
    unlink(MarkerPath(folder_, key).c_str());
    earlier.state = EarlierPage::State::kReuse;
    earlier.record = std::move(parsed.record);
    earlier.pictures = std::move(parsed.pictures);
    return earlier;
}

// Nothing of the page's earlier record or marker changes here. The caller runs Start before
// renaming the outputs and Finish after.
std::unique_ptr<PendingRecord> PageRecords::Prepare(const std::string &input, int page,
                                                    const PageRecord &r,
                                                    const ReportPictures &pictures,
                                                    bool report) const {
    std::string text = std::string(kFirstLine) + "\n";
    const auto add = [&text](const std::string &key, const std::string &value) {
        text += key + "=" + Escaped(value) + "\n";
    };
    add("input", AbsolutePath(input));
    add("page", std::to_string(page));
    add("options", options_);
    add("input_identity", InputIdentity(input));
    add("report", report ? "yes" : "no");
    add("width", Optional(r.width));
    add("height", Optional(r.height));
    add("found", Optional(r.found));
    add("used", Optional(r.used));
    add("method", r.method);
    add("otsu", Optional(r.otsu));
    if (r.whiteFraction) {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, "%.17g", *r.whiteFraction);
        add("white_fraction", fraction);
    } else {
        add("white_fraction", "");
    }
    add("status", StatusName(r.status));
    add("message", r.message);
    // One line per reason, which Parse appends in the same order.
    for (const std::string &reason : r.setAside) {
        add("set_aside", reason);
    }
    add("note", r.note);
    for (const ReportPicture &picture : pictures) {
        // Must precede the picture's other three lines, since Parse attaches those to the latest
        // picture.
        add("picture", picture.name);
        add("caption", picture.caption);
        add("thumbnail", picture.file);
        add("full", picture.full);
    }
    text += std::string(kLastLine) + "\n";
    // Made with the first record, so that a run that commits nothing writes nothing.
    if (mkdir(folder_.c_str(), 0777) != 0 && errno != EEXIST) {
        throw FileErrnoFailure(folder_, "cannot make the folder of the pages' records", errno);
    }
    return std::make_unique<PendingRecord>(folder_, PageKey(input, page), text);
}

}  // namespace vcli
