#include <time.h>

#include "driver/driver_state.h"

namespace velloris {

// The moment at which the hardware would have settled after the last call that asked for it.
// No entry point waits for it: the driver has no device behind it, so each call returns as soon
// as its work is done, and the deadline is only remembered.
static int64_t settleDeadline;

void SettleDelay(int32_t nominalMilliseconds) {
    const int64_t nowMilliseconds = static_cast<int64_t>(clock()) * 1000 / CLOCKS_PER_SEC;
    settleDeadline = nowMilliseconds + nominalMilliseconds;
}

}  // namespace velloris
