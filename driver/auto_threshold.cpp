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
// the pixel steps of EstimateWork, about a quarter of a millisecond): less would barely pay
// for starting and joining the thread.
constexpr double kMinimumRangeWork = 128.0 * 1024;
// From this many pixels on, the summary of the image (a millisecond or more on one thread) is
// shared out too: the threads start before their ranges are known, each summarises a part of
// the blocks, and they wait for the caller to put the parts together and lay out the ranges.
// Below it the caller summarises alone and starts only the threads that the work needs.
constexpr uint32_t kSharedSummaryPixels = 1u << 20;
// Each thread of a shared summary has at least this many pixels to summarise.
constexpr uint32_t kMinimumThreadPixels = 1u << 14;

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

// The thresholds still to be measured in one worker's range, next to end - 1, in one word
// (next << 16 | end) so that the worker's claims and another's takeover of the upper part are
// each one compare-and-swap.
inline uint32_t Bounds(uint32_t next, uint32_t end) {
    return next << 16 | end;
}
inline uint32_t BoundsNext(uint32_t bounds) {
    return bounds >> 16;
}
inline uint32_t BoundsEnd(uint32_t bounds) {
    return bounds & 0xFFFF;
}

struct SharedSweep;

// One thread's part of the sweep: its block, its part of a shared summary, and the range it
// measures now.
struct Worker {
    SharedSweep *shared;
    void *block;
    uint32_t keptStates;
    uint32_t firstBlock;
    uint32_t endBlock;
    bool withTail;
    SummaryPart part;
    std::atomic<uint32_t> bounds;
    // Whether a thread works on this range: false for a thread that could not be started, whose
    // range others then take over whole.
    std::atomic<bool> running;
    Thread thread;
};

// What the threads of one sweep share: the summary and the work estimate, read only once
// `measuring` is set, the workers, and the sizes, of which each threshold is written by the one
// worker that claimed it.
struct SharedSweep {
    SweepImage image;
    unsigned char *summaryBlock;
    double workBelow[257];  // the estimated work of thresholds 0 to t - 1
    uint32_t *sizes;
    Worker workers[kMaxSweepThreads];
    uint32_t count;
    bool summaryShared;                // whether each thread summarises its part first
    std::atomic<uint32_t> summarised;  // parts that started threads have finished
    std::atomic<bool> measuring;       // the summary is whole and the ranges are laid out
};

int32_t TakeThreshold(void *context, int32_t threshold) {
    auto &bounds = static_cast<Worker *>(context)->bounds;
    const auto t = static_cast<uint32_t>(threshold);
    uint32_t now = bounds.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t end = BoundsEnd(now);
        if (t >= end) {
            return static_cast<int32_t>(end) - 1;
        }
        if (bounds.compare_exchange_weak(now, Bounds(t + 1, end), std::memory_order_acq_rel)) {
            return static_cast<int32_t>(end) - 1;
        }
    }
}

// Takes over the upper half (by estimated work) of the range with the most work left, or the
// whole of a range whose thread never started, as `thief`'s new range. False when no range has
// work left.
bool TakeOver(SharedSweep &shared, Worker &thief) {
    for (;;) {
        Worker *victim = nullptr;
        uint32_t seen = 0;
        double most = 0;
        for (uint32_t k = 0; k < shared.count; ++k) {
            Worker &other = shared.workers[k];
            if (&other == &thief) {
                continue;
            }
            const uint32_t bounds = other.bounds.load(std::memory_order_acquire);
            const uint32_t next = BoundsNext(bounds);
            const uint32_t end = BoundsEnd(bounds);
            const double left = next < end ? shared.workBelow[end] - shared.workBelow[next] : 0;
            if (left > most) {
                most = left;
                victim = &other;
                seen = bounds;
            }
        }
        if (victim == nullptr) {
            return false;
        }
        const uint32_t next = BoundsNext(seen);
        const uint32_t end = BoundsEnd(seen);
        uint32_t split = next;
        if (victim->running.load(std::memory_order_acquire)) {
            // The victim is busy with the threshold below `next`: leave it the lower half.
            const double half = shared.workBelow[next] + most / 2;
            split = next + 1;
            while (split < end && shared.workBelow[split] < half) {
                ++split;
            }
            if (split > end - 1) {
                split = end - 1;
            }
        }
        if (victim->bounds.compare_exchange_strong(seen, Bounds(next, split),
                                                   std::memory_order_acq_rel)) {
            thief.bounds.store(Bounds(split, end), std::memory_order_release);
            return true;
        }
    }
}

void MeasureRanges(void *argument) {
    Worker &worker = *static_cast<Worker *>(argument);
    SharedSweep &shared = *worker.shared;
    const RangeClaim claim = {TakeThreshold, &worker};
    do {
        const uint32_t bounds = worker.bounds.load(std::memory_order_acquire);
        const uint32_t next = BoundsNext(bounds);
        const uint32_t end = BoundsEnd(bounds);
        if (next < end) {
            MeasureSizeRange(shared.image, worker.block, worker.keptStates,
                             static_cast<int32_t>(next), static_cast<int32_t>(end) - 1,
                             shared.sizes, &claim);
        }
    } while (TakeOver(shared, worker));
}

// What a started thread runs: its part of a shared summary, then, once the ranges are laid
// out, ranges until none is left.
void RunWorker(void *argument) {
    Worker &worker = *static_cast<Worker *>(argument);
    SharedSweep &shared = *worker.shared;
    if (shared.summaryShared) {
        SummariseBlocks(shared.image, shared.summaryBlock, worker.firstBlock, worker.endBlock,
                        worker.withTail, &worker.part);
        shared.summarised.fetch_add(1, std::memory_order_release);
    }
    while (!shared.measuring.load(std::memory_order_acquire)) {
        YieldThread();
    }
    MeasureRanges(&worker);
}

// The work estimate of the whole summary, and the first `count` workers' ranges from it (the
// others start with none and take work over).
void LayOutRanges(SharedSweep &shared, uint32_t count) {
    double work[256];
    EstimateWork(shared.image, work);
    shared.workBelow[0] = 0;
    for (int32_t t = 0; t < 256; ++t) {
        shared.workBelow[t + 1] = shared.workBelow[t] + work[t];
    }
    int32_t firsts[kMaxSweepThreads];
    const uint32_t ranges = SplitThresholds(work, count, kMinimumRangeWork, firsts);
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t bounds = Bounds(256, 256);
        if (k < ranges) {
            const auto end = static_cast<uint32_t>(k + 1 < ranges ? firsts[k + 1] : 256);
            bounds = Bounds(static_cast<uint32_t>(firsts[k]), end);
        }
        shared.workers[k].bounds.store(bounds, std::memory_order_relaxed);
    }
}

// The size curve of a loaded image (not empty) on up to `threads` (2 or more) threads, the
// caller's one of them, which works in `workspace` (SizeCurveWorkspaceBytes). The thresholds
// are split into contiguous ranges of about equal estimated work, one per thread, so that each
// thread's kept states keep paying; a thread that runs out of work takes over the upper half of
// the range with the most left. Each other thread gets a block of its own; one that cannot be
// had, or a thread the system will not start, only leaves more of the work to the others.
// When another thread did start, the caller rebuilds the driver's maps at `mapsThreshold` (the
// one rebuild that the host sees) while the others measure, and the result says so; the others
// take its range over meanwhile as far as they run out of their own.
bool MeasureSizeCurveInParallel(const unsigned char *pixels, uint32_t size, CutKernel kernel,
                                void *workspace, uint32_t threads, int32_t mapsThreshold,
                                uint32_t sizes[256]) {
    SharedSweep shared;
    shared.summaryBlock = static_cast<unsigned char *>(workspace) + SweepMeasureBytes(size);
    shared.sizes = sizes;
    shared.summaryShared = size >= kSharedSummaryPixels;
    shared.summarised.store(0, std::memory_order_relaxed);
    shared.measuring.store(false, std::memory_order_relaxed);
    SweepImage &image = shared.image;
    uint32_t wanted = threads;
    if (shared.summaryShared) {
        LayOutImage(pixels, size, kernel, shared.summaryBlock, &image);
        const uint32_t fit = size / kMinimumThreadPixels;
        wanted = fit < wanted ? fit : wanted;
    } else {
        // Small enough to summarise at once: the work then tells how many threads pay.
        SummariseImage(pixels, size, kernel, shared.summaryBlock, &image);
        double work[256];
        EstimateWork(image, work);
        int32_t firsts[kMaxSweepThreads];
        wanted = SplitThresholds(work, threads, kMinimumRangeWork, firsts);
    }

    // Every block is taken before any thread starts, so the heap is only ever used from here.
    void *blocks[kMaxSweepThreads];
    const size_t workerBytes = SweepWorkerBytes(size);
    uint32_t helpers = 0;
    while (helpers + 1 < wanted) {
        blocks[helpers] = HeapAllocate(workerBytes);
        if (blocks[helpers] == nullptr) {
            break;
        }
        ++helpers;
    }
    const uint32_t count = helpers + 1;
    shared.count = count;
    for (uint32_t k = 0; k < count; ++k) {
        Worker &worker = shared.workers[k];
        worker.shared = &shared;
        worker.block = k == 0 ? workspace : blocks[k - 1];
        worker.keptStates = k == 0 ? image.keptStates : SweepWorkerKeptStates(size);
        // Equal shares of the blocks; the tail goes with the last.
        worker.firstBlock = static_cast<uint32_t>(uint64_t{image.blocks} * k / count);
        worker.endBlock = static_cast<uint32_t>(uint64_t{image.blocks} * (k + 1) / count);
        worker.withTail = k + 1 == count;
        worker.running.store(true, std::memory_order_relaxed);
    }
    if (!shared.summaryShared) {
        LayOutRanges(shared, count);
        shared.measuring.store(true, std::memory_order_relaxed);
    }
    uint32_t started = 0;
    for (uint32_t k = 1; k < count; ++k) {
        Worker &worker = shared.workers[k];
        if (StartThread(RunWorker, &worker, &worker.thread)) {
            ++started;
        } else {
            worker.running.store(false, std::memory_order_release);
        }
    }
    if (shared.summaryShared) {
        // The caller's part and those of the threads that could not be started, then the whole.
        for (uint32_t k = 0; k < count; ++k) {
            Worker &worker = shared.workers[k];
            if (k == 0 || !worker.running.load(std::memory_order_relaxed)) {
                SummariseBlocks(image, shared.summaryBlock, worker.firstBlock, worker.endBlock,
                                worker.withTail, &worker.part);
            }
        }
        while (shared.summarised.load(std::memory_order_acquire) != started) {
            YieldThread();
        }
        for (uint32_t k = 0; k < count; ++k) {
            AddSummaryPart(shared.workers[k].part, &image);
        }
        LayOutRanges(shared, count);
        shared.measuring.store(true, std::memory_order_release);
    }
    // The map blocks already have the image's size (AutoThreshold installed them), so this
    // rebuild takes nothing from the heap and cannot fail; it only reads the pixels, which the
    // other threads only read as well.
    const bool mapsRebuilt = started != 0 && BinarizeImage(mapsThreshold);
    MeasureRanges(&shared.workers[0]);
    for (uint32_t k = 1; k < count; ++k) {
        if (shared.workers[k].running.load(std::memory_order_relaxed)) {
            JoinThread(shared.workers[k].thread);
        }
    }
    for (uint32_t k = 0; k < helpers; ++k) {
        HeapRelease(blocks[k]);
    }
    FillRepeatedSizes(image, sizes);
    return mapsRebuilt;
}

}  // namespace

int AutoThreshold(VellorisLong (*const curves)[256], int *foundThreshold) {
    if (curves == nullptr || foundThreshold == nullptr) {
        return 0;
    }
    const int32_t savedThreshold = driverState.threshold;
    const uint32_t size = driverState.imageSize;
    // Everything the call needs from the heap is had before anything changes: the maps at the
    // image's size (as the first rebuild of a sweep through SetThreshold would need them) and the
    // sweep's working block. Without either the call refuses with nothing changed.
    MapBuffers maps;
    if (!PrepareMapBuffers(size, &maps)) {
        return 0;
    }
    const size_t workspaceBytes = SizeCurveWorkspaceBytes(size);
    void *workspace = nullptr;
    if (workspaceBytes != 0) {
        workspace = HeapAllocate(workspaceBytes);
        if (workspace == nullptr) {
            ReleaseUnusedMapBuffers(maps);
            return 0;
        }
    }
    InstallMapBuffers(maps, size);

    uint32_t sizes[256];
    const uint32_t threads = size != 0 ? RequestedThreads() : 1;
    bool mapsRebuilt = false;
    if (threads > 1) {
        mapsRebuilt = MeasureSizeCurveInParallel(driverState.rawImage, size, DriverCutKernel(),
                                                 workspace, threads, savedThreshold, sizes);
    } else {
        MeasureSizeCurve(driverState.rawImage, size, DriverCutKernel(), workspace, sizes);
    }
    HeapRelease(workspace);
    for (int t = 0; t < 256; ++t) {
        curves[0][t] = static_cast<VellorisLong>(sizes[t]);
    }
    *foundThreshold = SearchThreshold(curves);
    // The threshold has not changed during the call; the maps are rebuilt at it here unless the
    // parallel sweep already did so beside the other threads.
    if (!mapsRebuilt) {
        SetThreshold(savedThreshold);
    }
    return 1;
}
