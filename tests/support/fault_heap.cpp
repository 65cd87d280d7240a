#include "tests/support/fault_heap.h"

#include <stdlib.h>

#include "common/heap.h"

namespace {

long allocations;
long liveBlocks;
long failAt;  // allocation number that fails; 0 = none
bool failLater;
bool fired;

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
    allocations = 0;
    liveBlocks = 0;
    failAt = 0;
    failLater = false;
    fired = false;
}

void FailAllocation(long n, bool andLater) {
    failAt = n == 0 ? 0 : allocations + n;
    failLater = andLater;
    fired = false;
}

bool Fired() {
    return fired;
}
long Allocations() {
    return allocations;
}
long LiveBlocks() {
    return liveBlocks;
}

Quiet::Quiet() : savedFailAt_(failAt), savedAndLater_(failLater) {
    failAt = 0;
}
Quiet::~Quiet() {
    failAt = savedFailAt_;
    failLater = savedAndLater_;
}

}  // namespace faultheap

namespace velloris {

void *HeapAllocate(size_t size) {
    if (NextAllocationFails()) {
        return nullptr;
    }
    void *block = malloc(size);
    if (block != nullptr) {
        ++liveBlocks;
    }
    return block;
}

void *HeapResize(void *block, size_t size) {
    if (size == 0) {
        if (block != nullptr) {
            --liveBlocks;
        }
        free(block);
        return nullptr;
    }
    if (NextAllocationFails()) {
        return nullptr;
    }
    void *resized = realloc(block, size);
    if (resized != nullptr && block == nullptr) {
        ++liveBlocks;
    }
    return resized;
}

void HeapRelease(void *block) {
    if (block != nullptr) {
        --liveBlocks;
    }
    free(block);
}

}  // namespace velloris
