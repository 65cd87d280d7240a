// A whole run: the outputs planned, earlier runs' leftovers removed, the inputs worked by jobs
// side by side (each on its own thread with its own engine) and the summary and report
// committed at the end, everything they print and record in input order.
#ifndef VELLORIS_CLI_BATCH_H
#define VELLORIS_CLI_BATCH_H

#include <cstddef>
#include <string>
#include <vector>

#include "run/options.h"

namespace vcli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// How a run shares out the processors: jobs working inputs at once, and the sweep threads of
// each job.
struct Sharing {
    unsigned jobs = 1;
    unsigned threads = 1;
};

// `jobs` and `threads` as given (0: chosen), for `inputs` inputs on `processors` processors.
// 0 jobs is one a processor, at most one an input; 0 threads shares the processors out among
// the jobs (all of them for a single job). Never more jobs than inputs, nor fewer than one.
Sharing ShareProcessors(unsigned jobs, unsigned threads, std::size_t inputs, unsigned processors);

// The processors this process may run on (its affinity mask), at least 1.
unsigned ProcessorsToRunOn();

// The run's exit status: 0, or kExitFailure when an image failed (or, with --strict, a page got
// a warning). Throws UsageError for a mistake in the command line, before anything is written.
int RunBatch(Options &o, Mode mode, const std::vector<std::string> &givenNames);

}  // namespace vcli

#endif
