// velloris.dll's heap: a private heap of the DLL's own, destroyed when FreeLibrary unloads the
// DLL, so that whatever the driver still holds (the image and its two maps) goes with it. The
// shared msvcrt.dll heap would keep those blocks after the unload, with nothing left that knows
// of them: a host that loads and unloads the DLL around each scan would lose a page's image and
// maps every time.
//
// The heap's handle is process state, so it lives here in driver/ with the rest of it; the DLL's
// entry point, which releases the heap and does nothing else, is defined here as well. Only
// KERNEL32 is used.
#include <windows.h>

#include <atomic>

#include "common/heap.h"
#include "driver/driver_state.h"

namespace velloris {

namespace {

// Null until the first allocation after the DLL is loaded. Constant-initialised, so no code
// runs at load to set it up. Only the threads that call the entry points allocate (the sweep's
// workers get their blocks from the caller before they start), and hosts make one call at a
// time; still, two first allocations at once must agree on one heap, hence the exchange.
std::atomic<HANDLE> libraryHeap{nullptr};

// The heap, created now if this is the first allocation; null when the system refuses one.
HANDLE LibraryHeap() {
    HANDLE heap = libraryHeap.load(std::memory_order_acquire);
    if (heap != nullptr) {
        return heap;
    }
    // Serialised (no HEAP_NO_SERIALIZE) and growable: no limit but the address space.
    HANDLE created = HeapCreate(0, 0, 0);
    if (created == nullptr) {
        return nullptr;
    }
    if (libraryHeap.compare_exchange_strong(heap, created, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
        return created;
    }
    HeapDestroy(created);  // another thread's heap was installed first
    return heap;
}

}  // namespace

void *HeapAllocate(size_t size) {
    HANDLE heap = LibraryHeap();
    return heap == nullptr ? nullptr : HeapAlloc(heap, 0, size);
}

void *HeapResize(void *block, size_t size) {
    if (size == 0) {
        HeapRelease(block);
        return nullptr;
    }
    if (block == nullptr) {
        return HeapAllocate(size);
    }
    // A block exists, so the heap does. HeapReAlloc leaves the block as it was when it fails.
    return HeapReAlloc(libraryHeap.load(std::memory_order_acquire), 0, block, size);
}

void HeapRelease(void *block) {
    if (block != nullptr) {
        HeapFree(libraryHeap.load(std::memory_order_acquire), 0, block);
    }
}

}  // namespace velloris

// The entry point (windows/CMakeLists.txt names it to the linker; there are no start files).
// The loader calls it at process and thread attach and detach; all but one of those calls
// return at once. At an unload by FreeLibrary (`reserved` null) the heap goes, and every block
// in it, and the state is the load-time one again, with no pointer into the heap left. (The
// DLL's data is unmapped next and a later LoadLibrary starts from a fresh copy of it, all zero,
// so this only keeps the state true to the heap.) At process exit (`reserved` not null) nothing
// is done: the process's memory goes anyway, and a host's or another DLL's clean-up may still
// call the driver, whose state must then still be whole.
extern "C" BOOL WINAPI VellorisDllEntry(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        HANDLE heap = velloris::libraryHeap.exchange(nullptr, std::memory_order_acq_rel);
        if (heap != nullptr) {
            HeapDestroy(heap);
        }
        velloris::driverState = velloris::DriverState{};
    }
    return TRUE;
}
