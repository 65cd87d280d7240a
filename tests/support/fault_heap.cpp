#include "tests/support/fault_heap.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "common/heap.h"

namespace {

// The counters are shared by every thread that takes or gives back blocks (engines on several
// threads at once, the sweep's workers never do); one lock keeps them whole.
std::mutex counterLock;
long allocations;
long liveBlocks;
long failAt;  // allocation number that fails; 0 = none
bool failLater;
bool fired;
long long liveBytes;
long long peakBytes;

// Each block carries its size in a header in front of it, so that releases can be counted in
// bytes; the header keeps the library's block aligned as malloc would.
constexpr size_t kHeader = alignof(max_align_t) > sizeof(size_t) ? alignof(max_align_t)
                                                                 : sizeof(size_t);

void *Outer(void *block) {
    return block == nullptr ? nullptr : static_cast<char *>(block) - kHeader;
}

size_t SizeOf(void *block) {
    size_t size;
    memcpy(&size, Outer(block), sizeof size);
    return size;
}

void *Inner(void *outer, size_t size) {
    memcpy(outer, &size, sizeof size);
    return static_cast<char *>(outer) + kHeader;
}

void CountBytes(long long change) {
    liveBytes += change;
    if (liveBytes > peakBytes) {
        peakBytes = liveBytes;
    }
}

bool NextAllocationFails() {
    ++allocations;
    if (failAt != 0 && (allocations == failAt || (failLater && allocations > failAt))) {
        fired = true;
        return true;
    }
    return false;
}

}  // namespace

namespace faultheap {

void Reset() {
    const std::lock_guard<std::mutex> hold(counterLock);
    allocations = 0;
    liveBlocks = 0;
    failAt = 0;
    failLater = false;
    fired = false;
    liveBytes = 0;
    peakBytes = 0;
}

long long LiveBytes() {
    const std::lock_guard<std::mutex> hold(counterLock);
    return liveBytes;
}
long long PeakBytes() {
    const std::lock_guard<std::mutex> hold(counterLock);
    return peakBytes;
}
void ResetPeakBytes() {
    const std::lock_guard<std::mutex> hold(counterLock);
    peakBytes = liveBytes;
}

void FailAllocation(long n, bool andLater) {
    const std::lock_guard<std::mutex> hold(counterLock);
    failAt = n == 0 ? 0 : allocations + n;
    failLater = andLater;
    fired = false;
}

bool Fired() {
    const std::lock_guard<std::mutex> hold(counterLock);
    return fired;
}
long Allocations() {
    const std::lock_guard<std::mutex> hold(counterLock);
    return allocations;
}
long LiveBlocks() {
    const std::lock_guard<std::mutex> hold(counterLock);
    return liveBlocks;
}

Quiet::Quiet() {
    const std::lock_guard<std::mutex> hold(counterLock);
    savedFailAt_ = failAt;
    savedAndLater_ = failLater;
    failAt = 0;
}
Quiet::~Quiet() {
    const std::lock_guard<std::mutex> hold(counterLock);
    failAt = savedFailAt_;
    failLater = savedAndLater_;
}

}  // namespace faultheap

namespace velloris {

void *HeapAllocate(size_t size) {
    const std::lock_guard<std::mutex> hold(counterLock);
    if (NextAllocationFails()) {
        return nullptr;
    }
    void *outer = malloc(size + kHeader);
    if (outer == nullptr) {
        return nullptr;
    }
    ++liveBlocks;
    CountBytes(static_cast<long long>(size));
    return Inner(outer, size);
}

void *HeapResize(void *block, size_t size) {
    if (size == 0) {
        HeapRelease(block);
        return nullptr;
    }
    const std::lock_guard<std::mutex> hold(counterLock);
    if (NextAllocationFails()) {
        return nullptr;
    }
    const size_t before = block == nullptr ? 0 : SizeOf(block);
    void *outer = realloc(Outer(block), size + kHeader);
    if (outer == nullptr) {
        return nullptr;
    }
    if (block == nullptr) {
        ++liveBlocks;
    }
    CountBytes(static_cast<long long>(size) - static_cast<long long>(before));
    return Inner(outer, size);
}

void HeapRelease(void *block) {
    const std::lock_guard<std::mutex> hold(counterLock);
    if (block != nullptr) {
        --liveBlocks;
        CountBytes(-static_cast<long long>(SizeOf(block)));
    }
    free(Outer(block));
}

}  // namespace velloris
