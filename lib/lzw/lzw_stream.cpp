// The stream writer's pass: LZW over a byte range, built in full but kept only for its length.
#include "lzw/lzw_stream.h"

#include <stdlib.h>

#include "common/heap.h"

namespace velloris {

void EndForLackOfTable() {
    exit(3);
}

void EncodeInput(LzwStream &stream) {
    // An empty range has no last byte: no table is built and no code written.
    if (stream.inputLast == nullptr) {
        return;
    }
    auto *table = static_cast<StringTable *>(HeapAllocate(sizeof(StringTable)));
    if (table == nullptr) {
        EndForLackOfTable();
    }
    StartStringTable(stream.coder, table);
    Encoder<BufferSink> encoder(table, BufferSink(stream));
    encoder.Load(stream.coder);
    encoder.sink().Put(kClearCode, stream.coder.codeBits);
    encoder.Bytes(stream.inputCursor, stream.inputLast + 1);
    encoder.Finish();
    encoder.Save(stream.coder);
    encoder.sink().Store(stream);
    stream.inputCursor = stream.inputLast + 1;
    stream.coder.stringTable = nullptr;
    HeapRelease(table);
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

int CompressBuffer(const unsigned char *data, uint32_t length, uint32_t *outLength) {
    LzwStream stream{};
    stream.inputCursor = data;
    stream.inputLast = length != 0 ? data + (length - 1) : nullptr;
    stream.outputBuffer = static_cast<unsigned char *>(HeapAllocate(kOutputBufferStep));
    if (stream.outputBuffer == nullptr) {
        // Like a buffer that cannot grow: there would be no stream to measure.
        EndForLackOfOutput();
    }
    stream.outputCapacity = kOutputBufferStep;
    EncodeInput(stream);
    *outLength = stream.outputLength;
    HeapRelease(stream.outputBuffer);
    return 1;
}

}  // namespace velloris
