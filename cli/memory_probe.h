// How much memory the tool may still take, for the check a page's header gets before decoding.
#ifndef VELLORIS_CLI_MEMORY_PROBE_H
#define VELLORIS_CLI_MEMORY_PROBE_H

#include <cstdint>

namespace vcli {

// Memory this process may still take: what the system has available, within the address-space
// and data limits (ulimit -v, ulimit -d) less what the process already uses.
uint64_t AvailableMemory();

}  // namespace vcli

#endif
