#include "run/page_compute.h"

#include <cstring>
#include <new>
#include <utility>

#include "outputs/output_files.h"
#include "velloris.h"
#include "velloris_pages.h"

namespace vcli {

using namespace vpages;

namespace {

// The page layer's reason when the sweep's blocks could not be had, as the tool says it.
constexpr const char *kSweepOutOfMemory = "the driver ran out of memory measuring the size curve";

velloris_method PublicMethod(Method method) {
    switch (method) {
        case Method::kDriver:
            return VELLORIS_METHOD_DRIVER;
        case Method::kOtsu:
            return VELLORIS_METHOD_OTSU;
        case Method::kSauvola:
            return VELLORIS_METHOD_SAUVOLA;
        case Method::kAuto:
            break;
    }
    return VELLORIS_METHOD_AUTO;
}

MapMethod ToolMethod(int method) {
    switch (method) {
        case VELLORIS_METHOD_OTSU:
            return MapMethod::kOtsu;
        case VELLORIS_METHOD_SAUVOLA:
            return MapMethod::kSauvola;
        default:
            return MapMethod::kDriver;
    }
}

std::optional<int> Threshold(int threshold) {
    return threshold < 0 ? std::nullopt : std::optional<int>(threshold);
}

// The page as the page layer takes it; a raw page without its width as one stream of pixels.
velloris_grey PublicGrey(const PageResult &r) {
    if (r.hasWidth) {
        return {r.grey.pixels.data(), r.grey.width, r.grey.height, r.grey.width};
    }
    const auto count = static_cast<uint32_t>(r.pixelCount);
    return {r.grey.pixels.data(), count, count == 0 ? 0u : 1u, count};
}

// A failed page layer call as the tool's Failure (or the heap's bad_alloc).
[[noreturn]] void Fail(velloris_pages_status status, const velloris_pages_reason &reason,
                       const std::string &where) {
    if (status == VELLORIS_PAGES_NO_MEMORY && std::strcmp(reason.text, kSweepOutOfMemory) != 0) {
        throw std::bad_alloc();
    }
    if (status == VELLORIS_PAGES_NO_MEMORY) {
        throw Failure(where + ": " + reason.text);
    }
    throw Failure(reason.text);
}

// The choice as the page layer made it, in the tool's terms.
Choice ChoiceOf(const velloris_page_result &result) {
    Choice choice;
    choice.method = ToolMethod(result.method);
    choice.threshold = Threshold(result.threshold);
    for (unsigned i = 0; i < result.set_aside_count; ++i) {
        const velloris_set_aside &aside = result.set_aside[i];
        Tried tried;
        tried.method = ToolMethod(aside.method);
        tried.threshold = Threshold(aside.threshold);
        tried.setAside = aside.text;
        tried.reason = static_cast<SetAsideReason>(aside.reason);
        choice.tried.push_back(std::move(tried));
    }
    choice.note = result.note;
    return choice;
}

// The sweep, the chain of `o.method` and its map, all by the page layer.
void MapAuto(velloris_engine *engine, const Options &o, const std::string &where, PageResult &r) {
    velloris_page_settings settings;
    velloris_page_settings_default(&settings);
    settings.method = PublicMethod(o.method);
    settings.window = static_cast<unsigned>(o.sauvola.window);
    settings.k = o.sauvola.k;
    settings.width_known = r.hasWidth ? 1 : 0;
    const velloris_grey page = PublicGrey(r);
    r.bits.assign((r.pixelCount + 7) / 8, 0);
    velloris_page_result result;
    velloris_pages_reason reason{};
    const velloris_pages_status status = velloris_page_map(
        engine, &page, &settings, &result, r.bits.empty() ? nullptr : r.bits.data(),
        VELLORIS_BITS_RUN_ON, nullptr, 0, &reason);
    if (status != VELLORIS_PAGES_OK) {
        Fail(status, reason, where);
    }
    r.swept = true;
    r.found = result.found;
    for (int row = 0; row < 4; ++row) {
        for (int i = 0; i < 256; ++i) {
            r.curves[row][i] = result.curves[row][i];
        }
    }
    r.valley = FindValley(r.curves);
    r.otsu = Threshold(result.otsu);
    r.choice = ChoiceOf(result);
    // A local map has no threshold; the plot marks the one the driver's road would take.
    r.used = r.choice.threshold.value_or(r.found != 0 ? r.found : VELLORIS_FALLBACK_THRESHOLD);
    r.whiteFraction = result.white_fraction;
    r.lost = result.warning_text;
}

// The map at the threshold given, with Otsu's threshold and the lost-page check beside it, by
// the page layer (no sweep).
void MapGiven(const Options &o, const std::string &where, PageResult &r) {
    r.used = o.threshold;
    r.choice.method = MapMethod::kGiven;
    r.choice.threshold = r.used;
    const velloris_grey page = PublicGrey(r);
    r.bits.assign((r.pixelCount + 7) / 8, 0);
    velloris_page_result result;
    velloris_pages_reason reason{};
    const velloris_pages_status status = velloris_threshold_map(
        &page, r.used, r.hasWidth ? 1 : 0, &result, r.bits.empty() ? nullptr : r.bits.data(),
        VELLORIS_BITS_RUN_ON, nullptr, 0, &reason);
    if (status != VELLORIS_PAGES_OK) {
        Fail(status, reason, where);
    }
    r.otsu = Threshold(result.otsu);
    r.whiteFraction = result.white_fraction;
    r.lost = result.warning_text;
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

PageResult ComputePage(GreyPage grey, bool hasWidth, Mode mode, const Options &o, JobEngine &engine,
                       const std::string &where) {
    PageResult r;
    r.grey = std::move(grey);
    r.hasWidth = hasWidth;
    r.pixelCount = r.grey.pixels.size();
    if (mode == Mode::kAuto) {
        MapAuto(engine.Get(), o, where, r);
    } else {
        MapGiven(o, where, r);
    }
    return r;
}

}  // namespace vcli
