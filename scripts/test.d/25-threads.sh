# The parallel sweep under ThreadSanitizer: the suites that run AutoThreshold (tests/autothreshold,
# the sweep differential, tests/threads), with VELLORIS_THREADS=4 and the code's asserts on, and
# eight engines of the C interface on eight threads at once (tests/engine), and the tool built
# with it, its jobs side by side on a batch of every kind of input (tests/cli).
set -euo pipefail
cmake --workflow --preset tsan
