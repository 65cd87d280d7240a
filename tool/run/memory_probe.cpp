/*
 * Works out the free memory as the smallest of the system's figure and what each resource limit
 * leaves, and makes threads wait on a condition variable until their request fits a shared total.
 */
#include "run/memory_probe.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

namespace vcli {

uint64_t AvailableMemory() {
    // Stays at the maximum when /proc/meminfo gives no such line, so that only the limits below
    // count.
    uint64_t available = std::numeric_limits<uint64_t>::max();
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) {
            available = static_cast<uint64_t>(kib) * 1024;
        }
    }
    unsigned long long pages = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
    const uint64_t used =
        static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
            // A limit of 4 GiB with 1 GiB in use leaves 3; use beyond the limit gives 0 instead of
            // wrapping round.
            available = std::min(available, cap > used ? cap - used : 0);
        }
    }
    return available;
}

void MemoryBudget::Take(uint64_t bytes, Use use) {
    std::unique_lock<std::mutex> hold(lock_);
    freed_.wait(hold, [&] {
        // A page let through alone can push held_ above total_, so that is tested before the
        // subtraction, which would wrap.
        const bool fits = held_ <= total_ && bytes <= total_ - held_;
        return fits || (use == Use::kPageWork ? pagesWorked_ == 0 : held_ == 0);
    });
    held_ += bytes;
    pagesWorked_ += use == Use::kPageWork ? 1u : 0u;
}

void MemoryBudget::Give(uint64_t bytes, Use use) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        held_ -= bytes;
        pagesWorked_ -= use == Use::kPageWork ? 1u : 0u;
    }
    freed_.notify_all();
}

}  // namespace vcli
