// The picture formats a page's bit map can be written in. Everything that depends on the format
// (the names --map accepts, how a format is described, whether one file takes every page of a
// multi-page input, the writer) reads this one table, so a format is added in one place.
#ifndef VELLORIS_CLI_MAP_FORMATS_H
#define VELLORIS_CLI_MAP_FORMATS_H

#include <string>
#include <vector>

#include "image_files.h"
#include "output_files.h"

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

}  // namespace vcli

#endif
