// What the tool says of a page, in words made from its result alone: the lines it prints as the
// page is committed and the warnings it gives on the way.
#ifndef VELLORIS_CLI_PAGE_WORDS_H
#define VELLORIS_CLI_PAGE_WORDS_H

#include <string>
#include <vector>

#include "run/options.h"
#include "run/page_compute.h"

namespace vcli {

// Where a page came from, as the words name it.
struct PageSource {
    std::string where;  // the file, and its page when it has more than one
    bool raw = false;
    std::string format;       // the image format's name (not raw)
    std::string description;  // what the page's header says it stores (not raw)
};

// The page's first line: its source, size and pixels (and dpi when the file gives it).
std::string ReadWords(const PageSource &source, const PageResult &r);

// The reader's warnings on the page, each "warning: <where>: <text>".
std::vector<std::string> ReaderWarnings(const PageSource &source, const vpages::GreyPage &grey);

// The lines of the sweep and the choice: the threshold found and its valley, what was set
// aside and why, the threshold or local map used, and Otsu's threshold.
std::string ChoiceWords(const PageResult &r, Mode mode, const Options &o);

// The warning when the valley the page layer finds on the table is not the threshold the driver
// found (a libvelloris.so.0 whose search differs from the one the tool carries); "" when it is.
std::string ValleyWarning(const PageSource &source, const PageResult &r);

// The warning of a map that has lost the page; "" when it has not.
std::string LostWarning(const PageSource &source, const PageResult &r);

// Why a page has no map picture although one is asked for; "" when it has one.
std::string MapWords(const PageResult &r, bool mapWanted);

// The lines naming each file written, in order.
std::string WroteWords(const std::vector<std::string> &wrote);

}  // namespace vcli

#endif
