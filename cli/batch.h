// A whole run: the outputs planned, earlier runs' leftovers removed, each input worked in turn
// and the summary and report committed at the end.
#ifndef VELLORIS_CLI_BATCH_H
#define VELLORIS_CLI_BATCH_H

#include <string>
#include <vector>

#include "options.h"

namespace vcli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The run's exit status: 0, or kExitFailure when an image failed (or, with --strict, a page got
// a warning). Throws UsageError for a mistake in the command line, before anything is written.
int RunBatch(Options &o, Mode mode, const std::vector<std::string> &givenNames);

}  // namespace vcli

#endif
