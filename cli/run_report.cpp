#include "run_report.h"

#include <cstdio>

#include "curve_report.h"

namespace vcli {
namespace {

std::string CsvField(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (const char c : text) {
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

template <typename T>
std::string Field(const std::optional<T> &value) {
    return value ? std::to_string(*value) : std::string();
}

std::string Fraction(const std::optional<double> &value) {
    if (!value) {
        return "";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", *value);
    return text;
}

unsigned Byte(char c) {
    return static_cast<unsigned char>(c);
}

std::string Base64(const std::string &bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = Byte(bytes[i]) << 16 | Byte(bytes[i + 1]) << 8 | Byte(bytes[i + 2]);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += kDigits[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = Byte(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= Byte(bytes[i + 1]) << 8;
        }
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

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
p.failed{color:#a01818;font-weight:bold}
p.warning{color:#8a5a00;font-weight:bold}
)";

std::string Figure(const std::string &id, const std::string &mime, const std::string &data,
                   const std::string &caption, const std::string &imgClass) {
    return "<figure id=\"" + id + "\"><a class=\"close\" href=\"#\">close</a><a href=\"#" + id +
           "\"><img class=\"" + imgClass + "\" src=\"data:" + mime + ";base64," + Base64(data) +
           "\" alt=\"" + XmlEscape(caption) + "\"/></a><figcaption>" + XmlEscape(caption) +
           "</figcaption></figure>\n";
}

}  // namespace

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

std::string SummaryHeader() {
    return "file,page,width,height,found,used,method,otsu,white_fraction,status,message\n";
}

std::string SummaryLine(const PageRecord &r) {
    return CsvField(r.file) + "," + Field(r.page) + "," + Field(r.width) + "," + Field(r.height) +
           "," + Field(r.found) + "," + Field(r.used) + "," + r.method + "," + Field(r.otsu) + "," +
           Fraction(r.whiteFraction) + "," + StatusName(r.status) + "," + CsvField(r.message) +
           "\n";
}

std::string ReportStart(const std::string &title) {
    return "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
           "<meta charset=\"utf-8\"/>\n<title>" +
           XmlEscape(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<h1>" +
           XmlEscape(title) + "</h1>\n";
}

std::string ReportPage(const PageRecord &r, int pageCount, const ReportPictures &pictures,
                       int sectionNumber) {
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
    if (r.status != PageStatus::kOk && r.status != PageStatus::kWarning) {
        return out + "<p class=\"" + status + "\">" + XmlEscape(status) +
               (r.message.empty() ? "" : ": " + XmlEscape(r.message)) + "</p>\n</section>\n";
    }
    auto row = [](const std::string &name, const std::string &value) {
        return "<tr><th>" + name + "</th><td>" + XmlEscape(value) + "</td></tr>\n";
    };
    if (r.status == PageStatus::kWarning) {
        out += "<p class=\"warning\">warning: " + XmlEscape(r.message) + "</p>\n";
    }
    out += "<table class=\"numbers\">\n";
    out += row("size", Field(r.width) + " x " + Field(r.height) + " pixels");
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
    out += row("threshold used", r.used ? Field(r.used) : "none: a local threshold");
    out += row("Otsu's threshold", Field(r.otsu));
    out += row("white fraction", Fraction(r.whiteFraction));
    out += "</table>\n<div class=\"pictures\">\n";
    const int used = r.used.value_or(0);
    struct Thumb {
        const std::string *data;
        std::string name;
        std::string caption;
    };
    std::vector<Thumb> thumbs = {
        {&pictures.grey, "grey", "grey input"},
        {&pictures.used, "used",
         r.used ? "threshold used: " + std::to_string(used) : "map used: " + r.method},
    };
    for (std::size_t i = 0; i < pictures.setAside.size(); ++i) {
        std::string name = "aside";  // appended for GCC 12's -Wrestrict, as the id above
        name += std::to_string(i + 1);
        thumbs.push_back({&pictures.setAside[i].second, name, pictures.setAside[i].first});
    }
    thumbs.insert(thumbs.end(),
                  {{&pictures.otsu, "otsu", "Otsu's threshold: " + Field(r.otsu)},
                   {&pictures.lower, "lower", "16 below: " + std::to_string(used - 16)},
                   {&pictures.upper, "upper", "16 above: " + std::to_string(used + 16)}});
    for (const Thumb &thumb : thumbs) {
        if (!thumb.data->empty()) {
            out += Figure(id + "-" + thumb.name, "image/png", *thumb.data, thumb.caption, "thumb");
        }
    }
    if (!pictures.plotSvg.empty()) {
        out += Figure(id + "-plot", "image/svg+xml", pictures.plotSvg, "size curve", "plot");
    }
    return out + "</div>\n</section>\n";
}

std::string ReportEnd(int ok, int warnings, int failed, int skipped) {
    return "<p class=\"totals\">" + std::to_string(ok + warnings) + " pages done (" +
           std::to_string(warnings) + " with a warning), " + std::to_string(failed) + " failed, " +
           std::to_string(skipped) + " skipped.</p>\n</body>\n</html>\n";
}

}  // namespace vcli
