# A host's road through the shipped library under valgrind: no block may be left at exit, lost or
# still reachable. The driver's own buffers go back when the library is unloaded, which for this
# host, linked against it, is at exit.
set -euo pipefail
cmake --preset ci >/dev/null
cmake --build build/ci --target host_road
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --quiet --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all \
    --error-exitcode=1 \
    build/ci/tests/trust/host_road tests/data/generated_scan.raw "$out/saved.raw"
