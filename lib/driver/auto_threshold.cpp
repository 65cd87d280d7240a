// AutoThreshold: measure the compressed size of the bit map at every threshold, then search
// the size curve for its first valley.
//
// The host sees no map while the call runs, so the sweep measures each bit map straight from
// the pixels (autothreshold/) instead of rebuilding the driver's maps 256 times; the one rebuild
// that the host can see, at the threshold of the start, is made at the end as before, or beside
// the other threads of a parallel sweep.
//
// By default the whole call runs on the caller's thread. A host that sets VELLORIS_THREADS lets
// the sweep share its thresholds out (autothreshold/parallel_sweep.h) among up to that many
// threads, the caller's among them; no thread it starts works on the sweep after the call
// returns, and the call never waits for a thread to begin.
#include "autothreshold/parallel_sweep.h"
#include "autothreshold/size_sweep.h"
#include "autothreshold/threshold_search.h"
#include "common/heap.h"
#include "common/threads.h"
#include "driver/driver_state.h"
#include "driver/maps.h"
#include "velloris.h"

using namespace velloris;

namespace {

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
    return SweepThreadsFor(value);
}

// The blocks of the threads beside the caller, taken for one call and given back after it.
struct CallBlocks {
    size_t bytes;
    uint32_t count;
    void *blocks[kMaxSweepThreads];
};

void *TakeCallBlock(void *context, uint32_t helper) {
    auto &taken = *static_cast<CallBlocks *>(context);
    void *block = HeapAllocate(taken.bytes);
    if (block != nullptr) {
        taken.blocks[helper] = block;
        taken.count = helper + 1;
    }
    return block;
}

// The maps rebuilt at the threshold of the start beside the other threads. The map blocks
// already have the image's size (AutoThreshold installed them), so the rebuild takes nothing
// from the heap and cannot fail; it only reads the pixels, which the other threads only read.
bool RebuildMaps(void *context) {
    return BinarizeImage(*static_cast<const int32_t *>(context));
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
    const uint32_t threads = size != 0 ? RequestedThreads() : 1;
    const size_t workspaceBytes = SweepWorkspaceBytes(size, threads);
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
    CallBlocks taken;
    taken.bytes = SweepWorkerBytes(size);
    taken.count = 0;
    const WorkerBlocks blocks = {TakeCallBlock, &taken};
    int32_t rebuildAt = savedThreshold;
    const BesideWork rebuild = {RebuildMaps, &rebuildAt};
    const bool mapsRebuilt = SweepSizeCurve(driverState.rawImage, size, DriverCutKernel(),
                                            workspace, threads, blocks, &rebuild, sizes);
    for (uint32_t k = 0; k < taken.count; ++k) {
        HeapRelease(taken.blocks[k]);
    }
    HeapRelease(workspace);
    // The search fills a table of its own; entry 255 of rows 1 to 3 stays the caller's.
    int32_t rows[4][256];
    *foundThreshold = SearchSizeCurve(sizes, rows);
    for (int t = 0; t < 256; ++t) {
        curves[0][t] = rows[0][t];
    }
    for (int r = 1; r < 4; ++r) {
        for (int t = 0; t < kCurvePositions; ++t) {
            curves[r][t] = rows[r][t];
        }
    }
    // The threshold has not changed during the call; the maps are rebuilt at it here unless the
    // parallel sweep already did so beside the other threads.
    if (!mapsRebuilt) {
        SetThreshold(savedThreshold);
    }
    return 1;
}
