#include "run/page_compute.h"

#include <bit>
#include <cstring>
#include <utility>

#include "outputs/output_files.h"
#include "velloris.h"

namespace vcli {

using namespace vpages;

namespace {

// White pixels of a bit map (1 white; the spare bits of its last byte 0).
uint64_t WhiteBits(const std::vector<unsigned char> &bits) {
    uint64_t white = 0;
    std::size_t at = 0;
    for (; at + 8 <= bits.size(); at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bits.data() + at, 8);
        white += static_cast<uint64_t>(std::popcount(word));
    }
    for (; at < bits.size(); ++at) {
        white += static_cast<uint64_t>(std::popcount(bits[at]));
    }
    return white;
}

}  // namespace

JobEngine::~JobEngine() {
    Release();
}

velloris_engine *JobEngine::Get() {
    if (engine_ == nullptr) {
        engine_ = velloris_engine_new(threads_);
        if (engine_ == nullptr) {
            throw Failure("the engine could not be made (out of memory)");
        }
    }
    return engine_;
}

void JobEngine::Release() {
    velloris_engine_free(engine_);
    engine_ = nullptr;
}

namespace {

PageResult MeasureGrey(GreyPage grey, bool hasWidth) {
    PageResult r;
    r.grey = std::move(grey);
    r.hasWidth = hasWidth;
    r.pixelCount = r.grey.pixels.size();
    try {
        r.otsu = OtsuThreshold(r.grey);
    } catch (const ImageError &) {
        // An image without pixels has no Otsu threshold.
    }
    return r;
}

// The engine's curves and threshold are the driver's AutoThreshold's on the same pixels.
void Sweep(velloris_engine *engine, const std::string &where, PageResult &r) {
    int32_t curves[4][256];
    const velloris_status status =
        velloris_auto_threshold(engine, r.grey.pixels.data(), r.pixelCount, curves, &r.found);
    if (status == VELLORIS_NO_MEMORY) {
        throw Failure(where + ": the driver ran out of memory measuring the size curve");
    }
    if (status != VELLORIS_OK) {
        throw Failure(where + ": " + velloris_status_text(status));
    }
    for (int row = 0; row < 4; ++row) {
        for (int i = 0; i < 256; ++i) {
            r.curves[row][i] = curves[row][i];
        }
    }
    r.swept = true;
    r.used = r.found != 0 ? r.found : VELLORIS_FALLBACK_THRESHOLD;
    r.valley = FindValley(r.curves);
}

// Which method makes the map: the threshold given, or the chain's choice after the sweep.
void ChooseMap(Mode mode, const Options &o, PageResult &r) {
    r.facts = MeasurePage(r.grey, r.hasWidth);
    r.choice.method = MapMethod::kGiven;
    r.choice.threshold = r.used;
    if (mode == Mode::kAuto) {
        const bool canSauvola = r.hasWidth && SauvolaFits(r.grey.width, r.grey.height, o.sauvola);
        r.choice = ChooseMethod(o.method, r.facts, r.found, r.otsu, canSauvola);
    }
    if (r.choice.threshold) {
        r.used = *r.choice.threshold;
    }
}

// The map of the choice, and whether it has lost the page.
void MakeMap(const Options &o, const std::string &where, PageResult &r) {
    if (!r.choice.threshold) {
        try {
            r.bits = SauvolaBitMap(r.grey, r.facts, o.sauvola);
        } catch (const ImageError &e) {
            throw Failure(e.what());
        }
    } else {
        r.bits.assign((r.pixelCount + 7) / 8, 0);
        if (r.pixelCount != 0) {
            const velloris_status status = velloris_binarize(r.grey.pixels.data(), r.pixelCount,
                                                             r.used, nullptr, r.bits.data());
            if (status != VELLORIS_OK) {
                throw Failure(where + ": " + velloris_status_text(status));
            }
        }
    }
    r.white = WhiteBits(r.bits);
    r.whiteFraction =
        r.pixelCount == 0 ? 0.0 : static_cast<double>(r.white) / static_cast<double>(r.pixelCount);
    r.lost = LostPageMessage(r.facts, r.whiteFraction);
}

}  // namespace

PageResult ComputePage(GreyPage grey, bool hasWidth, Mode mode, const Options &o, JobEngine &engine,
                       const std::string &where) {
    PageResult r = MeasureGrey(std::move(grey), hasWidth);
    r.used = o.threshold;
    if (mode == Mode::kAuto) {
        Sweep(engine.Get(), where, r);
    }
    ChooseMap(mode, o, r);
    MakeMap(o, where, r);
    return r;
}

}  // namespace vcli
