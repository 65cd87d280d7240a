// The test build's heap: the library's allocations pass through here, where a test can make a
// chosen one fail and count the blocks the library holds.
#ifndef VELLORIS_TESTS_FAULT_HEAP_H
#define VELLORIS_TESTS_FAULT_HEAP_H

namespace faultheap {

// Disarms any failure and sets every counter to zero.
void Reset();

// Makes the `n`th allocation from now fail (1 = the next one); 0 disarms. With `andLater`,
// every allocation after it fails too.
void FailAllocation(long n, bool andLater = false);

// Whether an armed failure has fired since it was armed.
bool Fired();

// Allocations (HeapAllocate, and HeapResize to a non-zero size) since the last Reset, failed
// ones included.
long Allocations();

// Blocks taken minus blocks released since the last Reset.
long LiveBlocks();

// Bytes in the blocks the library holds now, and the most it has held at once since the last
// Reset or ResetPeakBytes (which sets the peak to the bytes held now).
long long LiveBytes();
long long PeakBytes();
void ResetPeakBytes();

// Disarms failures for its lifetime and restores nothing else; for test set-up code.
class Quiet {
  public:
    Quiet();
    ~Quiet();

  private:
    long savedFailAt_;
    bool savedAndLater_;
};

}  // namespace faultheap

#endif
