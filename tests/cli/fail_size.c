/* Preloaded into the tool by the CLI tests: malloc refuses every request of exactly
 * VELLORIS_TEST_FAIL_BYTES bytes, as a heap that has run dry would, and serves all others from
 * the C library's own allocator. It lets a test make one known block of the driver (the sweep's
 * working block, whose size the test works out) fail deterministically in a whole process. */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t size);

static size_t FailingBytes(void) {
    /* 0: not read yet; SIZE_MAX: no size set. getenv takes nothing from the heap. */
    static size_t failing = 0;
    if (failing == 0) {
        size_t value = 0;
        const char *text = getenv("VELLORIS_TEST_FAIL_BYTES");
        for (; text != NULL && *text >= '0' && *text <= '9'; ++text) {
            value = value * 10 + (size_t)(*text - '0');
        }
        failing = value != 0 ? value : (size_t)-1;
    }
    return failing;
}

void *malloc(size_t size) {
    if (size == FailingBytes()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
