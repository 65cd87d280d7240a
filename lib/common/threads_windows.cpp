// Only KERNEL32 is used, which every Windows process has loaded: no DLL is added to the imports.
// CreateThread rather than the C runtime's _beginthreadex, which would bring in nothing the
// workers need (they call only memcpy and memset of the runtime).
//
// A thread may be created and still not run for as long as the loader lock is held: a new
// thread first calls the DLLs' thread-attach entry points, under that lock, so a host that calls
// AutoThreshold from its own DllMain gets threads that run only once its DllMain has returned.
// The caller therefore never waits for a thread to begin: a thread that has not begun its body
// when the caller joins it is withdrawn and only ends, later, when the system lets it run. What
// such a late thread touches lives apart from the caller's memory (a record on the process heap
// that the last of the two releases), and it holds the module whose code it runs loaded until it
// has ended (FreeLibraryAndExitThread). A thread whose body began is waited for to its end, as
// before: the caller cannot hold the loader lock then (it would have kept the thread from its
// body), so the thread's detach calls cannot keep it waiting for long.
#include <windows.h>

#include <string.h>

#include <atomic>

#include "common/threads.h"

namespace velloris {

namespace {

// The states of a thread's body, changed only by exchanges: the thread moves kWaiting to
// kRunning when it begins, the caller's join moves kWaiting to kWithdrawn when it came first.
constexpr uint32_t kWaiting = 0;
constexpr uint32_t kRunning = 1;
constexpr uint32_t kWithdrawn = 2;

struct ThreadRecord {
    ThreadBody body;
    void *argument;
    std::atomic<uint32_t> state;
    // Two at the start: the caller's (until its join) and the thread's (until it ends).
    std::atomic<uint32_t> holders;
    HMODULE module;  // the module of this code, held loaded by the thread
    HANDLE thread;   // the caller's: never read by the thread
};

void Release(ThreadRecord *record) {
    if (record->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        HeapFree(GetProcessHeap(), 0, record);
    }
}

DWORD WINAPI RunThread(LPVOID argument) {
    auto *record = static_cast<ThreadRecord *>(argument);
    uint32_t waiting = kWaiting;
    if (record->state.compare_exchange_strong(waiting, kRunning, std::memory_order_acq_rel)) {
        record->body(record->argument);
    }
    HMODULE module = record->module;
    Release(record);
    FreeLibraryAndExitThread(module, 0);
}

}  // namespace

bool StartThread(ThreadBody body, void *argument, Thread *thread) {
    thread->body = body;
    thread->argument = argument;
    auto *record =
        static_cast<ThreadRecord *>(HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadRecord)));
    if (record == nullptr) {
        return false;
    }
    record->body = body;
    record->argument = argument;
    record->state.store(kWaiting, std::memory_order_relaxed);
    record->holders.store(2, std::memory_order_relaxed);
    // A reference to the module that holds RunThread (velloris.dll, or the program it is linked
    // into), which the thread gives back as it ends.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&RunThread), &record->module) == 0) {
        HeapFree(GetProcessHeap(), 0, record);
        return false;
    }
    // The size is the stack's reservation, not just its first commit.
    HANDLE handle = CreateThread(nullptr, kWorkerStackBytes, RunThread, record,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == nullptr) {
        FreeLibrary(record->module);
        HeapFree(GetProcessHeap(), 0, record);
        return false;
    }
    record->thread = handle;
    thread->handle = reinterpret_cast<uintptr_t>(record);
    return true;
}

void JoinThread(Thread thread) {
    auto *record = reinterpret_cast<ThreadRecord *>(thread.handle);
    uint32_t waiting = kWaiting;
    if (!record->state.compare_exchange_strong(waiting, kWithdrawn, std::memory_order_acq_rel)) {
        WaitForSingleObject(record->thread, INFINITE);
    }
    CloseHandle(record->thread);
    Release(record);
}

void YieldThread() {
    SwitchToThread();
}

uint32_t UsableProcessors() {
    // The processors of the process's affinity mask, which are the active processors of its
    // group unless the host narrowed them. GetProcessAffinityMask is in every KERNEL32.
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0 || process == 0) {
        return 1;
    }
    uint32_t count = 0;
    for (; process != 0; process &= process - 1) {
        ++count;
    }
    return count;
}

bool ReadEnvironment(const char *name, char *buffer, size_t room) {
    // The process's own environment block, where SetEnvironmentVariable writes, rather than the
    // C runtime's copy made at its start. An empty value gives 0, as an unset one does, and
    // means the same to every caller.
    if (room == 0 || room > 0xFFFF) {
        return false;
    }
    const DWORD length = GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(room));
    return length != 0 && length < room;
}

}  // namespace velloris
