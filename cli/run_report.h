// What a batch run leaves for a person: the summary table (CSV, one line per image page) and the
// self-contained HTML report with the pictures of each page embedded as data: URIs.
#ifndef VELLORIS_CLI_RUN_REPORT_H
#define VELLORIS_CLI_RUN_REPORT_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vcli {

// What became of one image page: its map made (ok), made but probably lost the page's content
// (warning), not made (failed), or left as an earlier run made it (skipped).
enum class PageStatus { kOk, kWarning, kFailed, kSkipped };

// The status's name in the summary and the report: "ok", "warning", "failed" or "skipped".
const char *StatusName(PageStatus status);

// One image page of the run. Optional numbers are empty when the page never got that far.
struct PageRecord {
    std::string file;
    std::optional<int> page;  // from 1
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<int> found;  // AutoThreshold's result; empty for binarize
    std::optional<int> used;   // empty for a map of a local method
    std::string method;        // "driver", "otsu", "sauvola" or "given"
    std::optional<int> otsu;
    std::optional<double> whiteFraction;
    PageStatus status = PageStatus::kFailed;
    std::string message;
    // For the report: each method the policy set aside with its reason, and a note on its choice.
    std::vector<std::string> setAside;
    std::string note;
};

// The header line, exactly as documented, and one line for a page; fields quoted as RFC 4180
// says when they hold a comma, a quote or a line break.
std::string SummaryHeader();
std::string SummaryLine(const PageRecord &record);

// The pictures of one page in the report, each a PNG file's bytes (SVG for the plot); empty
// ones are left out.
struct ReportPictures {
    std::string grey;
    std::string used;
    std::string otsu;
    std::string lower;                                          // at the threshold used - 16
    std::string upper;                                          // at the threshold used + 16
    std::vector<std::pair<std::string, std::string>> setAside;  // caption, map of each set aside
    std::string plotSvg;
};

std::string ReportStart(const std::string &title);
std::string ReportPage(const PageRecord &record, int pageCount, const ReportPictures &pictures,
                       int sectionNumber);
std::string ReportEnd(int ok, int warnings, int failed, int skipped);

}  // namespace vcli

#endif
