# A host's road through the shipped library under valgrind: no block may be lost, definitely or
# indirectly. The driver's own buffers, which it keeps until it is unloaded, stay reachable.
set -euo pipefail
cmake --preset ci >/dev/null
cmake --build build/ci --target host_road
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=1 \
    build/ci/tests/trust/host_road tests/data/generated_scan.raw "$out/saved.raw"
