#include "tests/support/guarded_maps.h"

#include <sys/mman.h>
#include <unistd.h>

namespace testsupport {

SparsePixels::SparsePixels(uint64_t count) {
    if (count == 0 || count > SIZE_MAX) {
        return;
    }
    length_ = static_cast<size_t>(count);
    void *mapping = mmap(nullptr, length_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    // Read through huge pages, the untouched pixels come from one shared zero page of 2 MiB
    // rather than from a fault for every 4 KiB; where the system offers no such pages this
    // only costs time.
    madvise(mapping, length_, MADV_HUGEPAGE);
    base_ = static_cast<unsigned char *>(mapping);
}

SparsePixels::~SparsePixels() {
    if (base_ != nullptr) {
        munmap(base_, length_);
    }
}

GuardedBuffer::GuardedBuffer(size_t length) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = length / page + (length % page != 0 ? 1 : 0);
    mappingLength_ = (pages + 1) * page;
    void *mapping = mmap(nullptr, mappingLength_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    auto *bytes = static_cast<unsigned char *>(mapping);
    if (mprotect(bytes + pages * page, page, PROT_NONE) != 0) {
        munmap(mapping, mappingLength_);
        return;
    }
    mapping_ = bytes;
    data_ = bytes + pages * page - length;
}

GuardedBuffer::~GuardedBuffer() {
    if (mapping_ != nullptr) {
        munmap(mapping_, mappingLength_);
    }
}

}  // namespace testsupport
