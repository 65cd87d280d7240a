/*
 * Turns page records into text: the lines of a CSV summary and the HTML pieces of the report. The
 * functions return strings and keep nothing between calls, so the order is the caller's to keep:
 * ReportStart opens the document, ReportPage adds one section per call, and ReportEnd closes the
 * body. The list entries ReportFlag makes link forward to those sections by number. File names and
 * messages pass through CsvField or XmlEscape on their way out.
 */
#include "outputs/run_report.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "outputs/curve_report.h"

namespace vcli {
namespace {

// A text field (a name, a message) as a cell: one beginning with =, +, - or @ (or a tab or a
// carriage return) would be taken by a spreadsheet for a formula, which may run commands; a
// quote before it keeps it text. The number fields are never text, and stay numbers.
std::string CsvField(const std::string &given) {
    std::string text = given;
    // strchr also finds the terminating NUL of its list, so without the '\0' test a text starting
    // with that byte would count as a match. "-a.tif" becomes "'-a.tif".
    if (!text.empty() && text[0] != '\0' && std::strchr("=+-@\t\r", text[0]) != nullptr) {
        text.insert(0, 1, '\'');
    }
    // Tested after the apostrophe is in, so that it lands inside the quotes: =a,b becomes "'=a,b"
    // with its quotes. Quotes within the text are doubled below.
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (const char c : text) {
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

// A missing value gives an empty cell, which keeps it apart from a measured 0.
template <typename T>
std::string Field(const std::optional<T> &value) {
    return value ? std::to_string(*value) : std::string();
}

std::string Fraction(const std::optional<double> &value) {
    if (!value) {
        return "";
    }
    // Six decimals need 8 characters for a fraction from 0 to 1 (0.5 gives 0.500000); snprintf
    // cuts a longer number off rather than overrunning the buffer.
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", *value);
    return text;
}

// A relative link to `path` from `folder` (both absolute), as a URI path: every byte but the
// unreserved ones and '/' percent-encoded, so that spaces, '#' and '%' in names survive.
std::string Link(const std::string &path, const std::string &folder) {
    // Worked out from the names alone, without looking at the disk: /a/run_files/x.png from /a
    // gives run_files/x.png. The result is empty when no relative path exists, and the loop then
    // encodes `path` itself.
    const std::string relative =
        std::filesystem::path(path).lexically_relative(folder).generic_string();
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : relative.empty() ? path : relative) {
        // Where char is signed, bytes above 127 are negative, which isalnum does not accept and
        // which would index outside kHex. As unsigned, the byte C3 becomes %C3.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || std::strchr("-._~/", c) != nullptr) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

// The selectors match class names the functions below write, so rename both together. Enlarging
// needs no script: a thumbnail links to its own figure's id, which makes figure:target apply, and
// the close link to "#" ends that.
const char kStyle[] = R"(
body{margin:0;padding:24px;background:#dde3ea;color:#1d232b;font-family:DejaVu Sans,Helvetica,Arial,sans-serif;font-size:14px}
h1{font-size:22px;margin:0 0 16px}
h2{font-size:17px;margin:0 0 10px}
section{background:#f4f6f8;border-radius:6px;padding:16px;margin:0 0 24px}
table.numbers{border-collapse:collapse;margin:0 0 12px}
table.numbers td,table.numbers th{padding:2px 12px 2px 0;text-align:left}
div.pictures{display:flex;flex-wrap:wrap;gap:14px}
figure{margin:0}
img.thumb{display:block;width:180px;height:240px;object-fit:contain;background:#dde3ea}
img.plot{display:block;width:480px;height:330px;object-fit:contain;background:#dde3ea}
figcaption{font-size:12px;margin-top:4px;max-width:180px}
figure a.close{display:none}
figure:target{position:fixed;top:0;left:0;right:0;bottom:0;z-index:10;overflow:auto;background:rgba(20,24,28,0.94);padding:16px}
figure:target img.thumb,figure:target img.plot{width:auto;height:auto;max-width:none;background:#ffffff}
figure:target figcaption{color:#ffffff;max-width:none}
figure:target a.close{display:block;color:#ffffff;margin-bottom:8px}
figure:target a.full{color:#9cc8ff}
div#overview{background:#f4f6f8;border-radius:6px;padding:16px;margin:0 0 24px}
ul.flagged{margin:8px 0 0;padding-left:20px}
li.failed a{color:#a01818}
li.warning a{color:#8a5a00}
p.failed{color:#a01818;font-weight:bold}
p.warning{color:#8a5a00;font-weight:bold}
)";

// A thumbnail that opens larger in the page itself (:target), with a link to the full-size file
// when there is one.
std::string Figure(const std::string &id, const ReportPicture &picture, const std::string &folder,
                   const std::string &imgClass) {
    // `id` must be unique in the whole document, since the thumbnail's link targets it. Paths are
    // encoded as URIs first, then escaped for the attribute.
    std::string out =
        "<figure id=\"" + id + "\"><a class=\"close\" href=\"#\">close</a><a href=\"#" + id +
        "\"><img class=\"" + imgClass + "\" src=\"" + XmlEscape(Link(picture.file, folder)) +
        "\" alt=\"" + XmlEscape(picture.caption) + "\"/></a><figcaption>" +
        XmlEscape(picture.caption);
    if (!picture.full.empty()) {
        out += " <a class=\"full\" href=\"" + XmlEscape(Link(picture.full, folder)) +
               "\">full size</a>";
    }
    return out + "</figcaption></figure>\n";
}

}  // namespace

// These names are CSV values, visible words and CSS classes at once, so changing one also affects
// kStyle. A value outside the enumeration reads as failed.
const char *StatusName(PageStatus status) {
    switch (status) {
        case PageStatus::kOk:
            return "ok";
        case PageStatus::kWarning:
            return "warning";
        case PageStatus::kFailed:
            return "failed";
        case PageStatus::kSkipped:
            return "skipped";
    }
    return "failed";
}

// The columns must stay in the order SummaryLine writes them.
std::string SummaryHeader() {
    return "file,page,width,height,found,used,method,otsu,white_fraction,status,message\n";
}

std::string SummaryLine(const PageRecord &r) {
    return CsvField(r.file) + "," + Field(r.page) + "," + Field(r.width) + "," + Field(r.height) +
           "," + Field(r.found) + "," + Field(r.used) + "," + r.method + "," + Field(r.otsu) + "," +
           Fraction(r.whiteFraction) + "," + StatusName(r.status) + "," + CsvField(r.message) +
           "\n";
}

// `sectionNumber` must be the one given to ReportPage for the same page, or the link leads
// elsewhere. Page 2 of 3 reads "scan.tif, page 2 of 3"; a file with one page is named alone.
std::string ReportFlag(const PageRecord &r, int pageCount, int sectionNumber) {
    std::string where = r.file;
    if (pageCount > 1 && r.page) {
        where += ", page " + std::to_string(*r.page) + " of " + std::to_string(pageCount);
    }
    std::string link = "#p";
    link += std::to_string(sectionNumber);
    return "<li class=\"" + std::string(StatusName(r.status)) + "\"><a href=\"" + link + "\">" +
           XmlEscape(where) + "</a>: " + StatusName(r.status) +
           (r.message.empty() ? "" : ": " + XmlEscape(r.message)) + "</li>\n";
}

std::string ReportStart(const ReportOverview &v) {
    const auto count = [](int n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    const std::string title = "velloris " + v.command + ": " + count(v.images, "image", "images") +
                              ", " + count(v.pages, "page", "pages");
    std::string out =
        "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
        "<meta charset=\"utf-8\"/>\n<title>" +
        XmlEscape(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<h1>" +
        XmlEscape(title) + "</h1>\n";
    out += "<div id=\"overview\">\n<p class=\"counts\">" + std::to_string(v.ok) + " ok, " +
           std::to_string(v.warnings) + " warning, " + std::to_string(v.failed) + " failed, " +
           std::to_string(v.skipped) + " skipped</p>\n";
    // Inserted unescaped because it is already markup, such as the items ReportFlag returns.
    if (!v.flagged.empty()) {
        out += "<ul class=\"flagged\">\n" + v.flagged + "</ul>\n";
    }
    return out + "</div>\n";
}

// `reportFolder` must be absolute, like the pictures' paths, for Link to relate them.
std::string ReportPage(const PageRecord &r, int pageCount, const ReportPictures &pictures,
                       int sectionNumber, const std::string &reportFolder) {
    // Not `"p" + std::to_string(...)`: GCC 12 at -O3 takes that for an overlapping copy and
    // warns (-Wrestrict), which the package build treats as an error.
    std::string id = "p";
    id += std::to_string(sectionNumber);
    const std::string status = StatusName(r.status);
    std::string out =
        "<section id=\"" + id + "\" class=\"" + status + "\">\n<h2>" + XmlEscape(r.file);
    if (pageCount > 1 && r.page) {
        out += ", page " + std::to_string(*r.page) + " of " + std::to_string(pageCount);
    }
    out += "</h2>\n";
    // Failed and skipped pages end here with their status and message, and closes the section
    // itself; table and pictures are only for the other two.
    if (r.status != PageStatus::kOk && r.status != PageStatus::kWarning) {
        return out + "<p class=\"" + status + "\">" + XmlEscape(status) +
               (r.message.empty() ? "" : ": " + XmlEscape(r.message)) + "</p>\n</section>\n";
    }
    // Only the value is escaped, so `name` must be plain text fit for markup, as the literals
    // below are.
    auto row = [](const std::string &name, const std::string &value) {
        return "<tr><th>" + name + "</th><td>" + XmlEscape(value) + "</td></tr>\n";
    };
    if (r.status == PageStatus::kWarning) {
        out += "<p class=\"warning\">warning: " + XmlEscape(r.message) + "</p>\n";
    }
    out += "<table class=\"numbers\">\n";
    out += row("size", Field(r.width) + " x " + Field(r.height) + " pixels");
    // Absent and 0 differ: no value gives no row, 0 reads "0 (no valley)", and 128 reads "128".
    if (r.found) {
        out += row("threshold found", *r.found == 0 ? "0 (no valley)" : Field(r.found));
    }
    out += row("method", r.method);
    for (const std::string &reason : r.setAside) {
        out += row("set aside", reason);
    }
    if (!r.note.empty()) {
        out += row("note", r.note);
    }
    // Tests whether a value is present, not whether it is nonzero, so a threshold of 0 is shown as
    // 0.
    out += row("threshold used", r.used ? Field(r.used) : "none: a local threshold");
    out += row("Otsu's threshold", Field(r.otsu));
    out += row("white fraction", Fraction(r.whiteFraction));
    out += "</table>\n<div class=\"pictures\">\n";
    // Prefixing the section's id keeps figure ids apart between pages, as in "p3-grey". The plot
    // gets its own class for a wider frame.
    for (const ReportPicture &picture : pictures) {
        out += Figure(id + "-" + picture.name, picture, reportFolder,
                      picture.name == "plot" ? "plot" : "thumb");
    }
    return out + "</div>\n</section>\n";
}

// `ok` must not include the pages with warnings, as they are added here: 7 and 2 read "9 pages
// done (2 with a warning)".
std::string ReportEnd(int ok, int warnings, int failed, int skipped) {
    return "<p class=\"totals\">" + std::to_string(ok + warnings) + " pages done (" +
           std::to_string(warnings) + " with a warning), " + std::to_string(failed) + " failed, " +
           std::to_string(skipped) + " skipped.</p>\n</body>\n</html>\n";
}

}  // namespace vcli
