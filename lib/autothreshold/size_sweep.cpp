// The size sweep. Four observations keep it far below 256 full binarizations and compressions:
// - the bit map at threshold t differs from the one at t - 1 only in the pixels of grey value
//   256 - t, so a threshold whose grey value does not occur has the previous size;
// - for the same reason the two bit maps agree up to the byte of the first such pixel, and so
//   does the coder's state there: copies of the state taken while one threshold is measured, at
//   bytes where later bit maps first part from this one, let those start from the copy instead
//   of from the first byte;
// - a block of pixels that lies wholly below or wholly above the cut is a run of 0x00 or 0xFF
//   bytes in the bit map, which the coder takes as a run without seeing its bytes; only the
//   blocks that straddle the cut are packed into bits;
// - the coder only counts the bits of its codes, so no stream is stored.
#include "autothreshold/size_sweep.h"

#include <assert.h>
#include <stdint.h>
#include <string.h>

#include "image/binarize.h"
#include "lzw/lzw_coder.h"
#include "lzw/lzw_encoder.h"

namespace velloris {

namespace {

// Blocks of 512 pixels (64 bit map bytes) or, for very large images, of a larger power of two,
// so that the block summaries never pass kMaxBlocks. Smaller blocks find more of the uniform
// stretches but cost a step each; stretches of 0x00 or 0xFF inside a straddling block are still
// taken as runs by the coder.
constexpr uint32_t kBasicBlockPixels = 512;
constexpr uint32_t kMaxBlocks = 1u << 20;
// Bit map bytes packed at a time for the coder.
constexpr uint32_t kPackedBytes = 8192;
// A copy of the coder's state is taken only where it lets a later threshold skip at least this
// many more bit map bytes than the copy before it: a copy of the table costs about as much as
// coding a few thousand bytes.
constexpr uint32_t kMinResumeBytes = 8192;
// At most this many copies are kept at once (104 KiB each).
constexpr uint32_t kMaxKeptStates = 16;

// The block layout of an image of `size` pixels.
void Lay(uint32_t size, SweepImage *image) {
    image->size = size;
    image->blockPixels = kBasicBlockPixels;
    while (size / image->blockPixels > kMaxBlocks) {
        image->blockPixels *= 2;
    }
    image->blocks = size / image->blockPixels;
    // Copies are kMinResumeBytes apart at least, so a short bit map has room for few of them.
    const uint32_t fit = size / 8 / kMinResumeBytes;
    image->keptStates = fit < kMaxKeptStates ? fit : kMaxKeptStates;
}

// The block of one measure: the coder's table and the packed bits, then the tables of the kept
// states.
struct MeasureSpace {
    StringTable table;
    unsigned char packed[kPackedBytes];
};

// The coder's state before bit map byte `byte` of some threshold's bit map.
struct KeptState {
    uint32_t byte;
    LzwCoder record;  // the fields that Encoder::Save fills, and the working table
    uint64_t bits;
};

class MapMeasure {
  public:
    MapMeasure(const SweepImage &image, void *measureBlock, uint32_t keptRoom)
        : workspace_(*static_cast<MeasureSpace *>(measureBlock)),
          keptTables_(reinterpret_cast<StringTable *>(static_cast<unsigned char *>(measureBlock) +
                                                      sizeof(MeasureSpace))),
          image_(image),
          keptRoom_(keptRoom),
          encoder_(&workspace_.table, CountingSink()) {
        assert(keptRoom <= image.keptStates);
    }

    // Forgets the kept states beyond bit map byte `byte`: the bit map measured next differs from
    // the previous one there, so those states are not its own.
    void DropStatesBeyond(uint32_t byte) {
        while (keptCount_ != 0 && kept_[keptCount_ - 1].byte > byte) {
            --keptCount_;
        }
    }

    // Where the latest kept state lies, 0 when none is kept.
    uint32_t LatestStateByte() const { return keptCount_ != 0 ? kept_[keptCount_ - 1].byte : 0; }

    // The length of the stream of the bit map at `threshold`, 1 to 255, which must agree with
    // the bit maps of the kept states before their bytes. It starts from the latest kept state,
    // and keeps the state before each of the `keepCount` bytes at `keepAt` (rising, and beyond
    // the latest kept state) for later calls, as long as there is room for it.
    uint32_t At(int32_t threshold, const uint32_t *keepAt, uint32_t keepCount) {
        threshold_ = threshold;
        uint32_t from = 0;
        if (keptCount_ != 0) {
            const KeptState &state = kept_[keptCount_ - 1];
            memcpy(&workspace_.table, &keptTables_[keptCount_ - 1], sizeof(StringTable));
            encoder_.Load(state.record);
            encoder_.sink().bits = state.bits;
            from = state.byte * 8;
            assert(from <= image_.size);
        } else {
            encoder_.Begin();
        }
        for (uint32_t k = 0; k < keepCount && keptCount_ < keptRoom_; ++k) {
            assert(keepAt[k] * 8 > from);
            Feed(from, keepAt[k] * 8);
            FlushRun();
            FlushMixed();
            Keep(keepAt[k]);
            from = keepAt[k] * 8;
        }
        Feed(from, image_.size);
        FlushRun();
        FlushMixed();
        encoder_.Finish();
        const uint32_t length = encoder_.sink().Length();
        encoder_.sink().bits = 0;
        return length;
    }

    // The all-black bit map of threshold 0 (and of every threshold below the lowest grey value).
    uint32_t AllBlack() {
        encoder_.Begin();
        encoder_.Run(0x00, BitMapLength(image_.size));
        encoder_.Finish();
        const uint32_t length = encoder_.sink().Length();
        encoder_.sink().bits = 0;
        return length;
    }

  private:
    // The pixels from `from` (a multiple of 8) up to `to`, block by block; the blocks at either
    // end may be partial.
    void Feed(uint32_t from, uint32_t to) {
        // The coder resumes only between bit map bytes.
        assert(from % 8 == 0);
        const auto cut = static_cast<unsigned char>(255 - threshold_);
        const uint32_t blockPixels = image_.blockPixels;
        const uint32_t wholeEnd = image_.blocks * blockPixels;
        const unsigned char *blockRange = image_.blockRange;
        uint32_t p = from;
        while (p < to && p < wholeEnd) {
            const uint32_t block = p / blockPixels;
            const uint32_t blockEnd = (block + 1) * blockPixels;
            const uint32_t stop = blockEnd < to ? blockEnd : to;
            if (blockRange[2 * block + 1] <= cut) {
                Uniform(0x00, (stop - p) / 8);
            } else if (blockRange[2 * block] > cut) {
                Uniform(0xFF, (stop - p) / 8);
            } else {
                Mixed(p, stop - p);
            }
            p = stop;
        }
        if (p < to) {
            Mixed(p, to - p);
        }
    }

    // A copy of the coder's state, which has taken every byte before `byte`.
    void Keep(uint32_t byte) {
        assert(keptCount_ < keptRoom_ && keptCount_ < kMaxKeptStates);
        memcpy(&keptTables_[keptCount_], &workspace_.table, sizeof(StringTable));
        KeptState &state = kept_[keptCount_];
        state.byte = byte;
        encoder_.Save(state.record);
        state.record.stringTable = &workspace_.table;
        state.bits = encoder_.sink().bits;
        ++keptCount_;
    }

    void Uniform(unsigned char value, size_t bytes) {
        FlushMixed();
        if (runBytes_ != 0 && runValue_ != value) {
            FlushRun();
        }
        runValue_ = value;
        runBytes_ += bytes;
    }

    // Pixels that straddle the cut; they continue the pending stretch when they follow it.
    void Mixed(uint32_t first, uint32_t count) {
        FlushRun();
        if (mixedCount_ != 0 && mixedFirst_ + mixedCount_ != first) {
            FlushMixed();
        }
        if (mixedCount_ == 0) {
            mixedFirst_ = first;
        }
        mixedCount_ += count;
        if (mixedCount_ >= 8 * kPackedBytes) {
            FlushMixed();
        }
    }

    void FlushRun() {
        if (runBytes_ != 0) {
            encoder_.Run(runValue_, runBytes_);
            runBytes_ = 0;
        }
    }

    void FlushMixed() {
        while (mixedCount_ != 0) {
            const uint32_t count = mixedCount_ < 8 * kPackedBytes ? mixedCount_ : 8 * kPackedBytes;
            BinarizePixels(image_.kernel, image_.pixels + mixedFirst_, count, threshold_, nullptr,
                           workspace_.packed);
            const size_t bytes = BitMapLength(count);
            encoder_.Bytes(workspace_.packed, workspace_.packed + bytes);
            mixedFirst_ += count;
            mixedCount_ -= count;
        }
    }

    MeasureSpace &workspace_;
    StringTable *keptTables_;
    const SweepImage &image_;
    uint32_t keptRoom_;  // kept states the block has room for
    Encoder<CountingSink> encoder_;
    int32_t threshold_ = 0;
    unsigned char runValue_ = 0;
    size_t runBytes_ = 0;
    uint32_t mixedFirst_ = 0;
    uint32_t mixedCount_ = 0;
    KeptState kept_[kMaxKeptStates] = {};
    uint32_t keptCount_ = 0;
};

// The histogram of blocks `firstBlock` to `endBlock` - 1, and of the tail `withTail`, and the
// lowest and highest grey value of each of those blocks.
void Summarise(const unsigned char *pixels, uint32_t size, const SweepImage &layout,
               uint32_t firstBlock, uint32_t endBlock, bool withTail, uint32_t *histogram,
               unsigned char *blockRange) {
    uint32_t counts[4][256];
    memset(counts, 0, sizeof counts);
    for (uint32_t block = firstBlock; block < endBlock; ++block) {
        const unsigned char *p = pixels + size_t{block} * layout.blockPixels;
        unsigned low = 255;
        unsigned high = 0;
        for (uint32_t i = 0; i < layout.blockPixels; i += 4) {
            const unsigned a = p[i];
            const unsigned b = p[i + 1];
            const unsigned c = p[i + 2];
            const unsigned d = p[i + 3];
            ++counts[0][a];
            ++counts[1][b];
            ++counts[2][c];
            ++counts[3][d];
            const unsigned lowAB = a < b ? a : b;
            const unsigned lowCD = c < d ? c : d;
            const unsigned highAB = a > b ? a : b;
            const unsigned highCD = c > d ? c : d;
            const unsigned lowABCD = lowAB < lowCD ? lowAB : lowCD;
            const unsigned highABCD = highAB > highCD ? highAB : highCD;
            low = lowABCD < low ? lowABCD : low;
            high = highABCD > high ? highABCD : high;
        }
        blockRange[2 * block] = static_cast<unsigned char>(low);
        blockRange[2 * block + 1] = static_cast<unsigned char>(high);
    }
    if (withTail) {
        for (uint32_t i = layout.blocks * layout.blockPixels; i < size; ++i) {
            ++counts[0][pixels[i]];
        }
    }
    for (uint32_t value = 0; value < 256; ++value) {
        histogram[value] =
            counts[0][value] + counts[1][value] + counts[2][value] + counts[3][value];
    }
}

// Whether any grey value from `low` to `high` is in the set `values` (256 bits).
bool AnyInRange(const uint64_t values[4], unsigned low, unsigned high) {
    for (unsigned word = low >> 6; word <= high >> 6; ++word) {
        uint64_t mask = ~uint64_t{0};
        if (word == low >> 6) {
            mask &= ~uint64_t{0} << (low & 63);
        }
        if (word == high >> 6) {
            mask &= ~uint64_t{0} >> (63 - (high & 63));
        }
        if ((values[word] & mask) != 0) {
            return true;
        }
    }
    return false;
}

// The index of the first pixel of every grey value in the blocks (and tail) that Summarise gave
// `histogram` of, or `size` for a value that does not occur there. Only the blocks whose range
// holds a value not yet met are read, and the search ends when every value of the histogram has
// been met.
void FindFirstPixels(const unsigned char *pixels, uint32_t size, const SweepImage &layout,
                     uint32_t firstBlock, uint32_t endBlock, bool withTail,
                     const unsigned char *blockRange, const uint32_t *histogram,
                     uint32_t *firstPixel) {
    uint64_t unmet[4] = {0, 0, 0, 0};
    uint32_t missing = 0;
    for (unsigned value = 0; value < 256; ++value) {
        firstPixel[value] = size;
        if (histogram[value] != 0) {
            unmet[value >> 6] |= uint64_t{1} << (value & 63);
            ++missing;
        }
    }
    const auto read = [&](uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) {
            const unsigned value = pixels[i];
            const uint64_t bit = uint64_t{1} << (value & 63);
            if ((unmet[value >> 6] & bit) != 0) {
                unmet[value >> 6] &= ~bit;
                firstPixel[value] = i;
                --missing;
            }
        }
    };
    for (uint32_t block = firstBlock; block < endBlock && missing != 0; ++block) {
        if (AnyInRange(unmet, blockRange[2 * block], blockRange[2 * block + 1])) {
            read(block * layout.blockPixels, (block + 1) * layout.blockPixels);
        }
    }
    if (missing != 0 && withTail) {
        read(layout.blocks * layout.blockPixels, size);
    }
}

}  // namespace

size_t SweepSummaryBytes(uint32_t size) {
    SweepImage layout;
    Lay(size, &layout);
    return 2 * size_t{layout.blocks};
}

size_t SweepSummaryRoom(uint32_t size) {
    // Blocks are never smaller than the basic ones and never more than kMaxBlocks.
    const uint32_t blocks = size / kBasicBlockPixels;
    return 2 * size_t{blocks < kMaxBlocks ? blocks : kMaxBlocks};
}

size_t SweepMeasureBytes(uint32_t size) {
    SweepImage layout;
    Lay(size, &layout);
    return sizeof(MeasureSpace) + size_t{layout.keptStates} * sizeof(StringTable);
}

uint32_t SweepWorkerKeptStates(uint32_t size) {
    SweepImage layout;
    Lay(size, &layout);
    return layout.keptStates < kWorkerKeptStates ? layout.keptStates : kWorkerKeptStates;
}

size_t SweepWorkerBytes(uint32_t size) {
    return sizeof(MeasureSpace) + size_t{SweepWorkerKeptStates(size)} * sizeof(StringTable);
}

void SummariseImage(const unsigned char *pixels, uint32_t size, CutKernel kernel,
                    unsigned char *summaryBlock, SweepImage *image) {
    LayOutImage(pixels, size, kernel, summaryBlock, image);
    Summarise(pixels, size, *image, 0, image->blocks, true, image->histogram, summaryBlock);
    FindFirstPixels(pixels, size, *image, 0, image->blocks, true, summaryBlock, image->histogram,
                    image->firstPixel);
}

void LayOutImage(const unsigned char *pixels, uint32_t size, CutKernel kernel,
                 unsigned char *summaryBlock, SweepImage *image) {
    Lay(size, image);
    image->pixels = pixels;
    image->kernel = kernel;
    image->blockRange = summaryBlock;
    for (uint32_t value = 0; value < 256; ++value) {
        image->histogram[value] = 0;
        image->firstPixel[value] = size;
    }
}

void SummariseBlocks(const SweepImage &image, unsigned char *summaryBlock, uint32_t firstBlock,
                     uint32_t endBlock, bool withTail, SummaryPart *part) {
    assert(firstBlock <= endBlock && endBlock <= image.blocks);
    assert(summaryBlock == image.blockRange);
    Summarise(image.pixels, image.size, image, firstBlock, endBlock, withTail, part->histogram,
              summaryBlock);
    FindFirstPixels(image.pixels, image.size, image, firstBlock, endBlock, withTail, summaryBlock,
                    part->histogram, part->firstPixel);
}

void AddSummaryPart(const SummaryPart &part, SweepImage *image) {
    for (uint32_t value = 0; value < 256; ++value) {
        image->histogram[value] += part.histogram[value];
        if (part.firstPixel[value] < image->firstPixel[value]) {
            image->firstPixel[value] = part.firstPixel[value];
        }
    }
}

uint32_t ChooseKeptStates(const uint32_t *laterPartings, uint32_t count, uint32_t start,
                          uint32_t minimumGap, uint32_t *keepAt) {
    uint32_t minima[255];
    uint32_t minimaCount = 0;
    uint32_t lowest = UINT32_MAX;
    for (uint32_t j = 0; j < count && j < 255 && lowest > start; ++j) {
        if (laterPartings[j] < lowest) {
            lowest = laterPartings[j];
            minima[minimaCount++] = lowest;
        }
    }
    uint32_t keepCount = 0;
    uint32_t below = start;
    for (uint32_t k = minimaCount; k-- != 0;) {
        if (minima[k] >= below + minimumGap) {
            keepAt[keepCount++] = minima[k];
            below = minima[k];
        }
    }
    return keepCount;
}

void MeasureSizeRange(const SweepImage &image, void *measureBlock, uint32_t keptStates,
                      int32_t first, int32_t last, uint32_t sizes[256], const RangeClaim *claim) {
    assert(0 <= first && first <= last && last <= 255);
    // The last threshold the measure may take before `threshold`, as its range stands now.
    const auto lastBefore = [&](int32_t threshold) {
        return claim == nullptr ? last : claim->take(claim->context, threshold);
    };
    MapMeasure measure(image, measureBlock, keptStates);
    if (first == 0) {
        if (lastBefore(0) < 0) {
            return;
        }
        sizes[0] = measure.AllBlack();
    }
    // The thresholds of the range that change the map, in order, and for each the bit map byte
    // where it first differs from the one before.
    int32_t measured[255];
    uint32_t differsFrom[255];
    uint32_t count = 0;
    for (int32_t t = first > 1 ? first : 1; t <= last; ++t) {
        if (ThresholdChangesMap(image, t)) {
            measured[count] = t;
            differsFrom[count] = image.firstPixel[256 - t] / 8;
            ++count;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t end = lastBefore(measured[i]);
        if (end < measured[i]) {
            return;
        }
        // Only the thresholds still in the range are worth states kept for them.
        uint32_t later = count;
        if (claim != nullptr) {
            later = i + 1;
            while (later < count && measured[later] <= end) {
                ++later;
            }
        }
        measure.DropStatesBeyond(differsFrom[i]);
        uint32_t keepAt[255];
        const uint32_t keepCount = ChooseKeptStates(
            differsFrom + i + 1, later - i - 1, measure.LatestStateByte(), kMinResumeBytes, keepAt);
        sizes[measured[i]] = measure.At(measured[i], keepAt, keepCount);
    }
}

void EstimateWork(const SweepImage &image, double work[256]) {
    // straddling[c]: the blocks that straddle cut c, those whose lowest grey value is at most c
    // and whose highest is above it; counted by where they begin and end to stay linear.
    int64_t change[257] = {};
    for (uint32_t block = 0; block < image.blocks; ++block) {
        const unsigned low = image.blockRange[2 * block];
        const unsigned high = image.blockRange[2 * block + 1];
        if (low < high) {
            ++change[low];
            --change[high];
        }
    }
    int64_t straddling[256];
    int64_t running = 0;
    for (int32_t cut = 0; cut < 256; ++cut) {
        running += change[cut];
        straddling[cut] = running;
    }
    const double tail = static_cast<double>(image.size - image.blocks * image.blockPixels);
    const double size = static_cast<double>(image.size);
    // A uniform block goes to the coder as part of one run: a few steps, against a packed and
    // coded byte every 8 pixels of a straddling one.
    constexpr double kUniformBlockSteps = 8;
    work[0] = static_cast<double>(image.blocks) * kUniformBlockSteps;
    for (int32_t t = 1; t < 256; ++t) {
        work[t] = 0;
        if (ThresholdChangesMap(image, t)) {
            const double blocks = static_cast<double>(straddling[255 - t]);
            const double steps = blocks * image.blockPixels + tail +
                                 (static_cast<double>(image.blocks) - blocks) * kUniformBlockSteps;
            const double after = size - static_cast<double>(image.firstPixel[256 - t] / 8 * 8);
            work[t] = steps * after / size;
        }
    }
}

uint32_t SplitThresholds(const double work[256], uint32_t parts, double minimumWork,
                         int32_t *firsts) {
    assert(parts >= 1 && parts <= 255);
    double total = 0;
    for (int32_t t = 0; t < 256; ++t) {
        total += work[t];
    }
    uint32_t ranges = parts;
    if (minimumWork > 0 && total < minimumWork * ranges) {
        const double fit = total / minimumWork;
        ranges = fit < 1 ? 1 : static_cast<uint32_t>(fit);
    }
    firsts[0] = 0;
    uint32_t count = 1;
    double done = 0;
    // A range ends after a threshold with work once the ranges so far hold their share, and only
    // while work is left after it, so that no range is without work.
    for (int32_t t = 0; t < 255 && count < ranges; ++t) {
        done += work[t];
        if (work[t] > 0 && done < total && done * ranges >= total * count) {
            firsts[count++] = t + 1;
        }
    }
    return count;
}

void FillRepeatedSizes(const SweepImage &image, uint32_t sizes[256]) {
    for (int32_t t = 1; t < 256; ++t) {
        if (!ThresholdChangesMap(image, t)) {
            sizes[t] = sizes[t - 1];
        }
    }
}

size_t SizeCurveWorkspaceBytes(uint32_t size) {
    return size == 0 ? 0 : SweepMeasureBytes(size) + SweepSummaryBytes(size);
}

void MeasureSizeCurve(const unsigned char *pixels, uint32_t size, CutKernel kernel, void *workspace,
                      uint32_t sizes[256]) {
    if (size == 0) {
        // Every bit map is empty, and an empty range has length 0.
        for (int t = 0; t < 256; ++t) {
            sizes[t] = 0;
        }
        return;
    }
    // The measure's tables first, where the block's alignment is, and the summary after them.
    auto *summaryBlock = static_cast<unsigned char *>(workspace) + SweepMeasureBytes(size);
    SweepImage image;
    SummariseImage(pixels, size, kernel, summaryBlock, &image);
    MeasureSizeRange(image, workspace, image.keptStates, 0, 255, sizes);
    FillRepeatedSizes(image, sizes);
}

}  // namespace velloris
