// Only KERNEL32 is used, which every Windows process has loaded: no DLL is added to the imports.
// CreateThread rather than the C runtime's _beginthreadex, which would bring in nothing the
// workers need (they call only memcpy and memset of the runtime).
#include <windows.h>

#include <string.h>

#include "common/threads.h"

namespace velloris {

namespace {

DWORD WINAPI RunThread(LPVOID record) {
    const Thread &thread = *static_cast<const Thread *>(record);
    thread.body(thread.argument);
    return 0;
}

}  // namespace

bool StartThread(ThreadBody body, void *argument, Thread *thread) {
    thread->body = body;
    thread->argument = argument;
    // The size is the stack's reservation, not just its first commit.
    HANDLE handle = CreateThread(nullptr, kWorkerStackBytes, RunThread, thread,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == nullptr) {
        return false;
    }
    thread->handle = reinterpret_cast<uintptr_t>(handle);
    return true;
}

void JoinThread(Thread thread) {
    HANDLE handle = reinterpret_cast<HANDLE>(thread.handle);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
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
