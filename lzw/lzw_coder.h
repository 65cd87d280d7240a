// The LZW size coder: compresses a byte range with a 4096-entry string table and 9- to 13-bit
// codes and reports the length of the code stream.
//
// Only CompressBuffer is meant for the rest of the library (the threshold sweep measures its bit
// maps through the length-only encoder of lzw_encoder.h, which produces the same codes). The
// record and the operations below it are the coder's own parts; they are declared here so that
// the tests can drive and inspect them one at a time. None of them is exported from the shared
// library.
#ifndef VELLORIS_LZW_LZW_CODER_H
#define VELLORIS_LZW_LZW_CODER_H

#include <stdint.h>

namespace velloris {

// Compresses the `length` bytes at `data` (not read, and may be null, when `length` is 0) and
// stores the length in bytes of the complete code stream at `outLength`. Result: 1.
int CompressBuffer(const unsigned char *data, uint32_t length, uint32_t *outLength);

// ---- The coder's parts ----------------------------------------------------------------------

inline constexpr uint32_t kTableSize = 4096;
inline constexpr int32_t kClearCode = 256;
inline constexpr int32_t kEndCode = 257;
inline constexpr uint32_t kFirstFreeCode = 258;
inline constexpr uint8_t kInitialCodeBits = 9;

// Slots of the child index: four times the table, so that a probe rarely goes past its first
// slot. At 64 KiB the index outgrows a 32 KiB first cache level, but the mispredicted probe
// loops that a half-full index of twice the table costs outweigh the longer loads.
inline constexpr uint32_t kChildSlotBits = 14;
inline constexpr uint32_t kChildSlots = 1u << kChildSlotBits;

// The string table of one compression. Every string still has its code (the code of its prefix
// string extended by one symbol, handed out in order from 258), but the children of a string are
// found without a walk of a sibling chain: the children by 0x00 and 0xFF, which make up most of
// the steps through a bit map, in two arrays indexed by the prefix code, and the other children
// through an open-addressing index keyed by (prefix code, symbol). The strings made of one
// repeated 0x00 or 0xFF are also listed by length, so that a long run of either byte is matched
// without a lookup per byte.
struct StringTable {
    // Slot of the index: 0 when free, else prefix code << 20 | symbol << 12 | code. No added
    // string has code 0, so no entry is 0. Children by 0x00 and 0xFF are never here.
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

// The state of one compression. CompressBuffer uses the process-wide record below; the threshold
// sweep runs its own length-only records. Every field is set afresh before a compression uses
// it, so only the reported length outlives a compression.
struct LzwCoder {
    // String table.
    uint8_t rootBits;          // bits per input symbol: 8
    uint8_t initialCodeBits;   // code width after a (re)start: 9
    uint8_t codeBits;          // width of every code written now, 9 to 13
    int32_t clearCode;         // 256
    int32_t endCode;           // 257
    uint32_t nextCode;         // code of the next added entry, 258 to 4096
    uint32_t tableSize;        // 4096
    StringTable *stringTable;  // one heap block for the compression, or the sweep's own
    uint32_t current;          // code of the longest string matched so far
    bool started;              // whether a first symbol has been taken

    // Code writer.
    unsigned char *outputBuffer;  // the code stream; lives for one compression
    uint32_t outputLength;        // bytes stored so far
    uint32_t outputCapacity;      // bytes outputBuffer can hold
    uint32_t outputBits;          // written bits not yet stored, the newest lowest
    uint8_t outputBitCount;       // how many bits outputBits holds

    // Encoding pass.
    const unsigned char *inputCursor;  // next byte to read
    const unsigned char *inputLast;    // last byte of the range; null for an empty range
};

// Zero-initialised static storage, like the driver's own record: nothing runs at load time.
extern LzwCoder lzwCoder;

// The output buffer starts this large and grows by as much each time it is full.
inline constexpr uint32_t kOutputBufferStep = 32768;

// String table (string_table.cpp).
// Sets the table's fields of `coder` and empties `table` down to its roots.
void StartStringTable(LzwCoder &coder, StringTable *table);
// Forgets every string above the roots; the roots' entries stay.
void EmptyStringTable(StringTable *table);
// Back to the roots once the table is full: codes from 258 and 9-bit codes again.
void ResetStringTable(LzwCoder &coder);
// For CompressBuffer: takes the process-wide record's table from the heap and starts it; a table
// that cannot be taken ends the process with exit status 3. FreeStringTable gives it back.
void InitStringTable();
void FreeStringTable();

// Code writer (code_writer.cpp), on the process-wide record. A buffer that cannot grow ends the
// process through EndForLackOfOutput.
void PutCode(int32_t code);
void FlushCodes();
// The caller of the coder cannot be given control back without a stream to measure: prints
// "Err" (no line end) on standard output and ends the process with exit status 1.
[[noreturn]] void EndForLackOfOutput();
// Out of memory for the string table: the process ends with exit status 3, printing nothing.
[[noreturn]] void EndForLackOfTable();

// Encoding pass (lzw_coder.cpp): the whole range that CompressBuffer set, into the buffer.
void EncodeInput();

// The length-only form that the threshold sweep uses: the length of the stream of the `length`
// bytes at `data`, with `table` as the string table; takes no memory. The same figure as
// CompressBuffer gives for the same bytes.
uint32_t MeasureBuffer(const unsigned char *data, uint32_t length, StringTable *table);

}  // namespace velloris

#endif
