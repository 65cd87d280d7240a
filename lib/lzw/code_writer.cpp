// The code writer of the stream: codes of the current width, most significant bit first, into an
// output buffer that grows by a fixed step.
#include <stdio.h>
#include <stdlib.h>

#include "common/heap.h"
#include "lzw/lzw_stream.h"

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

void PutCode(LzwStream &stream, uint32_t code) {
    BufferSink sink(stream);
    sink.Put(code, stream.coder.codeBits);
    sink.Store(stream);
}

void FlushCodes(LzwStream &stream) {
    BufferSink sink(stream);
    sink.Flush();
    sink.Store(stream);
}

}  // namespace velloris
