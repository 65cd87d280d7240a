// What a batch run leaves for a person: the summary table (CSV, one line per image page) and the
// HTML report, whose pictures are small files in a folder beside it (see report_files.h).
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

// One picture of a page in the report: a thumbnail (PNG) or the size curve (SVG), and the
// full-size file it opens, if there is one (the page's map output, the input). Paths are absolute
// and lexically normal, so that any report, wherever it is, can link them.
struct ReportPicture {
    std::string name;  // unique within the page: "grey", "used", "aside1", "otsu", ...
    std::string caption;
    std::string file;
    std::string full;
};

// A page's pictures in the order the report shows them; the plot, when there is one, last.
using ReportPictures = std::vector<ReportPicture>;

// What the top of the report shows, known only once every page has been recorded: the counts
// of images (inputs that are images, not the other files of a folder) and of their pages, the
// pages by status, and a link to each page that failed or got a warning.
struct ReportOverview {
    std::string command;  // "auto" or "binarize"
    int images = 0;
    int pages = 0;
    int ok = 0;
    int warnings = 0;
    int failed = 0;
    int skipped = 0;
    // One list item per page that failed or got a warning, in input order (ReportFlag).
    std::string flagged;
};

// The list item that links section `sectionNumber`, the page `record` (of `pageCount`).
std::string ReportFlag(const PageRecord &record, int pageCount, int sectionNumber);

// The page's head, title and overview; the pages' sections follow it, then ReportEnd.
std::string ReportStart(const ReportOverview &overview);
// A page's section. `reportFolder` is the absolute folder of the report, which the pictures are
// linked relative to.
std::string ReportPage(const PageRecord &record, int pageCount, const ReportPictures &pictures,
                       int sectionNumber, const std::string &reportFolder);
std::string ReportEnd(int ok, int warnings, int failed, int skipped);

}  // namespace vcli

#endif
