// velloris: a command-line host of the velloris driver. It hands each page of each image it is
// given to the driver's engine interface (velloris_engine.h), whose curves, thresholds and maps
// are those of the driver's entry points, and shows what happened; jobs side by side work
// several inputs at once.
//
//   velloris auto IMAGE... [options]               threshold chosen by the sweep (AutoThreshold's)
//   velloris binarize IMAGE... --threshold T [...]  threshold given
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "outputs/leftovers.h"
#include "outputs/map_formats.h"
#include "outputs/text.h"
#include "pages/page_methods.h"
#include "run/batch.h"
#include "run/options.h"
#include "run/output_plan.h"
#include "run/progress_stream.h"
#include "velloris.h"
#include "velloris_engine.h"

namespace {

using vcli::Options;

// The driver hands back a pointer to its text, which the return by value copies into a string of
// the tool's own. VersionText puts that string after the package's version.
std::string DriverVersion() {
    char *version = nullptr;
    if (GetDllDriverVersion(&version) != 1 || version == nullptr) {
        // A std::string must not be built from a null pointer, so a refused call and a null text
        // both end here. --version then still prints the package's line and exits normally.
        return "unknown driver version";
    }
    return version;
}

// The package's version first (what to name in a report of a problem), then the driver's own
// text, which stays that of the driver the tool stands in for.
std::string VersionText() {
    // The explicit std::string at the front makes each + that follows a string append. Two bare
    // character pointers cannot be added. main passes this function itself to set_version_flag, so
    // the driver is asked for its text when --version is parsed and not at every start.
    return std::string("velloris ") + velloris_version() + "\n" + DriverVersion();
}

// AddCommon gives this text to IMAGE, so it shows in the help of both auto and binarize and must
// stay true of both.
const char kInputHelp[] =
    "Image files, in any format Leptonica reads: PNG, JPEG, TIFF (every page), PNM (P1 to P7), "
    "BMP, GIF, WebP and JPEG 2000, recognised by their content, never by their name. A file is "
    "taken as the driver's raw format (one grey byte per pixel, no header) only when its name "
    "ends in .raw or with --raw-input. Several images are processed in turn. A folder is walked "
    "at any depth in sorted order (hidden files, the out folder and the outputs runs recorded in "
    "OUT/.velloris/ left out): its files that are "
    "no image are listed as skipped, and its images' outputs go below --out-dir as {dir}/... "
    "unless a name is given.";

// Both commands print this text below their options, so it has to hold for auto and for binarize.
// Nothing in it is computed: the pixel limits, the 300 dpi, the summary's columns and the exit
// statuses are typed out, and several stand again in the option texts of AddCommon. A change to
// one of them has to be carried into each place by hand.
const char kNamesHelp[] =
    "\nConversion to the driver's 8-bit grey: grey stays; 16-bit takes the high byte; 1-bit "
    "gives 0 and 255, 2- and 4-bit grey scale to 0..255; a palette goes through its colours; "
    "colour becomes Rec. 601 luma 0.299 R + 0.587 G + 0.114 B; alpha is composited over white; "
    "the result is rounded once, halves up.\n"
    "Size: a page's header is checked before any pixel is decoded, against --max-pixels "
    "(default 4294967295, the driver's limit), against the memory available (the system's, "
    "within ulimit -v and -d) and, for PNG, GIF, BMP, PNM, TIFF uncompressed or with Deflate, "
    "LZW or PackBits, and JPEG with Huffman codes (two bits at least per 8 x 8 block of each "
    "component, one when progressive), against what the file's size can hold; the formats it "
    "bounds nothing for (WebP, JPEG 2000, arithmetic JPEG, RLE BMP, fax TIFF, ...) at 2^29 "
    "pixels unless --max-pixels is given. A JPEG of more than 300 scans is refused.\n"
    "Output names: {stem} is the input's name without folder and extension, {ext} its extension "
    "without the dot, {dir} its folder relative to the deepest folder of all inputs (or to "
    "--base-dir; . for one "
    "in it); a name without a folder goes into --out-dir, whose folders are made as needed. With "
    "several images each name given must contain {stem}; an input whose outputs an earlier one "
    "writes is refused alone (failed, naming the earlier input and the placeholder that would "
    "separate them), and the others run. "
    "For an input of several pages (a multi-page TIFF) {page} is the page number from 1, "
    "zero-padded to the width of the page count, and a name without {page} gets -{page} before "
    "its extension (scan.tif gives scan-bw-1.png, scan-bw-2.png, ...), except a .tif or .pdf map, "
    "which holds all pages in one file.\n"
    "Outputs: the map picture ({stem}-bw.png unless --map or --no-map says otherwise) for every "
    "page whose width is known; the byte map only with --raw; the summary, the report, the curve "
    "table and the plot when named. A raw image without --width gives no map picture. A run that "
    "would write nothing at all is refused.\n"
    "Maps: .png is 1-bit grey (1 = white), .pbm is P4 (1 = black), .tif is 1 bit per sample, "
    "CCITT Group 4, min-is-white (0 = white, 1 = black); PNG and TIFF carry the input's dpi. "
    ".pdf holds each page as a Group 4 image on a page of the map's size at its dpi (300 when "
    "none is known), rounded to whole points, the map at the lower left.\n"
    "A bit map picture needs the width: image files carry it, raw input needs --width.\n"
    "--pdf: every page's map in one file, in input order; a page skipped by --skip-existing is "
    "read back from its .png or .tif map (a page whose map is of another format, or missing, is "
    "worked again). The PDF is written at the end of the run, complete or not at all.\n"
    "Every output is written to a temporary file and renamed into place once all of a page's "
    "outputs are complete (a .tif or .pdf of all pages once all its pages are), so it is complete "
    "or "
    "absent. One failed image or page never stops the others.\n"
    "Records: each page committed leaves a small record in OUT/.velloris/ (its summary line, "
    "the report's extra lines and pictures, the version, the options that change its numbers "
    "and the input's size and time), named by a hash of the input's absolute path and the page "
    "number and put in place after the page's outputs and pictures, so that processes that share "
    "a batch in shards into one --out-dir, and a last --skip-existing run over all inputs, make "
    "the summary and report of the whole batch. A batch killed at any moment and resumed with "
    "--skip-existing until it ends gives the summary and report of one uninterrupted run.\n"
    "--summary columns: file,page,width,height,found,used,method,otsu,white_fraction,status,"
    "message: page from 1, found the threshold AutoThreshold found (0 for none; empty for "
    "binarize) whatever --method says, used the threshold used (empty for sauvola's local map), "
    "method what made the map (driver, otsu, sauvola, given), otsu Otsu's global threshold on the "
    "same grey pixels (by Leptonica, in the same convention: t makes the t highest grey values "
    "white), white_fraction the share of white pixels in the map, status ok, warning (the map is "
    "over 99.5% white or black although the grey page has contrast, with the message), failed "
    "(with the message) or skipped (a folder's file that is no image, or a page whose outputs "
    "exist without a record: numbers empty). A page skipped with its record keeps its line "
    "as the run that made it wrote it, status included.\n"
    "Progress goes to standard error when there are several images: one line redrawn on a "
    "terminal, a plain line per image otherwise; --quiet leaves only errors.\n"
    "A summary cell of text beginning with =, +, -, @, a tab or a carriage return gets a ' "
    "before it, so that a spreadsheet takes it for text; the report names the images and pages "
    "of the run and links each page that failed or got a warning; the PDFs carry the date of "
    "SOURCE_DATE_EPOCH, or none.\n"
    "Exit status: 0 done (every page ok, warning or skipped), 1 an image failed, the --pdf file "
    "could not be written, the folders given hold no image or, with --strict, a page got a "
    "warning, 2 usage error (an unknown option or command), 130 stopped by "
    "SIGINT, 143 stopped by SIGTERM "
    "(unfinished outputs are removed).\n";

// Help of auto's --method. The four words described here are also the keys of main's methods
// table, the IsMember list and the type name shown for the option, so a method added or renamed
// has to be changed in all of these together.
const char kMethodHelp[] =
    "which method makes each page's map (default auto). driver: AutoThreshold's threshold, or "
    "128 when it finds none, the driver's own road. otsu: Otsu's global threshold, for evenly lit "
    "pages. sauvola: Sauvola's local threshold (--window, --k), for shading, stains and faint "
    "ink (on the grey values stretched to 0..255). auto: the driver's threshold when it is "
    "plausible, else "
    "Otsu's when that is, else Sauvola's; a threshold is plausible when its map keeps at least "
    "half the page white, is not over 99.5% one colour, turns at most 0.2% of the page's "
    "background (the brightest pixel of each 32 x 32 block) black, and, for the driver's, has "
    "at most 1.6 times the black of Otsu's map. Sauvola needs the page's width (not a raw "
    "input without --width) and a page larger than the window: otherwise Otsu's all the same. "
    "Pick driver to see what a host of the driver gets, otsu or sauvola to force one method; "
    "auto reads best on most scans. The summary's found is always AutoThreshold's";

// Adds the options that auto and binarize share. CLI11 keeps references to the fields of o and
// writes to them while it parses, so o has to outlive the parse. Both commands are bound to the
// same object, which works because main requires exactly one command for a run: the two can't
// overwrite each other's values.
void AddCommon(CLI::App *command, Options &o) {
    // IMAGE isn't marked as required, because the names may come from --files-from instead. A
    // command line with no image at all therefore gets through the parse, and whether there is any
    // input has to be judged after it.
    command->add_option("IMAGE", o.images, kInputHelp)->type_name("");
    command
        ->add_option("--files-from", o.filesFrom,
                     "read input names from FILE, one a line (empty lines left out), after any "
                     "IMAGE given; - reads them from standard input")
        ->type_name("FILE");
    command->add_flag("--null", o.nullNames,
                      "names in --files-from end in NUL (as find -print0 and --list-inputs0 "
                      "write them) instead of a newline, so that a name may hold a newline");
    command->add_flag("--list-inputs", o.listInputs,
                      "check the command line and print the inputs in the order a run works "
                      "them, without writing or making anything: first base-dir<TAB>FOLDER, the "
                      "folder {dir} is relative to, then one KIND<TAB>NAME a line, KIND given, "
                      "found (in a folder given) or refused (its outputs are an earlier input's)");
    command->add_flag("--list-inputs0", o.listInputsNull,
                      "as --list-inputs, each record ending in NUL instead of a newline");
    command->add_flag("--found-in-folder", o.foundInFolder,
                      "take each input named as found in a folder given: its outputs go below "
                      "--out-dir as {dir}/... unless a name is given, and a file that is no image "
                      "is skipped (for a run over the found inputs of a --list-inputs list)");
    command
        ->add_option("--base-dir", o.baseDir,
                     "the folder {dir} is relative to, instead of the deepest folder of all "
                     "inputs (so that a run over part of a batch names its outputs as the "
                     "whole batch's run does)")
        ->type_name("DIR");
    // No check is attached, so CLI11 stores the word as it was typed. A width that is no usable
    // number does not stop the parse and has to be refused by the code that reads widthText.
    // --max-pixels below and binarize's --threshold are handled in the same way.
    command
        ->add_option("-w,--width", o.widthText,
                     "row length in pixels of a raw image (image files carry their own)")
        ->type_name("W");
    command->add_flag("--raw-input", o.rawInput,
                      "take every input as the driver's raw format, whatever its content");
    command
        ->add_option("--max-pixels", o.maxPixelsText,
                     "refuse a page of more pixels than N, from its header, before decoding "
                     "(default and most 4294967295)")
        ->type_name("N");
    command
        ->add_option("-o,--out-dir", o.outDir,
                     "folder for the outputs, made if missing, as are the folders below it that "
                     "relative names ask for (default: current folder)")
        ->type_name("DIR");
    command
        ->add_option("--raw", o.rawName,
                     "binarized raw file, one byte per pixel (0x00 black, 0xFF white) as the "
                     "driver's SaveRawThresholdedImage saves it; written only when asked for, "
                     "for example --raw {stem}-bw.raw")
        ->type_name("NAME");
    // The list of formats is taken from MapFormatHelp when the option is set up, so the help
    // follows that function and no second list has to be kept here.
    command
        ->add_option("--map", o.mapName,
                     "picture of the bit map: " + vcli::MapFormatHelp() +
                         ", rows padded to whole bytes (default {stem}-bw.png)")
        ->type_name("NAME");
    command->add_flag("--no-map", o.noMap,
                      "write no picture of the bit map; refused when nothing else is asked for");
    command
        ->add_option("--pdf", o.pdfName,
                     "one PDF of the bit maps of every page of every image, in input order, "
                     "beside any --map: each page a Group 4 image sized from its dpi (300 when "
                     "none is known), written once the run is done; a page that failed is left "
                     "out, as is one with no map picture")
        ->type_name("NAME.pdf");
    command
        ->add_option("--summary", o.summaryName,
                     "CSV with one line per image page: file,page,width,height,found,used,"
                     "method,otsu,white_fraction,status,message; written whole, in input "
                     "order, at the end; until then NAME.csv.journal holds the lines of the "
                     "pages finished, so that a killed run leaves them")
        ->type_name("NAME.csv");
    command->add_flag("--skip-existing", o.skipExisting,
                      "skip an image page whose outputs all exist, so that an interrupted run "
                      "resumes: it keeps the summary line and report pictures of the run that "
                      "made it, from the page's record in OUT/.velloris/ (used only when made "
                      "with the same version and options, for the input as it is, and with "
                      "--report when its pictures exist; else the page is made again); without a "
                      "record it is listed as skipped");
    // Both ends of the range are accepted. 64 passes, while 65 fails during the parse and reaches
    // main's ParseError handler, which returns kExitUsage before any input is opened. 0 is stored
    // as 0: the number of jobs it stands for is worked out later.
    command
        ->add_option("-j,--jobs", o.jobs,
                     "inputs worked at once, each by a job of its own that decodes, thresholds "
                     "and writes on its own thread: 1 to 64, or 0 for one a processor the tool "
                     "may run on, at most one an input (default 0). Output, summary and report "
                     "list the inputs in their order whatever order they end in; the jobs share "
                     "the memory one page is checked against, a page waiting for its share")
        ->check(CLI::Range(0, 64))
        ->type_name("N");
    command->add_flag("-q,--quiet", o.quiet, "print errors only");
    // The check refuses a negative number and no more. Whether the descriptor is open for writing
    // can't be seen from the number, so the parse accepts one that is closed.
    command
        ->add_option("--progress-fd", o.progressFd,
                     "also write the run's progress and results on descriptor FD, open for "
                     "writing, for a program that runs the tool: one JSON object a line, "
                     "written whole, as the run starts (its inputs), as each page is recorded "
                     "(its summary line's numbers), as each input ends and as the run ends (its "
                     "counts and exit status); see velloris(1)")
        ->check(CLI::NonNegativeNumber)
        ->type_name("FD");
    command->add_flag("--strict", o.strict,
                      "exit with status 1 when a page gets the status warning (its map is more "
                      "than 99.5% white or black although the grey page has contrast)");
}

// The word of the command line that names the command: the first that is no option of the tool
// itself, or null when there is none.
const char *CommandWord(int argc, char **argv) {
    // The search starts at 1 to pass over the program's name. An empty word has the terminating
    // zero as its first character, not '-', so it counts as the command word and main reports it
    // as an unknown command.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') {
            // This is argv's own pointer and not a copy. main relies on that: its loop over the
            // words before the command stops where the two pointers are equal.
            return argv[i];
        }
    }
    return nullptr;
}

// A word that begins with '-' but is no option. CLI11 takes one that reads as a number
// ("-0" typed for "-o") as an input name, and the run would go on without the option meant; a
// file whose name begins with '-' is given after "--" or as ./NAME. The words after "--" are
// input names whatever they look like, as are the values of the options that take one.
std::string UnknownDashWord(const std::vector<std::string> &images, int argc, char **argv) {
    // Without a "--" the end stays at argc, so every word counts as standing before it. Only the
    // first "--" is the separator; a second one is a word like any other.
    int end = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            end = i;
            break;
        }
    }
    for (const std::string &image : images) {
        // A lone "-" has a length of 1 and passes, as does an empty name. Anything longer that
        // starts with '-' is looked up in argv.
        if (image.size() < 2 || image[0] != '-') {
            continue;
        }
        // The parsed names don't tell where they stood, so each is searched for in argv again. In
        // "velloris auto -0" the word is found before the end and is returned. In "velloris auto
        // -- -0" it is found after the end and is left alone as a file name. The value in "-w -5"
        // goes to the width and not to images, so this loop doesn't meet it.
        bool beforeEnd = false;
        bool afterEnd = false;
        for (int i = 1; i < argc; ++i) {
            if (image == argv[i]) {
                (i < end ? beforeEnd : afterEnd) = true;
            }
        }
        if (beforeEnd && !afterEnd) {
            return image;
        }
    }
    // An empty result means that no such word was found. It can't be confused with a finding,
    // since names of fewer than two characters were passed over above.
    return {};
}

// Every option of the tool and of each command, as CLI11 parses them, in one JSON object for a
// program that runs the tool: {"options":[...],"commands":{"auto":{"options":[...]},...}}, each
// option {"name":longest name,"names":[...],"value":takes a value,"repeatable":may be given more
// than once}.
std::string OptionListing(const CLI::App &app) {
    // Appended piece by piece, never `"text" + std::string`: GCC 12 at -O3 takes that for an
    // overlapping copy and warns (-Wrestrict), which the package build treats as an error.
    const auto options = [](const CLI::App &command) {
        std::string out = "[";
        // The filter keeps the options that have a name with a dash and so leaves out IMAGE, which
        // is positional. CLI11's own --help is among those listed.
        for (const CLI::Option *option :
             command.get_options([](const CLI::Option *o) { return o->nonpositional(); })) {
            // CLI11 stores the names without their dashes, so they are put back here. The short
            // names go in first, which makes names.back() a long name wherever there is one:
            // -j,--jobs gives ["-j","--jobs"] and the name "--jobs".
            std::vector<std::string> names;
            for (const std::string &name : option->get_snames()) {
                names.emplace_back("-").append(name);
            }
            for (const std::string &name : option->get_lnames()) {
                names.emplace_back("--").append(name);
            }
            // names.back() below is undefined on an empty vector, so an option without any name
            // has to be passed over before it is reached.
            if (names.empty()) {
                continue;
            }
            // A flag takes no items, so its maximum is 0. --strict therefore comes out with value
            // false and repeatable true. --jobs takes one item and keeps CLI11's default policy,
            // Throw, so it comes out with value true and repeatable false.
            const bool value = option->get_items_expected_max() > 0;
            // A flag counts each time it is given; an option of one value refuses a second.
            const bool repeatable =
                !value || option->get_expected_max() > 1 ||
                option->get_multi_option_policy() != CLI::MultiOptionPolicy::Throw;
            // While out holds just the opening bracket its size is 1 and no comma is due. Testing
            // the text instead of a loop index keeps the commas right when an option was passed
            // over above.
            out += out.size() > 1 ? ",{\"name\":" : "{\"name\":";
            // No quotation marks are added around the result, so JsonString has to return the name
            // with its quotes. The same holds for the names and the command names below.
            out += vcli::JsonString(names.back());
            out += ",\"names\":[";
            for (std::size_t i = 0; i < names.size(); ++i) {
                out += i != 0 ? "," : "";
                out += vcli::JsonString(names[i]);
            }
            out += "],\"value\":";
            out += value ? "true" : "false";
            out += ",\"repeatable\":";
            out += repeatable ? "true" : "false";
            out += '}';
        }
        out += ']';
        return out;
    };
    std::string out = "{\"options\":";
    out += options(app);
    out += ",\"commands\":{";
    bool first = true;
    // Called with a filter, get_subcommands looks through every command that was added. Without
    // one it would return those parsed so far, and at --list-options that may be none.
    for (const CLI::App *command : app.get_subcommands([](const CLI::App *) { return true; })) {
        out += first ? "" : ",";
        out += vcli::JsonString(command->get_name());
        out += ":{\"options\":";
        out += options(*command);
        out += '}';
        first = false;
    }
    out += "}}\n";
    return out;
}

}  // namespace

// The words before the command are checked first, then CLI11 parses, then the input names are
// searched for mistyped options. After that either ListInputs or RunBatch does the work. Each
// refusal on the way returns kExitUsage before either of them is called, so a mistyped command
// line leaves no output behind.
int main(int argc, char **argv) {
    // Standard error (or output) read by a pipe that is closed early, as by `2>&1 | head -1`,
    // must not end a batch half-way: a write to it fails instead and the run goes on.
    std::signal(SIGPIPE, SIG_IGN);
    vcli::TakeStopSignals();
    // Declared ahead of app, which holds references to its fields: locals are destroyed in reverse
    // order, so the references don't outlive what they point to.
    Options o;
    CLI::App app{
        "velloris: binarize grey images with the velloris driver and show how it "
        "chooses a threshold.",
        "velloris"};
    app.set_version_flag("--version", VersionText,
                         "print the package version, then the driver's version string");
    // Exactly one command is required. A command line without one is a ParseError and ends with
    // kExitUsage, and the choice of mode after the parse rests on this too.
    app.require_subcommand(1, 1);
    app.add_flag_callback(
           "--list-options",
           [&app] {
               // app is captured by reference and read when the flag is parsed. By then both
               // commands and their options have been added further down, so they are listed
               // although this callback is set up before them.
               std::cout << OptionListing(app) << std::flush;
               // Leaves the parse at once through the Success handler below, which returns 0.
               // Together with trigger_on_parse this comes before CLI11 checks that a command was
               // given, so "velloris --list-options" works alone.
               throw CLI::Success();
           },
           "print every option of the tool and of each command as one JSON object (each "
           "option's names, whether it takes a value and whether it may be repeated), for a "
           "program that runs the tool, and exit")
        ->trigger_on_parse();
    app.footer("Run 'velloris auto --help' or 'velloris binarize --help' for a command's options.");

    CLI::App *autoCommand = app.add_subcommand(
        "auto",
        "Have the driver choose the threshold: the decoded pixels go to the driver's engine "
        "interface, whose sweep gives the curves and the threshold AutoThreshold gives, then the "
        "map from the method --method picks (default auto: the threshold found when it is "
        "plausible, else Otsu's, else Sauvola's local one); with a threshold, the engine's bit "
        "map at it and, with --raw, its byte map: what GetMap and SaveRawThresholdedImage give. "
        "Otsu's threshold is shown beside it.");
    AddCommon(autoCommand, o);
    // This option and the ones below belong to auto alone, and binarize refuses them as unknown.
    // By the formula in the help, size(40) = 1000 and size(42) = 1030 give a diff2 of 10 x 30 =
    // 300 on the line of threshold 40.
    autoCommand
        ->add_option("--curve", o.curveName,
                     "CSV of the curve table: threshold,size,diff1,diff2,diff3 with "
                     "diffK = 10 x (size(t+K) - size(t)), one line per threshold")
        ->type_name("NAME.csv");
    autoCommand
        ->add_option("--plot", o.plotName,
                     "SVG picture of the size curve and the difference rows, with the "
                     "first long fall, the start of the rise, the threshold and Otsu's marked")
        ->type_name("NAME.svg");
    autoCommand
        ->add_option("--report", o.reportName,
                     "HTML page for the run, its pictures in NAME_files/ beside it: per image "
                     "page the grey input and the bit maps at the threshold used, at Otsu's and "
                     "16 below and above, as thumbnails of at most 480 pixels a side that link "
                     "the input and the page's map file, the size curve and the summary's "
                     "numbers")
        ->type_name("NAME.html");
    autoCommand
        ->add_option("--threads", o.threads,
                     "threads each job's sweep may be shared among, the job's own included: 1 "
                     "to 64, or 0 for the processors the tool may run on shared out among the "
                     "jobs (all of them for a single job; default 0)")
        ->check(CLI::Range(0, 64))
        ->type_name("N");
    // Turns the word given to --method into the enumerator. The lookup after the parse uses at()
    // outside any try block, so a word that IsMember accepts but this table lacks would end the
    // program with an uncaught exception.
    const std::map<std::string, vcli::Method> methods = {{"auto", vcli::Method::kAuto},
                                                         {"driver", vcli::Method::kDriver},
                                                         {"otsu", vcli::Method::kOtsu},
                                                         {"sauvola", vcli::Method::kSauvola}};
    // The initial value covers auto without --method, and also binarize, which has no option that
    // writes here: its o.method is always kAuto.
    std::string methodText = "auto";
    autoCommand->add_option("--method", methodText, kMethodHelp)
        ->check(CLI::IsMember({"auto", "driver", "otsu", "sauvola"}).description(""))
        ->type_name("auto|driver|otsu|sauvola");
    // The number is stored as typed: 50 stays 50 here, and the step to the next odd number is left
    // to the code that uses it. Without --window the field keeps the initial value it has in
    // Options, which the default named in the help has to match.
    autoCommand
        ->add_option("--window", o.sauvola.window,
                     "Sauvola's window, the side of the square in pixels around each pixel "
                     "(5 to 4001, default 51; an even number is taken one larger)")
        ->check(CLI::Range(5, 4001))
        ->type_name("PIXELS");
    // The bounds are written as 0.0 and 1.0 so that CLI11 checks the value as a double. With
    // integer bounds it would try to read an int and refuse 0.6.
    autoCommand
        ->add_option("--k", o.sauvola.k,
                     "Sauvola's k: how far below its window's mean a pixel must be to be black, "
                     "on the page's grey values stretched to 0..255 first (0 to 1, default 0.6; "
                     "larger keeps noise and faint strokes white)")
        ->check(CLI::Range(0.0, 1.0))
        ->type_name("K");
    // A command takes over its parent's footer when it is added, and that one says to ask for a
    // command's help. This call replaces it with the text on names and outputs, as does the one
    // for binarize.
    autoCommand->footer(kNamesHelp);

    CLI::App *binarizeCommand = app.add_subcommand(
        "binarize",
        "Binarize at a threshold you give: the engine interface's bit map at it and, with --raw, "
        "its byte map: what SetThreshold, GetMap and SaveRawThresholdedImage give.");
    AddCommon(binarizeCommand, o);
    // Being required, a missing T already fails in the parse. By the rule in the help, T = 1 gives
    // p > 254, so 255 alone is white, and T = 255 gives p > 0, so 0 alone stays black.
    binarizeCommand
        ->add_option("-t,--threshold", o.thresholdText,
                     "T makes the T highest grey values white: a pixel p is white when "
                     "p > 255 - T. 128 whitens 128..255, 0 or less gives all black, 256 or "
                     "more all white; any whole number is accepted")
        ->type_name("T")
        ->required();
    binarizeCommand->footer(kNamesHelp);

    // Taking the first word without a dash as the command works because the tool's own options,
    // those before the command, are all flags. If one of them took a value, as in "--opt VALUE
    // auto", VALUE would be mistaken for the command.
    const char *commandWord = CommandWord(argc, argv);
    // A null word isn't an error yet: "velloris --help" has no command either. The parse deals
    // with that case.
    if (commandWord != nullptr && std::strcmp(commandWord, "auto") != 0 &&
        std::strcmp(commandWord, "binarize") != 0) {
        std::cerr << "velloris: unknown command '" << vcli::Printable(commandWord)
                  << "': the commands are auto and binarize\n"
                     "Run 'velloris --help' for more information.\n";
        return vcli::kExitUsage;
    }
    // Compares pointers, not text, so the loop stops at the very word CommandWord found. When that
    // is null it runs through all the words. What follows the command is left to CLI11.
    for (int i = 1; i < argc && argv[i] != commandWord; ++i) {
        const std::string word = argv[i];
        // An option added to the tool itself has to be named here as well, or it is refused before
        // CLI11 sees it.
        if (word != "-h" && word != "--help" && word != "--version" && word != "--list-options") {
            std::cerr << "velloris: unknown option " << vcli::Printable(word)
                      << " (the commands are auto and binarize)\n"
                         "Run 'velloris --help' for more information.\n";
            return vcli::kExitUsage;
        }
    }
    // Success and ExtrasError both derive from ParseError, so their handlers have to come before
    // it. Placed after it they would not be reached, and --help would return kExitUsage.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // --help and --version arrive here too, as kinds of Success. exit() prints their text and
        // returns 0.
        return app.exit(e);
    } catch (const CLI::ExtrasError &e) {
        // Not CLI11's own text, which says "argument" and does not name the command.
        const CLI::App *command = autoCommand->parsed()       ? autoCommand
                                  : binarizeCommand->parsed() ? binarizeCommand
                                                              : &app;
        std::vector<std::string> extras = command->remaining();
        if (extras.empty()) {
            // Not kept as remaining (a word after "--" that no IMAGE takes): named in the text.
            const std::string text = e.what();
            // The words stand after the first ": " of CLI11's message, and the 2 steps over the
            // colon and the space. A later ": " inside a word stays part of it. If there is no
            // such mark the whole message is shown.
            const std::size_t colon = text.find(": ");
            extras.push_back(colon == std::string::npos ? text : text.substr(colon + 2));
        }
        std::cerr << (command == &app ? "velloris" : "velloris " + command->get_name())
                  << ": unknown option " << vcli::Printable(extras.front()) << "\nRun 'velloris"
                  << (command == &app ? "" : " " + command->get_name())
                  << " --help' for the options.\n";
        return vcli::kExitUsage;
    } catch (const CLI::ParseError &e) {
        // Called for the message it prints. Its return value is dropped because CLI11 numbers its
        // errors from 100 up, while the help promises 2 for a usage error.
        app.exit(e);
        return vcli::kExitUsage;
    }

    // The parse succeeded with exactly one command, so if it wasn't auto it was binarize.
    const vcli::Mode mode = autoCommand->parsed() ? vcli::Mode::kAuto : vcli::Mode::kBinarize;
    o.method = methods.at(methodText);
    CLI::App *command = mode == vcli::Mode::kAuto ? autoCommand : binarizeCommand;
    // This needs the parsed names, so it can't join the checks before the parse. Nothing has read
    // --files-from yet, so a name in that file that begins with '-' isn't examined here.
    if (const std::string word = UnknownDashWord(o.images, argc, argv); !word.empty()) {
        std::cerr << "velloris " << command->get_name() << ": unknown option "
                  << vcli::Printable(word) << " (a file whose name begins with - is given as ./"
                  << vcli::Printable(word) << " or after --)\nRun 'velloris " << command->get_name()
                  << " --help' for the options.\n";
        return vcli::kExitUsage;
    }
    std::vector<std::string> givenNames;
    // These options name outputs made for an input or a page, unlike --pdf, --summary and
    // --report, which name one output for the run. Only those typed by the user are collected, so
    // a default name isn't taken for a given one.
    for (const char *option : {"--raw", "--map", "--curve", "--plot"}) {
        // binarize has no --curve or --plot, and count() throws for a name the command doesn't
        // know. The null test has to come first.
        if (command->get_option_no_throw(option) != nullptr && command->count(option) != 0) {
            givenNames.emplace_back(option);
        }
    }
    try {
        // Returns before RunBatch, which keeps the promise that listing writes nothing. It stands
        // inside the try block, so a UsageError from the listing is reported like one from a run.
        if (o.listInputs || o.listInputsNull) {
            vcli::ListInputs(o, mode, givenNames, std::cout);
            return 0;
        }
        return vcli::RunBatch(o, mode, givenNames);
    } catch (const vcli::UsageError &e) {
        // Handlers are tried in order, so a mistake in the command line gets the hint to the help
        // and kExitUsage. Any other standard exception falls to the next handler, which prints its
        // text alone and returns kExitFailure.
        std::cerr << "velloris " << command->get_name() << ": " << vcli::Printable(e.what())
                  << "\nRun 'velloris " << command->get_name() << " --help' for the options.\n";
        return vcli::kExitUsage;
    } catch (const std::exception &e) {
        std::cerr << "velloris: " << vcli::Printable(e.what()) << "\n";
        return vcli::kExitFailure;
    }
}
