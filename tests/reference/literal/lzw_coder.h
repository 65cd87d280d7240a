// The LZW size coder as first written: one heap node per string and a first-child /
// next-sibling chain walked for every input byte. The library's coder replaced it; it stays here,
// unchanged in behaviour, as the literal reading that the fast coder's streams, lengths and
// shortage exits are checked against.
#ifndef VELLORIS_TESTS_REFERENCE_LITERAL_LZW_CODER_H
#define VELLORIS_TESTS_REFERENCE_LITERAL_LZW_CODER_H

#include <stdint.h>

namespace literal {

// Compresses the `length` bytes at `data` (not read, and may be null, when `length` is 0) and
// stores the length in bytes of the complete code stream at `outLength`. Result: 1.
int CompressBuffer(const unsigned char *data, uint32_t length, uint32_t *outLength);

// ---- The coder's parts ----------------------------------------------------------------------

// One entry of the string table: the string of its parent extended by `symbol`.
struct StringNode {
    int32_t symbol;           // last symbol of the entry's string; a root's own symbol
    int32_t code;             // always the number of the slot that holds the node
    StringNode *firstChild;   // first entry that extends this one by one symbol
    StringNode *nextSibling;  // next entry that extends the same parent
};

// The process-wide state of the coder. Only the reported length outlives a compression; every
// field is set afresh before a compression uses it.
struct LzwCoder {
    // String table.
    uint8_t rootBits;               // bits per input symbol: 8
    uint8_t initialCodeBits;        // code width after a (re)start: 9
    uint8_t codeBits;               // width of every code written now, 9 to 13
    int32_t clearCode;              // 256
    int32_t endCode;                // 257
    uint32_t nextCode;              // code of the next added entry, 258 to 4096
    uint32_t tableSize;             // 4096
    StringNode *stringTable[4096];  // slot i holds the node whose code is i, or null

    // Code writer.
    unsigned char *outputBuffer;  // the code stream; lives for one compression
    uint32_t outputLength;        // bytes stored so far
    uint32_t outputCapacity;      // bytes outputBuffer can hold
    uint32_t outputBits;          // written bits not yet stored, the newest lowest
    uint8_t outputBitCount;       // how many bits outputBits holds

    // Encoding pass.
    const unsigned char *inputCursor;  // next byte to read
    const unsigned char *inputLast;    // last byte of the range; null for an empty range
    uint32_t inputBits;                // bits read but not yet taken, the newest lowest
    uint8_t inputBitCount;             // how many bits inputBits holds
};

// Zero-initialised static storage, like the driver's own record: nothing runs at load time.
extern LzwCoder lzwCoder;

// The output buffer starts this large and grows by as much each time it is full.
inline constexpr uint32_t kOutputBufferStep = 32768;

// String table (string_table.cpp). A node that cannot be taken releases the nodes taken so far
// and ends the process with exit status 3.
void InitStringTable();
void ResetStringTable();
void FreeStringTable();
// The child of `parent` with `symbol`; when there is none, the node to link a new child after:
// `parent` itself when it has no child, else its last child.
StringNode *FindChild(StringNode *parent, int32_t symbol);
// Adds `parent` + `symbol` under nextCode; `found` is the miss FindChild just gave for them.
void AddString(StringNode *parent, StringNode *found, int32_t symbol);

// Code writer (code_writer.cpp). A buffer that cannot grow ends the process through
// EndForLackOfOutput.
void PutCode(int32_t code);
void FlushCodes();
// The caller of the coder cannot be given control back without a stream to measure: prints
// "Err" (no line end) on standard output and ends the process with exit status 1.
[[noreturn]] void EndForLackOfOutput();

// Encoding pass (lzw_coder.cpp).
int32_t GetSymbol();
void EncodeInput();

}  // namespace literal

#endif
