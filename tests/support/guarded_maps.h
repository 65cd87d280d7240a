// Buffers for images close to 2^32 pixels without the memory they would need: pixels that are
// backed only where they were written, and maps whose last byte is followed by a page that faults
// when touched, so that a write past a map's end stops the test at the faulty store.
#ifndef VELLORIS_TESTS_GUARDED_MAPS_H
#define VELLORIS_TESTS_GUARDED_MAPS_H

#include <cstddef>
#include <cstdint>

namespace testsupport {

// `count` pixels in an anonymous mapping that reserves nothing: every pixel reads as 0 (from the
// system's shared zero page) until it is written, and only the pages written take memory. Check
// ok(): false when the address space cannot be had.
class SparsePixels {
  public:
    explicit SparsePixels(uint64_t count);
    ~SparsePixels();
    SparsePixels(const SparsePixels &) = delete;
    SparsePixels &operator=(const SparsePixels &) = delete;
    bool ok() const { return base_ != nullptr; }
    unsigned char *data() const { return base_; }

  private:
    unsigned char *base_ = nullptr;
    size_t length_ = 0;
};

// A writable buffer of `length` bytes that ends exactly where a page with no access begins.
// Its start need not be aligned. Check ok().
class GuardedBuffer {
  public:
    explicit GuardedBuffer(size_t length);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    bool ok() const { return mapping_ != nullptr; }
    unsigned char *data() const { return data_; }

  private:
    unsigned char *mapping_ = nullptr;
    size_t mappingLength_ = 0;
    unsigned char *data_ = nullptr;
};

}  // namespace testsupport

#endif
