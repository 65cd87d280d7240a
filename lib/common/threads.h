// The few things the parallel sweep asks of the system: worker threads that the caller starts
// and joins within one call, how many processors the process may run on, and the value of an
// environment variable.
//
// The shipped library defines these in common/threads_posix.cpp (pthreads) or
// common/threads_windows.cpp (KERNEL32 alone). Nothing here keeps any state, and no code runs
// when the library is loaded or unloaded or when any thread starts or ends.
//
// A thread that the system has created need not run soon: on Windows none runs while the
// caller holds the loader lock (a host calling from its DllMain). So a worker's body must not be
// needed for the caller to go on, and a join never waits for a body that has not begun.
#ifndef VELLORIS_COMMON_THREADS_H
#define VELLORIS_COMMON_THREADS_H

#include <stddef.h>
#include <stdint.h>

namespace velloris {

// What a worker runs: `argument` is the one given to StartThread.
using ThreadBody = void (*)(void *argument);

// A started thread, to be joined exactly once. The record is the caller's and must stay where
// it is until JoinThread: the new thread may read its body and argument from it.
struct Thread {
    ThreadBody body;
    void *argument;
    uintptr_t handle;
};

// Stack room for one worker. The sweep's workers keep a few kilobytes on their stack; the rest
// of their memory is in blocks their caller hands them.
inline constexpr size_t kWorkerStackBytes = 256 * 1024;

// Starts a thread that runs body(argument) with a stack of kWorkerStackBytes, recorded in
// `thread`, unless JoinThread comes before the body begins (Windows). False, with no thread
// started, when the system refuses one.
bool StartThread(ThreadBody body, void *argument, Thread *thread);

// Ends the caller's part in `thread`: once it returns, the body has returned or never runs, and
// `argument` is no longer read. On Linux the thread has ended and is released. On Windows a
// thread whose body has begun is waited for to its end; one that has not begun is withdrawn at
// once, and the thread, whenever the system lets it run, ends without calling the body and
// without touching the caller's memory, holding the module of this code loaded until then.
void JoinThread(Thread thread);

// Lets another thread run: for a short wait on another thread's progress.
void YieldThread();

// The processors this process may run on now (the affinity mask on Linux, the active processors
// on Windows); at least 1.
uint32_t UsableProcessors();

// Copies the value of the environment variable `name` into `buffer` (room for `room` bytes,
// ending zero included). False when the variable is not set or its value does not fit.
bool ReadEnvironment(const char *name, char *buffer, size_t room);

}  // namespace velloris

#endif
