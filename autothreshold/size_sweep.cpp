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

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/heap.h"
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

struct Layout {
    uint32_t blockPixels;
    uint32_t blocks;      // whole blocks; the pixels after them form the tail
    uint32_t keptStates;  // room for copies of the coder's state
};

Layout LayoutFor(uint32_t size) {
    Layout layout;
    layout.blockPixels = kBasicBlockPixels;
    while (size / layout.blockPixels > kMaxBlocks) {
        layout.blockPixels *= 2;
    }
    layout.blocks = size / layout.blockPixels;
    // Copies are kMinResumeBytes apart at least, so a short bit map has room for few of them.
    const uint32_t fit = size / 8 / kMinResumeBytes;
    layout.keptStates = fit < kMaxKeptStates ? fit : kMaxKeptStates;
    return layout;
}

// The working block: the coder's table, the packed bits, the histogram and the first pixel of
// every grey value; after them the tables of the kept states, then the lowest and highest grey
// value of every block.
struct Workspace {
    StringTable table;
    unsigned char packed[kPackedBytes];
    uint32_t histogram[256];
    uint32_t firstPixel[256];  // `size` for a grey value that does not occur
};

size_t WorkspaceBytes(const Layout &layout) {
    return sizeof(Workspace) + size_t{layout.keptStates} * sizeof(StringTable) +
           2 * size_t{layout.blocks};
}

// The coder's state before bit map byte `byte` of some threshold's bit map.
struct KeptState {
    uint32_t byte;
    LzwCoder record;  // the fields that Encoder::Save fills, and the working table
    uint64_t bits;
};

class MapMeasure {
  public:
    MapMeasure(Workspace &workspace, StringTable *keptTables, const unsigned char *pixels,
               uint32_t size, const Layout &layout, const unsigned char *blockRange)
        : workspace_(workspace),
          keptTables_(keptTables),
          pixels_(pixels),
          size_(size),
          layout_(layout),
          blockRange_(blockRange),
          encoder_(&workspace.table, CountingSink()) {}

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
        } else {
            encoder_.Begin();
        }
        for (uint32_t k = 0; k < keepCount && keptCount_ < layout_.keptStates; ++k) {
            Feed(from, keepAt[k] * 8);
            FlushRun();
            FlushMixed();
            Keep(keepAt[k]);
            from = keepAt[k] * 8;
        }
        Feed(from, size_);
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
        encoder_.Run(0x00, BitMapLengthOf(size_));
        encoder_.Finish();
        const uint32_t length = encoder_.sink().Length();
        encoder_.sink().bits = 0;
        return length;
    }

  private:
    static size_t BitMapLengthOf(uint32_t pixels) { return pixels / 8 + (pixels % 8 != 0); }

    // The pixels from `from` (a multiple of 8) up to `to`, block by block; the blocks at either
    // end may be partial.
    void Feed(uint32_t from, uint32_t to) {
        const auto cut = static_cast<unsigned char>(255 - threshold_);
        const uint32_t blockPixels = layout_.blockPixels;
        const uint32_t wholeEnd = layout_.blocks * blockPixels;
        uint32_t p = from;
        while (p < to && p < wholeEnd) {
            const uint32_t block = p / blockPixels;
            const uint32_t blockEnd = (block + 1) * blockPixels;
            const uint32_t stop = blockEnd < to ? blockEnd : to;
            if (blockRange_[2 * block + 1] <= cut) {
                Uniform(0x00, (stop - p) / 8);
            } else if (blockRange_[2 * block] > cut) {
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
            PackBitMap(pixels_ + mixedFirst_, count, threshold_, workspace_.packed);
            const size_t bytes = BitMapLengthOf(count);
            encoder_.Bytes(workspace_.packed, workspace_.packed + bytes);
            mixedFirst_ += count;
            mixedCount_ -= count;
        }
    }

    Workspace &workspace_;
    StringTable *keptTables_;
    const unsigned char *pixels_;
    uint32_t size_;
    const Layout &layout_;
    const unsigned char *blockRange_;
    Encoder<CountingSink> encoder_;
    int32_t threshold_ = 0;
    unsigned char runValue_ = 0;
    size_t runBytes_ = 0;
    uint32_t mixedFirst_ = 0;
    uint32_t mixedCount_ = 0;
    KeptState kept_[kMaxKeptStates] = {};
    uint32_t keptCount_ = 0;
};

// The histogram and the lowest and highest grey value of each block.
void Summarise(const unsigned char *pixels, uint32_t size, const Layout &layout,
               uint32_t *histogram, unsigned char *blockRange) {
    uint32_t counts[4][256];
    memset(counts, 0, sizeof counts);
    for (uint32_t block = 0; block < layout.blocks; ++block) {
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
    for (uint32_t i = layout.blocks * layout.blockPixels; i < size; ++i) {
        ++counts[0][pixels[i]];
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

// The index of the first pixel of every grey value, or `size` for a value that does not occur.
// Only the blocks whose range holds a value not yet met are read, and the search ends when every
// value of the histogram has been met.
void FindFirstPixels(const unsigned char *pixels, uint32_t size, const Layout &layout,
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
    for (uint32_t block = 0; block < layout.blocks && missing != 0; ++block) {
        if (AnyInRange(unmet, blockRange[2 * block], blockRange[2 * block + 1])) {
            read(block * layout.blockPixels, (block + 1) * layout.blockPixels);
        }
    }
    if (missing != 0) {
        read(layout.blocks * layout.blockPixels, size);
    }
}

}  // namespace

size_t SizeCurveWorkspaceBytes(uint32_t size) {
    return size == 0 ? 0 : WorkspaceBytes(LayoutFor(size));
}

void MeasureSizeCurve(const unsigned char *pixels, uint32_t size, uint32_t sizes[256]) {
    if (size == 0) {
        // Every bit map is empty, and an empty range has length 0.
        for (int t = 0; t < 256; ++t) {
            sizes[t] = 0;
        }
        return;
    }
    const Layout layout = LayoutFor(size);
    void *block = HeapAllocate(WorkspaceBytes(layout));
    if (block == nullptr) {
        exit(3);
    }
    auto *workspace = static_cast<Workspace *>(block);
    auto *keptTables =
        reinterpret_cast<StringTable *>(static_cast<unsigned char *>(block) + sizeof(Workspace));
    auto *blockRange = reinterpret_cast<unsigned char *>(keptTables + layout.keptStates);
    Summarise(pixels, size, layout, workspace->histogram, blockRange);
    FindFirstPixels(pixels, size, layout, blockRange, workspace->histogram, workspace->firstPixel);

    // The thresholds whose grey value occurs, in order, and for each the bit map byte where it
    // first differs from the one before.
    int32_t measured[255];
    uint32_t differsFrom[255];
    uint32_t count = 0;
    for (int32_t t = 1; t < 256; ++t) {
        if (workspace->histogram[256 - t] != 0) {
            measured[count] = t;
            differsFrom[count] = workspace->firstPixel[256 - t] / 8;
            ++count;
        }
    }

    MapMeasure measure(*workspace, keptTables, pixels, size, layout, blockRange);
    sizes[0] = measure.AllBlack();
    int32_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t t = measured[i];
        // No pixel of the grey value that turns white in between: the same bit map as before.
        for (int32_t same = previous + 1; same < t; ++same) {
            sizes[same] = sizes[previous];
        }
        // A state kept at byte b serves every later threshold up to the first one that differs
        // before b: the running minima of the later parting bytes are the useful places. From
        // the lowest up, each is kept when it skips enough beyond the one below it.
        measure.DropStatesBeyond(differsFrom[i]);
        const uint32_t start = measure.LatestStateByte();
        uint32_t minima[255];
        uint32_t minimaCount = 0;
        uint32_t lowest = UINT32_MAX;
        for (uint32_t j = i + 1; j < count && lowest > start; ++j) {
            if (differsFrom[j] < lowest) {
                lowest = differsFrom[j];
                minima[minimaCount++] = lowest;
            }
        }
        uint32_t keepAt[255];
        uint32_t keepCount = 0;
        uint32_t below = start;
        for (uint32_t k = minimaCount; k-- != 0;) {
            if (minima[k] >= below + kMinResumeBytes) {
                keepAt[keepCount++] = minima[k];
                below = minima[k];
            }
        }
        sizes[t] = measure.At(t, keepAt, keepCount);
        previous = t;
    }
    for (int32_t same = previous + 1; same < 256; ++same) {
        sizes[same] = sizes[previous];
    }
    HeapRelease(block);
}

}  // namespace velloris
