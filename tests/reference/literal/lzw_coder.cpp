// The encoding pass: LZW over a byte range, built in full but kept only for its length.
#include "tests/reference/literal/lzw_coder.h"

#include "common/heap.h"

namespace literal {

LzwCoder lzwCoder;

namespace {

// Every byte of the range has been taken as a symbol. An empty range has no last byte and is
// exhausted from the start; neither its address nor rootBits, which the string table only sets
// once there is something to code, is looked at for it.
bool InputExhausted() {
    const LzwCoder &coder = lzwCoder;
    return coder.inputLast == nullptr ||
           (coder.inputBitCount < coder.rootBits && coder.inputCursor > coder.inputLast);
}

}  // namespace

int32_t GetSymbol() {
    LzwCoder &coder = lzwCoder;
    while (coder.inputBitCount < coder.rootBits) {
        coder.inputBits = (coder.inputBits << 8) | *coder.inputCursor;
        ++coder.inputCursor;
        coder.inputBitCount = static_cast<uint8_t>(coder.inputBitCount + 8);
    }
    coder.inputBitCount = static_cast<uint8_t>(coder.inputBitCount - coder.rootBits);
    const uint32_t symbol = coder.inputBits >> coder.inputBitCount;
    coder.inputBits &= (1u << coder.inputBitCount) - 1;
    return static_cast<int32_t>(symbol);
}

void EncodeInput() {
    LzwCoder &coder = lzwCoder;
    if (InputExhausted()) {
        return;
    }
    InitStringTable();
    PutCode(coder.clearCode);
    StringNode *current = coder.stringTable[GetSymbol()];
    while (!InputExhausted()) {
        const int32_t symbol = GetSymbol();
        StringNode *found = FindChild(current, symbol);
        if (found != current && found->symbol == symbol) {
            current = found;
            continue;
        }
        // The code goes out before the entry is added, so a widening applies from the next
        // code on; the clear code of a full table is the one code written 13 bits wide.
        PutCode(current->code);
        AddString(current, found, symbol);
        if (coder.nextCode == coder.tableSize) {
            PutCode(coder.clearCode);
            ResetStringTable();
        }
        current = coder.stringTable[symbol];
    }
    PutCode(current->code);
    PutCode(coder.endCode);
    FlushCodes();
    FreeStringTable();
}

int CompressBuffer(const unsigned char *data, uint32_t length, uint32_t *outLength) {
    LzwCoder &coder = lzwCoder;
    coder.outputLength = 0;
    coder.inputCursor = data;
    coder.inputLast = length != 0 ? data + (length - 1) : nullptr;
    coder.outputBuffer = static_cast<unsigned char *>(velloris::HeapAllocate(kOutputBufferStep));
    if (coder.outputBuffer == nullptr) {
        // Like a buffer that cannot grow: there would be no stream to measure.
        EndForLackOfOutput();
    }
    coder.outputCapacity = kOutputBufferStep;
    EncodeInput();
    *outLength = coder.outputLength;
    velloris::HeapRelease(coder.outputBuffer);
    coder.outputBuffer = nullptr;
    return 1;
}

}  // namespace literal
