// Where a run's outputs go: each input's names from the patterns, and the claims that keep any
// two of them, or an output and an input, from being one file.
#ifndef VELLORIS_CLI_OUTPUT_PLAN_H
#define VELLORIS_CLI_OUTPUT_PLAN_H

#include <sys/types.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "run/options.h"

namespace vcli {

// Where one image's outputs go, {stem} replaced and {page} still to be; empty names are not
// written.
struct Plan {
    std::string input;
    // Why the input is not processed (its outputs would be an earlier input's), or empty.
    std::string refused;
    // Found in a folder given as input: a file that is no image is skipped, not failed.
    bool fromFolder = false;
    bool isRaw = false;
    std::string rawName;
    std::string map;
    std::string curve;
    std::string plot;
};

// The output name for `input` from a pattern: {stem}, {ext} and {dir} replaced, a relative name
// put in outDir. {dir} is the input's folder relative to `common`, the folder of all inputs
// ("." for an input in it).
std::string OutputName(const std::string &pattern, const std::string &input,
                       const std::string &outDir, const std::string &common = ".");

// Whether all pages of a multi-page input go into the one map file: a format that takes all
// pages, and a name without {page}.
bool SharedByPages(const std::string &name, MapFormat format);

// The name of one page's output. For a multi-page input a name without {page} gets "-{page}"
// before its extension; {page} is the page number from 1, zero-padded to the width of the count.
std::string PageName(const std::string &name, int page, int pageCount, bool shared);

// Every name a run reads or writes, by path and, for a file that exists, by its identity
// (device and inode), so that no output replaces an input or another output however the names
// are spelled (o/./x and o/x, a hard link).
class NameClaims {
  public:
    void AddInput(const std::string &name);
    // Takes all of `names` (empty ones ignored) for `owner` (the input they are written for, or
    // empty) and gives "", or gives why one cannot be written and takes none of them; the owner
    // of the name that clashes, if it has one, in `*clashOwner`.
    std::string Claim(const std::vector<std::string> &names, const std::string &owner = "",
                      std::string *clashOwner = nullptr);

  private:
    using Id = std::pair<dev_t, ino_t>;
    struct Key {
        std::string path;
        std::optional<Id> id;
    };
    static Key KeyOf(const std::string &name);
    std::set<std::string> inputPaths_;
    std::set<Id> inputIds_;
    std::map<std::string, std::string> outputPaths_;  // path, owner
    std::map<Id, std::string> outputIds_;
};

// Checks everything that can be checked before the first image is touched, so that a mistake
// in the command line writes nothing at all: the options (CheckOptions), every name's claim and
// its folder. An input whose names an earlier input has taken is refused (Plan::refused), with
// the placeholder that would tell them apart; the others still run. Then makes the out folder and
// the folders below it that relative names need. Puts the summary's, the report's and the PDF's
// names in the out folder. Throws UsageError, or Failure for a folder that cannot be made or used.
std::vector<Plan> PlanOutputs(Options &o, Mode mode, const std::vector<std::string> &givenNames);

// Writes the run's inputs as PlanOutputs would plan them, in the order a run works them, and
// makes and writes nothing else: a first record "base-dir<TAB>FOLDER", the absolute folder {dir}
// is relative to, then one "KIND<TAB>NAME" for each input, KIND given (named), found (found in a
// folder given) or refused (its outputs would be an earlier input's). Each record ends in a
// newline, or in NUL with --list-inputs0. So that a batch can be cut into parts, each run with
// --files-from, --found-in-folder for the found ones and --base-dir FOLDER, that write what the
// whole run would. Throws UsageError as PlanOutputs does, FileFailure when `out` fails.
void ListInputs(Options &o, Mode mode, const std::vector<std::string> &givenNames,
                std::ostream &out);

}  // namespace vcli

#endif
