/*
 * Runs workers as joinable pthreads and reads the affinity mask and the environment. StartThread
 * hands the caller's Thread record to RunThread, which takes body and argument from it, so both
 * are stored before pthread_create. The pthread_t travels as raw bytes in the handle until
 * JoinThread copies it out.
 */
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "common/threads.h"

namespace velloris {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "a pthread_t fits in a Thread");

void *RunThread(void *record) {
    const Thread &thread = *static_cast<const Thread *>(record);
    thread.body(thread.argument);
    return nullptr;
}

}  // namespace

bool StartThread(ThreadBody body, void *argument, Thread *thread) {
    thread->body = body;
    thread->argument = argument;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    pthread_t id;
    const bool started = pthread_create(&id, &attributes, RunThread, thread) == 0;
    pthread_attr_destroy(&attributes);
    if (started) {
        thread->handle = 0;
        // The new thread may already be running, but it never reads the handle, so this write
        // cannot race with it.
        memcpy(&thread->handle, &id, sizeof id);
    }
    return started;
}

void JoinThread(Thread thread) {
    pthread_t id;
    memcpy(&id, &thread.handle, sizeof id);
    pthread_join(id, nullptr);
}

void YieldThread() {
    sched_yield();
}

uint32_t UsableProcessors() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<uint32_t>(count);
        }
    }
#endif
    return 1;
}

bool ReadEnvironment(const char *name, char *buffer, size_t room) {
    const char *value = getenv(name);
    if (value == nullptr) {
        return false;
    }
    const size_t length = strlen(value);
    // Equality fails too, since the ending zero needs a byte: with room 8, 7 characters fit and 8
    // do not.
    if (length >= room) {
        return false;
    }
    memcpy(buffer, value, length + 1);
    return true;
}

}  // namespace velloris
