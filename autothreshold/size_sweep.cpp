// The size sweep. Three observations keep it far below 256 full binarizations and compressions:
// - the bit map at threshold t differs from the one at t - 1 only in the pixels of grey value
//   256 - t, so a threshold whose grey value does not occur has the previous size;
// - a block of pixels that lies wholly below or wholly above the cut is a run of 0x00 or 0xFF
//   bytes in the bit map, which the coder takes as a run without seeing its bytes; only the
//   blocks that straddle the cut are packed into bits;
// - the coder only counts the bits of its codes, so no stream is stored.
#include "autothreshold/size_sweep.h"

#include <string.h>

#include "common/heap.h"
#include "image/binarize.h"
#include "lzw/lzw_coder.h"
#include "lzw/lzw_encoder.h"

namespace velloris {

namespace {

// Blocks of 512 pixels (64 bit map bytes) or, for very large images, of a larger power of two,
// so that the block summaries never pass kMaxBlocks. Smaller blocks find more of the uniform
// stretches but cost a step each; runs inside a straddling block are still taken as runs by the
// coder once they reach 8 bytes.
constexpr uint32_t kBasicBlockPixels = 512;
constexpr uint32_t kMaxBlocks = 1u << 20;
// Bit map bytes packed at a time for the coder.
constexpr uint32_t kPackedBytes = 8192;

struct Layout {
    uint32_t blockPixels;
    uint32_t blocks;  // whole blocks; the pixels after them form the tail
};

Layout LayoutFor(uint32_t size) {
    Layout layout;
    layout.blockPixels = kBasicBlockPixels;
    while (size / layout.blockPixels > kMaxBlocks) {
        layout.blockPixels *= 2;
    }
    layout.blocks = size / layout.blockPixels;
    return layout;
}

// The working block: the coder's table, the packed bits, the histogram, and after them the lowest
// and highest grey value of every block.
struct Workspace {
    StringTable table;
    unsigned char packed[kPackedBytes];
    uint32_t histogram[256];
};

size_t WorkspaceBytes(const Layout &layout) {
    return sizeof(Workspace) + 2 * size_t{layout.blocks};
}

class MapMeasure {
  public:
    MapMeasure(Workspace &workspace, const unsigned char *pixels, uint32_t size,
               const Layout &layout, const unsigned char *blockRange)
        : workspace_(workspace),
          pixels_(pixels),
          size_(size),
          layout_(layout),
          blockRange_(blockRange),
          encoder_(&workspace.table, CountingSink()) {}

    // The length of the stream of the bit map at `threshold`, 1 to 255.
    uint32_t At(int32_t threshold) {
        threshold_ = threshold;
        const auto cut = static_cast<unsigned char>(255 - threshold);
        encoder_.Begin();
        const uint32_t blockBytes = layout_.blockPixels / 8;
        for (uint32_t block = 0; block < layout_.blocks; ++block) {
            if (blockRange_[2 * block + 1] <= cut) {
                Uniform(0x00, blockBytes);
            } else if (blockRange_[2 * block] > cut) {
                Uniform(0xFF, blockBytes);
            } else {
                Mixed(block * layout_.blockPixels, layout_.blockPixels);
            }
        }
        const uint32_t tail = layout_.blocks * layout_.blockPixels;
        if (tail != size_) {
            Mixed(tail, size_ - tail);
        }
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
        EndForLackOfTable();
    }
    auto *workspace = static_cast<Workspace *>(block);
    auto *blockRange = static_cast<unsigned char *>(block) + sizeof(Workspace);
    Summarise(pixels, size, layout, workspace->histogram, blockRange);

    MapMeasure measure(*workspace, pixels, size, layout, blockRange);
    sizes[0] = measure.AllBlack();
    for (int32_t t = 1; t < 256; ++t) {
        // No pixel of the grey value that turns white here: the same bit map as before.
        sizes[t] = workspace->histogram[256 - t] == 0 ? sizes[t - 1] : measure.At(t);
    }
    HeapRelease(block);
}

}  // namespace velloris
