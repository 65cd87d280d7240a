# The parallel sweep under ThreadSanitizer: the suites that run AutoThreshold (tests/autothreshold,
# the sweep differential, tests/threads), with VELLORIS_THREADS=4 and the code's asserts on.
set -euo pipefail
cmake --workflow --preset tsan
