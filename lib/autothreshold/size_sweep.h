// The size curve: the compressed length of the bit map at every threshold from 0 to 255, measured
// straight from the pixels without building the driver's maps.
//
// The work splits into a summary of the image, made once and only read afterwards, and measures
// of contiguous ranges of thresholds, each with a block of its own. Nothing is kept anywhere
// else, so measures of different ranges may share one summary and run side by side.
#ifndef VELLORIS_AUTOTHRESHOLD_SIZE_SWEEP_H
#define VELLORIS_AUTOTHRESHOLD_SIZE_SWEEP_H

#include <stddef.h>
#include <stdint.h>

#include "image/binarize.h"

namespace velloris {

// What the sweep learns of an image before it measures any threshold.
struct SweepImage {
    const unsigned char *pixels;
    uint32_t size;     // pixel count, not 0
    CutKernel kernel;  // packs the blocks that straddle a cut; must run here
    uint32_t blockPixels;
    uint32_t blocks;      // whole blocks; the pixels after them form the tail
    uint32_t keptStates;  // room for copies of the coder's state in one measure
    uint32_t histogram[256];
    uint32_t firstPixel[256];         // index of the first pixel of each grey value, or `size`
    const unsigned char *blockRange;  // lowest and highest grey value of every block
};

// Bytes of the block that SummariseImage fills for an image of `size` (not 0) pixels.
size_t SweepSummaryBytes(uint32_t size);

// Bytes that hold the summary block of every image of `size` pixels or fewer.
size_t SweepSummaryRoom(uint32_t size);

// Bytes of the block that one MeasureSizeRange works in with room for image.keptStates kept
// states, for an image of `size` (not 0) pixels.
size_t SweepMeasureBytes(uint32_t size);

// A worker that measures beside the caller keeps at most this many states, so that its block
// stays under 512 KiB (the table and packed bits take 112 KiB, a kept state 104 KiB).
inline constexpr uint32_t kWorkerKeptStates = 3;

// The kept states of a worker's block, and its bytes, for an image of `size` (not 0) pixels.
uint32_t SweepWorkerKeptStates(uint32_t size);
size_t SweepWorkerBytes(uint32_t size);

// Summarises the `size` (not 0) pixels at `pixels` into `image`, keeping the block ranges in
// `summaryBlock` (SweepSummaryBytes(size) bytes, which must outlive `image`).
void SummariseImage(const unsigned char *pixels, uint32_t size, CutKernel kernel,
                    unsigned char *summaryBlock, SweepImage *image);

// The summary in parts, for several threads: LayOutImage lays out `image` for the `size` (not 0)
// pixels at `pixels` with its block ranges in `summaryBlock` (as SummariseImage does) and
// empties its histogram and first pixels; SummariseBlocks summarises blocks `firstBlock` to
// `endBlock` - 1 (and the pixels after the whole blocks `withTail`) into `part`, writing their
// ranges into `summaryBlock` (the one of LayOutImage), so that parts of disjoint blocks may be
// made side by side; AddSummaryPart
// adds a part to `image`. Once every block and the tail are in one part each and every part is
// added, `image` is what SummariseImage makes.
struct SummaryPart {
    uint32_t histogram[256];
    uint32_t firstPixel[256];  // index of the first pixel of each grey value in the part, or size
};
void LayOutImage(const unsigned char *pixels, uint32_t size, CutKernel kernel,
                 unsigned char *summaryBlock, SweepImage *image);
void SummariseBlocks(const SweepImage &image, unsigned char *summaryBlock, uint32_t firstBlock,
                     uint32_t endBlock, bool withTail, SummaryPart *part);
void AddSummaryPart(const SummaryPart &part, SweepImage *image);

// Whether the bit map at `threshold` (1 to 255) differs from the one at threshold - 1: whether
// any pixel has the grey value 256 - threshold.
inline bool ThresholdChangesMap(const SweepImage &image, int32_t threshold) {
    return image.histogram[256 - threshold] != 0;
}

// Lets a range of thresholds shrink while it is measured, when another measure takes its upper
// part over. Before each threshold it would measure (0 included), a measure calls
// take(context, threshold), which claims `threshold` for it and gives the last threshold of its
// range as it stands now; a result below `threshold` means the threshold is not the measure's
// and the measure stops.
struct RangeClaim {
    int32_t (*take)(void *context, int32_t threshold);
    void *context;
};

// Stores at sizes[t] the length of the code stream of the bit map at threshold t, for every t
// from `first` to `last` (0 <= first <= last <= 255) that is 0 or changes the map; the others
// are left for FillRepeatedSizes. With a `claim`, only up to the last threshold it allows.
// `measureBlock` has room for `keptStates` kept states (at most image.keptStates:
// SweepMeasureBytes(image.size) bytes for all of them, SweepWorkerBytes for
// SweepWorkerKeptStates), is suitably aligned for any type, and is the call's alone. Writes no
// other entry of `sizes`, so measures of disjoint ranges may share one array. The lengths do not
// depend on the range, the room or the claim: only the work does.
void MeasureSizeRange(const SweepImage &image, void *measureBlock, uint32_t keptStates,
                      int32_t first, int32_t last, uint32_t sizes[256],
                      const RangeClaim *claim = nullptr);

// An estimate of the work of measuring each threshold t (0 to 255), in pixel steps: for a
// threshold that changes the map, the pixels of the blocks that straddle its cut (and the tail),
// each of them packed and coded, plus a little for every uniform block, all in the part of the
// map after the byte where it parts from the threshold below (a measure resumes there from a
// kept state); 0 for a threshold that repeats the size below it.
void EstimateWork(const SweepImage &image, double work[256]);

// Splits thresholds 0 to 255 into at most `parts` (1 to 255) contiguous ranges of about equal
// `work` (EstimateWork), each with some work, and no more of them than `minimumWork` goes into
// the total (at least one).
// Writes the first threshold of each range at `firsts` (rising, firsts[0] = 0; range k ends
// below firsts[k + 1], the last at 255) and gives the number of ranges.
uint32_t SplitThresholds(const double work[256], uint32_t parts, double minimumWork,
                         int32_t *firsts);

// Gives each threshold from 1 to 255 that does not change the map the size of the one below.
void FillRepeatedSizes(const SweepImage &image, uint32_t sizes[256]);

// The bytes that MeasureSizeCurve works in for `size` pixels (0 when it needs none).
size_t SizeCurveWorkspaceBytes(uint32_t size);

// Stores at sizes[t], for t from 0 to 255, the length of the code stream of the bit map of the
// `size` pixels at threshold t, in one block of SizeCurveWorkspaceBytes(size) bytes at
// `workspace` (not read when that is 0). Under 4 MiB whatever `size` is.
void MeasureSizeCurve(const unsigned char *pixels, uint32_t size, CutKernel kernel, void *workspace,
                      uint32_t sizes[256]);

// Where a measure keeps copies of the coder's state. A state kept at bit map byte b serves every
// later threshold up to the first one whose map parts from the current one before b, so the
// useful places are the running minima of `laterPartings` (the parting bytes of the `count`
// thresholds after the current one, in order) above `start` (where the measure resumes). From
// the lowest up, each is kept when it lies at least `minimumGap` bytes beyond the one below it.
// Writes the places, rising, at `keepAt` (room for `count`) and gives how many there are.
uint32_t ChooseKeptStates(const uint32_t *laterPartings, uint32_t count, uint32_t start,
                          uint32_t minimumGap, uint32_t *keepAt);

}  // namespace velloris

#endif
