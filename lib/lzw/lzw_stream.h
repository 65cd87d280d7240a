// The stream writer: the coder's codes stored into a growing buffer, the form that the coder's
// tests, the benchmark (beside other LZW encoders) and the compress fuzzer read. No entry point
// reaches it, so it is built into a static library of its own (velloris_lzw_stream) and never
// into the shared library that hosts load.
#ifndef VELLORIS_LZW_LZW_STREAM_H
#define VELLORIS_LZW_LZW_STREAM_H

#include <stdint.h>

#include "lzw/lzw_coder.h"
#include "lzw/lzw_encoder.h"

namespace velloris {

// Compresses the `length` bytes at `data` (not read, and may be null, when `length` is 0) and
// stores the length in bytes of the complete code stream at `outLength`. Result: 1. The heap
// running dry ends the process (EndForLackOfOutput, EndForLackOfTable).
int CompressBuffer(const unsigned char *data, uint32_t length, uint32_t *outLength);

// The length-only pass over the `length` bytes at `data`, with `table` as the string table: the
// same figure as CompressBuffer's, without a buffer or the heap.
uint32_t MeasureBuffer(const unsigned char *data, uint32_t length, StringTable *table);

// ---- The writer's parts, for the tests --------------------------------------------------------

// The output buffer starts this large and grows by as much each time it is full.
inline constexpr uint32_t kOutputBufferStep = 32768;

// One compression into a buffer: where the coder stands, the stream so far and the input left.
struct LzwStream {
    LzwCoder coder;

    unsigned char *outputBuffer;  // the code stream; lives for one compression
    uint32_t outputLength;        // bytes stored so far
    uint32_t outputCapacity;      // bytes outputBuffer can hold
    uint32_t outputBits;          // written bits not yet stored, the newest lowest
    uint8_t outputBitCount;       // how many bits outputBits holds

    const unsigned char *inputCursor;  // next byte to read
    const unsigned char *inputLast;    // last byte of the range; null for an empty range
};

// Codes of the current width, most significant bit first, into the stream's buffer. A buffer
// that cannot grow ends the process through EndForLackOfOutput.
void PutCode(LzwStream &stream, uint32_t code);
void FlushCodes(LzwStream &stream);

// The whole input range of `stream` into its buffer, with a string table taken from the heap
// for the pass and given back after it.
void EncodeInput(LzwStream &stream);

// The caller of the coder cannot be given control back without a stream to measure: prints
// "Err" (no line end) on standard output and ends the process with exit status 1.
[[noreturn]] void EndForLackOfOutput();
// Out of memory for the string table: the process ends with exit status 3, printing nothing.
[[noreturn]] void EndForLackOfTable();

// The code writer's sink for the encoder: packs codes high bit first into the stream's buffer,
// which grows by kOutputBufferStep when a byte finds it full. Works on copies of the stream's
// fields (the stores into the buffer could otherwise alias them) and gives them back in Store.
[[nodiscard]] unsigned char *GrownOutputBuffer(unsigned char *buffer, uint32_t capacity);

class BufferSink {
  public:
    static constexpr bool kCountsOnly = false;
    explicit BufferSink(const LzwStream &stream)
        : buffer_(stream.outputBuffer),
          length_(stream.outputLength),
          capacity_(stream.outputCapacity),
          bits_(stream.outputBits),
          bitCount_(stream.outputBitCount) {}

    void Put(uint32_t code, uint32_t width) {
        bits_ = (bits_ << width) | code;
        bitCount_ += width;
        while (bitCount_ >= 8) {
            bitCount_ -= 8;
            StoreByte(static_cast<unsigned char>(bits_ >> bitCount_));
            bits_ &= (1u << bitCount_) - 1;
        }
    }
    void Flush() {
        if (bitCount_ != 0) {
            StoreByte(static_cast<unsigned char>(bits_ << (8 - bitCount_)));
        }
        bits_ = 0;
        bitCount_ = 0;
    }
    void Store(LzwStream &stream) const {
        stream.outputBuffer = buffer_;
        stream.outputLength = length_;
        stream.outputCapacity = capacity_;
        stream.outputBits = bits_;
        stream.outputBitCount = static_cast<uint8_t>(bitCount_);
    }

  private:
    void StoreByte(unsigned char byte) {
        if (length_ == capacity_) {
            capacity_ += kOutputBufferStep;
            buffer_ = GrownOutputBuffer(buffer_, capacity_);
        }
        buffer_[length_] = byte;
        ++length_;
    }

    unsigned char *buffer_;
    uint32_t length_;
    uint32_t capacity_;
    uint32_t bits_;
    uint32_t bitCount_;
};

}  // namespace velloris

#endif
