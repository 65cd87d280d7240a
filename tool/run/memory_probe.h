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

    // What a hold is for: an input file's bytes, held from before it is read until its job
    // ends, or the working memory of one page while it is worked.
    enum class Use { kFileBytes, kPageWork };

    // Takes `bytes`, waiting while they do not fit beside what others hold. Waiting always
    // ends: a page is let through whatever it needs once no other page is being worked (its
    // header was checked against the total, and the files held then are those of jobs that
    // wait for their own page), a file once nothing at all is held.
    void Take(uint64_t bytes, Use use);
    void Give(uint64_t bytes, Use use);

  private:
    uint64_t total_;
    std::mutex lock_;
    std::condition_variable freed_;
    uint64_t held_ = 0;
    unsigned pagesWorked_ = 0;
};

// Memory held from a MemoryBudget, for a file or a page.
class MemoryHold {
  public:
    MemoryHold(MemoryBudget &budget, uint64_t bytes, MemoryBudget::Use use)
        : budget_(budget), bytes_(bytes), use_(use) {
        budget_.Take(bytes_, use_);
    }
    ~MemoryHold() { budget_.Give(bytes_, use_); }
    MemoryHold(const MemoryHold &) = delete;
    MemoryHold &operator=(const MemoryHold &) = delete;

  private:
    MemoryBudget &budget_;
    uint64_t bytes_;
    MemoryBudget::Use use_;
};

}  // namespace vcli

#endif
