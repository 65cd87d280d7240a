// The one door to the heap for all of the library's own buffers.
//
// The shipped library defines these in common/heap.cpp as plain malloc/realloc/free of the C
// runtime (libvelloris.so, which releases the driver's buffers when it is unloaded), or in
// driver/heap_windows.cpp on a private heap that goes with velloris.dll when FreeLibrary
// unloads it. The test build links a definition of its own instead, which can fail a chosen
// call and count blocks, so that every allocation failure path is exercised without any hook
// being present in the library that hosts load.
#ifndef VELLORIS_COMMON_HEAP_H
#define VELLORIS_COMMON_HEAP_H

#include <stddef.h>

namespace velloris {

// A new block of `size` bytes, or null when the heap cannot supply it. `size` is never 0.
void *HeapAllocate(size_t size);

// Resizes `block` (null allocates) to `size` bytes, keeping the content up to the smaller
// length; the block may move. Null when the heap cannot supply it, and `block` is then left
// untouched. A `size` of 0 releases the block and gives null.
void *HeapResize(void *block, size_t size);

// Releases a block from HeapAllocate or HeapResize; null is ignored.
void HeapRelease(void *block);

}  // namespace velloris

#endif
