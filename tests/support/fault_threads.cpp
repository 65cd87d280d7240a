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
std::atomic<long> ended{0};
std::atomic<long> joined{0};
std::atomic<std::atomic<long> *> holdSamples{nullptr};
std::atomic<bool> holdUntilJoined{false};
std::atomic<long> joinsBegun{0};

// A started thread's body and argument, read by the thread as it begins; one per thread that
// can be alive at once in the library's sweep, plus room.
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
    if (holdUntilJoined.load()) {
        while (joinsBegun.load() == 0) {
            sched_yield();
        }
    }
    void *const result = start.body(start.argument);
    ended.fetch_add(1);
    return result;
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
    Start &record = starts[started % kStarts];
    record = {body, argument};
    const int result = __real_pthread_create(thread, attributes, HeldStart, &record);
    if (result != 0) {
        --started;
    }
    return result;
}

extern "C" int __real_pthread_join(pthread_t thread, void **result);

extern "C" int __wrap_pthread_join(pthread_t thread, void **result) {
    joinsBegun.fetch_add(1);
    const int joinedNow = __real_pthread_join(thread, result);
    if (joinedNow == 0) {
        joined.fetch_add(1);
    }
    return joinedNow;
}

namespace faultthreads {

void Reset() {
    attempts = 0;
    started = 0;
    failAt = 0;
    failLater = false;
    ended.store(0);
    joined.store(0);
    holdSamples.store(nullptr);
    holdUntilJoined.store(false);
    joinsBegun.store(0);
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
long Ended() {
    return ended.load();
}
long Joined() {
    return joined.load();
}

void HoldUntilSampled(std::atomic<long> *samples) {
    holdSamples.store(samples);
}

void HoldUntilJoined(bool on) {
    holdUntilJoined.store(on);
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
