// The parallel sweep's scheduling: the shared summary of a large image, the split of the
// thresholds into ranges and the takeover of work between the threads.
#include "autothreshold/parallel_sweep.h"

#include <atomic>
#include <new>

#include "autothreshold/size_sweep.h"
#include "common/threads.h"

namespace velloris {

namespace {

// A range of thresholds is worth a thread of its own when it has at least this much work (in
// the pixel steps of EstimateWork, about a quarter of a millisecond): less would barely pay
// for starting and joining the thread.
constexpr double kMinimumRangeWork = 128.0 * 1024;
// From this many pixels on, the summary of the image (a millisecond or more on one thread) is
// shared out too: the threads start before their ranges are known, each summarises a part of
// the blocks, and they wait for the caller to put the parts together and lay out the ranges.
// The caller never waits for a thread to begin (a thread may be created and not run until the
// host's loader lock is released): the parts of the summary are claimed one by one by whoever
// comes, the caller included, which waits only for the parts that begun threads claimed, and a
// range whose thread has not begun is taken over whole.
// Below it the caller summarises alone and starts only the threads that the work needs.
constexpr uint32_t kSharedSummaryPixels = 1u << 20;
// Each thread of a shared summary has at least this many pixels to summarise.
constexpr uint32_t kMinimumThreadPixels = 1u << 14;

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
    // Whether a thread works on this range: set by the thread as it begins (the caller's own
    // from the start). Until then others take the range over whole.
    std::atomic<bool> running;
    bool started;  // whether `thread` was started, and is to be joined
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
    bool summaryShared;                // whether the summary is shared out in parts
    std::atomic<uint32_t> nextPart;    // the next part of the summary to claim, 0 to count - 1
    std::atomic<uint32_t> summarised;  // parts finished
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

// Summarises the parts of a shared summary that no thread has claimed yet, one claim at a time.
void SummariseParts(SharedSweep &shared) {
    for (uint32_t k = shared.nextPart.fetch_add(1, std::memory_order_relaxed); k < shared.count;
         k = shared.nextPart.fetch_add(1, std::memory_order_relaxed)) {
        Worker &part = shared.workers[k];
        SummariseBlocks(shared.image, shared.summaryBlock, part.firstBlock, part.endBlock,
                        part.withTail, &part.part);
        shared.summarised.fetch_add(1, std::memory_order_release);
    }
}

// What a started thread runs: parts of a shared summary, then, once the ranges are laid out,
// ranges until none is left. A thread that begins late finds all of it taken and returns.
void RunWorker(void *argument) {
    Worker &worker = *static_cast<Worker *>(argument);
    SharedSweep &shared = *worker.shared;
    worker.running.store(true, std::memory_order_release);
    if (shared.summaryShared) {
        SummariseParts(shared);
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

// Where the record of the threads lies in a working block: after the measure and the summary
// of an image of `size` pixels, on a boundary of its own.
constexpr size_t kRecordAlignment = 64;
size_t RecordOffset(size_t before) {
    return (before + kRecordAlignment - 1) / kRecordAlignment * kRecordAlignment;
}

// The size curve of `size` (not 0) pixels on up to `threads` (2 or more) threads, with the
// record `shared` in the working block; see SweepSizeCurve.
bool MeasureInParallel(SharedSweep &shared, const unsigned char *pixels, uint32_t size,
                       CutKernel kernel, void *workspace, uint32_t threads,
                       const WorkerBlocks &workerBlocks, const BesideWork *beside,
                       uint32_t sizes[256]) {
    shared.summaryBlock = static_cast<unsigned char *>(workspace) + SweepMeasureBytes(size);
    shared.sizes = sizes;
    shared.summaryShared = size >= kSharedSummaryPixels;
    shared.nextPart.store(0, std::memory_order_relaxed);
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

    // Every block is had before any thread starts, so the caller's heap is only used from here.
    void *blocks[kMaxSweepThreads];
    uint32_t helpers = 0;
    while (helpers + 1 < wanted) {
        blocks[helpers] = workerBlocks.take(workerBlocks.context, helpers);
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
        worker.running.store(k == 0, std::memory_order_relaxed);
        worker.started = false;
    }
    if (!shared.summaryShared) {
        LayOutRanges(shared, count);
        shared.measuring.store(true, std::memory_order_relaxed);
    }
    uint32_t started = 0;
    for (uint32_t k = 1; k < count; ++k) {
        Worker &worker = shared.workers[k];
        worker.started = StartThread(RunWorker, &worker, &worker.thread);
        started += worker.started ? 1 : 0;
    }
    if (shared.summaryShared) {
        // Every part not yet claimed, then the wait for those that threads claimed (and so are
        // summarising), then the whole.
        SummariseParts(shared);
        while (shared.summarised.load(std::memory_order_acquire) != count) {
            YieldThread();
        }
        for (uint32_t k = 0; k < count; ++k) {
            AddSummaryPart(shared.workers[k].part, &image);
        }
        LayOutRanges(shared, count);
        shared.measuring.store(true, std::memory_order_release);
    }
    const bool besideRan = started != 0 && beside != nullptr && beside->run(beside->context);
    MeasureRanges(&shared.workers[0]);
    // All work is claimed now: a join waits only for a thread that began, which finishes the
    // thresholds it claimed, and withdraws one that has not.
    for (uint32_t k = 1; k < count; ++k) {
        if (shared.workers[k].started) {
            JoinThread(shared.workers[k].thread);
        }
    }
    FillRepeatedSizes(image, sizes);
    return besideRan;
}

}  // namespace

uint32_t SweepThreadsFor(uint32_t setting) {
    if (setting != 0) {
        return setting;
    }
    const uint32_t processors = UsableProcessors();
    return processors < kMaxSweepThreads ? processors : kMaxSweepThreads;
}

uint32_t SweepHelpersRoom(uint32_t size, uint32_t threads) {
    // Below kSharedSummaryPixels the ranges are at most the total work over kMinimumRangeWork,
    // and the work of a threshold is at most a step for each pixel and 8 for each block of 512:
    // at most (size + size / 64) / 512 ranges of kMinimumRangeWork = 256 * 512 steps. From
    // kSharedSummaryPixels on, size / kMinimumThreadPixels threads, 64 or more.
    static_assert(kMinimumRangeWork == 256.0 * 512, "the bound counts 512 pixel steps a range");
    static_assert(kSharedSummaryPixels / kMinimumThreadPixels >= kMaxSweepThreads,
                  "large images may use every thread");
    const uint64_t ranges = (uint64_t{size} + size / 64 + 1) / 512;
    const uint64_t wanted = ranges < 1 ? 1 : ranges;
    return static_cast<uint32_t>(wanted < threads ? wanted : threads) - 1;
}

size_t SweepWorkspaceBytes(uint32_t size, uint32_t threads) {
    if (size == 0) {
        return 0;
    }
    const size_t curve = SizeCurveWorkspaceBytes(size);
    return threads > 1 ? RecordOffset(curve) + sizeof(SharedSweep) : curve;
}

size_t SweepWorkspaceRoom(uint32_t size, uint32_t threads) {
    if (size == 0) {
        return 0;
    }
    const size_t curve = SweepMeasureBytes(size) + SweepSummaryRoom(size);
    return threads > 1 ? RecordOffset(curve) + sizeof(SharedSweep) : curve;
}

bool SweepSizeCurve(const unsigned char *pixels, uint32_t size, CutKernel kernel, void *workspace,
                    uint32_t threads, const WorkerBlocks &blocks, const BesideWork *beside,
                    uint32_t sizes[256]) {
    if (size == 0 || threads <= 1) {
        MeasureSizeCurve(pixels, size, kernel, workspace, sizes);
        return false;
    }
    void *record =
        static_cast<unsigned char *>(workspace) + RecordOffset(SizeCurveWorkspaceBytes(size));
    auto *shared = new (record) SharedSweep;
    const bool ran =
        MeasureInParallel(*shared, pixels, size, kernel, workspace, threads, blocks, beside, sizes);
    shared->~SharedSweep();
    return ran;
}

}  // namespace velloris
