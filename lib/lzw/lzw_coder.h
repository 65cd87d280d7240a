// The LZW size coder: a 4096-entry string table and 9- to 13-bit codes, of which only the length
// of the code stream is wanted.
//
// The threshold sweep measures its bit maps through the length-only encoder of lzw_encoder.h;
// the stream writer of lzw_stream.h (tests, benchmark and fuzzers only) produces the same codes
// into a buffer. The record and the
// operations below are the coder's own parts; they are declared here so that both forms and the
// tests can drive and inspect them. None of them is exported from the shared library, and none
// keeps any state of its own: every table and record belongs to the caller.
#ifndef VELLORIS_LZW_LZW_CODER_H
#define VELLORIS_LZW_LZW_CODER_H

#include <stdint.h>

namespace velloris {

inline constexpr uint32_t kTableSize = 4096;
inline constexpr uint32_t kClearCode = 256;
inline constexpr uint32_t kEndCode = 257;
inline constexpr uint32_t kFirstFreeCode = 258;
inline constexpr uint32_t kInitialCodeBits = 9;

// Slots of the child index: four times the table, so that a probe rarely goes past its first
// slot. At 64 KiB the index outgrows a 32 KiB first cache level, but the mispredicted probe
// loops that a half-full index of twice the table costs outweigh the longer loads.
inline constexpr uint32_t kChildSlotBits = 14;
inline constexpr uint32_t kChildSlots = 1u << kChildSlotBits;

// A slot of the child index holds prefix code << 20 | symbol << 12 | code: the key
// (prefix code << 8 | symbol) above the 12 bits of the child's code, so that a probe compares
// the key and takes the code from one load.
inline constexpr uint32_t ChildKey(uint32_t prefix, uint32_t symbol) {
    return prefix << 8 | symbol;
}
inline constexpr uint32_t ChildSlotEntry(uint32_t key, uint32_t code) {
    return key << 12 | code;
}
inline constexpr uint32_t SlotKey(uint32_t entry) {
    return entry >> 12;
}
inline constexpr uint32_t SlotCode(uint32_t entry) {
    return entry & (kTableSize - 1);
}

// Whether `symbol` is 0x00 or 0xFF, the two bytes whose children bypass the index and whose
// stretches are taken as runs.
inline constexpr bool IsRunByte(uint32_t symbol) {
    return ((symbol + 1) & 0xFF) <= 1;
}

// The string table of one compression. Every string still has its code (the code of its prefix
// string extended by one symbol, handed out in order from 258), but the children of a string are
// found without a walk of a sibling chain: the children by 0x00 and 0xFF, which make up most of
// the steps through a bit map, in two arrays indexed by the prefix code, and the other children
// through an open-addressing index keyed by (prefix code, symbol). The strings made of one
// repeated 0x00 or 0xFF are also listed by length, so that a long run of either byte is matched
// without a lookup per byte.
struct StringTable {
    // Slot of the index: 0 when free, else ChildSlotEntry(key, code). No added string has code
    // 0, so no entry is 0. Children by 0x00 and 0xFF are never here.
    uint32_t childSlots[kChildSlots];
    // runChild[r][c]: the code of string c extended by 0x00 (r = 0) or 0xFF (r = 1), 0 when the
    // table does not hold it. 16 KiB, so that these steps load from the first cache level.
    uint16_t runChild[2][kTableSize];
    // runCodes[r][k]: the code of the string of k bytes of 0x00 (r = 0) or 0xFF (r = 1), for k
    // from 1 (the root) up to runTop[r]; the string one byte longer has no code yet.
    uint16_t runCodes[2][kTableSize + 1];
    uint32_t runTop[2];
    // For each code: 2k + r when its string is k bytes of 0x00 (r = 0) or 0xFF (r = 1), else 0.
    uint16_t runLength[kTableSize];
};

// Where one compression stands: enough to stop it between two bytes and take it up again, as
// the threshold sweep does from its kept states.
struct LzwCoder {
    uint32_t nextCode;         // code of the next added entry, 258 to 4095
    uint8_t codeBits;          // width of every code written now, 9 to 12
    StringTable *stringTable;  // the caller's
    uint32_t current;          // code of the longest string matched so far, below nextCode
    bool started;              // whether a first symbol has been taken
};

// Sets `coder` to the start of a compression with `table`, emptied down to its roots.
void StartStringTable(LzwCoder &coder, StringTable *table);
// Forgets every string above the roots; the roots' entries stay.
void EmptyStringTable(StringTable *table);

}  // namespace velloris

#endif
