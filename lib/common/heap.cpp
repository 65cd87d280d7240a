/*
 * Forwards to malloc, realloc and free, but settles size 0 itself because realloc's result for it
 * varies.
 */
#include "common/heap.h"

#include <stdlib.h>

namespace velloris {

void *HeapAllocate(size_t size) {
    return malloc(size);
}

void *HeapResize(void *block, size_t size) {
    if (size == 0) {
        free(block);
        return nullptr;
    }
    return realloc(block, size);
}

void HeapRelease(void *block) {
    free(block);
}

}  // namespace velloris
