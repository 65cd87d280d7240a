// The code writer: appends codes of the current width, most significant bit first, to an
// output buffer that grows by a fixed step.
#include <stdio.h>
#include <stdlib.h>

#include "common/heap.h"
#include "tests/reference/literal/lzw_coder.h"

namespace literal {

void EndForLackOfOutput() {
    fputs("Err", stdout);
    exit(1);
}

namespace {

// Makes room for one more byte.
void GrowOutputIfFull() {
    LzwCoder &coder = lzwCoder;
    if (coder.outputLength != coder.outputCapacity) {
        return;
    }
    coder.outputCapacity += kOutputBufferStep;
    void *grown = velloris::HeapResize(coder.outputBuffer, coder.outputCapacity);
    if (grown == nullptr) {
        EndForLackOfOutput();
    }
    coder.outputBuffer = static_cast<unsigned char *>(grown);
}

}  // namespace

void PutCode(int32_t code) {
    LzwCoder &coder = lzwCoder;
    coder.outputBits = (coder.outputBits << coder.codeBits) | static_cast<uint32_t>(code);
    coder.outputBitCount = static_cast<uint8_t>(coder.outputBitCount + coder.codeBits);
    while (coder.outputBitCount >= 8) {
        coder.outputBitCount = static_cast<uint8_t>(coder.outputBitCount - 8);
        GrowOutputIfFull();
        coder.outputBuffer[coder.outputLength] =
            static_cast<unsigned char>(coder.outputBits >> coder.outputBitCount);
        ++coder.outputLength;
        coder.outputBits &= (1u << coder.outputBitCount) - 1;
    }
}

void FlushCodes() {
    LzwCoder &coder = lzwCoder;
    if (coder.outputBitCount != 0) {
        GrowOutputIfFull();
        coder.outputBuffer[coder.outputLength] =
            static_cast<unsigned char>(coder.outputBits << (8 - coder.outputBitCount));
        ++coder.outputLength;
    }
    coder.outputBitCount = 0;
    coder.outputBits = 0;
}

}  // namespace literal
