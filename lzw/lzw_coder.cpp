// The encoding pass: LZW over a byte range, built in full but kept only for its length.
#include "lzw/lzw_coder.h"

#include "common/heap.h"
#include "lzw/lzw_encoder.h"

namespace velloris {

LzwCoder lzwCoder;

void EncodeInput() {
    LzwCoder &coder = lzwCoder;
    // An empty range has no last byte: no table is built and no code written.
    if (coder.inputLast == nullptr) {
        return;
    }
    InitStringTable();
    Encoder<BufferSink> encoder(coder.stringTable, BufferSink(coder));
    encoder.Load(coder);
    encoder.sink().Put(static_cast<uint32_t>(coder.clearCode), coder.codeBits);
    encoder.Bytes(coder.inputCursor, coder.inputLast + 1);
    encoder.Finish();
    encoder.Save(coder);
    encoder.sink().Store(coder);
    coder.inputCursor = coder.inputLast + 1;
    FreeStringTable();
}

int CompressBuffer(const unsigned char *data, uint32_t length, uint32_t *outLength) {
    LzwCoder &coder = lzwCoder;
    coder.outputLength = 0;
    coder.inputCursor = data;
    coder.inputLast = length != 0 ? data + (length - 1) : nullptr;
    coder.outputBuffer = static_cast<unsigned char *>(HeapAllocate(kOutputBufferStep));
    if (coder.outputBuffer == nullptr) {
        // Like a buffer that cannot grow: there would be no stream to measure.
        EndForLackOfOutput();
    }
    coder.outputCapacity = kOutputBufferStep;
    EncodeInput();
    *outLength = coder.outputLength;
    HeapRelease(coder.outputBuffer);
    coder.outputBuffer = nullptr;
    return 1;
}

uint32_t MeasureBuffer(const unsigned char *data, uint32_t length, StringTable *table) {
    if (length == 0) {
        return 0;
    }
    Encoder<CountingSink> encoder(table, CountingSink());
    encoder.Begin();
    encoder.Bytes(data, data + length);
    encoder.Finish();
    return encoder.sink().Length();
}

}  // namespace velloris
