// How much memory the tool may still take, for the check a page's header gets before decoding,
// and the budget that the jobs of a run share.
#ifndef VELLORIS_CLI_MEMORY_PROBE_H
#define VELLORIS_CLI_MEMORY_PROBE_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vcli {

// Memory this process may still take: what the system has available, within the address-space
// and data limits (ulimit -v, ulimit -d) less what the process already uses.
uint64_t AvailableMemory();

// The memory a run may take, measured once before its first page and shared by its jobs: each
// page holds its estimate while it is worked, so that pages worked at once together stay
// within what one page alone is checked against.
class MemoryBudget {
  public:
    explicit MemoryBudget(uint64_t total = UINT64_MAX) : total_(total) {}

    // The memory of the whole run: what one page's header is checked against.
    uint64_t Total() const { return total_; }
    void SetTotal(uint64_t total) { total_ = total; }

    // Takes `bytes`, waiting while they do not fit beside what other pages hold. A page that
    // would hold the budget alone is let through whatever it needs (its header was checked
    // against the total), so waiting always ends.
    void Take(uint64_t bytes);
    void Give(uint64_t bytes);

  private:
    uint64_t total_;
    std::mutex lock_;
    std::condition_variable freed_;
    uint64_t held_ = 0;
};

// Memory held from a MemoryBudget for one page.
class MemoryHold {
  public:
    MemoryHold(MemoryBudget &budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {
        budget_.Take(bytes_);
    }
    ~MemoryHold() { budget_.Give(bytes_); }
    MemoryHold(const MemoryHold &) = delete;
    MemoryHold &operator=(const MemoryHold &) = delete;

  private:
    MemoryBudget &budget_;
    uint64_t bytes_;
};

}  // namespace vcli

#endif
