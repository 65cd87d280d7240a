/*
 * Keeps one table with a row for each map format and answers questions about formats, such as
 * which row a file name picks or what the help says, by a pass over its rows. The writers in the
 * rows share one signature, so small adapters fit the functions that differ from it. RunPdf
 * appends one-page PDFs in order of arrival, under a mutex, and sorts them by place only at
 * Commit.
 */
#include "outputs/map_formats.h"

#include <algorithm>
#include <filesystem>
#include <numeric>

#include "outputs/text.h"

namespace vcli {

namespace {

// The flag is ignored because each call writes a complete one-page picture.
void WritePng(PendingFile &file, const BitMapPage &page, bool) {
    WriteBitMap(file, MapFormat::kPng, page);
}

void WritePbm(PendingFile &file, const BitMapPage &page, bool) {
    WriteBitMap(file, MapFormat::kPbm, page);
}

// A function pointer cannot carry FinishPdf's default argument, so this wrapper supplies the empty
// order.
void FinishPdfMap(PendingFile &file) {
    FinishPdf(file);
}

// Either of two lists, joined as a sentence: "a, b or c".
std::string Sentence(const std::vector<std::string> &parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Three parts get "", ", " and " or " in front of them in turn; a single part comes back
        // bare.
        out += (i == 0 ? "" : i + 1 == parts.size() ? " or " : ", ") + parts[i];
    }
    return out;
}

}  // namespace

const std::vector<MapFormatRow> &MapFormats() {
    static const std::vector<MapFormatRow> rows = {
        {MapFormat::kPng, {".png"}, "1-bit grey", "1-bit PNG", false, WritePng, nullptr},
        {MapFormat::kPbm, {".pbm"}, "P4", "PBM", false, WritePbm, nullptr},
        {MapFormat::kTiff,
         {".tif", ".tiff"},
         "Group 4, all pages in one file",
         "Group 4 TIFF",
         true,
         WriteTiffPage,
         FinishTiffMap},
        {MapFormat::kPdf,
         {".pdf"},
         "Group 4, all pages in one file, each page sized from its dpi",
         "Group 4 PDF",
         true,
         WritePdfPage,
         FinishPdfMap},
    };
    return rows;
}

const MapFormatRow &MapFormatOf(MapFormat format) {
    const auto &rows = MapFormats();
    // The result is dereferenced without a test for end, so every MapFormat value must have a row.
    return *std::find_if(rows.begin(), rows.end(),
                         [format](const MapFormatRow &row) { return row.format == format; });
}

const MapFormatRow *MapFormatForName(const std::string &name) {
    // "scan.TIFF" gives ".tiff"; a name without an extension gives an empty string, which matches
    // no row.
    const std::string extension = Lower(std::filesystem::path(name).extension().string());
    for (const MapFormatRow &row : MapFormats()) {
        if (std::find(row.extensions.begin(), row.extensions.end(), extension) !=
            row.extensions.end()) {
            return &row;
        }
    }
    return nullptr;
}

std::string MapExtensionList() {
    std::vector<std::string> parts;
    for (const MapFormatRow &row : MapFormats()) {
        parts.push_back(row.extensions.front());
    }
    return Sentence(parts);
}

std::string MapFormatHelp() {
    std::vector<std::string> parts;
    for (const MapFormatRow &row : MapFormats()) {
        parts.push_back(row.extensions.front() + " (" + row.help + ")");
    }
    return Sentence(parts);
}

std::string PdfPageOfMap(const std::string &name, MapFormat format, int page, bool shared,
                         uint32_t width, uint32_t height) {
    if (format == MapFormat::kPng) {
        return PdfPageOfMapFile(name, -1, width, height);
    }
    if (format == MapFormat::kTiff) {
        // A file that is not shared holds just this page, so it is read at index 0 whatever the
        // page number.
        return PdfPageOfMapFile(name, shared ? page : 0, width, height);
    }
    return {};
}

RunPdf::RunPdf(const std::string &name) : file_(name) {}

void RunPdf::Add(std::size_t input, int page, const std::string &onePagePdf) {
    const std::lock_guard<std::mutex> lock(mutex_);
    AppendPdfPage(file_, onePagePdf, places_.empty());
    // Index k here must stay the k-th page appended, since Commit passes these indexes to
    // FinishPdf.
    places_.emplace_back(input, page);
}

std::size_t RunPdf::Pages() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return places_.size();
}

void RunPdf::Commit() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (places_.empty()) {
        throw FileFailure(file_.FinalPath(), "not written: no page gave a map");
    }
    std::vector<std::size_t> order(places_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Places added as (1,0), (0,0), (0,1) give the order 1, 2, 0; equal places keep their order of
    // arrival.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return places_[a] < places_[b]; });
    FinishPdf(file_, order);
    file_.Commit();
}

}  // namespace vcli
