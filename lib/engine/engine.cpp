// The C interface: engines that keep the sweep's blocks, over the same size sweep, scheduling
// and valley search as AutoThreshold, and the binarization of image/ into the caller's buffers.
#include "velloris_engine.h"

#include <atomic>
#include <new>

#include "autothreshold/parallel_sweep.h"
#include "autothreshold/size_sweep.h"
#include "autothreshold/threshold_search.h"
#include "common/heap.h"
#include "common/package_version.h"
#include "image/binarize.h"

using namespace velloris;

struct velloris_engine {
    uint32_t threads;  // 1 to 64
    // Images of up to this many pixels fit the blocks below; 0 before the first that needs any.
    uint32_t roomPixels;
    void *workspace;  // SweepWorkspaceRoom(roomPixels, threads) bytes
    uint32_t helperCount;
    void *helpers[kMaxSweepThreads - 1];  // SweepWorkerBytes(roomPixels) bytes each
};

namespace {

constexpr uint64_t kMostPixels = 0xFFFFFFFFu;

// Makes room in the engine's blocks for an image of `size` pixels. False, with the blocks as
// they were, when the working block cannot be had; blocks for the threads beside the caller
// that cannot be had only mean fewer threads.
bool MakeRoom(velloris_engine &engine, uint32_t size) {
    if (size <= engine.roomPixels) {
        return true;
    }
    void *workspace = HeapAllocate(SweepWorkspaceRoom(size, engine.threads));
    if (workspace == nullptr) {
        return false;
    }
    HeapRelease(engine.workspace);
    engine.workspace = workspace;
    for (uint32_t k = 0; k < engine.helperCount; ++k) {
        HeapRelease(engine.helpers[k]);
    }
    engine.helperCount = 0;
    const uint32_t helpers = SweepHelpersRoom(size, engine.threads);
    const size_t helperBytes = SweepWorkerBytes(size);
    while (engine.helperCount < helpers) {
        void *block = HeapAllocate(helperBytes);
        if (block == nullptr) {
            break;
        }
        engine.helpers[engine.helperCount++] = block;
    }
    engine.roomPixels = size;
    return true;
}

// The widest kernel this processor runs, asked once for every engine and every binarization:
// asking takes a few CPUID instructions, which under a hypervisor cost tens of microseconds, as
// much as binarizing a small image. The answer is the same for every thread and every call, so
// the first to ask may store it for all.
CutKernel ProcessorKernel() {
    static std::atomic<int> known{0};  // 0: not asked yet, else the kernel + 1
    int value = known.load(std::memory_order_relaxed);
    if (value == 0) {
        value = static_cast<int>(WidestCutKernel()) + 1;
        known.store(value, std::memory_order_relaxed);
    }
    return static_cast<CutKernel>(value - 1);
}

void *KeptHelperBlock(void *context, uint32_t helper) {
    const auto &engine = *static_cast<const velloris_engine *>(context);
    return helper < engine.helperCount ? engine.helpers[helper] : nullptr;
}

}  // namespace

extern "C" {

velloris_engine *velloris_engine_new(unsigned threads) {
    if (threads > kMaxSweepThreads) {
        return nullptr;
    }
    void *record = HeapAllocate(sizeof(velloris_engine));
    if (record == nullptr) {
        return nullptr;
    }
    auto *engine = new (record) velloris_engine;
    engine->threads = SweepThreadsFor(threads);
    engine->roomPixels = 0;
    engine->workspace = nullptr;
    engine->helperCount = 0;
    return engine;
}

void velloris_engine_free(velloris_engine *engine) {
    if (engine == nullptr) {
        return;
    }
    for (uint32_t k = 0; k < engine->helperCount; ++k) {
        HeapRelease(engine->helpers[k]);
    }
    HeapRelease(engine->workspace);
    engine->~velloris_engine();
    HeapRelease(engine);
}

velloris_status velloris_auto_threshold(velloris_engine *engine, const unsigned char *pixels,
                                        size_t count, int32_t curves[4][256], int *found) {
    if (engine == nullptr || curves == nullptr || found == nullptr ||
        (pixels == nullptr && count != 0)) {
        return VELLORIS_INVALID;
    }
    if (static_cast<uint64_t>(count) > kMostPixels) {
        return VELLORIS_TOO_LARGE;
    }
    const auto size = static_cast<uint32_t>(count);
    if (!MakeRoom(*engine, size)) {
        return VELLORIS_NO_MEMORY;
    }
    uint32_t sizes[256];
    const WorkerBlocks helpers = {KeptHelperBlock, engine};
    SweepSizeCurve(pixels, size, ProcessorKernel(), engine->workspace, engine->threads, helpers,
                   nullptr, sizes);
    *found = SearchSizeCurve(sizes, curves);
    // This interface owns the whole table: the entries the search leaves alone are 0.
    for (int r = 1; r < 4; ++r) {
        curves[r][kCurvePositions] = 0;
    }
    return VELLORIS_OK;
}

velloris_status velloris_binarize(const unsigned char *pixels, size_t count, int threshold,
                                  unsigned char *byte_map, unsigned char *bit_map) {
    if ((byte_map == nullptr && bit_map == nullptr) || (pixels == nullptr && count != 0)) {
        return VELLORIS_INVALID;
    }
    if (static_cast<uint64_t>(count) > kMostPixels) {
        return VELLORIS_TOO_LARGE;
    }
    BinarizePixels(ProcessorKernel(), pixels, static_cast<uint32_t>(count), threshold, byte_map,
                   bit_map);
    return VELLORIS_OK;
}

const char *velloris_status_text(velloris_status status) {
    switch (status) {
        case VELLORIS_OK:
            return "done";
        case VELLORIS_INVALID:
            return "invalid argument: a null pointer where data is needed, or a value out of range";
        case VELLORIS_NO_MEMORY:
            return "out of memory";
        case VELLORIS_TOO_LARGE:
            return "image too large: 2^32 pixels or more";
    }
    return "unknown status";
}

const char *velloris_version(void) {
    return VELLORIS_PACKAGE_VERSION;
}

}  // extern "C"
