// Thread starts seen from the test build: a test program linked with
// -Wl,--wrap=pthread_create,--wrap=pthread_join (and tests/support/fault_threads.cpp) routes
// every pthread_create and pthread_join of the library's objects through here, where a test can
// count the starts, the ends and the joins, make a chosen start fail, and hold each started
// thread until a watcher has seen it.
#ifndef VELLORIS_TESTS_FAULT_THREADS_H
#define VELLORIS_TESTS_FAULT_THREADS_H

#include <atomic>

namespace faultthreads {

// Disarms any failure, stops holding threads and sets the counters to zero. Only between
// calls, with no started thread still running.
void Reset();

// Makes the `n`th start from now fail with EAGAIN (1 = the next one); 0 disarms. With
// `andLater`, every start after it fails too.
void FailStart(long n, bool andLater = false);

// Starts asked for since the last Reset, failed ones included, and those that succeeded.
long Attempts();
long Started();

// Started threads whose body has returned, and those that pthread_join has waited for, since
// the last Reset. Each thread counts its own end before it exits, and a join returns only after
// that, so once every started thread is joined both equal Started(), whatever the scheduler
// did; unlike the process's task list, which may still show a joined thread for a moment.
long Ended();
long Joined();

// While on, every started thread waits, before it runs its body, until `samples` has grown by
// two since it began: a watcher that counts the process's threads and then adds one to
// `samples` has then counted it at least once.
void HoldUntilSampled(std::atomic<long> *samples);

// While on, every started thread waits, before it runs its body, until a pthread_join has begun
// since the last Reset: the threads begin only once their caller is done with all it would do
// without them, as on Windows when the caller holds the loader lock.
void HoldUntilJoined(bool on);

// The threads of this process now: the entries of /proc/self/task.
long TasksNow();

}  // namespace faultthreads

#endif
