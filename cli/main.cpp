// velloris: a command-line host of the velloris driver. It walks a host's usual road through the
// driver's thirteen entry points for each image it is given and shows what happened.
//
//   velloris auto IMAGE... [options]               threshold chosen by AutoThreshold
//   velloris binarize IMAGE... --threshold T [...]  threshold given
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "curve_report.h"
#include "image_files.h"
#include "output_files.h"
#include "velloris.h"

namespace {

using vcli::Failure;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The threshold used when AutoThreshold finds no valley; the same value InitDriver sets.
constexpr int kFallbackThreshold = 128;
const char kStem[] = "{stem}";

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Mode { kAuto, kBinarize };

struct Options {
    std::vector<std::string> images;
    std::string widthText;
    std::string outDir = ".";
    std::string rawName = "{stem}-bw.raw";
    std::string mapName = "{stem}-bw.png";
    bool noMap = false;
    std::string curveName;
    std::string plotName;
    std::string thresholdText;

    std::optional<uint32_t> width;
    int threshold = 0;
    vcli::MapFormat mapFormat = vcli::MapFormat::kPng;
};

// Where one image's outputs go; empty names are not written.
struct Plan {
    std::string input;
    std::string raw;
    std::string map;
    std::string curve;
    std::string plot;
};

std::string DriverVersion() {
    char *version = nullptr;
    if (GetDllDriverVersion(&version) != 1 || version == nullptr) {
        return "unknown driver version";
    }
    return version;
}

// A whole decimal number in [low, high]; `what` names it in the message.
long long ParseWhole(const std::string &text, const std::string &what, long long low,
                     long long high) {
    long long value = 0;
    const char *first = text.data();
    const char *last = first + text.size();
    if (!text.empty() && *first == '+') {
        ++first;
    }
    const auto [end, error] = std::from_chars(first, last, value);
    if (text.empty() || end != last || error == std::errc::invalid_argument) {
        throw UsageError(what + ": '" + text + "' is not a whole number");
    }
    if (error == std::errc::result_out_of_range || value < low || value > high) {
        throw UsageError(what + ": " + text + " is out of range (" + std::to_string(low) + " to " +
                         std::to_string(high) + ")");
    }
    return value;
}

std::string ReplaceStem(std::string pattern, const std::string &stem) {
    for (std::size_t at = pattern.find(kStem); at != std::string::npos;
         at = pattern.find(kStem, at + stem.size())) {
        pattern.replace(at, sizeof kStem - 1, stem);
    }
    return pattern;
}

// The output name for `input` from a pattern: {stem} replaced, a relative name put in outDir.
std::string OutputName(const std::string &pattern, const std::string &input,
                       const std::string &outDir) {
    if (pattern.empty()) {
        return {};
    }
    const std::filesystem::path name(ReplaceStem(pattern, std::filesystem::path(input).stem()));
    if (name.is_absolute() || outDir == ".") {
        return name.string();
    }
    return (std::filesystem::path(outDir) / name).string();
}

std::string Lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Checks everything that can be checked before the first image is touched, so that a mistake
// in the command line writes nothing at all.
std::vector<Plan> PlanOutputs(Options &o, Mode mode, const std::vector<std::string> &givenNames) {
    if (!o.widthText.empty()) {
        o.width = static_cast<uint32_t>(
            ParseWhole(o.widthText, "--width", 1, std::numeric_limits<uint32_t>::max()));
    }
    if (mode == Mode::kBinarize) {
        o.threshold = static_cast<int>(ParseWhole(o.thresholdText, "--threshold",
                                                  std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
    }
    const std::string mapExtension = Lower(std::filesystem::path(o.mapName).extension().string());
    if (mapExtension == ".pbm") {
        o.mapFormat = vcli::MapFormat::kPbm;
    } else if (mapExtension != ".png") {
        throw UsageError("--map: '" + o.mapName + "' must end in .png or .pbm");
    }
    if (o.images.size() > 1) {
        for (const std::string &option : givenNames) {
            const std::string &name = option == "--raw"     ? o.rawName
                                      : option == "--map"   ? o.mapName
                                      : option == "--curve" ? o.curveName
                                                            : o.plotName;
            if (name.find(kStem) == std::string::npos) {
                throw UsageError(option + ": '" + name + "' would be written for each of the " +
                                 std::to_string(o.images.size()) +
                                 " images; put {stem} in the name");
            }
        }
    }

    std::vector<Plan> plans;
    std::set<std::string> seen;
    std::set<std::string> inputs;
    for (const std::string &image : o.images) {
        inputs.insert(std::filesystem::weakly_canonical(image).string());
    }
    for (const std::string &image : o.images) {
        Plan plan;
        plan.input = image;
        plan.raw = OutputName(o.rawName, image, o.outDir);
        plan.map = o.noMap ? std::string() : OutputName(o.mapName, image, o.outDir);
        plan.curve = OutputName(o.curveName, image, o.outDir);
        plan.plot = OutputName(o.plotName, image, o.outDir);
        for (const std::string *name : {&plan.raw, &plan.map, &plan.curve, &plan.plot}) {
            if (name->empty()) {
                continue;
            }
            const std::string key = std::filesystem::weakly_canonical(*name).string();
            if (inputs.count(key) != 0) {
                throw UsageError(*name + ": is one of the input images and would be overwritten");
            }
            if (!seen.insert(key).second) {
                throw UsageError(*name + ": two outputs would be written to this name");
            }
        }
        plans.push_back(plan);
    }
    // The folders must exist before anything is processed.
    struct stat status {};
    if (o.outDir != "." && stat(o.outDir.c_str(), &status) != 0) {
        throw vcli::FileFailure(o.outDir, "output folder does not exist");
    }
    for (const Plan &plan : plans) {
        for (const std::string *name : {&plan.raw, &plan.map, &plan.curve, &plan.plot}) {
            if (!name->empty()) {
                vcli::CheckOutputPath(*name);
            }
        }
    }
    return plans;
}

std::string WhiteRange(int threshold) {
    if (threshold <= 0) {
        return "every pixel black";
    }
    if (threshold >= 256) {
        return "every pixel white";
    }
    return "grey values " + std::to_string(256 - threshold) + " to 255 white";
}

std::vector<char> CString(const std::string &text) {
    std::vector<char> chars(text.begin(), text.end());
    chars.push_back('\0');
    return chars;
}

// The road for one image. Gives what it did as text for standard output; throws Failure.
std::string ProcessImage(const Plan &plan, Mode mode, const Options &o) {
    std::ostringstream say;
    const vcli::GreyImage image = vcli::ReadGreyImage(plan.input, o.width);
    say << plan.input << ": " << vcli::KindName(image.kind) << ", ";
    if (image.width) {
        say << *image.width << " x " << *image.height << ", ";
    }
    say << image.pixelCount << " pixels" << (image.width ? "" : " (width unknown)") << "\n";

    // PGM and PNG pixels reach the driver as a raw file of their own, removed once loaded.
    std::optional<vcli::ScratchFile> scratch;
    std::string loadPath = plan.input;
    if (image.kind != vcli::InputKind::kRaw) {
        scratch.emplace(image.pixels.data(), image.pixels.size());
        loadPath = scratch->Path();
    }

    InitDriver();
    VellorisULong pixelCount = 0;
    std::vector<char> loadName = CString(loadPath);
    if (LoadImage(&pixelCount, loadName.data()) != 1) {
        throw Failure(plan.input + ": the driver could not load the image");
    }
    scratch.reset();
    if (pixelCount != image.pixelCount) {
        throw Failure(plan.input + ": the file changed while it was read (the driver loaded " +
                      std::to_string(pixelCount) + " pixels)");
    }
    EnableAcquire();

    CurveTable curves = {};
    int found = 0;
    int used = o.threshold;
    vcli::Valley valley;
    if (mode == Mode::kAuto) {
        AutoThreshold(curves, &found);
        used = found != 0 ? found : kFallbackThreshold;
        valley = vcli::FindValley(curves);
        if (found != 0) {
            say << "  threshold found: " << found << " (the first long fall of the size curve "
                << "ends at " << valley.fallEnd << ", the rise ";
            if (valley.riseAtEnd) {
                say << "reaches its end from " << valley.riseStart << ", counted as 245)\n";
            } else {
                say << "starts at " << valley.riseStart << ")\n";
            }
        } else {
            say << "  threshold found: 0 (no valley: " << valley.missing << "); using "
                << kFallbackThreshold << " instead\n";
        }
        if (valley.threshold != found) {
            std::cerr << "velloris: warning: " << plan.input << ": the size curve's valley gives "
                      << valley.threshold << " but the driver found " << found
                      << "; the plot's marks may not match\n";
        }
    }
    SetThreshold(used);
    say << "  threshold used: " << used << " (" << WhiteRange(used) << ")\n";

    vcli::PendingFile raw(plan.raw);
    std::vector<char> rawName = CString(raw.TempPath());
    if (SaveRawThresholdedImage(&pixelCount, rawName.data()) != 1) {
        throw Failure(plan.raw + ": the driver could not write the binarized image");
    }
    unsigned char *bitMap = nullptr;
    VellorisULong mapCount = 0;
    GetMap(1, &mapCount, &bitMap);
    std::vector<std::string> wrote;
    wrote.push_back(plan.raw + " (binarized raw, " + std::to_string(mapCount) +
                    " bytes, 0x00 black, 0xFF white)");

    std::optional<vcli::PendingFile> map;
    if (!plan.map.empty()) {
        if (!image.width) {
            say << "  no bit map picture: a raw image's width is unknown (give --width)\n";
        } else if (*image.height == 0) {
            say << "  no bit map picture: the image is empty\n";
        } else {
            map.emplace(plan.map);
            vcli::WriteBitMap(*map, o.mapFormat, bitMap, *image.width, *image.height);
            wrote.push_back(plan.map + " (bit map, " + std::to_string(*image.width) + " x " +
                            std::to_string(*image.height) +
                            (o.mapFormat == vcli::MapFormat::kPbm ? ", PBM)" : ", 1-bit PNG)"));
        }
    }
    std::optional<vcli::PendingFile> curve;
    if (!plan.curve.empty()) {
        curve.emplace(plan.curve);
        curve->Write(vcli::CurveCsv(curves));
        curve->Close();
        wrote.push_back(plan.curve + " (curve table: size and the three difference rows)");
    }
    std::optional<vcli::PendingFile> plot;
    if (!plan.plot.empty()) {
        plot.emplace(plan.plot);
        vcli::PlotLabels labels;
        labels.imageName = std::filesystem::path(plan.input).filename().string();
        labels.pixelCount = pixelCount;
        labels.foundThreshold = found;
        labels.usedThreshold = used;
        plot->Write(vcli::CurvePlotSvg(curves, valley, labels));
        plot->Close();
        wrote.push_back(plan.plot + " (plot of the size curve)");
    }

    raw.Commit();
    for (std::optional<vcli::PendingFile> *file : {&map, &curve, &plot}) {
        if (file->has_value()) {
            (*file)->Commit();
        }
    }
    for (const std::string &line : wrote) {
        say << "  wrote " << line << "\n";
    }
    return say.str();
}

int Run(Options &o, Mode mode, const std::vector<std::string> &givenNames) {
    const std::vector<Plan> plans = PlanOutputs(o, mode, givenNames);
    const bool progress = plans.size() > 1 && isatty(STDERR_FILENO) == 1;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (progress) {
            std::fprintf(stderr, "\r\033[K[%zu/%zu] %s ...", i + 1, plans.size(),
                         plans[i].input.c_str());
            std::fflush(stderr);
        }
        std::string said;
        std::string error;
        try {
            said = ProcessImage(plans[i], mode, o);
        } catch (const std::exception &e) {
            error = e.what();
        }
        if (progress) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
        if (error.empty()) {
            std::cout << said << std::flush;
        } else {
            ++failed;
            std::cerr << "velloris: " << error << "\n";
        }
    }
    if (failed != 0 && plans.size() > 1) {
        std::cerr << "velloris: " << failed << " of " << plans.size() << " images failed\n";
    }
    return failed == 0 ? 0 : kExitFailure;
}

const char kInputHelp[] =
    "Grey image files: the driver's raw format (one byte per pixel, no header), 8-bit grey PGM "
    "(P5) or 8-bit grey PNG. The name decides: *.png is PNG, *.pgm and *.pnm are PGM, anything "
    "else is raw. Several images are processed in turn.";

const char kNamesHelp[] =
    "\nOutput names: {stem} is the input's name without folder and extension; a name without "
    "a folder goes into --out-dir. With several images each name given must contain {stem}.\n"
    "A bit map picture needs the width: PGM and PNG carry it, raw input needs --width.\n"
    "Every output is written to a temporary file and renamed into place once all of an image's "
    "outputs are complete. Exit status: 0 done, 1 an image failed, 2 usage error.\n";

void AddCommon(CLI::App *command, Options &o) {
    command->add_option("IMAGE", o.images, kInputHelp)->required()->type_name("");
    command
        ->add_option("-w,--width", o.widthText,
                     "row length in pixels of a raw image (PGM and PNG carry their own)")
        ->type_name("W");
    command
        ->add_option("-o,--out-dir", o.outDir,
                     "folder for the outputs, which must exist (default: current folder)")
        ->type_name("DIR");
    command
        ->add_option("--raw", o.rawName,
                     "binarized raw file, saved by the driver (default {stem}-bw.raw)")
        ->type_name("NAME");
    command
        ->add_option("--map", o.mapName,
                     "picture of the bit map, .png (1-bit grey) or .pbm (P4), rows padded "
                     "to whole bytes (default {stem}-bw.png)")
        ->type_name("NAME");
    command->add_flag("--no-map", o.noMap, "write no picture of the bit map");
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    CLI::App app{
        "velloris: binarize grey images with the velloris driver and show how it "
        "chooses a threshold.",
        "velloris"};
    app.set_version_flag("--version", DriverVersion, "print the driver's version string");
    app.require_subcommand(1, 1);
    app.footer("Run 'velloris auto --help' or 'velloris binarize --help' for a command's options.");

    CLI::App *autoCommand = app.add_subcommand(
        "auto",
        "Have the driver choose the threshold: InitDriver, LoadImage, EnableAcquire, "
        "AutoThreshold, SetThreshold with the threshold found (128 when it found none), "
        "SaveRawThresholdedImage, GetMap.");
    AddCommon(autoCommand, o);
    autoCommand
        ->add_option("--curve", o.curveName,
                     "CSV of the curve table: threshold,size,diff1,diff2,diff3 with "
                     "diffK = 10 x (size(t+K) - size(t)), one line per threshold")
        ->type_name("NAME.csv");
    autoCommand
        ->add_option("--plot", o.plotName,
                     "SVG picture of the size curve and the difference rows, with the "
                     "first long fall, the start of the rise and the threshold marked")
        ->type_name("NAME.svg");
    int threads = 0;
    autoCommand
        ->add_option("--threads", threads,
                     "threads AutoThreshold may share the sweep among, this one included: 1 to "
                     "64, or 0 for every processor the tool may run on (default 0); sets "
                     "VELLORIS_THREADS for this process")
        ->check(CLI::Range(0, 64))
        ->type_name("N");
    autoCommand->footer(kNamesHelp);

    CLI::App *binarizeCommand = app.add_subcommand(
        "binarize",
        "Binarize at a threshold you give: InitDriver, LoadImage, EnableAcquire, SetThreshold, "
        "SaveRawThresholdedImage, GetMap.");
    AddCommon(binarizeCommand, o);
    binarizeCommand
        ->add_option("-t,--threshold", o.thresholdText,
                     "T makes the T highest grey values white: a pixel p is white when "
                     "p > 255 - T. 128 whitens 128..255, 0 or less gives all black, 256 or "
                     "more all white; any whole number is accepted")
        ->type_name("T")
        ->required();
    binarizeCommand->footer(kNamesHelp);

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kExitUsage;
    }

    const Mode mode = autoCommand->parsed() ? Mode::kAuto : Mode::kBinarize;
    if (mode == Mode::kAuto) {
        setenv("VELLORIS_THREADS", std::to_string(threads).c_str(), 1);
    }
    CLI::App *command = mode == Mode::kAuto ? autoCommand : binarizeCommand;
    std::vector<std::string> givenNames;
    for (const char *option : {"--raw", "--map", "--curve", "--plot"}) {
        if (command->get_option_no_throw(option) != nullptr && command->count(option) != 0) {
            givenNames.emplace_back(option);
        }
    }
    try {
        return Run(o, mode, givenNames);
    } catch (const UsageError &e) {
        std::cerr << "velloris " << command->get_name() << ": " << e.what() << "\nRun 'velloris "
                  << command->get_name() << " --help' for the options.\n";
        return kExitUsage;
    } catch (const std::exception &e) {
        std::cerr << "velloris: " << e.what() << "\n";
        return kExitFailure;
    }
}
