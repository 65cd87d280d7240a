// The code writer of CompressBuffer: codes of the current width, most significant bit first,
// into an output buffer that grows by a fixed step.
#include <stdio.h>
#include <stdlib.h>

#include "common/heap.h"
#include "lzw/lzw_coder.h"
#include "lzw/lzw_encoder.h"

namespace velloris {

void EndForLackOfOutput() {
    fputs("Err", stdout);
    exit(1);
}

unsigned char *GrownOutputBuffer(unsigned char *buffer, uint32_t capacity) {
    void *grown = HeapResize(buffer, capacity);
    if (grown == nullptr) {
        EndForLackOfOutput();
    }
    return static_cast<unsigned char *>(grown);
}

void PutCode(int32_t code) {
    BufferSink sink(lzwCoder);
    sink.Put(static_cast<uint32_t>(code), lzwCoder.codeBits);
    sink.Store(lzwCoder);
}

void FlushCodes() {
    BufferSink sink(lzwCoder);
    sink.Flush();
    sink.Store(lzwCoder);
}

}  // namespace velloris
