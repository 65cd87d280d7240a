// What a page comes to, decided apart from what is said of it and from the files it goes to: the
// size sweep, the method chosen and the map made, every pixel of it by the page layer's C
// interface (velloris_pages.h). Its choice is kept in the chain's own terms (vpages::Choice), in
// which the words name it.
#ifndef VELLORIS_CLI_PAGE_COMPUTE_H
#define VELLORIS_CLI_PAGE_COMPUTE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outputs/curve_report.h"
#include "pages/image_reader.h"
#include "pages/page_methods.h"
#include "run/options.h"
#include "velloris_engine.h"

namespace vcli {

// One page's result: every fact the words and the files are made from, and nothing else.
struct PageResult {
    // The page as read; hasWidth is false for a raw input without --width.
    vpages::GreyPage grey;
    bool hasWidth = true;
    uint64_t pixelCount = 0;
    std::optional<int> otsu;
    // The sweep's curves and AutoThreshold's threshold (auto only; 0 when it found none), and
    // the valley the plot marks.
    bool swept = false;
    CurveTable curves = {};
    int found = 0;
    Valley valley;
    // The chain's choice (MapMethod::kGiven for a threshold given), and the threshold that makes
    // the map, or the fallback's when a local method makes it.
    vpages::Choice choice;
    int used = 0;
    // The map as the driver packs it (pixel j in bit 7 - j % 8 of byte j / 8, 1 white), its
    // share of white pixels, and the warning when it has lost the page's content (empty when it has
    // not).
    std::vector<unsigned char> bits;
    double whiteFraction = 0;  // 0 for a page without pixels
    std::string lost;
};

// A job's engine, made with the job's sweep threads when first needed. A job that gives its
// blocks back after each page (Release) holds no memory between pages beyond what the budget
// counts.
class JobEngine {
  public:
    explicit JobEngine(unsigned threads) : threads_(threads) {}
    ~JobEngine();
    JobEngine(const JobEngine &) = delete;
    JobEngine &operator=(const JobEngine &) = delete;

    // The engine; throws Failure when the heap cannot supply it.
    velloris_engine *Get();
    // Gives the engine and its blocks back; the next Get makes a new one.
    void Release();

  private:
    unsigned threads_;
    velloris_engine *engine_ = nullptr;
};

// The result of a page read into `grey`: with Mode::kAuto the sweep on `engine`, the chain of
// `o.method` and its map by the page layer (velloris_page_map), else the map at the threshold
// given. Throws Failure (naming `where` when the sweep or the map
// fails). Prints and writes nothing.
PageResult ComputePage(vpages::GreyPage grey, bool hasWidth, Mode mode, const Options &o,
                       JobEngine &engine, const std::string &where);

}  // namespace vcli

#endif
