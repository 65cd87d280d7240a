// The tool's options as the command line gives them, and their checks. The option definitions
// themselves (names, help texts) are in main.cpp.
#ifndef VELLORIS_CLI_OPTIONS_H
#define VELLORIS_CLI_OPTIONS_H

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "outputs/image_files.h"
#include "pages/page_methods.h"

namespace vcli {

// The page layer's reader and methods, named as the tool's own.
using namespace vpages;

// A mistake in the command line: the run writes nothing and exits with status 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Mode { kAuto, kBinarize };

inline constexpr uint64_t kDriverMaxPixels = std::numeric_limits<uint32_t>::max();
inline constexpr char kStem[] = "{stem}";
inline constexpr char kPage[] = "{page}";
inline constexpr char kExt[] = "{ext}";
inline constexpr char kDir[] = "{dir}";

struct Options {
    std::vector<std::string> images;
    std::string filesFrom;   // a file of input names, one a line; "-" for standard input
    bool nullNames = false;  // --files-from ends each name in NUL, not a newline
    bool listInputs = false;
    bool listInputsNull = false;  // --list-inputs0: each record ends in NUL
    bool foundInFolder = false;   // the inputs named are taken as found in a folder given
    std::string baseDir;          // the folder {dir} is relative to, instead of the inputs' own
    std::string widthText;
    std::string outDir = ".";
    // The driver's byte map is written only when --raw names it.
    std::string rawName;
    std::string mapName = "{stem}-bw.png";
    bool noMap = false;
    std::string curveName;
    std::string plotName;
    std::string thresholdText;
    bool rawInput = false;
    std::string maxPixelsText;
    std::string summaryName;
    std::string reportName;
    // One PDF of every page's map for the whole run (--pdf), or empty.
    std::string pdfName;
    bool quiet = false;
    bool skipExisting = false;
    bool strict = false;
    // The descriptor of the machine-readable progress stream (--progress-fd), or -1 for none.
    int progressFd = -1;
    Method method = Method::kAuto;
    SauvolaSettings sauvola;
    // Inputs worked at once, and sweep threads a job; 0 for each chooses from the processors.
    unsigned jobs = 0;
    unsigned threads = 0;

    // Set by CheckOptions from the texts above. A folder among the images is replaced by the
    // files below it; fromFolder marks them, by their place in images.
    std::vector<bool> fromFolder;
    // A folder was among the images given (a run over folders that hold no image fails).
    bool folderGiven = false;
    // The deepest folder that holds every input (a folder given counts as its own), for {dir}.
    std::string commonFolder = ".";
    std::optional<uint32_t> width;
    int threshold = 0;
    uint64_t maxPixels = kDriverMaxPixels;
    MapFormat mapFormat = MapFormat::kPng;
};

// A whole decimal number in [low, high]; `what` names it in the message. Throws UsageError.
long long ParseWhole(const std::string &text, const std::string &what, long long low,
                     long long high);

// Adds the names that --files-from lists to the images, replaces each folder among them by the
// regular files below it (in sorted order, hidden ones and the out folder left out), takes
// --base-dir, when given, as the common folder, reads the
// numbers and the map format from their texts and checks the names' endings and, with several
// images, that each name in `givenNames` (the options --raw, --map, --curve and
// --plot that the command line set) holds {stem}, and that --progress-fd names a descriptor open
// for writing. A run that would write nothing at all (--no-map
// and no other output, or only raw inputs without --width and no output but the map) is refused.
// Throws UsageError.
void CheckOptions(Options &o, Mode mode, const std::vector<std::string> &givenNames);

}  // namespace vcli

#endif
