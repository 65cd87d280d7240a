// AutoThreshold: measure the compressed size of the bit map at every threshold, then search
// the size curve for its first valley.
//
// The host sees no map while the call runs, so the sweep measures each bit map straight from
// the pixels (autothreshold/size_sweep.h) instead of rebuilding the driver's maps 256 times; the
// one rebuild that the host can see, at the threshold of the start, is made at the end as before.
//
// By default the whole call runs on the caller's thread. A host that sets VELLORIS_THREADS lets
// the sweep share its thresholds out, in contiguous ranges, among up to that many threads, the
// caller's among them; every thread it starts has ended when the call returns.
#include <stdlib.h>

#include <atomic>

#include "autothreshold/size_sweep.h"
#include "autothreshold/threshold_search.h"
#include "common/heap.h"
#include "common/threads.h"
#include "driver/driver_state.h"
#include "driver/maps.h"
#include "driver/velloris.h"

using namespace velloris;

namespace {

// The most threads a sweep runs on, the caller's included.
constexpr uint32_t kMaxSweepThreads = 64;
// A range of thresholds is worth a thread of its own when it has at least this much work (in
// the pixel steps of SplitThresholds, about a quarter of a millisecond): less would barely pay
// for starting and joining the thread.
constexpr double kMinimumRangeWork = 128.0 * 1024;

// The threads the host asks for through VELLORIS_THREADS, read at every call: a decimal number
// from 0 to 64 with nothing around it and no leading zero; 0 stands for the processors the
// process may run on (at most 64). Anything else, an empty value or no variable at all gives 1,
// the caller's thread alone.
uint32_t RequestedThreads() {
    char text[8];
    if (!ReadEnvironment("VELLORIS_THREADS", text, sizeof text) || text[0] == '\0') {
        return 1;
    }
    if (text[0] == '0' && text[1] != '\0') {
        return 1;
    }
    uint32_t value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return 1;
        }
        value = value * 10 + static_cast<uint32_t>(*c - '0');
        if (value > kMaxSweepThreads) {
            return 1;
        }
    }
    if (value == 0) {
        const uint32_t processors = UsableProcessors();
        return processors < kMaxSweepThreads ? processors : kMaxSweepThreads;
    }
    return value;
}

// What the threads of one sweep share: the summary and the ranges, read only, and the sizes,
// of which each range writes its own entries. Ranges are taken in turn from `next`, so that
// ranges whose thread could not be started are measured by the others.
struct SharedSweep {
    const SweepImage *image;
    int32_t firsts[kMaxSweepThreads];
    uint32_t ranges;
    std::atomic<uint32_t> next;
    uint32_t *sizes;
};

struct Worker {
    SharedSweep *shared;
    void *block;
    uint32_t keptStates;
    Thread thread;
};

void MeasureRanges(void *argument) {
    const Worker &worker = *static_cast<const Worker *>(argument);
    SharedSweep &shared = *worker.shared;
    for (;;) {
        const uint32_t range = shared.next.fetch_add(1, std::memory_order_relaxed);
        if (range >= shared.ranges) {
            return;
        }
        const int32_t last = range + 1 < shared.ranges ? shared.firsts[range + 1] - 1 : 255;
        MeasureSizeRange(*shared.image, worker.block, worker.keptStates, shared.firsts[range], last,
                         shared.sizes);
    }
}

// The size curve of a loaded image (not empty) on up to `threads` (2 or more) threads, the
// caller's one of them, which works in `workspace` (SizeCurveWorkspaceBytes). Each other thread
// gets a block of its own; one that cannot be had, or a thread the system will not start, only
// leaves more of the work to the others.
void MeasureSizeCurveInParallel(const unsigned char *pixels, uint32_t size, CutKernel kernel,
                                void *workspace, uint32_t threads, uint32_t sizes[256]) {
    auto *summaryBlock = static_cast<unsigned char *>(workspace) + SweepMeasureBytes(size);
    SweepImage image;
    SummariseImage(pixels, size, kernel, summaryBlock, &image);
    SharedSweep shared;
    shared.image = &image;
    shared.sizes = sizes;
    shared.next.store(0, std::memory_order_relaxed);
    shared.ranges = SplitThresholds(image, threads, kMinimumRangeWork, shared.firsts);

    // Every block is taken before any thread starts, so the heap is only ever used from here.
    Worker workers[kMaxSweepThreads];
    const size_t workerBytes = SweepWorkerBytes(size);
    uint32_t helpers = 0;
    while (helpers + 1 < shared.ranges) {
        void *block = HeapAllocate(workerBytes);
        if (block == nullptr) {
            break;
        }
        workers[helpers] = {&shared, block, SweepWorkerKeptStates(size), {}};
        ++helpers;
    }
    if (helpers + 1 < shared.ranges) {
        shared.ranges = SplitThresholds(image, helpers + 1, kMinimumRangeWork, shared.firsts);
    }
    bool started[kMaxSweepThreads] = {};
    for (uint32_t k = 0; k < helpers; ++k) {
        started[k] = StartThread(MeasureRanges, &workers[k], &workers[k].thread);
    }
    Worker caller = {&shared, workspace, image.keptStates, {}};
    MeasureRanges(&caller);
    for (uint32_t k = 0; k < helpers; ++k) {
        if (started[k]) {
            JoinThread(workers[k].thread);
        }
        HeapRelease(workers[k].block);
    }
    FillRepeatedSizes(image, sizes);
}

}  // namespace

int AutoThreshold(VellorisLong (*const curves)[256], int *foundThreshold) {
    if (curves == nullptr || foundThreshold == nullptr) {
        return 0;
    }
    const int32_t savedThreshold = driverState.threshold;
    const uint32_t size = driverState.imageSize;
    // The maps must be buildable at the image's size, as the first rebuild of a sweep through
    // SetThreshold would need them; when they are not, nothing has changed yet.
    MapBuffers maps;
    if (!PrepareMapBuffers(size, &maps)) {
        return 0;
    }
    InstallMapBuffers(maps, size);

    // The sweep's working block. The call has no way to report its lack once the maps are
    // installed, and a curve without it cannot be had: the process ends with status 3.
    const size_t workspaceBytes = SizeCurveWorkspaceBytes(size);
    void *workspace = nullptr;
    if (workspaceBytes != 0) {
        workspace = HeapAllocate(workspaceBytes);
        if (workspace == nullptr) {
            exit(3);
        }
    }
    uint32_t sizes[256];
    const uint32_t threads = size != 0 ? RequestedThreads() : 1;
    if (threads > 1) {
        MeasureSizeCurveInParallel(driverState.rawImage, size, DriverCutKernel(), workspace,
                                   threads, sizes);
    } else {
        MeasureSizeCurve(driverState.rawImage, size, DriverCutKernel(), workspace, sizes);
    }
    HeapRelease(workspace);
    for (int t = 0; t < 256; ++t) {
        curves[0][t] = static_cast<VellorisLong>(sizes[t]);
    }
    *foundThreshold = SearchThreshold(curves);
    SetThreshold(savedThreshold);
    return 1;
}
