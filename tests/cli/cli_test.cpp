// The velloris command-line host, run as a separate process. What it writes is checked against
// the driver's own results, computed here in-process through the same entry points, and against
// the threshold rule for small images whose answer is known.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "autothreshold/parallel_sweep.h"
#include "velloris.h"
#include "tests/support/test_support.h"

extern char **environ;

namespace {

using testsupport::Bytes;
using testsupport::FileExists;
using testsupport::ListFolder;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

struct Result {
    int status = -1;
    long maxRssKib = 0;  // the tool's peak resident memory
    std::string out;
    std::string err;
};

// A folder's listing without the hidden folder of the pages' records, which every page that is
// committed adds to the out folder.
std::vector<std::string> Outputs(const std::string &folder) {
    std::vector<std::string> names = ListFolder(folder);
    std::erase(names, std::string(".velloris"));
    return names;
}

std::string AsText(const Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}
Bytes AsBytes(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

// The environment of this process, with $TMPDIR set to `tmpdir` unless that is empty.
std::vector<std::string> EnvironmentWith(const std::string &tmpdir) {
    std::vector<std::string> variables;
    if (!tmpdir.empty()) {
        variables.push_back("TMPDIR=" + tmpdir);
    }
    for (char **variable = environ; *variable != nullptr; ++variable) {
        if (tmpdir.empty() || std::strncmp(*variable, "TMPDIR=", 7) != 0) {
            variables.emplace_back(*variable);
        }
    }
    return variables;
}

std::vector<char *> Pointers(std::vector<std::string> &words) {
    std::vector<char *> pointers;
    for (std::string &word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the tool in `folder` with `args` (and $TMPDIR at `tmpdir` when given), its standard
// output on the descriptor `out`, or in the file `outPath` when `out` is -1, and its standard
// error in the file `errPath`, its standard input from the file `inPath` when given. With a
// `wrapper` (a program and its arguments, found in $PATH), that program is started with the
// tool's command line after its own. The process id, or -1.
pid_t StartCli(const std::string &folder, const std::vector<std::string> &args,
               const std::string &tmpdir, int out, const std::string &outPath,
               const std::string &errPath, const std::string &inPath = "",
               const std::vector<std::string> &wrapper = {}) {
    std::vector<std::string> words = wrapper;
    words.push_back(VELLORIS_CLI);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv = Pointers(words);
    std::vector<std::string> variables = EnvironmentWith(tmpdir);
    std::vector<char *> envp = Pointers(variables);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (!inPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    }
    pid_t pid = 0;
    if (posix_spawnp(&pid, words[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs the tool in `folder` with `args` (and $TMPDIR at `tmpdir` when given, through `wrapper`
// as StartCli does when given); its standard output and error are captured in files.
Result RunCli(const std::string &folder, const std::vector<std::string> &args,
              const std::string &tmpdir = "", const std::string &inPath = "",
              const std::vector<std::string> &wrapper = {}) {
    const std::string outPath = folder + "/../cli-stdout.txt";
    const std::string errPath = folder + "/../cli-stderr.txt";
    Result result;
    const pid_t pid = StartCli(folder, args, tmpdir, -1, outPath, errPath, inPath, wrapper);
    if (pid > 0) {
        int status = 0;
        struct rusage usage {};
        wait4(pid, &status, 0, &usage);
        result.maxRssKib = usage.ru_maxrss;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.out = AsText(ReadFile(outPath));
    result.err = AsText(ReadFile(errPath));
    return result;
}

// ---- Independent image files ----------------------------------------------------------------

struct Grey {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes pixels;
};

// Decodes a PNG to 8-bit grey with libpng's simplified interface (not the tool's reader).
Grey DecodePng(const std::string &path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Grey grey;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
        return grey;
    }
    image.format = PNG_FORMAT_GRAY;
    grey.width = image.width;
    grey.height = image.height;
    grey.pixels.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, grey.pixels.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
    }
    return grey;
}

void EncodePng(const std::string &path, const Grey &grey, png_uint_32 format) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = grey.width;
    image.height = grey.height;
    image.format = format;
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, grey.pixels.data(), 0, nullptr), 0)
        << image.message;
}

Bytes PgmBytes(const Grey &grey) {
    Bytes bytes = AsBytes("P5\n# test\n" + std::to_string(grey.width) + " " +
                          std::to_string(grey.height) + "\n255\n");
    bytes.insert(bytes.end(), grey.pixels.begin(), grey.pixels.end());
    return bytes;
}

// A P4 file as one byte per pixel, 0xFF white: bit 1 is black, rows start on whole bytes.
Bytes DecodePbm(const Bytes &file, uint32_t width, uint32_t height) {
    std::istringstream in(AsText(file));
    std::string magic;
    in >> magic;
    EXPECT_EQ(magic, "P4");
    in >> std::ws;
    while (in.peek() == '#') {
        std::string comment;
        std::getline(in, comment);
    }
    uint32_t w = 0;
    uint32_t h = 0;
    in >> w >> h;
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    in.get();
    const std::size_t headerLength = static_cast<std::size_t>(in.tellg());
    const std::size_t rowBytes = (width + 7) / 8;
    EXPECT_EQ(file.size(), headerLength + rowBytes * height);
    Bytes pixels;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const unsigned char byte = file.at(headerLength + rowBytes * y + x / 8);
            pixels.push_back(((byte >> (7 - x % 8)) & 1) != 0 ? 0x00 : 0xFF);
        }
    }
    return pixels;
}

// The threshold rule itself: the t highest grey values are white.
Bytes ExpectedByteMap(const Bytes &pixels, int threshold) {
    Bytes map;
    for (const unsigned char p : pixels) {
        map.push_back(static_cast<int>(p) > 255 - threshold ? 0xFF : 0x00);
    }
    return map;
}

// A small image with every kind of value and a width that is not a multiple of 8.
Grey SmallImage() {
    Grey grey{37, 23, {}};
    for (uint32_t y = 0; y < grey.height; ++y) {
        for (uint32_t x = 0; x < grey.width; ++x) {
            grey.pixels.push_back(static_cast<unsigned char>((x * 7 + y * 13 + x * y) % 256));
        }
    }
    return grey;
}

// ---- The driver's own answers ------------------------------------------------------------------

struct DriverRun {
    int found = 0;
    Bytes byteMap;
    CurveTable curves = {};
};

// The tool's road, in-process: auto when `threshold` is empty.
DriverRun RunDriver(const Bytes &pixels, std::optional<int> threshold) {
    DriverRun run;
    testsupport::ResetDriver();
    InitDriver();
    VellorisULong count = 0;
    EXPECT_EQ(testsupport::LoadBytes(pixels, &count), 1);
    EnableAcquire();
    if (threshold) {
        SetThreshold(*threshold);
    } else {
        AutoThreshold(run.curves, &run.found);
        SetThreshold(run.found != 0 ? run.found : 128);
    }
    unsigned char *map = nullptr;
    GetMap(0, &count, &map);
    run.byteMap.assign(map, map + count);
    return run;
}

std::vector<std::vector<std::string>> ParseCsv(const std::string &text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::size_t start = 0;
        for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos;
             start = comma + 1) {
            cells.push_back(line.substr(start, comma - start));
        }
        cells.push_back(line.substr(start));
        lines.push_back(cells);
    }
    return lines;
}

// A scratch folder with the tool's working folder "work" and an empty output folder "out".
class CliTest : public ::testing::Test {
  public:
    std::string Work(const std::string &name = "") const {
        return scratch_.File("work") + (name.empty() ? "" : "/" + name);
    }
    std::string Out(const std::string &name = "") const {
        return scratch_.File("out") + (name.empty() ? "" : "/" + name);
    }
    void SetUp() override {
        mkdir(Work().c_str(), 0755);
        mkdir(Out().c_str(), 0755);
    }
    Result Run(const std::vector<std::string> &args) const { return RunCli(Work(), args); }

  protected:
    ScratchDir scratch_;
};

// ---- The road --------------------------------------------------------------------------------

TEST_F(CliTest, AutoOnTheSampleWritesWhatTheDriverFound) {
    const Grey sample = DecodePng(VELLORIS_SAMPLE);
    const DriverRun driver = RunDriver(sample.pixels, std::nullopt);
    ASSERT_NE(driver.found, 0) << "the sample is made to show a valley";

    const Result r = Run({"auto", VELLORIS_SAMPLE, "-o", Out(), "--method", "driver", "--curve",
                          "page-curve.csv", "--plot", "page-plot.svg", "--raw", "page-bw.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string found = std::to_string(driver.found);
    EXPECT_NE(r.out.find("threshold found: " + found + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("threshold used: " + found + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::to_string(sample.pixels.size()) + " pixels"), std::string::npos);
    for (const char *name : {"page-bw.raw", "page-bw.png", "page-curve.csv", "page-plot.svg"}) {
        EXPECT_NE(r.out.find("wrote " + Out(name)), std::string::npos) << name;
    }
    // Exactly the four outputs, no temporary files left behind.
    EXPECT_EQ(Outputs(Out()), (std::vector<std::string>{"page-bw.png", "page-bw.raw",
                                                        "page-curve.csv", "page-plot.svg"}));

    EXPECT_EQ(ReadFile(Out("page-bw.raw")), driver.byteMap);
    const Grey map = DecodePng(Out("page-bw.png"));
    EXPECT_EQ(map.width, sample.width);
    EXPECT_EQ(map.height, sample.height);
    EXPECT_EQ(map.pixels, driver.byteMap);

    const auto csv = ParseCsv(AsText(ReadFile(Out("page-curve.csv"))));
    ASSERT_EQ(csv.size(), 257u);
    EXPECT_EQ(csv[0], (std::vector<std::string>{"threshold", "size", "diff1", "diff2", "diff3"}));
    for (int t = 0; t <= 255; ++t) {
        const auto &cells = csv[static_cast<std::size_t>(t) + 1];
        ASSERT_EQ(cells.size(), 5u) << t;
        EXPECT_EQ(cells[0], std::to_string(t));
        for (int row = 0; row <= 3; ++row) {
            // Entry 255 of the difference rows is not part of the driver's table.
            const std::string expected =
                (row == 0 || t < 255) ? std::to_string(driver.curves[row][t]) : "";
            EXPECT_EQ(cells[static_cast<std::size_t>(row) + 1], expected)
                << "row " << row << " t " << t;
        }
    }
}

TEST_F(CliTest, BinarizePgmWritesTheDriversMapAsPbm) {
    const Grey sample = DecodePng(VELLORIS_SAMPLE);
    WriteFile(Work("page.pgm"), PgmBytes(sample));
    const DriverRun driver = RunDriver(sample.pixels, 100);

    const Result r = Run({"binarize", "page.pgm", "--threshold", "100", "-o", Out(), "--map",
                          "{stem}.pbm", "--raw", "{stem}-bw.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("threshold used: 100 "), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(Out("page-bw.raw")), driver.byteMap);
    EXPECT_EQ(DecodePbm(ReadFile(Out("page.pbm")), sample.width, sample.height), driver.byteMap);
}

TEST_F(CliTest, PgmPngAndRawInputGiveTheSameOutputs) {
    const Grey small = SmallImage();
    WriteFile(Work("small.raw"), small.pixels);
    WriteFile(Work("small.pgm"), PgmBytes(small));
    EncodePng(Work("small.png"), small, PNG_FORMAT_GRAY);
    const DriverRun driver = RunDriver(small.pixels, std::nullopt);

    const std::vector<std::vector<std::string>> forms = {
        {"small.raw", "--width", "37"}, {"small.pgm"}, {"small.png"}};
    for (std::size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(forms[i][0]);
        const std::string folder = Out(std::to_string(i));
        mkdir(folder.c_str(), 0755);
        std::vector<std::string> args = {"auto"};
        args.insert(args.end(), forms[i].begin(), forms[i].end());
        args.insert(args.end(), {"-o", folder, "--method", "driver", "--map", "{stem}.pbm",
                                 "--curve", "c.csv", "--raw", "{stem}-bw.raw"});
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("37 x 23, 851 pixels"), std::string::npos) << r.out;
        const int used = driver.found != 0 ? driver.found : 128;
        EXPECT_EQ(ReadFile(folder + "/small-bw.raw"), ExpectedByteMap(small.pixels, used));
        EXPECT_EQ(DecodePbm(ReadFile(folder + "/small.pbm"), 37, 23),
                  ExpectedByteMap(small.pixels, used));
        if (i != 0) {
            EXPECT_EQ(ReadFile(folder + "/c.csv"), ReadFile(Out("0/c.csv")));
            EXPECT_EQ(ReadFile(folder + "/small.pbm"), ReadFile(Out("0/small.pbm")));
        }
    }
}

TEST_F(CliTest, NoValleyFallsBackTo128AndSaysSo) {
    // One grey value everywhere: the size curve can have no long fall.
    WriteFile(Work("flat.raw"), Bytes(64 * 16, 200));
    ASSERT_EQ(RunDriver(Bytes(64 * 16, 200), std::nullopt).found, 0);
    const Result r = Run({"auto", "flat.raw", "--width", "64", "-o", Out(), "--method", "driver",
                          "--raw", "{stem}-bw.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("threshold found: 0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("using 128 instead"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("threshold used: 128 "), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(Out("flat-bw.raw")), Bytes(64 * 16, 0xFF));
}

// ---- The threshold policy of --method auto ----------------------------------------------------

// 400 x 200 pixels of the sample's text (evenly lit paper near 231, black ink), each pixel
// passed through `change(x, value)`.
Grey SampleText(const std::function<double(uint32_t, double)> &change) {
    const Grey sample = DecodePng(VELLORIS_SAMPLE);
    Grey grey{400, 200, {}};
    for (uint32_t y = 0; y < grey.height; ++y) {
        for (uint32_t x = 0; x < grey.width; ++x) {
            const double v = sample.pixels[(240 + y) * sample.width + 60 + x];
            grey.pixels.push_back(
                static_cast<unsigned char>(std::clamp(std::lround(change(x, v)), 0L, 255L)));
        }
    }
    return grey;
}

// Each step of the chain, on a page made so that its checks can only go one way: the driver's
// threshold on evenly lit text; Otsu's where the driver's threshold turns a darker strip of paper
// black, where it cuts so near the paper that the strokes' halo turns black (far more black than
// Otsu's split of ink from paper), or where it found nothing on faint ink; Sauvola's on a page
// shaded from one side to the other, whose dark side's paper no global threshold keeps white; and
// Otsu's again when the page's width is unknown and no local method can be run. `found` is always
// the driver's.
TEST_F(CliTest, AutoTakesEachStepOfTheChain) {
    struct Case {
        const char *name;
        Grey grey;
        bool raw;  // given as a raw file without --width
        std::string method;
        std::string setAside;  // a reason printed, or "" when nothing is set aside
    };
    const Grey even = SampleText([](uint32_t, double v) { return v; });
    const Grey strip = SampleText([](uint32_t x, double v) { return x >= 300 ? v * 0.8 : v; });
    const Grey faint = SampleText([](uint32_t, double v) { return 150 + v * 50 / 255; });
    const Grey shaded =
        SampleText([](uint32_t x, double v) { return v * (1.0 - 0.65 * x / 399.0); });
    // Strokes with a grey halo, as blur or JPEG leaves them: every pixel within two steps (4-
    // connected) of ink (below 120) is at most 175.
    Grey halo = even;
    for (uint32_t y = 0; y < even.height; ++y) {
        for (uint32_t x = 0; x < even.width; ++x) {
            for (int dy = -2; dy <= 2; ++dy) {
                for (int dx = std::abs(dy) - 2; dx <= 2 - std::abs(dy); ++dx) {
                    const auto yy = static_cast<int64_t>(y) + dy;
                    const auto xx = static_cast<int64_t>(x) + dx;
                    if (yy >= 0 && xx >= 0 && yy < even.height && xx < even.width &&
                        even.pixels[static_cast<std::size_t>(yy * even.width + xx)] < 120) {
                        unsigned char &p = halo.pixels[y * even.width + x];
                        p = std::min<unsigned char>(p, 175);
                    }
                }
            }
        }
    }
    const std::vector<Case> cases = {
        {"evenly lit", even, false, "driver", ""},
        {"a halo round the strokes", halo, false, "otsu", "times as much black as Otsu's"},
        {"a darker strip", strip, false, "otsu", "of the page's background black"},
        {"faint ink", faint, false, "otsu", "AutoThreshold found no valley"},
        {"shaded", shaded, false, "sauvola", "of the page's background black"},
        {"shaded, width unknown", shaded, true, "otsu", "AutoThreshold found no valley"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Out());
        mkdir(Out().c_str(), 0755);
        const DriverRun driver = RunDriver(c.grey.pixels, std::nullopt);
        const std::string input = c.raw ? "page.raw" : "page.png";
        if (c.raw) {
            WriteFile(Work(input), c.grey.pixels);
        } else {
            EncodePng(Work(input), c.grey, PNG_FORMAT_GRAY);
        }
        // The fixtures are made for these preconditions.
        if (c.method == "driver" || c.name == std::string("a darker strip") ||
            c.name == std::string("a halo round the strokes")) {
            ASSERT_NE(driver.found, 0) << "the fixture must show a valley";
        }
        if (c.name == std::string("a darker strip")) {
            // The strip's paper (0.8 x about 231) is black at the driver's threshold.
            ASSERT_LE(0.8 * 236, 255 - driver.found);
        }
        const Result r =
            Run({"auto", input, "-o", Out(), "--summary", "s.csv", "--raw", "{stem}-bw.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto csv = ParseCsv(AsText(ReadFile(Out("s.csv"))));
        ASSERT_EQ(csv.size(), 2u);
        const std::vector<std::string> &line = csv[1];
        ASSERT_EQ(line.size(), 11u);
        EXPECT_EQ(line[4], std::to_string(driver.found)) << "found is always the driver's";
        EXPECT_EQ(line[6], c.method);
        EXPECT_EQ(line[9], "ok");
        if (c.setAside.empty()) {
            EXPECT_EQ(r.out.find("set aside"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find("set aside: "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(c.setAside), std::string::npos) << r.out;
        }
        const Bytes raw = ReadFile(Out("page-bw.raw"));
        ASSERT_EQ(raw.size(), c.grey.pixels.size());
        if (c.method == "sauvola") {
            EXPECT_EQ(line[5], "") << "no threshold made a local map";
            EXPECT_EQ(DecodePng(Out("page-bw.png")).pixels, raw);
            // The darkest columns (paper near 81) keep their paper white and their ink black.
            std::size_t white = 0;
            std::size_t black = 0;
            for (uint32_t y = 0; y < 200; ++y) {
                for (uint32_t x = 350; x < 400; ++x) {
                    (raw[y * 400 + x] == 0xFF ? white : black) += 1;
                }
            }
            EXPECT_GT(white, 8u * (white + black) / 10);
            EXPECT_GT(black, 0u);
        } else {
            const int used = std::stoi(line[5]);
            EXPECT_EQ(used, c.method == "driver" ? driver.found : std::stoi(line[7]));
            EXPECT_EQ(raw, ExpectedByteMap(c.grey.pixels, used));
        }
    }
}

// A map that has lost the page although the grey page has contrast: faint ink (150 to 200) cut
// at the driver's 128 is all white. It is a warning, not a failure, unless --strict; a page of
// one grey value has nothing to lose and stays ok.
TEST_F(CliTest, AMapThatLostThePageIsAWarning) {
    const Grey faint = SampleText([](uint32_t, double v) { return 150 + v * 50 / 255; });
    EncodePng(Work("faint.png"), faint, PNG_FORMAT_GRAY);
    EncodePng(Work("flat.png"), Grey{64, 16, Bytes(64 * 16, 200)}, PNG_FORMAT_GRAY);
    ASSERT_EQ(RunDriver(faint.pixels, std::nullopt).found, 0);
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        std::vector<std::string> args = {"auto",       "faint.png", "flat.png",  "-o",
                                         Out(),        "--method",  "driver",    "--summary",
                                         "s.csv",      "--report",  "r.html",    "--map",
                                         "{stem}.png", "--raw",     "{stem}.raw"};
        if (strict) {
            args.push_back("--strict");
        }
        const Result r = Run(args);
        EXPECT_EQ(r.status, strict ? 1 : 0) << r.err;
        EXPECT_NE(r.err.find("warning: faint.png: the map is 100.0% white"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("[1/2] faint.png: warning"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(Out("faint.raw")), Bytes(faint.pixels.size(), 0xFF));
        const auto csv = ParseCsv(AsText(ReadFile(Out("s.csv"))));
        ASSERT_EQ(csv.size(), 3u);
        EXPECT_EQ(csv[1][9], "warning");
        EXPECT_EQ(csv[1][10], "the map is 100.0% white");
        EXPECT_EQ(csv[2][9], "ok") << "a flat page has no contrast to lose";
        const std::string report = AsText(ReadFile(Out("r.html")));
        EXPECT_NE(report.find("<p class=\"warning\">warning: the map is 100.0% white</p>"),
                  std::string::npos);
    }
    // A threshold given that loses the page is told the same way.
    const Result given =
        Run({"binarize", "faint.png", "-t", "0", "-o", Out(), "--summary", "g.csv"});
    EXPECT_EQ(given.status, 0) << given.err;
    const auto line = ParseCsv(AsText(ReadFile(Out("g.csv"))))[1];
    EXPECT_EQ(line[6], "given");
    EXPECT_EQ(line[9], "warning");
    EXPECT_EQ(line[10], "the map is 100.0% black");
    // The default policy does not lose it.
    const Result r = Run({"auto", "faint.png", "-o", Out(), "--summary", "s.csv", "--strict"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ParseCsv(AsText(ReadFile(Out("s.csv"))))[1][9], "ok");
}

TEST_F(CliTest, BinarizeTakesAnyThresholdTheDriverAccepts) {
    const Grey small = SmallImage();
    WriteFile(Work("small.raw"), small.pixels);
    for (const int threshold : {-5, 0, 1, 128, 129, 255, 256, 1000}) {
        SCOPED_TRACE(threshold);
        const Result r = Run({"binarize", "small.raw", "--threshold", std::to_string(threshold),
                              "-o", Out(), "--no-map", "--raw", "{stem}-bw.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(Out("small-bw.raw")), ExpectedByteMap(small.pixels, threshold));
    }
}

TEST_F(CliTest, SeveralImagesAreProcessedInTurn) {
    const Grey small = SmallImage();
    WriteFile(Work("a.pgm"), PgmBytes(small));
    WriteFile(Work("b.raw"), small.pixels);
    const Result r =
        Run({"binarize", "a.pgm", "b.raw", "-t", "128", "-o", Out(), "--raw", "{stem}-bw.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard error is not a terminal here: a plain line per image, no redrawn line.
    EXPECT_EQ(r.err, "velloris: [1/2] a.pgm: ok\nvelloris: [2/2] b.raw: ok\n");
    EXPECT_LT(r.out.find("a.pgm:"), r.out.find("b.raw:"));
    EXPECT_EQ(ReadFile(Out("a-bw.raw")), ExpectedByteMap(small.pixels, 128));
    EXPECT_EQ(ReadFile(Out("b-bw.raw")), ExpectedByteMap(small.pixels, 128));
    EXPECT_TRUE(FileExists(Out("a-bw.png")));
    EXPECT_FALSE(FileExists(Out("b-bw.png"))) << "a raw image without --width has no picture";
}

TEST_F(CliTest, HelpAndVersion) {
    const Result top = Run({"--version"});
    char *version = nullptr;
    ASSERT_EQ(GetDllDriverVersion(&version), 1);
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.out, "velloris " VELLORIS_PACKAGE_VERSION "\n" + std::string(version) + "\n");

    const Result autoHelp = Run({"auto", "--help"});
    EXPECT_EQ(autoHelp.status, 0);
    for (const char *text :
         {"AutoThreshold",
          "--curve",
          "--plot",
          "--width",
          "--out-dir",
          "--raw-input",
          "--max-pixels",
          "--summary",
          "--report",
          "--pdf",
          "--skip-existing",
          "--quiet",
          "{page}",
          "0.299 R + 0.587 G + 0.114 B",
          "alpha is composited over white",
          "Group 4",
          "file,page,width,height,found,used,method,otsu,white_fraction,status,message",
          "--method",
          "--window",
          "--k",
          "--strict",
          "sauvola",
          "otsu",
          "driver"}) {
        EXPECT_NE(autoHelp.out.find(text), std::string::npos) << text;
    }
    const Result binarizeHelp = Run({"binarize", "--help"});
    EXPECT_EQ(binarizeHelp.status, 0);
    EXPECT_NE(binarizeHelp.out.find("T makes the T highest grey values white"), std::string::npos)
        << binarizeHelp.out;
}

// ---- Errors ------------------------------------------------------------------------------------

struct ErrorCase {
    const char *name;
    std::function<void(const CliTest &)> setup;
    std::vector<std::string> args;  // "OUT" stands for the output folder
    int status;
    std::string message;
};

class CliErrorTest : public CliTest {
  public:
    void Write(const std::string &name, const Bytes &bytes) const { WriteFile(Work(name), bytes); }
};

// A PNG of about 2 KB whose header claims 60000 x 60000 grey pixels.
Bytes BombPng() {
    Grey tiny{8, 8, Bytes(64, 0)};
    ScratchDir folder;
    EncodePng(folder.File("tiny.png"), tiny, PNG_FORMAT_GRAY);
    Bytes png = ReadFile(folder.File("tiny.png"));
    // IHDR's width and height, then its CRC over the type and data, set by hand.
    for (const std::size_t at : {std::size_t{16}, std::size_t{20}}) {
        png[at] = 0;
        png[at + 1] = 0;
        png[at + 2] = 0xEA;
        png[at + 3] = 0x60;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= png[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    crc ^= 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i) {
        png[29 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    }
    png.resize(png.size() + 2000, 0);  // padding after IEND, as a 2 KB file
    return png;
}

Bytes TruncatedPng(const CliErrorTest &t) {
    EncodePng(t.Work("whole.png"), SmallImage(), PNG_FORMAT_GRAY);
    Bytes png = ReadFile(t.Work("whole.png"));
    png.resize(png.size() / 2);
    return png;
}

TEST_F(CliErrorTest, EachErrorIsNamedAndWritesNothing) {
    const Bytes small = SmallImage().pixels;
    const std::vector<ErrorCase> cases = {
        {"missing file",
         nullptr,
         {"auto", "missing.png", "-o", "OUT"},
         1,
         "missing.png: cannot open: No such file or directory"},
        {"a folder with no files",
         [](const CliTest &t) { mkdir((t.Work("folder.png")).c_str(), 0755); },
         {"auto", "folder.png", "-o", "OUT"},
         2,
         "no input: no files below folder.png"},
        {"truncated PGM",
         nullptr,
         {"auto", "short.pgm", "-o", "OUT"},
         1,
         "short.pgm: claims 37 x 23 pixels, more than a file of 820 bytes can hold"},
        {"truncated PNG",
         nullptr,
         {"auto", "short.png", "-o", "OUT"},
         1,
         "short.png: truncated or damaged PNG"},
        {"PDF",
         nullptr,
         {"auto", "scan.png", "-o", "OUT"},
         1,
         "scan.png: PDF documents are not images: render the pages first, for example with "
         "pdftoppm -gray"},
        {"random bytes",
         nullptr,
         {"auto", "noise.png", "-o", "OUT"},
         1,
         "noise.png: not in an image format that is read (it starts 00 c9 5d"},
        {"text", nullptr, {"auto", "notes.tif", "-o", "OUT"}, 1, "notes.tif: text, not an image"},
        {"empty",
         nullptr,
         {"auto", "empty.png", "-o", "OUT"},
         1,
         "empty.png: an empty file, not an image"},
        {"grey bytes without a raw name",
         nullptr,
         {"auto", "small.grey", "-o", "OUT"},
         1,
         "small.grey: not in an image format that is read"},
        {"PNG bomb",
         nullptr,
         {"auto", "bomb.png", "-o", "OUT"},
         1,
         "bomb.png: claims 60000 x 60000 pixels, more than a file of"},
        {"above --max-pixels",
         nullptr,
         {"auto", "small.pgm", "--max-pixels", "850", "-o", "OUT"},
         1,
         "small.pgm: 37 x 23 pixels is more than the limit of 850 (--max-pixels)"},
        {"--max-pixels beyond the driver",
         nullptr,
         {"auto", "small.pgm", "--max-pixels", "4294967296", "-o", "OUT"},
         2,
         "--max-pixels: 4294967296 is out of range"},
        {"raw length against --width",
         nullptr,
         {"auto", "small.raw", "--width", "10", "-o", "OUT"},
         1,
         "small.raw: length 851 bytes does not match --width 10"},
        {"a FIFO, which no one writes to",
         [](const CliTest &t) { mkfifo(t.Work("fifo.png").c_str(), 0644); },
         {"auto", "fifo.png", "-o", "OUT"},
         1,
         "fifo.png: is not a regular file"},
        {"output name is a FIFO",
         [](const CliTest &t) { mkfifo(t.Out("small-bw.raw").c_str(), 0644); },
         {"binarize", "small.raw", "-t", "9", "-o", "OUT", "--raw", "{stem}-bw.raw"},
         1,
         "small-bw.raw: is a device, FIFO or socket, not a file"},
        {"output folder below a file",
         [](const CliTest &t) { WriteFile(t.Out("afile"), Bytes{1}); },
         {"auto", "small.raw", "-o", "OUT/afile/sub", "--raw", "{stem}-bw.raw"},
         1,
         "/out/afile/sub: cannot create the output folder: Not a directory"},
        {"output name is a folder",
         [](const CliTest &t) { mkdir(t.Out("small-bw.raw").c_str(), 0755); },
         {"binarize", "small.raw", "-t", "9", "-o", "OUT", "--raw", "{stem}-bw.raw"},
         1,
         "small-bw.raw: is a directory, cannot write a file there"},
        {"threshold not a number",
         nullptr,
         {"binarize", "small.raw", "-t", "ten", "-o", "OUT"},
         2,
         "--threshold: 'ten' is not a whole number"},
        {"threshold beyond int",
         nullptr,
         {"binarize", "small.raw", "-t", "2147483648", "-o", "OUT"},
         2,
         "--threshold: 2147483648 is out of range"},
        {"threshold missing",
         nullptr,
         {"binarize", "small.raw", "-o", "OUT"},
         2,
         "--threshold is required"},
        {"width zero",
         nullptr,
         {"auto", "small.raw", "--width", "0", "-o", "OUT"},
         2,
         "--width: 0 is out of range"},
        {"empty raw name",
         nullptr,
         {"auto", "small.raw", "--raw", "", "-o", "OUT"},
         2,
         "--raw: the name is empty"},
        {"one name for several images",
         nullptr,
         {"auto", "small.raw", "small.pgm", "--curve", "c.csv", "-o", "OUT"},
         2,
         "--curve: 'c.csv' would be written for each of the 2 images"},
        {"unknown method",
         nullptr,
         {"auto", "small.raw", "--method", "best", "-o", "OUT"},
         2,
         "--method: best not in {auto,driver,otsu,sauvola}"},
        {"Sauvola's window too small",
         nullptr,
         {"auto", "small.raw", "--window", "3", "-o", "OUT"},
         2,
         "--window: Value 3 not in range 5 to 4001"},
        {"map of unknown format",
         nullptr,
         {"auto", "small.raw", "--map", "m.jpg", "-o", "OUT"},
         2,
         "--map: 'm.jpg' must end in .png, .pbm, .tif or .pdf"},
        {"--no-map and nothing else asked for",
         nullptr,
         {"binarize", "small.pgm", "-t", "9", "--no-map", "-o", "OUT"},
         2,
         "--no-map: nothing would be written"},
        {"a raw image without --width and nothing else asked for",
         nullptr,
         {"auto", "small.raw", "--pdf", "all.pdf", "-o", "OUT"},
         2,
         "nothing would be written: a raw image without --width has no map picture"},
        {"PDF of another format",
         nullptr,
         {"auto", "small.pgm", "--pdf", "all.tif", "-o", "OUT"},
         2,
         "--pdf: 'all.tif' must end in .pdf"},
        {"PDF of the run named for an input",
         nullptr,
         {"auto", "small.pgm", "--pdf", "{stem}.pdf", "-o", "OUT"},
         2,
         "--pdf: '{stem}.pdf' is one file for the whole run, so {stem} has no value there"},
        {"PDF of the run on the map's name",
         nullptr,
         {"auto", "small.pgm", "--map", "all.pdf", "--pdf", "all.pdf", "-o", "OUT"},
         2,
         "/all.pdf: two outputs would be written to this name"},
        {"no subcommand", nullptr, {"small.raw"}, 2, ""},
    };
    Write("small.raw", small);
    Write("small.pgm", PgmBytes(SmallImage()));
    Write("small.grey", small);
    Write("scan.png", AsBytes("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n"));
    Write("noise.png", Bytes{0x00, 0xc9, 0x5d, 0x11, 0x80, 0x07, 0xfe, 0x42, 0x13, 0x37, 0x00});
    Write("notes.tif", AsBytes("Scanned on Tuesday; see the folder.\n"));
    Write("empty.png", Bytes());
    Write("bomb.png", BombPng());
    Bytes shortPgm = PgmBytes(SmallImage());
    shortPgm.resize(shortPgm.size() - 51);
    Write("short.pgm", shortPgm);
    Write("short.png", TruncatedPng(*this));

    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Out());
        mkdir(Out().c_str(), 0755);
        if (c.setup) {
            c.setup(*this);
        }
        std::vector<std::string> args = c.args;
        for (std::string &arg : args) {
            if (arg.rfind("OUT", 0) == 0) {
                arg = Out() + arg.substr(3);
            }
        }
        const std::vector<std::string> before = ListFolder(Out());
        const Result r = Run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ListFolder(Out()), before) << "nothing may be written";
    }
}

TEST_F(CliErrorTest, UnreadableFile) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads files whatever their permissions";
    }
    Write("locked.raw", Bytes(10, 1));
    chmod(Work("locked.raw").c_str(), 0);
    const Result r = Run({"auto", "locked.raw", "-o", Out(), "--raw", "{stem}-bw.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("locked.raw: cannot open: Permission denied"), std::string::npos) << r.err;
    EXPECT_TRUE(ListFolder(Out()).empty());
}

TEST_F(CliErrorTest, AFailedImageDoesNotStopTheOthers) {
    Write("good.raw", SmallImage().pixels);
    const Result r = Run({"binarize", "missing.raw", "good.raw", "-t", "128", "-o", Out(), "--raw",
                          "{stem}-bw.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.raw: cannot open"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 of 2 images failed"), std::string::npos) << r.err;
    EXPECT_EQ(Outputs(Out()), std::vector<std::string>{"good-bw.raw"});
}

#ifdef VELLORIS_FAIL_SIZE_PRELOAD
// Sets an environment variable for the object's lifetime (the tool inherits the environment).
class EnvironmentSetting {
  public:
    EnvironmentSetting(const char *name, const std::string &value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~EnvironmentSetting() { unsetenv(name_); }
    EnvironmentSetting(const EnvironmentSetting &) = delete;
    EnvironmentSetting &operator=(const EnvironmentSetting &) = delete;

  private:
    const char *name_;
};

// The tool under a heap that refuses blocks of exactly the size of a.raw's sweep working block:
// AutoThreshold refuses that page, which the tool reports as failed, and b.raw (another size,
// another block) is still done, with the summary naming the failure.
TEST_F(CliErrorTest, APageWhoseSweepRunsOutOfMemoryFailsAndTheOthersGoOn) {
    const Bytes a = testsupport::Random(64 * 64, 11, 256);
    const Grey b = SmallImage();
    Write("a.raw", a);
    Write("b.raw", b.pixels);
    const size_t workspace = velloris::SweepWorkspaceBytes(static_cast<uint32_t>(a.size()), 1);
    ASSERT_NE(workspace, velloris::SweepWorkspaceBytes(static_cast<uint32_t>(b.pixels.size()), 1));
    EnvironmentSetting preload("LD_PRELOAD", VELLORIS_FAIL_SIZE_PRELOAD);
    {
        // A size that no block of the run has: the heap refuses nothing.
        EnvironmentSetting failing("VELLORIS_TEST_FAIL_BYTES", std::to_string(workspace + 1));
        const Result r = Run(
            {"auto", "a.raw", "b.raw", "-o", Out(), "--threads", "1", "--raw", "{stem}-bw.raw"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Outputs(Out()), (std::vector<std::string>{"a-bw.raw", "b-bw.raw"}));
        for (const std::string &name : Outputs(Out())) {
            ASSERT_EQ(std::remove(Out(name).c_str()), 0);
        }
    }
    EnvironmentSetting failing("VELLORIS_TEST_FAIL_BYTES", std::to_string(workspace));
    const Result r =
        Run({"auto", "a.raw", "b.raw", "-o", Out(), "--threads", "1", "--raw", "{stem}-bw.raw"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("a.raw: the driver ran out of memory measuring the size curve"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 of 2 images failed"), std::string::npos) << r.err;
    EXPECT_EQ(Outputs(Out()), std::vector<std::string>{"b-bw.raw"});
}
#endif

// An uncompressed 8-bit grey TIFF, one strip, whose header claims `width` x `height` pixels and
// whose file holds `stored` bytes of samples.
Bytes UncompressedTiff(uint32_t width, uint32_t height, uint32_t stored) {
    const uint16_t entries[][2] = {{256, 4}, {257, 4}, {258, 3}, {259, 3}, {262, 3},
                                   {273, 4}, {277, 3}, {278, 4}, {279, 4}};
    const uint32_t dataAt = 8 + 2 + 12 * 9 + 4;
    const uint32_t values[] = {width, height, 8, 1, 1, dataAt, 1, height, width * height};
    Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0};
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            tiff.push_back(static_cast<unsigned char>(value >> (8 * i)));
        }
    };
    for (std::size_t i = 0; i < 9; ++i) {
        put(entries[i][0], 2);
        put(entries[i][1], 2);
        put(1, 4);
        put(values[i], 4);  // a SHORT sits in the low bytes, little-endian
    }
    put(0, 4);  // no next page
    tiff.resize(tiff.size() + stored, 0x80);
    return tiff;
}

// A grey JPEG written by hand with the shortest codes there are: one Huffman code of one bit for
// a DC difference of 0 and, when sequential, one for the end of block, so each 8 x 8 block takes
// two bits (one in a progressive file's only scan, the DC one). `blockBits` bits of data are
// written for each of the blocks the header's size needs, fewer than that for a forged header.
Bytes LeanJpeg(uint16_t width, uint16_t height, bool progressive, double blockBits) {
    Bytes jpeg = {0xFF, 0xD8};
    auto segment = [&](unsigned char marker, const Bytes &payload) {
        jpeg.push_back(0xFF);
        jpeg.push_back(marker);
        const std::size_t length = payload.size() + 2;
        jpeg.push_back(static_cast<unsigned char>(length >> 8));
        jpeg.push_back(static_cast<unsigned char>(length));
        jpeg.insert(jpeg.end(), payload.begin(), payload.end());
    };
    Bytes quantisation = {0x00};
    quantisation.resize(65, 1);
    segment(0xDB, quantisation);
    segment(
        progressive ? 0xC2 : 0xC0,
        {8, static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
         static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width), 1, 1, 0x11, 0});
    Bytes oneCode = {0x00, 1};  // table class and number, then 1 code of length 1
    oneCode.resize(17, 0);
    oneCode.push_back(0x00);  // its value: DC category 0, or AC end of block
    segment(0xC4, oneCode);
    if (!progressive) {
        oneCode[0] = 0x10;
        segment(0xC4, oneCode);
    }
    segment(0xDA, {1, 1, 0x00, 0, static_cast<unsigned char>(progressive ? 0 : 63), 0});
    const uint64_t blocks = (width + 7u) / 8u * ((height + 7u) / 8u);
    jpeg.resize(
        jpeg.size() + static_cast<std::size_t>((static_cast<double>(blocks) * blockBits + 7) / 8),
        0x00);  // every code is 0
    jpeg.push_back(0xFF);
    jpeg.push_back(0xD9);
    return jpeg;
}

// A 16 x 16 grey progressive JPEG of one DC scan and `scans - 1` AC scans of the same
// coefficients, each coding its four blocks with a one-bit end of block: every pixel is 128.
Bytes ManyScansJpeg(int scans) {
    Bytes jpeg = {0xFF, 0xD8};
    auto segment = [&](unsigned char marker, const Bytes &payload) {
        jpeg.insert(jpeg.end(),
                    {0xFF, marker, static_cast<unsigned char>((payload.size() + 2) >> 8),
                     static_cast<unsigned char>(payload.size() + 2)});
        jpeg.insert(jpeg.end(), payload.begin(), payload.end());
    };
    Bytes quantisation = {0x00};
    quantisation.resize(65, 1);
    segment(0xDB, quantisation);
    segment(0xC2, {8, 0, 16, 0, 16, 1, 1, 0x11, 0});
    for (const int table : {0x00, 0x10}) {  // DC and AC: one code of one bit, 0
        Bytes oneCode = {static_cast<unsigned char>(table), 1};
        oneCode.resize(17, 0);
        oneCode.push_back(0x00);
        segment(0xC4, oneCode);
    }
    for (int scan = 0; scan < scans; ++scan) {
        const bool dc = scan == 0;
        segment(0xDA, {1, 1, 0x00, static_cast<unsigned char>(dc ? 0 : 1),
                       static_cast<unsigned char>(dc ? 0 : 63), 0});
        jpeg.push_back(0x0F);  // four codes of 0, padded with ones
    }
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}

// An arithmetic-coded JPEG (SOF9) of a header alone, claiming `width` x `height` grey pixels.
Bytes ArithmeticJpeg(uint16_t width, uint16_t height) {
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    jpeg.resize(jpeg.size() + 64, 1);
    jpeg.insert(jpeg.end(),
                {0xFF, 0xC9, 0, 11, 8, static_cast<unsigned char>(height >> 8),
                 static_cast<unsigned char>(height), static_cast<unsigned char>(width >> 8),
                 static_cast<unsigned char>(width), 1, 1, 0x11, 0});
    jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0, 0x00, 0xFF, 0xD9});
    return jpeg;
}

// An RLE8 BMP of `width` x `height` pixels whose runs end the bitmap at once.
Bytes RleBmp(uint32_t width, uint32_t height) {
    Bytes bmp = {'B', 'M'};
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            bmp.push_back(static_cast<unsigned char>(value >> (8 * i)));
        }
    };
    put(14 + 40 + 8 + 2, 4);
    put(0, 4);
    put(14 + 40 + 8, 4);
    for (const uint32_t field : {40u, width, height}) {
        put(field, 4);
    }
    put(1, 2);
    put(8, 2);
    for (const uint32_t field : {1u, 2u, 0u, 0u, 2u, 0u}) {
        put(field, 4);
    }
    put(0x00000000, 4);  // black
    put(0x00FFFFFF, 4);  // white
    put(0x0100, 2);      // end of bitmap
    return bmp;
}

// A GIF of one black pixel at the corner of a logical screen of `width` x `height`.
Bytes PixelInScreenGif(uint32_t width, uint32_t height) {
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
    for (const uint32_t side : {width, height}) {
        gif.push_back(static_cast<unsigned char>(side));
        gif.push_back(static_cast<unsigned char>(side >> 8));
    }
    // Two global colours, black and white; the image 1 x 1 at 0, 0; LZW codes of 3 bits:
    // clear, index 0, end.
    gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255,  0x2C, 0, 0,   0,
                           0,    1, 0, 1, 0, 0, 2,   2,   0x44, 0x01, 0, 0x3B});
    return gif;
}

// Decoding takes time in proportion to a JPEG's scans, each over the whole image; a few bytes
// of a file whose size bounds nothing can claim any size. Both are refused from the header.
TEST_F(CliErrorTest, HostileHeadersAreRefusedBeforeDecoding) {
    std::vector<std::tuple<std::string, Bytes, std::vector<std::string>, std::string>> cases = {
        {"scans.jpg", ManyScansJpeg(301), {}, "a JPEG of 301 scans, more than the 300"},
        {"scans-20001.jpg", ManyScansJpeg(20001), {}, "a JPEG of 20001 scans"},
        {"arithmetic.jpg",
         ArithmeticJpeg(50000, 50000),
         {},
         "50000 x 50000 pixels is more than the limit of 536870912 for a JPEG of arithmetic "
         "or lossless coding, whose size bounds nothing (--max-pixels raises it)"},
        {"rle.bmp",
         RleBmp(30000, 20000),
         {},
         "30000 x 20000 pixels is more than the limit of 536870912 for a run-length coded "
         "BMP"},
        {"screen.gif",
         PixelInScreenGif(60000, 60000),
         {},
         "60000 x 60000 pixels is more than the limit of 536870912 for a GIF whose screen is "
         "larger than its image"},
        {"arithmetic-lowered.jpg",
         ArithmeticJpeg(2000, 1000),
         {"--max-pixels", "1999999"},
         "2000 x 1000 pixels is more than the limit of 1999999 (--max-pixels)"},
    };
    Bytes jpegBmp = RleBmp(4, 4);
    jpegBmp[30] = 4;  // compression 4: a JPEG inside
    cases.emplace_back("jpeg.bmp", jpegBmp, std::vector<std::string>{},
                       "a BMP of compression 4 (JPEG), which is not read");
    for (const auto &[name, bytes, options, message] : cases) {
        SCOPED_TRACE(name);
        Write(name, bytes);
        std::vector<std::string> args = {"auto", name, "-o", Out()};
        args.insert(args.end(), options.begin(), options.end());
        const Result r = Run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(name + ": " + message), std::string::npos) << r.err;
        EXPECT_TRUE(ListFolder(Out()).empty());
    }
    // At the bound the scans are decoded: every pixel is 128.
    Write("scans-300.jpg", ManyScansJpeg(300));
    const Result r = Run({"binarize", "scans-300.jpg", "-t", "128", "--no-map", "-o", Out(),
                          "--raw", "{stem}-bw.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Out("scans-300-bw.raw")), ExpectedByteMap(Bytes(256, 128), 128));
}

// Files of a few hundred bytes whose headers claim up to 60000 x 60000 pixels; decoding any of
// them would take 400 MB to 3.6 GB or more, and the header checks refuse them before.
// A file's name may hold control characters; the tool shows each as '?', so that a name cannot
// drive the terminal, in what it prints, its progress lines and its errors.
TEST_F(CliErrorTest, NamesReachTheTerminalWithoutControlCharacters) {
    Write("page\x1b[2J\x1b]0;x\x07.raw", SmallImage().pixels);
    Write(
        "next\xc2\x9b"
        "31m.raw",
        SmallImage().pixels);
    const Result r = Run({"binarize", "page\x1b[2J\x1b]0;x\x07.raw", "gone\r\n.raw",
                          "next\xc2\x9b"
                          "31m.raw",
                          "-t", "128", "-o", Out(), "--raw", "{stem}-bw.raw"});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string *text : {&r.out, &r.err}) {
        EXPECT_EQ(std::count_if(text->begin(), text->end(),
                                [](char c) {
                                    const auto u = static_cast<unsigned char>(c);
                                    return (u < 0x20 && u != '\n') || u == 0x7F;
                                }),
                  0)
            << *text;
        EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos) << *text;
    }
    EXPECT_NE(r.out.find("page?[2J?]0;x?.raw: raw, 851 pixels"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("velloris: gone??.raw: cannot open"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("velloris: [3/3] next?31m.raw: ok"), std::string::npos) << r.err;
}

TEST_F(CliErrorTest, BombsAreRefusedInBoundedMemory) {
    // The smaller ones pass the memory check on a machine of a few GB, so that only the check
    // against the file's size stands between them and the decoder.
    const std::vector<std::tuple<std::string, Bytes, std::string>> bombs = {
        {"bomb.png", BombPng(), "60000 x 60000"},
        {"bomb.tif", UncompressedTiff(60000, 60000, 16), "60000 x 60000"},
        {"bomb-20000.tif", UncompressedTiff(20000, 20000, 16), "20000 x 20000"},
        {"bomb.jpg", LeanJpeg(60000, 60000, false, 0.0001), "60000 x 60000"},
        {"bomb-30000.jpg", LeanJpeg(30000, 30000, false, 0.001), "30000 x 30000"},
        {"bomb-progressive.jpg", LeanJpeg(60000, 60000, true, 0.0001), "60000 x 60000"},
        {"bomb-progressive-30000.jpg", LeanJpeg(30000, 30000, true, 0.001), "30000 x 30000"},
    };
    for (const auto &[name, bytes, size] : bombs) {
        SCOPED_TRACE(name);
        Write(name, bytes);
        const Result r = Run({"auto", name, "-o", Out()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(name + ": claims " + size + " pixels, more than a file of " +
                             std::to_string(bytes.size()) + " bytes can hold"),
                  std::string::npos)
            << r.err;
        EXPECT_LT(r.maxRssKib, 100 * 1024) << "peak resident memory in KiB";
        EXPECT_TRUE(ListFolder(Out()).empty());
    }
}

// Files that hold just what their size needs load: the JPEGs at the fewest bits per block there
// can be, the TIFF with every sample. With a fifth of the JPEG's data missing, or the TIFF's
// samples, the header claims more than the file can hold.
TEST_F(CliErrorTest, FilesThatHoldTheirSizeLoad) {
    const uint16_t w = 1000, h = 600;  // not whole blocks
    struct Case {
        std::string name;
        Bytes whole;
        Bytes cut;
        unsigned char grey;  // every pixel decodes to it
    };
    const Bytes sequential = LeanJpeg(w, h, false, 2);
    const Bytes progressive = LeanJpeg(w, h, true, 1);
    const std::vector<Case> cases = {
        // DC 0 is grey 128 after the level shift.
        {"lean.jpg", sequential, LeanJpeg(w, h, false, 2 * 0.8), 128},
        {"lean-progressive.jpg", progressive, LeanJpeg(w, h, true, 0.8), 128},
        {"whole.tif", UncompressedTiff(w, h, uint32_t{w} * h), UncompressedTiff(w, h, 0), 0x80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Out());
        mkdir(Out().c_str(), 0755);
        Write(c.name, c.whole);
        const Result r = Run(
            {"binarize", c.name, "-t", "128", "--no-map", "-o", Out(), "--raw", "{stem}-bw.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string stem = std::filesystem::path(c.name).stem().string();
        EXPECT_EQ(ReadFile(Out(stem + "-bw.raw")),
                  ExpectedByteMap(Bytes(std::size_t{w} * h, c.grey), 128));
        Write("cut-" + c.name, c.cut);
        const Result cut = Run({"binarize", "cut-" + c.name, "-t", "128", "-o", Out()});
        EXPECT_EQ(cut.status, 1);
        EXPECT_NE(cut.err.find("claims 1000 x 600 pixels, more than a file of"), std::string::npos)
            << cut.err;
    }
}

// ---- Pages, TIFF maps, batches --------------------------------------------------------------

struct TiffPage {
    Grey grey;
    float dpi = 0;  // 0: no resolution tags
};

// An 8-bit grey TIFF of several pages written with libtiff here, independently of the tool.
void WriteGreyTiff(const std::string &path, const std::vector<TiffPage> &pages) {
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    for (const TiffPage &page : pages) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.grey.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.grey.height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8);
        if (page.dpi > 0) {
            TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            TIFFSetField(tiff, TIFFTAG_XRESOLUTION, page.dpi);
            TIFFSetField(tiff, TIFFTAG_YRESOLUTION, page.dpi);
        }
        for (uint32_t y = 0; y < page.grey.height; ++y) {
            Bytes row(
                page.grey.pixels.begin() + static_cast<std::ptrdiff_t>(y * page.grey.width),
                page.grey.pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * page.grey.width));
            ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
        }
        ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
    }
    TIFFClose(tiff);
}

struct BitTiffPage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t compression = 0;
    uint16_t photometric = 0;
    uint16_t bits = 0;
    float xDpi = 0;
    float yDpi = 0;
    Bytes pixels;  // one byte per pixel, 0xFF white
};

// Every page of a bilevel TIFF, read with libtiff: rows decoded by libtiff's own Group 4 decoder.
std::vector<BitTiffPage> ReadBitTiff(const std::string &path) {
    std::vector<BitTiffPage> pages;
    TIFF *tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr) << path;
    if (tiff == nullptr) {
        return pages;
    }
    do {
        BitTiffPage page;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &page.height);
        TIFFGetField(tiff, TIFFTAG_COMPRESSION, &page.compression);
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &page.photometric);
        TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &page.bits);
        TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &page.xDpi);
        TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &page.yDpi);
        Bytes row(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
        for (uint32_t y = 0; y < page.height; ++y) {
            EXPECT_EQ(TIFFReadScanline(tiff, row.data(), y, 0), 1);
            for (uint32_t x = 0; x < page.width; ++x) {
                const bool one = ((row[x / 8] >> (7 - x % 8)) & 1) != 0;
                const bool white = page.photometric == PHOTOMETRIC_MINISWHITE ? !one : one;
                page.pixels.push_back(white ? 0xFF : 0x00);
            }
        }
        pages.push_back(page);
    } while (TIFFReadDirectory(tiff) == 1);
    TIFFClose(tiff);
    return pages;
}

// Two pages of different sizes and resolutions.
std::vector<TiffPage> TwoPages() {
    const Grey sample = DecodePng(VELLORIS_SAMPLE);
    std::vector<TiffPage> pages(2);
    for (std::size_t i = 0; i < 2; ++i) {
        Grey &grey = pages[i].grey;
        grey.width = i == 0 ? 203 : 150;
        grey.height = i == 0 ? 117 : 90;
        const uint32_t top = i == 0 ? 300 : 700;
        for (uint32_t y = 0; y < grey.height; ++y) {
            for (uint32_t x = 0; x < grey.width; ++x) {
                grey.pixels.push_back(sample.pixels[(top + y) * sample.width + 100 + x]);
            }
        }
    }
    pages[0].dpi = 200;
    pages[1].dpi = 0;
    return pages;
}

// A TIFF of many pages is read page by page from one walk of its directories: every page.
TEST_F(CliTest, EveryPageOfALongTiffIsRead) {
    std::vector<TiffPage> pages(200);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        pages[i].grey = Grey{3, 2, Bytes(6, static_cast<unsigned char>(i % 251))};
    }
    WriteGreyTiff(Work("long.tif"), pages);
    const Result r = Run({"binarize", "long.tif", "-t", "128", "--no-map", "--raw",
                          "{stem}-{page}.raw", "--summary", "s.csv", "-o", Out(), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = ParseCsv(AsText(ReadFile(Out("s.csv"))));
    ASSERT_EQ(lines.size(), pages.size() + 1);
    const auto status = static_cast<std::size_t>(
        std::find(lines[0].begin(), lines[0].end(), "status") - lines[0].begin());
    ASSERT_LT(status, lines[0].size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        char number[24];
        std::snprintf(number, sizeof number, "%03zu", i + 1);
        EXPECT_EQ(ReadFile(Out(std::string("long-") + number + ".raw")),
                  ExpectedByteMap(pages[i].grey.pixels, 128))
            << "page " << i + 1;
        EXPECT_EQ(lines[i + 1][status], "ok");
    }
}

// The pages of one map file wait for its last page before they are recorded: however many they
// are, they hold no open file meanwhile, so a long input is mapped under a low limit on open files.
TEST_F(CliTest, ALongInputsMapIsMadeUnderALowLimitOnOpenFiles) {
    std::vector<TiffPage> pages(200);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        pages[i].grey = Grey{3, 2, Bytes(6, static_cast<unsigned char>(i % 251))};
    }
    WriteGreyTiff(Work("long.tif"), pages);
    const Result r = RunCli(Work(),
                            {"binarize", "long.tif", "-t", "128", "--map", "{stem}-bw.tif",
                             "--summary", "s.csv", "-o", Out(), "--quiet"},
                            "", "", {"sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ParseCsv(AsText(ReadFile(Out("s.csv")))).size(), pages.size() + 1);
    std::size_t records = 0;
    for (const std::string &name : ListFolder(Out(".velloris"))) {
        records += name.ends_with(".rec") ? 1u : 0u;
    }
    EXPECT_EQ(records, pages.size());
    TIFF *tiff = TIFFOpen(Out("long-bw.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tiff), pages.size());
    TIFFClose(tiff);
}

TEST_F(CliTest, TiffMapHoldsEveryPageAsGroup4WithTheInputsResolution) {
    const std::vector<TiffPage> pages = TwoPages();
    WriteGreyTiff(Work("scan.tif"), pages);
    const Result r = Run({"auto", "scan.tif", "-o", Out(), "--method", "driver", "--map",
                          "{stem}-map.tif", "--raw", "{stem}-bw.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Outputs(Out()),
              (std::vector<std::string>{"scan-bw-1.raw", "scan-bw-2.raw", "scan-map.tif"}));
    const std::vector<BitTiffPage> maps = ReadBitTiff(Out("scan-map.tif"));
    ASSERT_EQ(maps.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const DriverRun driver = RunDriver(pages[i].grey.pixels, std::nullopt);
        EXPECT_EQ(maps[i].width, pages[i].grey.width);
        EXPECT_EQ(maps[i].height, pages[i].grey.height);
        EXPECT_EQ(maps[i].compression, COMPRESSION_CCITTFAX4);
        EXPECT_EQ(maps[i].photometric, PHOTOMETRIC_MINISWHITE);
        EXPECT_EQ(maps[i].bits, 1);
        EXPECT_EQ(maps[i].xDpi, pages[i].dpi);
        EXPECT_EQ(maps[i].yDpi, pages[i].dpi);
        EXPECT_EQ(maps[i].pixels, driver.byteMap);
        EXPECT_EQ(ReadFile(Out("scan-bw-" + std::to_string(i + 1) + ".raw")), driver.byteMap);
    }
}

// The read calls a run of the tool in `folder` made, as the kernel counts them (/proc's syscr),
// taken from the finished process before it is reaped; nullopt where the kernel keeps no count.
// `status` is its exit status.
std::optional<uint64_t> ReadCallsOfRun(const std::string &folder,
                                       const std::vector<std::string> &args, int *status) {
    *status = -1;
    const pid_t pid = StartCli(folder, args, "", -1, folder + "/../cli-stdout.txt",
                               folder + "/../cli-stderr.txt");
    if (pid <= 0) {
        return std::nullopt;
    }
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    std::optional<uint64_t> calls;
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        uint64_t value = 0;
        io >> value;
        if (key == "syscr:") {
            calls = value;
        }
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return calls;
}

// A TIFF map takes each page without reading back the pages before it, so that its time grows
// with its pages alone (opening the file again for each page had libtiff walk the whole chain of
// directories to link the new one: 10000 pages took a minute). The kernel's count of the tool's
// read calls stands for the work, whatever the machine's speed: 8 times the pages, at most 8
// times the reads.
TEST_F(CliTest, TiffMapOfManyPagesIsNotReadBackPageByPage) {
    std::map<std::size_t, uint64_t> reads;
    for (const std::size_t count : {std::size_t{20}, std::size_t{160}}) {
        SCOPED_TRACE(count);
        std::vector<TiffPage> pages(count);
        for (std::size_t i = 0; i < count; ++i) {
            pages[i].grey = Grey{5, 3, Bytes(15, static_cast<unsigned char>(i * 37 % 256))};
        }
        const std::string name = "pages" + std::to_string(count);
        WriteGreyTiff(Work(name + ".tif"), pages);
        int status = 0;
        const std::optional<uint64_t> calls =
            ReadCallsOfRun(Work(),
                           {"binarize", name + ".tif", "-t", "128", "--map", "{stem}-map.tif", "-o",
                            Out(), "--quiet"},
                           &status);
        ASSERT_EQ(status, 0);
        if (!calls) {
            GTEST_SKIP() << "the kernel keeps no count of a process's read calls";
        }
        reads[count] = *calls;
        const std::vector<BitTiffPage> maps = ReadBitTiff(Out(name + "-map.tif"));
        ASSERT_EQ(maps.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(maps[i].pixels, Bytes(15, i * 37 % 256 > 127 ? 0xFF : 0x00)) << i;
        }
    }
    EXPECT_LE(reads[160], 8 * reads[20]) << reads[20] << " read calls for 20 pages";
}

// What a command printed on its standard output, and its exit status; the command is run by the
// shell with its standard error discarded.
std::pair<int, std::string> Capture(const std::string &command) {
    std::string out;
    std::FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return {-1, out};
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A binary PGM (P5, maximum 255) as pdftoppm -gray writes it; width 0 when it is not one.
Grey ParsePgm(const Bytes &file) {
    Grey grey;
    std::istringstream header(
        AsText(Bytes(file.begin(), file.begin() + std::min<std::ptrdiff_t>(64, std::ssize(file)))));
    std::string magic;
    int maximum = 0;
    header >> magic >> grey.width >> grey.height >> maximum;
    const auto start = static_cast<std::size_t>(header.tellg()) + 1;
    if (magic != "P5" || maximum != 255 ||
        file.size() != start + static_cast<std::size_t>(grey.width) * grey.height) {
        return Grey{};
    }
    grey.pixels.assign(file.begin() + static_cast<std::ptrdiff_t>(start), file.end());
    return grey;
}

// Two pages of the sample's text at sizes that are whole points at their dpi (200, and none
// known, taken as 300), so that a PDF page is the map's size exactly.
std::vector<TiffPage> WholePointPages() {
    std::vector<TiffPage> pages = TwoPages();
    const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{200, 125}, {150, 100}};
    const Grey sample = DecodePng(VELLORIS_SAMPLE);
    for (std::size_t i = 0; i < 2; ++i) {
        Grey cut{sizes[i].first, sizes[i].second, {}};
        for (uint32_t y = 0; y < cut.height; ++y) {
            for (uint32_t x = 0; x < cut.width; ++x) {
                cut.pixels.push_back(sample.pixels[(300 + 400 * i + y) * sample.width + 100 + x]);
            }
        }
        pages[i].grey = cut;
    }
    return pages;
}

// What a page of a PDF of maps must be: the grey page it was made from, its dpi (0: none known)
// and the map the driver makes of it.
struct PdfPageWanted {
    const Grey *grey;
    float dpi;
    Bytes map;
};

// Checks `pdf` with poppler: pdfinfo for the page count and each page's size (the map's at its
// dpi, 300 when none is known), pdfimages for a Group 4 image of the map's size on each page, and
// each page rendered at its dpi equal to the wanted map pixel for pixel.
void ExpectPdfPages(const std::string &pdf, const std::vector<PdfPageWanted> &pages,
                    const std::string &renderStem) {
    const auto [infoStatus, info] = Capture("pdfinfo -f 1 -l 99 '" + pdf + "'");
    ASSERT_EQ(infoStatus, 0) << info;
    EXPECT_NE(info.find("Pages:           " + std::to_string(pages.size()) + "\n"),
              std::string::npos)
        << info;
    const auto [imagesStatus, images] = Capture("pdfimages -list '" + pdf + "'");
    ASSERT_EQ(imagesStatus, 0);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        const Grey &grey = *pages[i].grey;
        const int dpi = pages[i].dpi > 0 ? static_cast<int>(pages[i].dpi) : 300;
        char size[96];
        std::snprintf(size, sizeof size, "Page    %zu size:  %g x %g pts", i + 1,
                      grey.width * 72.0 / dpi, grey.height * 72.0 / dpi);
        EXPECT_NE(info.find(size), std::string::npos) << size << "\n" << info;
        std::istringstream lines(images);
        std::string line;
        bool found = false;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::size_t page = 0;
            int number = 0;
            std::string type;
            uint32_t width = 0;
            uint32_t height = 0;
            std::string color, components, bits, encoding;
            if (words >> page >> number >> type >> width >> height >> color >> components >> bits >>
                    encoding &&
                page == i + 1) {
                found = true;
                EXPECT_EQ(width, grey.width);
                EXPECT_EQ(height, grey.height);
                EXPECT_EQ(bits, "1");
                EXPECT_EQ(encoding, "ccitt");
            }
        }
        EXPECT_TRUE(found) << images;
        const std::string stem = renderStem + "-" + std::to_string(i + 1);
        const auto [renderStatus, rendered] =
            Capture("pdftoppm -gray -singlefile -r " + std::to_string(dpi) + " -f " +
                    std::to_string(i + 1) + " -l " + std::to_string(i + 1) + " '" + pdf + "' '" +
                    stem + "'");
        ASSERT_EQ(renderStatus, 0) << rendered;
        const Grey page = ParsePgm(ReadFile(stem + ".pgm"));
        EXPECT_EQ(page.width, grey.width);
        EXPECT_EQ(page.height, grey.height);
        EXPECT_EQ(page.pixels, pages[i].map);
    }
}

// A PDF map holds each page of its input as a Group 4 image on a page as large as the map at its
// dpi.
TEST_F(CliTest, PdfMapHoldsEveryPageAsGroup4SizedFromItsDpi) {
    const std::vector<TiffPage> pages = WholePointPages();
    WriteGreyTiff(Work("scan.tif"), pages);
    const Result r =
        Run({"auto", "scan.tif", "-o", Out(), "--method", "driver", "--map", "{stem}-map.pdf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("scan-map.pdf (bit maps of all 2 pages, Group 4 PDF)"), std::string::npos)
        << r.out;
    std::vector<PdfPageWanted> wanted;
    for (const TiffPage &page : pages) {
        wanted.push_back({&page.grey, page.dpi, RunDriver(page.grey.pixels, std::nullopt).byteMap});
    }
    ExpectPdfPages(Out("scan-map.pdf"), wanted, Work("render"));
}

// --pdf: one PDF of every page of every input, in input order, beside the maps. A page that
// fails is left out. A resumed run (--skip-existing) takes a skipped page from its map file
// when that is a PNG or TIFF, which carry the dpi, and works it again when the map is a PBM, so
// that the PDF still covers the whole batch.
TEST_F(CliTest, PdfOfTheRunHoldsEveryPageInInputOrder) {
    const std::vector<TiffPage> pages = WholePointPages();
    WriteGreyTiff(Work("scan.tif"), pages);
    Grey third{250, 175, {}};
    const Grey sample = DecodePng(VELLORIS_SAMPLE);
    for (uint32_t y = 0; y < third.height; ++y) {
        for (uint32_t x = 0; x < third.width; ++x) {
            third.pixels.push_back(sample.pixels[(240 + y) * sample.width + 60 + x]);
        }
    }
    WriteFile(Work("page.pgm"), PgmBytes(third));
    WriteFile(Work("broken.png"), Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
    const std::vector<PdfPageWanted> wanted = {
        {&pages[0].grey, pages[0].dpi, RunDriver(pages[0].grey.pixels, 120).byteMap},
        {&pages[1].grey, pages[1].dpi, RunDriver(pages[1].grey.pixels, 120).byteMap},
        {&third, 0, RunDriver(third.pixels, 120).byteMap}};
    // What the second run does with each summary row: keeps the page from the first run (its
    // map file untouched, its earlier line kept), works it again, or fails it again.
    enum class Resumed { kKept, kRedone, kFailed };
    struct Case {
        std::string map;
        std::string removed;                // a map removed before the second run
        std::vector<std::string> mapFiles;  // each row's map file ("" for none)
        std::vector<Resumed> resumed;
    };
    using R = Resumed;
    const std::vector<Case> cases = {
        {"{stem}-bw.png",
         "scan-bw-1.png",
         {"scan-bw-1.png", "scan-bw-2.png", "", "page-bw.png"},
         {R::kRedone, R::kKept, R::kFailed, R::kKept}},
        {"{stem}.tif",
         "",
         {"scan.tif", "scan.tif", "", "page.tif"},
         {R::kKept, R::kKept, R::kFailed, R::kKept}},
        {"{stem}.pbm",
         "",
         {"scan-1.pbm", "scan-2.pbm", "", "page.pbm"},
         {R::kRedone, R::kRedone, R::kFailed, R::kRedone}},
    };
    const auto inode = [](const std::string &path) -> ino_t {
        struct stat status {};
        return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.map);
        std::filesystem::remove_all(Out());
        mkdir(Out().c_str(), 0755);
        const std::vector<std::string> args = {
            "binarize", "scan.tif", "broken.png", "page.pgm", "-t",        "120",       "-o",
            Out(),      "--map",    c.map,        "--pdf",    "scans.pdf", "--summary", "s.csv"};
        const Result first = Run(args);
        EXPECT_EQ(first.status, 1) << "broken.png fails";
        EXPECT_NE(first.out.find("wrote " + Out("scans.pdf") +
                                 " (bit maps of 3 pages, Group 4 PDF; the pages that failed are "
                                 "left out)"),
                  std::string::npos)
            << first.out;
        ExpectPdfPages(Out("scans.pdf"), wanted, Work("first"));
        ASSERT_EQ(std::remove(Out("scans.pdf").c_str()), 0);
        if (!c.removed.empty()) {
            ASSERT_EQ(std::remove(Out(c.removed).c_str()), 0);
        }
        std::vector<ino_t> before;
        for (const std::string &name : c.mapFiles) {
            before.push_back(name.empty() ? 0 : inode(Out(name)));
        }
        std::vector<std::string> resume = args;
        resume.push_back("--skip-existing");
        const Result second = Run(resume);
        EXPECT_EQ(second.status, 1);
        const auto csv = ParseCsv(AsText(ReadFile(Out("s.csv"))));
        ASSERT_EQ(csv.size(), 5u);
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(csv[i + 1][9], c.resumed[i] == R::kFailed ? "failed" : "ok");
            if (c.resumed[i] == R::kKept) {
                EXPECT_EQ(inode(Out(c.mapFiles[i])), before[i]) << "the map was written again";
            } else if (c.resumed[i] == R::kRedone) {
                EXPECT_NE(inode(Out(c.mapFiles[i])), before[i]) << "the map was not written again";
            }
        }
        ExpectPdfPages(Out("scans.pdf"), wanted, Work("second"));
    }
}

// The byte map (.raw) is written only when --raw names it; the PNG map is the default output
// either way, and the summary's white share is the map's, whichever method made it.
TEST_F(CliTest, TheByteMapIsWrittenOnlyWhenAsked) {
    const Grey text = SampleText([](uint32_t, double v) { return v; });
    EncodePng(Work("page.png"), text, PNG_FORMAT_GRAY);
    for (const char *method : {"driver", "sauvola"}) {
        for (const bool raw : {false, true}) {
            SCOPED_TRACE(std::string(method) + (raw ? " with --raw" : ""));
            std::filesystem::remove_all(Out());
            mkdir(Out().c_str(), 0755);
            std::vector<std::string> args = {"auto",     "page.png", "-o",        Out(),
                                             "--method", method,     "--summary", "s.csv"};
            if (raw) {
                args.insert(args.end(), {"--raw", "{stem}.raw"});
            }
            const Result r = Run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(Outputs(Out()),
                      raw ? (std::vector<std::string>{"page-bw.png", "page.raw", "s.csv"})
                          : (std::vector<std::string>{"page-bw.png", "s.csv"}));
            EXPECT_EQ(r.out.find("binarized raw") != std::string::npos, raw) << r.out;
            const Grey map = DecodePng(Out("page-bw.png"));
            ASSERT_EQ(map.pixels.size(), text.pixels.size());
            const auto line = ParseCsv(AsText(ReadFile(Out("s.csv"))))[1];
            EXPECT_EQ(line[6], method);
            const double white =
                static_cast<double>(std::count(map.pixels.begin(), map.pixels.end(), 0xFF)) /
                static_cast<double>(map.pixels.size());
            EXPECT_NEAR(std::stod(line[8]), white, 5e-7);
            if (raw) {
                EXPECT_EQ(ReadFile(Out("page.raw")), map.pixels);
            }
        }
    }
}

TEST_F(CliTest, PagesGetTheirNumberInOtherOutputNames) {
    WriteGreyTiff(Work("scan.tif"), TwoPages());
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{}, {"scan-bw-1.png", "scan-bw-2.png"}},
        {{"--raw", "{stem}-bw.raw"},
         {"scan-bw-1.png", "scan-bw-1.raw", "scan-bw-2.png", "scan-bw-2.raw"}},
        {{"--map", "p{page}-{stem}.pbm", "--raw", "{stem}.raw", "--curve", "c.csv"},
         {"c-1.csv", "c-2.csv", "p1-scan.pbm", "p2-scan.pbm", "scan-1.raw", "scan-2.raw"}},
        {{"--map", "{stem}-{page}.tif", "--no-map", "--raw", "{stem}-bw.raw"},
         {"scan-bw-1.raw", "scan-bw-2.raw"}},
        {{"--map", "{stem}-{page}.tif", "--raw", "{stem}-bw.raw"},
         {"scan-1.tif", "scan-2.tif", "scan-bw-1.raw", "scan-bw-2.raw"}},
    };
    for (const auto &[extra, names] : cases) {
        SCOPED_TRACE(::testing::PrintToString(extra));
        std::filesystem::remove_all(Out());
        mkdir(Out().c_str(), 0755);
        std::vector<std::string> args = {"auto", "scan.tif", "-o", Out()};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Outputs(Out()), names);
    }
}

// A page's number is added to its output names only once its image is open; those names must
// not replace an input, however it is named, or an output of an earlier image. The image whose
// names clash is not processed and nothing is written for it; the others are.
TEST_F(CliTest, PageNamesNeverReplaceAnInputOrAnotherOutput) {
    const std::vector<TiffPage> pages = TwoPages();
    WriteGreyTiff(Work("scan.tif"), pages);
    const Bytes other = SmallImage().pixels;
    struct Case {
        const char *name;
        std::function<void(const CliTest &)> setup;
        std::vector<std::string> args;  // "OUT" stands for the output folder
        std::string message;
        std::vector<std::string> written;  // what is in the output folder afterwards
        std::vector<std::pair<std::string, Bytes>> contents;
    };
    const Bytes firstPage = ExpectedByteMap(pages[0].grey.pixels, 100);
    const Bytes otherMap = ExpectedByteMap(other, 100);
    const std::vector<Case> cases = {
        {"an earlier image's output",
         [](const CliTest &t) { WriteFile(t.Work("scan-1.pgm"), PgmBytes(SmallImage())); },
         {"binarize", "scan.tif", "scan-1.pgm", "-t", "100", "--raw", "{stem}.raw", "--map",
          "{stem}.png", "-o", "OUT"},
         "scan-1.pgm: not processed, nothing written for it: OUT/scan-1.raw: two outputs would "
         "be written to this name",
         {"scan-1.png", "scan-1.raw", "scan-2.png", "scan-2.raw"},
         {{"scan-1.raw", firstPage}}},
        {"an input spelled another way",
         [&](const CliTest &t) { WriteFile(t.Out("scan-r-1.raw"), other); },
         {"binarize", "scan.tif", "OUT/./scan-r-1.raw", "-t", "100", "--raw", "{stem}-r.raw",
          "--no-map", "-o", "OUT"},
         "scan.tif: not processed, nothing written for it: OUT/scan-r-1.raw: is one of the "
         "input images and would be overwritten",
         {"scan-r-1-r.raw", "scan-r-1.raw"},
         {{"scan-r-1.raw", other}, {"scan-r-1-r.raw", otherMap}}},
        {"an input by another name (a hard link)",
         [&](const CliTest &t) {
             WriteFile(t.Out("scan-bw-1.raw"), other);
             ASSERT_EQ(link(t.Out("scan-bw-1.raw").c_str(), t.Work("linked.raw").c_str()), 0);
         },
         {"binarize", "scan.tif", "linked.raw", "-t", "100", "--no-map", "--raw", "{stem}-bw.raw",
          "-o", "OUT"},
         "scan.tif: not processed, nothing written for it: OUT/scan-bw-1.raw: is one of the "
         "input images and would be overwritten",
         {"linked-bw.raw", "scan-bw-1.raw"},
         {{"scan-bw-1.raw", other}, {"linked-bw.raw", otherMap}}},
        {"a FIFO, which a file renamed into place would replace",
         [](const CliTest &t) { mkfifo(t.Out("scan-bw-2.raw").c_str(), 0644); },
         {"binarize", "scan.tif", "-t", "100", "--raw", "{stem}-bw.raw", "-o", "OUT"},
         "scan.tif: not processed, nothing written for it: OUT/scan-bw-2.raw: is a device, FIFO "
         "or socket, not a file",
         {"scan-bw-2.raw"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Out());
        std::filesystem::remove(Work("linked.raw"));
        mkdir(Out().c_str(), 0755);
        c.setup(*this);
        std::vector<std::string> args = c.args;
        for (std::string &arg : args) {
            if (arg.rfind("OUT", 0) == 0) {
                arg = Out() + arg.substr(3);
            }
        }
        std::string message = c.message;
        for (std::size_t at = message.find("OUT"); at != std::string::npos;
             at = message.find("OUT")) {
            message.replace(at, 3, Out());
        }
        const Result r = Run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(Outputs(Out()), c.written);
        for (const auto &[name, bytes] : c.contents) {
            EXPECT_EQ(ReadFile(Out(name)), bytes) << name;
        }
    }
}

TEST_F(CliTest, SummaryHasALinePerPageAndSkipExistingResumes) {
    WriteGreyTiff(Work("scan.tif"), TwoPages());
    const Grey small = SmallImage();
    WriteFile(Work("small.pgm"), PgmBytes(small));
    WriteFile(Work("broken.png"), Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
    const std::vector<std::string> args = {
        "auto",  "scan.tif", "broken.png", "small.pgm",       "-o",    Out(),          "--summary",
        "s.csv", "--method", "driver",     "--skip-existing", "--raw", "{stem}-bw.raw"};
    const Result first = Run(args);
    EXPECT_EQ(first.status, 1) << "broken.png fails";
    auto csv = ParseCsv(AsText(ReadFile(Out("s.csv"))));
    ASSERT_EQ(csv.size(), 5u);
    EXPECT_EQ(csv[0],
              (std::vector<std::string>{"file", "page", "width", "height", "found", "used",
                                        "method", "otsu", "white_fraction", "status", "message"}));
    const std::vector<TiffPage> pages = TwoPages();
    for (std::size_t i = 0; i < 2; ++i) {
        const DriverRun driver = RunDriver(pages[i].grey.pixels, std::nullopt);
        const std::vector<std::string> &line = csv[1 + i];
        ASSERT_EQ(line.size(), 11u);
        EXPECT_EQ(line[0], "scan.tif");
        EXPECT_EQ(line[1], std::to_string(i + 1));
        EXPECT_EQ(line[2], std::to_string(pages[i].grey.width));
        EXPECT_EQ(line[3], std::to_string(pages[i].grey.height));
        EXPECT_EQ(line[4], std::to_string(driver.found));
        EXPECT_EQ(line[5], std::to_string(driver.found != 0 ? driver.found : 128));
        EXPECT_EQ(line[6], "driver");
        const double white =
            static_cast<double>(std::count(driver.byteMap.begin(), driver.byteMap.end(), 0xFF)) /
            static_cast<double>(driver.byteMap.size());
        EXPECT_NEAR(std::stod(line[8]), white, 5e-7);
        EXPECT_EQ(line[9], "ok");
    }
    EXPECT_EQ(csv[3][0], "broken.png");
    EXPECT_EQ(csv[3][9], "failed");
    EXPECT_NE(csv[3][10].find("broken.png: truncated or damaged PNG"), std::string::npos);
    EXPECT_EQ(csv[4][0], "small.pgm");
    EXPECT_EQ(csv[4][9], "ok");

    // Again: every page whose outputs exist is skipped and keeps the line the first run wrote,
    // from its record; a removed output is made again.
    const auto firstLines = csv;
    const Bytes page2 = ReadFile(Out("scan-bw-2.raw"));
    std::filesystem::remove(Out("scan-bw-1.png"));
    const Result second = Run(args);
    EXPECT_EQ(second.status, 1);
    csv = ParseCsv(AsText(ReadFile(Out("s.csv"))));
    EXPECT_EQ(csv, firstLines);
    EXPECT_TRUE(FileExists(Out("scan-bw-1.png")));
    EXPECT_EQ(ReadFile(Out("scan-bw-2.raw")), page2);
    EXPECT_EQ(second.out.find("small.pgm"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("scan-bw-1.png"), std::string::npos) << second.out;
    EXPECT_FALSE(FileExists(Out("s.csv.journal"))) << "the journal goes once the summary is whole";

    // A record made with other options is not used: the page is made again.
    std::vector<std::string> otsu = args;
    *std::find(otsu.begin(), otsu.end(), "driver") = "otsu";
    EXPECT_EQ(Run(otsu).status, 1);
    csv = ParseCsv(AsText(ReadFile(Out("s.csv"))));
    ASSERT_EQ(csv.size(), 5u);
    for (const std::size_t line : {1u, 2u, 4u}) {
        EXPECT_EQ(csv[line][6], "otsu") << line;
        EXPECT_EQ(csv[line][9], "ok") << line;
    }
    EXPECT_EQ(Run(args).status, 1);
    EXPECT_EQ(ParseCsv(AsText(ReadFile(Out("s.csv")))), firstLines);

    // Outputs without records, as a run that kept none left them: skipped, numbers unknown.
    std::filesystem::remove_all(Out(".velloris"));
    EXPECT_EQ(Run(args).status, 1);
    csv = ParseCsv(AsText(ReadFile(Out("s.csv"))));
    ASSERT_EQ(csv.size(), 5u);
    for (const std::size_t line : {1u, 2u, 4u}) {
        EXPECT_EQ(csv[line][9], "skipped") << line;
        EXPECT_EQ(csv[line][4], "") << line;
        EXPECT_EQ(csv[line][10], "its outputs exist") << line;
    }
    EXPECT_EQ(csv[3][9], "failed");
}

TEST_F(CliTest, QuietLeavesOnlyErrors) {
    WriteFile(Work("small.pgm"), PgmBytes(SmallImage()));
    const Result r = Run({"auto", "small.pgm", "missing.png", "-o", Out(), "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "velloris: missing.png: cannot open: No such file or directory\n"
              "velloris: 1 of 2 images failed\n");
    EXPECT_TRUE(FileExists(Out("small-bw.png")));
}

// Standard error on a terminal: one line redrawn in place, with the count, the file, the rate and
// the time left, and cleared at the end.
TEST_F(CliTest, ProgressOnATerminalIsOneLineRedrawn) {
    const Grey small = SmallImage();
    for (const char *name : {"a.pgm", "b.pgm", "c.pgm"}) {
        WriteFile(Work(name), PgmBytes(small));
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    std::vector<std::string> words = {VELLORIS_CLI, "auto", "a.pgm", "b.pgm", "c.pgm", "-o", Out()};
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, Work().c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VELLORIS_CLI, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::string shown;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) {
            break;  // EIO once the tool has closed the terminal's last descriptor
        }
        shown.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char *text : {"\r\033[K[1/3] a.pgm", "\r\033[K[2/3] b.pgm", "\r\033[K[3/3] c.pgm",
                             "Mpixel/s", " left"}) {
        EXPECT_NE(shown.find(text), std::string::npos) << text << " in " << shown;
    }
    EXPECT_EQ(shown.find('\n'), std::string::npos) << "no line of its own per image";
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "the line is cleared at the end";
}

// The one page record in `folder`'s record folder: its key, or "" when there is not one.
std::string OnlyRecordKey(const std::string &folder) {
    std::vector<std::string> keys;
    for (const std::string &name : ListFolder(folder + "/.velloris")) {
        if (name.ends_with(".rec")) {
            keys.push_back(name.substr(0, name.size() - 4));
        }
    }
    return keys.size() == 1 ? keys[0] : std::string();
}

// The summary's journal and a page's commit marker are files the tool makes: a link planted under
// their names is replaced by a new file, never written through, whether its target exists or not.
TEST_F(CliTest, TheJournalAndTheCommitMarkerAreNeverWrittenThroughALink) {
    WriteFile(Work("a.pgm"), PgmBytes(SmallImage()));
    const std::vector<std::string> args = {"auto", "a.pgm",     "-o",
                                           Out(),  "--summary", Out("run.csv")};
    struct Case {
        const char *name;
        std::function<std::string(const CliTest &)> link;  // where the link goes
        bool targetExists;
    };
    const std::vector<Case> cases = {
        {"the journal", [](const CliTest &t) { return t.Out("run.csv.journal"); }, true},
        {"the journal, to no file", [](const CliTest &t) { return t.Out("run.csv.journal"); },
         false},
        {"a page's commit marker",
         [](const CliTest &t) { return t.Out(".velloris/" + OnlyRecordKey(t.Out()) + ".commit"); },
         true},
        {"a page's commit marker, to no file",
         [](const CliTest &t) { return t.Out(".velloris/" + OnlyRecordKey(t.Out()) + ".commit"); },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Out());
        mkdir(Out().c_str(), 0755);
        std::filesystem::remove(Work("target"));
        ASSERT_EQ(Run(args).status, 0);
        ASSERT_NE(OnlyRecordKey(Out()), "");
        if (c.targetExists) {
            WriteFile(Work("target"), AsBytes("not the tool's\n"));
        }
        const std::string link = c.link(*this);
        ASSERT_EQ(symlink(Work("target").c_str(), link.c_str()), 0) << link;
        const Result r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.targetExists) {
            EXPECT_EQ(AsText(ReadFile(Work("target"))), "not the tool's\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Work("target"))));
        }
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)))
            << "removed at the end of the run or of the commit";
        EXPECT_EQ(ParseCsv(AsText(ReadFile(Out("run.csv")))).size(), 2u);
    }
}

// The names a run writes and removes besides its outputs, the summary's journal and each page's
// record and commit marker, are claimed as the outputs are: an input or another output of that
// name is refused and left as it was.
TEST_F(CliTest, TheJournalAndEachPagesRecordAndMarkerAreClaimed) {
    const Bytes image = PgmBytes(SmallImage());
    WriteFile(Work("a.pgm"), image);
    struct Case {
        const char *name;
        std::string file;  // below the work folder, with KEY for a.pgm's record key
        Bytes bytes;       // its content before the run
        std::vector<std::string> args;
        int status;
        std::string message;  // in standard error, with KEY too
    };
    const std::vector<Case> cases = {
        {"an input named as the journal",
         "s.csv.journal",
         image,
         {"auto", "s.csv.journal", "--summary", "s.csv"},
         2,
         "s.csv.journal: is one of the input images and would be overwritten"},
        {"another output named as the journal",
         "",
         {},
         {"auto", "a.pgm", "--raw", "s.csv.journal", "--summary", "s.csv"},
         2,
         "s.csv.journal: two outputs would be written to this name"},
        {"an input named as a page's commit marker",
         ".velloris/KEY.commit",
         image,
         {"auto", "a.pgm", ".velloris/KEY.commit"},
         1,
         "KEY.commit: is one of the input images and would be overwritten"},
        {"an input named as a page's record",
         ".velloris/KEY.rec",
         {},  // the record of an earlier run
         {"auto", "a.pgm", ".velloris/KEY.rec"},
         1,
         "KEY.rec: is one of the input images and would be overwritten"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Work(".velloris"));
        // The record of an earlier run, made with other options than the runs below.
        ASSERT_EQ(Run({"binarize", "a.pgm", "-t", "100", "--no-map", "--summary", "t.csv"}).status,
                  0);
        const std::string key = OnlyRecordKey(Work());
        ASSERT_NE(key, "");
        const auto withKey = [&](std::string text) {
            if (const std::size_t at = text.find("KEY"); at != std::string::npos) {
                text.replace(at, 3, key);
            }
            return text;
        };
        std::vector<std::string> args;
        for (const std::string &arg : c.args) {
            args.push_back(withKey(arg));
        }
        const std::string file = withKey(c.file);
        Bytes before = c.bytes;
        if (!file.empty() && !before.empty()) {
            WriteFile(Work(file), before);
        } else if (!file.empty()) {
            before = ReadFile(Work(file));
            ASSERT_FALSE(before.empty());
        }
        const Result r = Run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(withKey(c.message)), std::string::npos) << r.err;
        if (!file.empty()) {
            EXPECT_EQ(ReadFile(Work(file)), before);
        }
        EXPECT_FALSE(FileExists(Work("a-bw.png"))) << "nothing is written for a.pgm";
        EXPECT_FALSE(FileExists(Work("s.csv")));
        if (c.file.empty()) {
            EXPECT_FALSE(FileExists(Work("s.csv.journal")));
        }
        std::filesystem::remove(Work(file.empty() ? "none" : file));
    }
}

// Every file below the folder `top` but the record folder, by its name below `top`.
std::map<std::string, Bytes> FilesOf(const std::string &top) {
    std::map<std::string, Bytes> files;
    for (auto entry = std::filesystem::recursive_directory_iterator(top);
         entry != std::filesystem::recursive_directory_iterator(); ++entry) {
        if (entry->path().filename() == ".velloris") {
            entry.disable_recursion_pending();
        } else if (entry->is_regular_file()) {
            files[entry->path().lexically_relative(top).string()] = ReadFile(entry->path());
        }
    }
    return files;
}

ino_t InodeOf(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// velloris auto . in the folder of the scans writes the maps, summary, report and PDF among them:
// the same command again takes the scans alone, and makes the same outputs, or with
// --skip-existing makes none of them again.
TEST_F(CliTest, TheOutputsAmongTheScansAreNoInputsOfTheNextRun) {
    mkdir(Work("scans").c_str(), 0755);
    mkdir(Work("scans/box").c_str(), 0755);
    Grey other = SmallImage();
    std::reverse(other.pixels.begin(), other.pixels.end());
    EncodePng(Work("scans/1.png"), SmallImage(), PNG_FORMAT_GRAY);
    WriteFile(Work("scans/box/2.pgm"), PgmBytes(other));
    const std::vector<std::string> command = {"auto",  ".",       "--summary", "s.csv",
                                              "--pdf", "all.pdf", "--report",  "r.html"};
    const Result first = RunCli(Work("scans"), command);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::map<std::string, Bytes> made = FilesOf(Work("scans"));
    for (const char *name : {"1-bw.png", "box/2-bw.png", "s.csv", "all.pdf", "r.html"}) {
        EXPECT_EQ(made.count(name), 1u) << name;
    }
    const auto lines = ParseCsv(AsText(made.at("s.csv")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1][0], "./1.png");
    EXPECT_EQ(lines[2][0], "./box/2.pgm");

    const Result second = RunCli(Work("scans"), command);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(FilesOf(Work("scans")) == made) << "the second run made other files";

    const ino_t map = InodeOf(Work("scans/1-bw.png"));
    std::vector<std::string> skipping = command;
    skipping.push_back("--skip-existing");
    const Result third = RunCli(Work("scans"), skipping);
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_TRUE(FilesOf(Work("scans")) == made);
    EXPECT_EQ(InodeOf(Work("scans/1-bw.png")), map) << "the map was made again";
    EXPECT_EQ(third.out.find("1-bw.png"), std::string::npos) << third.out;
}

// ---- Nothing left behind ---------------------------------------------------------------------

// The tool started in `folder` with $TMPDIR at `tmp`, its standard output a pipe that is full
// before it starts: its first line of output waits for a reader that never comes, so until it is
// stopped it cannot finish, however fast it works. Standard error goes to a file.
class StoppedRun {
  public:
    StoppedRun(const std::string &folder, const std::string &tmp,
               const std::vector<std::string> &args, const std::vector<std::string> &wrapper = {})
        : errPath_(folder + "/../stopped-stderr.txt") {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        readEnd_ = ends[0];
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        const std::string filler(4096, 'x');
        while (write(ends[1], filler.data(), filler.size()) > 0) {
        }
        while (write(ends[1], "x", 1) > 0) {
        }
        fcntl(ends[1], F_SETFL, 0);  // the tool's writes wait rather than fail

        pid_ = StartCli(folder, args, tmp, ends[1], "", errPath_, "", wrapper);
        if (pid_ < 0) {
            ADD_FAILURE() << "cannot start the tool";
        }
        close(ends[1]);
    }
    ~StoppedRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (readEnd_ >= 0) {
            close(readEnd_);
        }
    }
    StoppedRun(const StoppedRun &) = delete;
    StoppedRun &operator=(const StoppedRun &) = delete;

    pid_t pid() const { return pid_; }

    // Waits until `reached()` holds, checking every 10 ms for at most two minutes (far beyond
    // what the work takes) and giving up at once if the tool ends first.
    bool WaitUntil(const std::function<bool()> &reached) const {
        for (int tick = 0; tick < 12000; ++tick) {
            if (reached()) {
                return true;
            }
            if (waitpid(pid_, nullptr, WNOHANG) != 0) {
                return false;
            }
            usleep(10000);
        }
        return false;
    }

    // Sends `signal` and gives how the tool ended: its exit status, or 128 + the signal that
    // ended it; the tool counts as waited for afterwards.
    int Stop(int signal) {
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

    // Lets the tool go on: reads its standard output to the end and gives its exit status, or
    // 1000 + the signal that ended it.
    int Release() {
        char buffer[4096];
        while (read(readEnd_, buffer, sizeof buffer) > 0) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

    std::string Err() const { return AsText(ReadFile(errPath_)); }

  private:
    std::string errPath_;
    int readEnd_ = -1;
    pid_t pid_ = -1;
};

// Names in `folder` that start with `stem`.
std::vector<std::string> Starting(const std::string &folder, const std::string &stem) {
    std::vector<std::string> found;
    for (const std::string &name : ListFolder(folder)) {
        if (name.rfind(stem, 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

// A grey page large enough that the driver's sweep is not over in a blink.
Grey LargeImage() {
    Grey grey{1200, 1000, testsupport::Random(1200 * 1000, 21, 256)};
    return grey;
}

class LeftoverTest : public CliTest {
  public:
    void SetUp() override {
        CliTest::SetUp();
        mkdir(Tmp().c_str(), 0755);
        EncodePng(Work("a.png"), LargeImage(), PNG_FORMAT_GRAY);
    }
    std::string Tmp() const { return scratch_.File("tmp"); }
    std::vector<std::string> Args() const {
        return {"auto",         "a.png",   "-o",         Out(),   "--summary",
                Out("run.csv"), "--curve", "{stem}.csv", "--raw", "{stem}-bw.raw"};
    }
    bool Started() const { return !Starting(Out(), ".velloris-partial-").empty(); }
    bool PageWritten() const { return FileExists(Out("a-bw.raw")); }
};

// SIGINT or SIGTERM, early in the run (its summary begun, the page anywhere on its way) or once
// the page's outputs are in place: the tool removes every temporary file it made and exits with
// 128 + the signal. What it completed stays, complete, and so does the summary's journal.
TEST_F(LeftoverTest, AStopSignalRemovesEveryTemporaryFile) {
    struct Case {
        const char *name;
        int signal;
        bool late;
    };
    const Case cases[] = {{"SIGINT, early", SIGINT, false},
                          {"SIGTERM, early", SIGTERM, false},
                          {"SIGINT, page written", SIGINT, true},
                          {"SIGTERM, page written", SIGTERM, true}};
    const std::size_t pixels = LargeImage().pixels.size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Out());
        mkdir(Out().c_str(), 0755);
        StoppedRun run(Work(), Tmp(), Args());
        ASSERT_TRUE(run.WaitUntil([&] { return c.late ? PageWritten() : Started(); })) << run.Err();
        EXPECT_EQ(run.Stop(c.signal), 128 + c.signal) << run.Err();
        EXPECT_NE(run.Err().find("velloris: stopped"), std::string::npos) << run.Err();
        EXPECT_EQ(Starting(Out(), ".velloris-"), std::vector<std::string>{});
        EXPECT_EQ(ListFolder(Tmp()), std::vector<std::string>{});
        EXPECT_FALSE(FileExists(Out("run.csv"))) << "the summary is complete only at the end";
        if (c.late) {
            EXPECT_EQ(ReadFile(Out("a-bw.raw")).size(), pixels);
        }
        for (const std::string &name : Outputs(Out())) {
            EXPECT_TRUE(name == "a-bw.raw" || name == "a-bw.png" || name == "a.csv" ||
                        name == "run.csv.journal")
                << name;
        }
        // The summary's lines finished so far stay for the next run.
        EXPECT_EQ(AsText(ReadFile(Out("run.csv.journal"))).rfind("file,page,width,", 0), 0u);
    }
}

// Killed outright, the tool leaves the files it had on their way; the next run into the same
// folders removes them, and the driver's and the scratch image's leftovers of that process, but
// nothing of a process that is still alive, of another name, or that is not a regular file.
TEST_F(LeftoverTest, TheNextRunRemovesWhatAKilledRunLeft) {
    pid_t killed = -1;
    {
        StoppedRun run(Work(), Tmp(), Args());
        killed = run.pid();
        ASSERT_TRUE(run.WaitUntil([&] { return PageWritten(); })) << run.Err();
        EXPECT_EQ(run.Stop(SIGKILL), 1000 + SIGKILL);
    }
    const std::string dead = std::to_string(killed);
    const std::string alive = std::to_string(getpid());
    ASSERT_FALSE(Starting(Out(), ".velloris-partial-" + dead + "-").empty())
        << "the summary was on its way";
    // What a kill at other moments leaves: the driver's save and the tool's scratch image.
    WriteFile(Out(".velloris-save-" + dead + "-0badc0de"), Bytes(10, 1));
    WriteFile(Tmp() + "/velloris-input-" + dead + "-Ab12Cd", Bytes(10, 1));
    const std::vector<std::string> kept = {
        ".velloris-partial-" + alive + "-Ab12Cd", ".velloris-save-" + alive + "-0badc0de",
        ".velloris-partial-x" + dead + "-Ab12Cd", ".velloris-partial-" + dead + "Ab12Cd"};
    for (const std::string &name : kept) {
        WriteFile(Out(name), Bytes(3, 2));
    }
    mkdir(Out(".velloris-partial-" + dead + "-folder").c_str(), 0755);
    WriteFile(Tmp() + "/velloris-input-" + alive + "-Ab12Cd", Bytes(3, 2));

    const Result r = RunCli(Work(), Args(), Tmp());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListFolder(Tmp()), std::vector<std::string>{"velloris-input-" + alive + "-Ab12Cd"});
    std::vector<std::string> left = Starting(Out(), ".velloris-");
    std::vector<std::string> expected = kept;
    expected.push_back(".velloris-partial-" + dead + "-folder");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(ReadFile(Out("a-bw.raw")).size(), LargeImage().pixels.size());
}

// The exit status of `words` (found in $PATH), its output thrown away; -1 when it cannot start.
int RunProgram(const std::vector<std::string> &words) {
    std::vector<std::string> copy = words;
    std::vector<char *> argv = Pointers(copy);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (started != 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run in another PID namespace (another container on the machine; another machine sharing the
// folder is the same to a process id) writing into the same out folder while a run here starts:
// the id in its temporary files' names is of no process here, yet they are left alone, and it
// ends as it would have alone. Its id is made one that no process here has: that of a child
// that has ended (ids are handed out in turn, so it is not given again soon).
TEST_F(LeftoverTest, ARunInAnotherPidNamespaceKeepsItsFiles) {
    const std::vector<std::string> unshare = {"unshare", "--pid", "--fork", "--mount-proc",
                                              "--kill-child"};
    std::vector<std::string> probe = unshare;
    probe.push_back("true");
    if (RunProgram(probe) != 0) {
        GTEST_SKIP() << "no new PID namespace may be made here (unshare --pid)";
    }
    pid_t gone = 0;
    std::vector<std::string> child = {"true"};
    std::vector<char *> childArgv = Pointers(child);
    ASSERT_EQ(posix_spawnp(&gone, "true", nullptr, nullptr, childArgv.data(), environ), 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    std::vector<std::string> wrapper = unshare;
    wrapper.insert(wrapper.end(), {"sh", "-c",
                                   "echo " + std::to_string(gone - 1) +
                                       " > /proc/sys/kernel/ns_last_pid; \"$0\" \"$@\"; exit $?"});
    WriteFile(Work("b.pgm"), PgmBytes(SmallImage()));

    StoppedRun other(Work(), Tmp(), Args(), wrapper);
    ASSERT_TRUE(other.WaitUntil([&] { return Started(); })) << other.Err();
    const std::string name = Starting(Out(), ".velloris-partial-").front();
    const std::string id = name.substr(0, name.find('-', std::strlen(".velloris-partial-")) + 1);
    const Result here =
        RunCli(Work(), {"auto", "b.pgm", "-o", Out(), "--summary", Out("here.csv")}, Tmp());
    ASSERT_EQ(here.status, 0) << here.err;
    EXPECT_FALSE(Starting(Out(), id).empty()) << "the other run's files went: " << id;

    EXPECT_EQ(other.Release(), 0) << other.Err();
    EXPECT_EQ(ParseCsv(AsText(ReadFile(Out("run.csv")))).size(), 2u);
    EXPECT_EQ(ReadFile(Out("a-bw.raw")).size(), LargeImage().pixels.size());
    EXPECT_EQ(Starting(Out(), ".velloris-"), std::vector<std::string>{});
}

// A run in the folder of the scans killed outright leaves the summary's journal among them: the
// next run of the same command does not take it for an input.
TEST_F(LeftoverTest, TheJournalOfAKilledRunIsNoInputOfTheNext) {
    mkdir(Work("scans").c_str(), 0755);
    EncodePng(Work("scans/1.png"), SmallImage(), PNG_FORMAT_GRAY);
    const std::vector<std::string> command = {"auto", ".", "--summary", "s.csv"};
    {
        StoppedRun run(Work("scans"), Tmp(), command);
        ASSERT_TRUE(run.WaitUntil([&] { return FileExists(Work("scans/s.csv.journal")); }))
            << run.Err();
        EXPECT_EQ(run.Stop(SIGKILL), 1000 + SIGKILL);
    }
    const Result r = RunCli(Work("scans"), command, Tmp());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = ParseCsv(AsText(ReadFile(Work("scans/s.csv"))));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1][0], "./1.png");
    EXPECT_FALSE(FileExists(Work("scans/s.csv.journal")));
}

// The temporary names are short and fixed, so an output may have the longest name the folder
// takes; one byte more is the system's refusal, not the tool's.
// {dir} mirrors the inputs' folders below their common folder and {ext} tells formats apart. An
// input whose outputs an earlier one writes is refused alone, named in the message with the
// earlier input and the placeholder that would separate them; the rest of the batch runs.
TEST_F(CliTest, NamesFromTheFolderAndExtensionKeepInputsApart) {
    for (const char *folder : {"box1", "box2", "box2/deep"}) {
        mkdir(Work(folder).c_str(), 0755);
    }
    const Grey small = SmallImage();
    for (const char *name :
         {"box1/0001.png", "box2/0001.png", "box2/0001.bmp", "box2/deep/0001.png"}) {
        EncodePng(Work(name), small, PNG_FORMAT_GRAY);
    }
    const Bytes map = ExpectedByteMap(small.pixels, 100);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> written;  // below the output folder, sorted
        std::string message;               // in standard error; "" for none
    };
    const std::vector<Case> cases = {
        {{"box1/0001.png", "box2/0001.png", "box2/deep/0001.png", "--raw", "{dir}/{stem}.raw"},
         0,
         {"box1/0001.raw", "box2/0001.raw", "box2/deep/0001.raw"},
         ""},
        {{"box2/0001.png", "box2/0001.bmp", "--raw", "{stem}.{ext}.raw"},
         0,
         {"0001.bmp.raw", "0001.png.raw"},
         ""},
        // One input: its own folder is the common one.
        {{"box2/deep/0001.png", "--raw", "{dir}/{stem}.raw"}, 0, {"0001.raw"}, ""},
        {{"box1/0001.png", "box2/0001.png", "box2/0001.bmp", "--raw", "{stem}-bw.raw"},
         1,
         {"0001-bw.raw"},
         "box2/0001.png: not processed, nothing written for it: OUT/0001-bw.raw: two outputs "
         "would be written to this name, which box1/0001.png writes too; put {dir} in the name"},
        {{"box1/0001.png", "box2/0001.png", "box2/0001.bmp", "--raw", "{dir}/{stem}.raw"},
         1,
         {"box1/0001.raw", "box2/0001.raw"},
         "box2/0001.bmp: not processed, nothing written for it: OUT/box2/0001.raw: two outputs "
         "would be written to this name, which box2/0001.png writes too; put {ext} in the name"},
        {{"box1/0001.png", "box1/0001.png", "--raw", "{stem}-bw.raw"},
         1,
         {"0001-bw.raw"},
         "box1/0001.png: not processed, nothing written for it: OUT/0001-bw.raw: two outputs "
         "would be written to this name (the input is given twice)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::filesystem::remove_all(Out());
        mkdir(Out().c_str(), 0755);
        std::vector<std::string> args = {"binarize", "-t", "100", "--no-map", "-o", Out()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> written;
        std::size_t records = 0;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(Out())) {
            const std::string name = entry.path().lexically_relative(Out()).string();
            if (name.starts_with(".velloris/")) {
                records += name.ends_with(".rec") ? 1u : 0u;
            } else if (entry.is_regular_file()) {
                written.push_back(name);
            }
        }
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(records, c.written.size()) << "a record for each page written";
        for (const std::string &name : written) {
            EXPECT_EQ(ReadFile(Out(name)), map) << name;
        }
        std::string message = c.message;
        if (const std::size_t at = message.find("OUT"); at != std::string::npos) {
            message.replace(at, 3, Out());
        }
        if (!message.empty()) {
            EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        }
    }
}

// A folder is walked at any depth in sorted order: its images mirror its folders below -o, a
// file that is no image is listed as skipped with the reason, hidden files and the out folder
// (here inside the walked one, so a second run does not take the first one's maps for scans)
// are left out.
TEST_F(CliTest, AFolderIsWalkedInSortedOrder) {
    for (const char *folder : {"scans", "scans/b", "scans/a", "scans/.cache"}) {
        mkdir(Work(folder).c_str(), 0755);
    }
    const Grey small = SmallImage();
    for (const char *name : {"scans/b/1.png", "scans/a/2.png", "scans/a/10.png", "scans/0.png",
                             "scans/.cache/x.png"}) {
        EncodePng(Work(name), small, PNG_FORMAT_GRAY);
    }
    WriteFile(Work("scans/a/notes.txt"), AsBytes("Box 7, shelf 2\n"));
    const std::string out = Work("scans/out");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const Result r = Run({"binarize", "scans", "-t", "100", "-o", out, "--summary", "s.csv",
                              "--raw", "{dir}/{stem}-bw.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = ParseCsv(AsText(ReadFile(out + "/s.csv")));
        const std::vector<std::string> files = {"scans/0.png", "scans/a/10.png", "scans/a/2.png",
                                                "scans/a/notes.txt", "scans/b/1.png"};
        ASSERT_EQ(lines.size(), files.size() + 1);
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(lines[i + 1][0], files[i]);
            EXPECT_EQ(lines[i + 1][9], i == 3 ? "skipped" : "ok");
        }
        EXPECT_NE(AsText(ReadFile(out + "/s.csv"))
                      .find("\nscans/a/notes.txt,,,,,,,,,skipped,\"scans/a/notes.txt: text, not "
                            "an image\"\n"),
                  std::string::npos);
        EXPECT_EQ(Outputs(out),
                  (std::vector<std::string>{"0-bw.png", "0-bw.raw", "a", "b", "s.csv"}));
        EXPECT_EQ(ListFolder(out + "/a"),
                  (std::vector<std::string>{"10-bw.png", "10-bw.raw", "2-bw.png", "2-bw.raw"}));
        EXPECT_EQ(ReadFile(out + "/b/1-bw.raw"), ExpectedByteMap(small.pixels, 100));
    }
}

// --files-from takes names one a line, after the ones given, from a file or standard input.
TEST_F(CliTest, FilesFromAFileOrStandardInput) {
    const Grey small = SmallImage();
    for (const char *name : {"a.png", "b.png", "c.png"}) {
        EncodePng(Work(name), small, PNG_FORMAT_GRAY);
    }
    WriteFile(Work("list.txt"), AsBytes("b.png\n\nc.png\r\n"));
    for (const std::string list : {"list.txt", "-"}) {
        SCOPED_TRACE(list);
        std::filesystem::remove_all(Out());
        mkdir(Out().c_str(), 0755);
        const Result r = RunCli(Work(),
                                {"binarize", "a.png", "--files-from", list, "-t", "100", "--no-map",
                                 "-o", Out(), "--summary", "s.csv", "--raw", "{stem}-bw.raw"},
                                "", list == "-" ? Work("list.txt") : "");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Outputs(Out()),
                  (std::vector<std::string>{"a-bw.raw", "b-bw.raw", "c-bw.raw", "s.csv"}));
        const auto lines = ParseCsv(AsText(ReadFile(Out("s.csv"))));
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[1][0], "a.png");
        EXPECT_EQ(lines[2][0], "b.png");
        EXPECT_EQ(lines[3][0], "c.png");
    }
    WriteFile(Work("empty.txt"), AsBytes("\n"));
    const Result none = Run({"binarize", "--files-from", "empty.txt", "-t", "1", "-o", Out()});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("--files-from: empty.txt names no input"), std::string::npos)
        << none.err;
    const Result missing = Run({"binarize", "--files-from", "nolist.txt", "-t", "1", "-o", Out()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("--files-from: nolist.txt: cannot open"), std::string::npos)
        << missing.err;
}

// -o and the folders that relative names ask for below it are made; an absolute name's folder
// is not.
TEST_F(CliTest, OutputFoldersAreMadeAsNeeded) {
    EncodePng(Work("small.png"), SmallImage(), PNG_FORMAT_GRAY);
    const std::string out = Out("new/deeper");
    const Result r = Run(
        {"auto", "small.png", "-o", out, "--map", "maps/{stem}.png", "--summary", "logs/run.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Outputs(out), (std::vector<std::string>{"logs", "maps"}));
    EXPECT_EQ(ListFolder(out + "/maps"), std::vector<std::string>{"small.png"});
    EXPECT_EQ(ListFolder(out + "/logs"), std::vector<std::string>{"run.csv"});

    const Result absolute =
        Run({"auto", "small.png", "-o", out, "--map", Out("elsewhere/{stem}.png")});
    EXPECT_EQ(absolute.status, 1);
    EXPECT_FALSE(FileExists(Out("elsewhere")));
}

TEST_F(CliTest, OutputNamesUpToTheSystemsLimitAreWritten) {
    const long longest = pathconf(Out().c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 20);
    const auto named = [](const std::string &extension, long length) {
        return std::string(static_cast<std::size_t>(length) - extension.size(), 'n') + extension;
    };
    const Grey small = SmallImage();
    EncodePng(Work("small.png"), small, PNG_FORMAT_GRAY);
    const Result r = Run({"auto", "small.png", "-o", Out(), "--raw", named(".raw", longest),
                          "--map", named(".png", longest), "--curve", named(".csv", longest),
                          "--plot", named(".svg", longest)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Out(named(".raw", longest))).size(), small.pixels.size());
    EXPECT_EQ(DecodePng(Out(named(".png", longest))).width, small.width);
    for (const char *extension : {".csv", ".svg"}) {
        EXPECT_FALSE(ReadFile(Out(named(extension, longest))).empty()) << extension;
    }
    EXPECT_EQ(Outputs(Out()).size(), 4u);

    const Result over =
        Run({"auto", "small.png", "-o", Out(), "--raw", named(".raw", longest + 1)});
    EXPECT_EQ(over.status, 1);
    EXPECT_NE(over.err.find("File name too long"), std::string::npos) << over.err;
}

// ---- Jobs side by side -------------------------------------------------------------------------

// Every file below `folder`, at any depth, by its name relative to it, with its bytes.
std::vector<std::pair<std::string, Bytes>> FolderContents(const std::string &folder) {
    std::vector<std::pair<std::string, Bytes>> contents;
    for (const std::string &name : ListFolder(folder)) {
        const std::string path = folder + "/" + name;
        if (std::filesystem::is_directory(path)) {
            for (auto &[below, bytes] : FolderContents(path)) {
                contents.emplace_back(name + "/" + below, std::move(bytes));
            }
        } else {
            contents.emplace_back(name, ReadFile(path));
        }
    }
    return contents;
}

// A batch of every kind of input: a page far larger than the others first (so that jobs side by
// side finish the later ones first), images in several formats, a TIFF of two pages, raw input,
// a damaged file and a missing one. Whatever the number of jobs, the run prints, records and
// writes exactly what one job does, in input order.
TEST_F(CliTest, JobsSideBySideGiveTheOutputsOfOneJob) {
    std::filesystem::copy_file(VELLORIS_SAMPLE, Work("big.png"));
    const Grey small = SmallImage();
    WriteFile(Work("a.pgm"), PgmBytes(small));
    WriteGreyTiff(Work("scan.tif"), TwoPages());
    WriteFile(Work("c.raw"), small.pixels);
    WriteFile(Work("broken.png"), Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
    EncodePng(Work("d.png"), small, PNG_FORMAT_GRAY);
    const std::vector<std::string> inputs = {"big.png",    "a.pgm",       "scan.tif", "c.raw",
                                             "broken.png", "missing.png", "d.png"};
    // The summary's files, page by page, in the order given.
    const std::vector<std::string> files = {"big.png", "a.pgm",      "scan.tif",    "scan.tif",
                                            "c.raw",   "broken.png", "missing.png", "d.png"};
    struct Run {
        Result result;
        std::vector<std::pair<std::string, Bytes>> outputs;
    };
    auto runWith = [&](const std::string &jobs, const std::vector<std::string> &more) {
        std::filesystem::remove_all(Out());
        mkdir(Out().c_str(), 0755);
        std::vector<std::string> args = {"auto"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.insert(args.end(),
                    {"-o", Out(), "--summary", "s.csv", "--curve", "{stem}.csv", "--jobs", jobs});
        args.insert(args.end(), more.begin(), more.end());
        return Run{this->Run(args), FolderContents(Out())};
    };
    for (const std::vector<std::string> &more :
         {std::vector<std::string>{"--report", "r.html"},
          std::vector<std::string>{"--map", "{stem}.tif", "--threads", "2"}}) {
        SCOPED_TRACE(more[1]);
        const Run one = runWith("1", more);
        EXPECT_EQ(one.result.status, 1) << one.result.err;
        const auto csv = ParseCsv(AsText(ReadFile(Out("s.csv"))));
        ASSERT_EQ(csv.size(), files.size() + 1);
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(csv[i + 1][0], files[i]) << "line " << i + 1;
        }
        for (const char *jobs : {"4", "8", "0"}) {
            SCOPED_TRACE(std::string("--jobs ") + jobs);
            const Run many = runWith(jobs, more);
            EXPECT_EQ(many.result.status, one.result.status);
            EXPECT_EQ(many.result.out, one.result.out);
            EXPECT_EQ(many.result.err, one.result.err);
            ASSERT_EQ(many.outputs.size(), one.outputs.size());
            for (std::size_t i = 0; i < one.outputs.size(); ++i) {
                EXPECT_EQ(many.outputs[i].first, one.outputs[i].first);
                EXPECT_TRUE(many.outputs[i].second == one.outputs[i].second)
                    << one.outputs[i].first << " differs";
            }
        }
    }
}

// Names a page takes only once its image is open (a TIFF's pages) are claimed in input order
// whatever the jobs: the later of two inputs that would write one name is refused, in either
// order, and the rest run.
TEST_F(CliTest, TheLaterInputIsRefusedWhateverTheJobs) {
    WriteGreyTiff(Work("scan.tif"), TwoPages());
    WriteGreyTiff(Work("b.tif"), TwoPages());
    WriteFile(Work("scan-1.pgm"), PgmBytes(SmallImage()));
    WriteFile(Work("b-1.pgm"), PgmBytes(SmallImage()));
    std::optional<Result> first;
    for (const char *jobs : {"1", "2", "4", "0"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        std::filesystem::remove_all(Out());
        mkdir(Out().c_str(), 0755);
        const Result r =
            Run({"binarize", "scan.tif", "scan-1.pgm", "b-1.pgm", "b.tif", "-t", "100", "--raw",
                 "{stem}.raw", "--map", "{stem}.png", "-o", Out(), "--jobs", jobs});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("scan-1.pgm: not processed, nothing written for it: " +
                             Out("scan-1.raw") + ": two outputs would be written to this name"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("b.tif: not processed, nothing written for it: " + Out("b-1.raw") +
                             ": two outputs would be written to this name"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(Outputs(Out()),
                  (std::vector<std::string>{"b-1.png", "b-1.raw", "scan-1.png", "scan-1.raw",
                                            "scan-2.png", "scan-2.raw"}));
        EXPECT_EQ(ReadFile(Out("scan-1.raw")), ExpectedByteMap(TwoPages()[0].grey.pixels, 100));
        EXPECT_EQ(ReadFile(Out("b-1.raw")), ExpectedByteMap(SmallImage().pixels, 100));
        if (first) {
            EXPECT_EQ(r.err, first->err);
            EXPECT_EQ(r.out, first->out);
        } else {
            first = r;
        }
    }
}

}  // namespace

// --list-inputs prints the planned inputs and makes nothing; the parts of a batch, each run on
// its own list with --found-in-folder and --base-dir, write exactly the whole run's outputs.
// Names end in NUL with --list-inputs0 and --null, so a name may hold a newline.
TEST_F(CliTest, ABatchCutIntoPartsWritesWhatTheWholeRunWrites) {
    for (const char *folder : {"scans", "scans/a", "scans/b"}) {
        mkdir(Work(folder).c_str(), 0755);
    }
    const Grey small = SmallImage();
    const std::vector<std::string> images = {"scans/a/1.png", "scans/b/1.png",
                                             "scans/b/new\nline.png"};
    for (const std::string &name : images) {
        EncodePng(Work(name), small, PNG_FORMAT_GRAY);
    }
    WriteFile(Work("scans/a/notes.txt"), AsBytes("Box 7\n"));
    const std::vector<std::string> found = {images[0], "scans/a/notes.txt", images[1], images[2]};

    const Result list = Run({"binarize", "scans", "-t", "100", "-o", Out("whole"), "--summary",
                             "s.csv", "--list-inputs0"});
    ASSERT_EQ(list.status, 0) << list.err;
    std::string expected = "base-dir\t" +
                           std::filesystem::absolute(Work("scans")).lexically_normal().string() +
                           std::string(1, '\0');
    for (const std::string &name : found) {
        expected += "found\t" + name + std::string(1, '\0');
    }
    EXPECT_EQ(list.out, expected);
    EXPECT_FALSE(std::filesystem::exists(Out("whole"))) << "--list-inputs made the out folder";

    const Result refused = Run({"binarize", images[0], images[1], "-t", "100", "--no-map", "--raw",
                                "{stem}.raw", "--list-inputs"});
    ASSERT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out,
              "base-dir\t" + std::filesystem::absolute(Work("scans")).lexically_normal().string() +
                  "\ngiven\t" + images[0] + "\nrefused\t" + images[1] + "\n");

    ASSERT_EQ(Run({"binarize", "scans", "-t", "100", "-o", Out("whole")}).status, 0);
    for (const std::string &name : found) {
        WriteFile(Work("part.lst"), AsBytes(name + std::string(1, '\0')));
        const Result part =
            Run({"binarize", "--files-from", "part.lst", "--null", "--found-in-folder",
                 "--base-dir", Work("scans"), "-t", "100", "-o", Out("parts")});
        ASSERT_EQ(part.status, 0) << name << ": " << part.err;
    }
    const auto tree = [](const std::string &top) {
        std::map<std::string, Bytes> files;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(top)) {
            if (entry.is_regular_file()) {
                files[entry.path().lexically_relative(top).string()] =
                    ReadFile(entry.path().string());
            }
        }
        return files;
    };
    const auto whole = tree(Out("whole"));
    // Three maps, each with its page's record and its entry in the list of outputs.
    EXPECT_EQ(whole.size(), 9u);
    EXPECT_EQ(whole.count("b/new\nline-bw.png"), 1u);
    EXPECT_TRUE(whole == tree(Out("parts"))) << "the parts wrote other files than the whole run";
}
