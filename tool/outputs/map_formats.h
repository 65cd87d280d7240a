// The picture formats a page's bit map can be written in. Everything that depends on the format
// (the names --map accepts, how a format is described, whether one file takes every page of a
// multi-page input, the writer) reads this one table, so a format is added in one place.
#ifndef VELLORIS_CLI_MAP_FORMATS_H
#define VELLORIS_CLI_MAP_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "outputs/image_files.h"
#include "outputs/output_files.h"

namespace vcli {

struct MapFormatRow {
    MapFormat format;
    // The name endings that choose it, lower case with the dot, the usual one first.
    std::vector<std::string> extensions;
    // For the --map help: what the picture holds.
    const char *help;
    // For the tool's "wrote" lines: "1-bit PNG" and the like.
    const char *label;
    // Whether one file takes all pages of a multi-page input (unless its name holds {page}).
    bool allPagesInOneFile;
    // Writes one page into `file`; `first` starts the file, a later page is added to it (only
    // for a format that takes all pages). Throws Failure.
    void (*write)(PendingFile &file, const BitMapPage &page, bool first);
    // Makes the file whole after its last page, or null when every write leaves it whole.
    void (*finish)(PendingFile &file);
};

// Every format, PNG first (the default map).
const std::vector<MapFormatRow> &MapFormats();

// The row of `format`.
const MapFormatRow &MapFormatOf(MapFormat format);

// The row whose extension `name` ends in (any case), or null.
const MapFormatRow *MapFormatForName(const std::string &name);

// The extensions for a message: ".png, .pbm or .tif" (the usual one of each format).
std::string MapExtensionList();

// The formats for --help: ".png (1-bit grey), .pbm (P4), .tif (Group 4, all pages in one
// file) or .pdf (...)".
std::string MapFormatHelp();

// The one-page PDF of a page's map written by an earlier run, read back from its file (the
// name of page `page` from 0 of a `pageCount`-page input, `shared` when the file holds all pages):
// only a PNG or TIFF map carries its dpi, so any other, or a file that does not hold a 1-bit map
// of `width` x `height`, gives empty. Throws Failure when the page cannot be made.
std::string PdfPageOfMap(const std::string &name, MapFormat format, int page, bool shared,
                         uint32_t width, uint32_t height);

// The run's one PDF of every page's map (--pdf). Pages arrive in any order, each with its place
// (the input's index in the run, the page from 0), and the PDF has them in the order of their
// places. Until then they wait in its temporary file, one compressed page each, so memory holds
// only their places. Add may be called from several threads.
class RunPdf {
  public:
    // Starts the temporary file beside `name`. Throws Failure.
    explicit RunPdf(const std::string &name);

    const std::string &Name() const { return file_.FinalPath(); }

    // `onePagePdf` (from PdfPage or PdfPageOfMap) is the page at (`input`, `page`). Throws
    // Failure, after which Commit fails too.
    void Add(std::size_t input, int page, const std::string &onePagePdf);

    // How many pages have been added.
    std::size_t Pages() const;

    // Joins the pages in the order of their places and renames the file into place. Throws
    // Failure, leaving no file under the name; with no page added it writes nothing and throws.
    void Commit();

  private:
    mutable std::mutex mutex_;
    PendingFile file_;
    // Each page's place, in the order the pages were added.
    std::vector<std::pair<std::size_t, int>> places_;
};

}  // namespace vcli

#endif
