// The encoding pass as a template on where the codes go: into the growing output buffer of the
// stream writer (lzw_stream.h) or only into a count of bits (the threshold sweep). Both write the
// same codes at the same widths, so the two lengths agree by construction.
//
// The pass is the plain LZW of the coder: keep the longest string that the table knows, write
// its code when the next symbol does not extend it, add the extended string, and write a clear
// code and start over when the table is full. Two things make it fast without changing a code:
// - the child of a string by 0x00 or 0xFF is read straight from an array indexed by the prefix
//   code, and any other child is found through a hash index of (prefix code, symbol);
// - a stretch of 0x00 or 0xFF bytes is taken as one run: once the string matched is made of that
//   byte alone, the run goes along the codes of b, bb, bbb, ... that the table lists by length,
//   at one step per code written rather than one per byte.
#ifndef VELLORIS_LZW_LZW_ENCODER_H
#define VELLORIS_LZW_LZW_ENCODER_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/compiler.h"
#include "lzw/lzw_coder.h"

#ifdef VELLORIS_HAS_SSE2
#include <emmintrin.h>
#endif

namespace velloris {

// The slot where the index looks first for the child (prefix, symbol); key = prefix << 8 |
// symbol. A multiplicative hash: cheaper mixes of the two fields crowd the children of one
// prefix together and cost more in probes than they save.
inline uint32_t FirstChildSlot(uint32_t key) {
    return (key * 0x9E3779B1u) >> (32 - kChildSlotBits);
}

// How many bytes from `p` on, up to `end`, equal `value`.
inline size_t RunLength(const unsigned char *p, const unsigned char *end, unsigned char value) {
    const unsigned char *q = p;
#ifdef VELLORIS_HAS_SSE2
    const __m128i pattern = _mm_set1_epi8(static_cast<char>(value));
    while (end - q >= 64) {
        const __m128i a =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), pattern);
        const __m128i b =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 16)), pattern);
        const __m128i c =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 32)), pattern);
        const __m128i d =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 48)), pattern);
        if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d))) != 0xFFFF) {
            break;
        }
        q += 64;
    }
    while (end - q >= 16) {
        const int same = _mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), pattern));
        if (same != 0xFFFF) {
            return static_cast<size_t>(q - p) +
                   static_cast<size_t>(CountTrailingZeros32(~static_cast<uint32_t>(same)));
        }
        q += 16;
    }
#endif
    while (q != end && *q == value) {
        ++q;
    }
    return static_cast<size_t>(q - p);
}

// How many bytes from `p` on, up to `end`, equal `value`; `p` must be before `end` and equal it.
inline size_t StretchLength(const unsigned char *p, const unsigned char *end, unsigned char value) {
    if (end - p >= 8) {
        uint64_t word;
        memcpy(&word, p, sizeof word);
        const uint64_t differs = word ^ (uint64_t{0x0101010101010101} * value);
        if (differs != 0) {
            return static_cast<size_t>(CountTrailingZeros64(differs)) / 8;
        }
        return 8 + RunLength(p + 8, end, value);
    }
    return RunLength(p, end, value);
}

// Codes counted, not stored: the sweep's sink.
struct CountingSink {
    static constexpr bool kCountsOnly = true;
    uint64_t bits = 0;
    void Put(uint32_t, uint32_t width) { bits += width; }
    void Flush() {}
    uint32_t Length() const { return static_cast<uint32_t>((bits + 7) / 8); }
};

// One encoding in progress: the hot fields of an LzwCoder in a form the compiler keeps in
// registers, with its sink. Load/Save move them to and from a record.
template <class Sink>
class Encoder {
  public:
    Encoder(StringTable *table, Sink sink) : table_(table), sink_(sink) {}

    // The start of a compression of a non-empty range: an empty table and the clear code.
    void Begin() {
        LzwCoder coder{};
        StartStringTable(coder, table_);
        Load(coder);
        sink_.Put(kClearCode, codeBits_);
    }

    void Load(const LzwCoder &coder) {
        table_ = coder.stringTable;
        nextCode_ = coder.nextCode;
        codeBits_ = coder.codeBits;
        widenAt_ = 1u << codeBits_;
        current_ = coder.current;
        started_ = coder.started;
        assert(nextCode_ >= kFirstFreeCode && nextCode_ < kTableSize);
        assert(!started_ || current_ < nextCode_);
    }
    void Save(LzwCoder &coder) const {
        coder.nextCode = nextCode_;
        coder.codeBits = static_cast<uint8_t>(codeBits_);
        coder.current = current_;
        coder.started = started_;
    }

    // The bytes from `p` up to `end`, continuing the string matched so far.
    void Bytes(const unsigned char *p, const unsigned char *end) {
        if (p == end) {
            return;
        }
        if (!started_) {
            current_ = *p++;
            started_ = true;
        }
        uint32_t current = current_;
        StringTable &table = *table_;
        while (p != end) {
            assert(current < nextCode_);
            const uint32_t symbol = *p;
            if (IsRunByte(symbol)) {
                // A stretch of 0x00 or 0xFF bytes, short or long, goes along the children by
                // that byte as one run: the step from one stretch to the next byte is then much
                // easier to foresee than a choice at every byte.
                const size_t run = StretchLength(p, end, static_cast<unsigned char>(symbol));
                current = RunOf(current, symbol, run);
                p += run;
                continue;
            }
            ++p;
            const uint32_t key = ChildKey(current, symbol);
            uint32_t slot = FirstChildSlot(key);
            uint32_t entry;
            for (;;) {
                entry = table.childSlots[slot];
                if (entry == 0 || SlotKey(entry) == key) {
                    break;
                }
                slot = (slot + 1) & (kChildSlots - 1);
            }
            if constexpr (Sink::kCountsOnly) {
                // Match or miss as one path of selects: a miss counts the code, fills the free
                // slot and takes the next code; a match stores the slot's own entry back. (The
                // compiler still leaves the probe loop by a different branch for each; making
                // that branch-free as well gained nothing in the sweep.)
                const bool miss = entry == 0;
                sink_.bits += miss ? codeBits_ : 0u;
                const uint32_t code = nextCode_;
                table.childSlots[slot] = miss ? ChildSlotEntry(key, code) : entry;
                table.runLength[code] = 0;
                nextCode_ += miss ? 1u : 0u;
                if (nextCode_ == widenAt_) {
                    Widen();
                }
                assert(nextCode_ < kTableSize);
                current = miss ? symbol : SlotCode(entry);
            } else {
                if (entry != 0) {
                    current = SlotCode(entry);
                    continue;
                }
                sink_.Put(current, codeBits_);
                Add(key, slot);
                current = symbol;
            }
        }
        current_ = current;
    }

    // `count` bytes of 0x00 or 0xFF, as if Bytes had been given them.
    void Run(unsigned char value, size_t count) {
        if (count == 0) {
            return;
        }
        if (!started_) {
            current_ = value;
            started_ = true;
            --count;
        }
        current_ = RunOf(current_, value, count);
    }

    // The last string's code, the end code and the last partial byte.
    void Finish() {
        assert(started_ && current_ < nextCode_);
        sink_.Put(current_, codeBits_);
        sink_.Put(kEndCode, codeBits_);
        sink_.Flush();
    }

    Sink &sink() { return sink_; }

  private:
    // Continues `current` with `count` bytes of `value` (0x00 or 0xFF); gives the new current.
    uint32_t RunOf(uint32_t current, uint32_t value, size_t count) {
        StringTable &table = *table_;
        const uint32_t r = value & 1;
        while (count != 0) {
            const uint32_t run = table.runLength[current];
            if (run != 0 && (run & 1) == r) {
                // `current` is k bytes of `value`; the table knows the run strings up to top.
                const uint32_t k = run >> 1;
                const uint32_t top = table.runTop[r];
                if (count <= top - k) {
                    return table.runCodes[r][k + count];
                }
                count -= top - k;
                // The longest known run string cannot be extended: its code goes out, the
                // string one byte longer is added, and the next byte starts from the root.
                const uint32_t longest = table.runCodes[r][top];
                sink_.Put(longest, codeBits_);
                AddRunChild(longest, value);
                current = value;
                --count;
                continue;
            }
            // `current` is not made of `value` alone, and neither is any string that extends it
            // by `value`: plain steps up to the first byte the table cannot take, which starts
            // again from the root.
            do {
                --count;
                const uint32_t child = table.runChild[r][current];
                if (child == 0) {
                    sink_.Put(current, codeBits_);
                    AddRunChild(current, value);
                    current = value;
                    break;
                }
                current = child;
            } while (count != 0);
        }
        return current;
    }

    // The string prefix + symbol (0x00 or 0xFF) gets `code`: when prefix is the longest run
    // string of that byte, the new string is the next one.
    void NoteRunString(uint32_t prefix, uint32_t symbol, uint32_t code) {
        StringTable &table = *table_;
        const uint32_t r = symbol & 1;
        const uint32_t top = table.runTop[r];
        uint32_t run = 0;
        if (prefix == table.runCodes[r][top]) {
            table.runTop[r] = top + 1;
            table.runCodes[r][top + 1] = static_cast<uint16_t>(code);
            run = 2 * (top + 1) + r;
        }
        table.runLength[code] = static_cast<uint16_t>(run);
    }

    // Adds the string of `key` (a symbol other than 0x00 and 0xFF) under nextCode in the free
    // `slot` of its key.
    void Add(uint32_t key, uint32_t slot) {
        StringTable &table = *table_;
        const uint32_t code = nextCode_;
        assert(table.childSlots[slot] == 0);
        table.childSlots[slot] = ChildSlotEntry(key, code);
        table.runLength[code] = 0;
        Advance();
    }

    // Adds prefix + symbol (0x00 or 0xFF), which the table does not hold, under nextCode.
    void AddRunChild(uint32_t prefix, uint32_t symbol) {
        const uint32_t code = nextCode_;
        table_->runChild[symbol & 1][prefix] = static_cast<uint16_t>(code);
        NoteRunString(prefix, symbol, code);
        Advance();
    }

    void Advance() {
        ++nextCode_;
        if (nextCode_ == widenAt_) {
            Widen();
        }
        assert(nextCode_ < kTableSize);
    }

    // The addition that reaches 2^codeBits widens the codes; the one that fills the table is
    // followed by the clear code at the new width (13 bits) and a fresh start.
    void Widen() {
        ++codeBits_;
        widenAt_ <<= 1;
        if (nextCode_ == kTableSize) {
            sink_.Put(kClearCode, codeBits_);
            EmptyStringTable(table_);
            nextCode_ = kFirstFreeCode;
            codeBits_ = kInitialCodeBits;
            widenAt_ = 1u << codeBits_;
        }
    }

    StringTable *table_;
    Sink sink_;
    uint32_t nextCode_ = kFirstFreeCode;
    uint32_t codeBits_ = kInitialCodeBits;
    uint32_t widenAt_ = 1u << kInitialCodeBits;
    uint32_t current_ = 0;
    bool started_ = false;
};

}  // namespace velloris

#endif
