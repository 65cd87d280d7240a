#include "tests/support/fault_threads.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>

namespace {

long attempts;
long started;
long failAt;  // attempt number that fails; 0 = none
bool failLater;
std::atomic<std::atomic<long> *> holdSamples{nullptr};

// A started thread's body and argument, kept for the hold; one per thread that can be alive at
// once in the library's sweep, plus room.
struct Start {
    void *(*body)(void *);
    void *argument;
};
constexpr int kStarts = 256;
Start starts[kStarts];

void *HeldStart(void *record) {
    const Start start = *static_cast<Start *>(record);
    std::atomic<long> *samples = holdSamples.load();
    if (samples != nullptr) {
        const long begun = samples->load();
        while (samples->load() < begun + 2) {
            sched_yield();
        }
    }
    return start.body(start.argument);
}

}  // namespace

extern "C" int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                     void *(*body)(void *), void *argument);

extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                     void *(*body)(void *), void *argument) {
    ++attempts;
    if (failAt != 0 && (attempts == failAt || (failLater && attempts > failAt))) {
        return EAGAIN;
    }
    ++started;
    if (holdSamples.load() == nullptr) {
        return __real_pthread_create(thread, attributes, body, argument);
    }
    Start &record = starts[started % kStarts];
    record = {body, argument};
    return __real_pthread_create(thread, attributes, HeldStart, &record);
}

namespace faultthreads {

void Reset() {
    attempts = 0;
    started = 0;
    failAt = 0;
    failLater = false;
    holdSamples.store(nullptr);
}

void FailStart(long n, bool andLater) {
    failAt = n == 0 ? 0 : attempts + n;
    failLater = andLater;
}

long Attempts() {
    return attempts;
}
long Started() {
    return started;
}

void HoldUntilSampled(std::atomic<long> *samples) {
    holdSamples.store(samples);
}

long TasksNow() {
    DIR *folder = opendir("/proc/self/task");
    if (folder == nullptr) {
        return -1;
    }
    long count = 0;
    while (const dirent *entry = readdir(folder)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(folder);
    return count;
}

}  // namespace faultthreads
