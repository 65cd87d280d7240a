// The size curve on several threads: the scheduling that both of the library's faces share.
//
// The caller's thread always takes part. The thresholds are split into contiguous ranges of
// about equal estimated work, one per thread, so that each thread's kept states keep paying; a
// thread that runs out of work takes over the upper half of the range with the most left. The
// memory all comes from the caller: one working block (its size from SweepWorkspaceBytes) that
// also holds the record the threads share, and a block for each thread beside the caller, asked
// for through a callback before any thread starts.
#ifndef VELLORIS_AUTOTHRESHOLD_PARALLEL_SWEEP_H
#define VELLORIS_AUTOTHRESHOLD_PARALLEL_SWEEP_H

#include <stddef.h>
#include <stdint.h>

#include "image/binarize.h"

namespace velloris {

// The most threads a sweep runs on, the caller's included.
inline constexpr uint32_t kMaxSweepThreads = 64;

// The threads that a setting of 0 to 64 stands for: 0 means the processors the process may run
// on, at most kMaxSweepThreads; any other value is itself.
uint32_t SweepThreadsFor(uint32_t setting);

// Bytes of the working block of a sweep of an image of `size` pixels on up to `threads`
// threads: the measure and the summary of MeasureSizeCurve, and for more than one thread the
// record the threads share (about 140 KiB). 0 for an empty image.
size_t SweepWorkspaceBytes(uint32_t size, uint32_t threads);

// A working block of this many bytes serves every image of `size` pixels or fewer on up to
// `threads` threads.
size_t SweepWorkspaceRoom(uint32_t size, uint32_t threads);

// The most blocks of threads beside the caller that a sweep of an image of `size` pixels or
// fewer on up to `threads` threads asks for (see WorkerBlocks).
uint32_t SweepHelpersRoom(uint32_t size, uint32_t threads);

// Where the threads beside the caller get their blocks: take(context, k) gives the block of
// helper k (0, 1, ...; at least SweepWorkerBytes(size) bytes, aligned for any type), or null
// when there is none, which ends the asking. It is called on the caller's thread before any
// thread starts; the blocks stay the caller's.
struct WorkerBlocks {
    void *(*take)(void *context, uint32_t helper);
    void *context;
};

// Work the caller's thread does beside the others once they are measuring, before it measures
// itself: run(context) must leave the pixels alone. Its result is reported back.
struct BesideWork {
    bool (*run)(void *context);
    void *context;
};

// Stores at sizes[t], for t from 0 to 255, the length of the code stream of the bit map of the
// `size` pixels at threshold t, on up to `threads` (1 to 64) threads, in `workspace`
// (SweepWorkspaceBytes(size, threads) bytes; not read when that is 0). With one thread, or when
// no other thread could be had or started, the caller measures alone and `beside` is not run.
// Gives whether `beside` (may be null) ran and gave true; a thread or a block that cannot be had
// only leaves more of the work to the others. The sizes do not depend on the threads. Every
// thread started has done its work when the call returns: one that had not begun by then (on
// Windows, when the caller holds the loader lock) never does any and only ends.
bool SweepSizeCurve(const unsigned char *pixels, uint32_t size, CutKernel kernel, void *workspace,
                    uint32_t threads, const WorkerBlocks &blocks, const BesideWork *beside,
                    uint32_t sizes[256]);

}  // namespace velloris

#endif
