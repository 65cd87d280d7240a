# The libFuzzer targets of tests/fuzz/, built with clang, AddressSanitizer and UndefinedBehaviorSanitizer.
# Each first replays its seed corpus and saved crash inputs, then fuzzes for a bounded time
# (VELLORIS_FUZZ_SECONDS, 60 by default). New inputs stay in build/fuzz; a crash input is kept
# in build/fuzz/artifacts and belongs in tests/fuzz/regressions/<target>/ with its fix.
set -euo pipefail
build=build/fuzz
seconds="${VELLORIS_FUZZ_SECONDS:-60}"

CC=clang CXX=clang++ cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELLORIS_FUZZ=ON -DVELLORIS_BUILD_CLI=OFF -DVELLORIS_BUILD_TESTS=OFF
cmake --build "$build"

# The targets load and save files at every run: keep them in memory when the machine allows.
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/velloris-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"

declare -A max_len=([compress]=65536 [load]=8192 [entry_points]=4096 [image_file]=16384)
mkdir -p "$build/artifacts"
# Runs a fuzz target with its output in a log; on failure shows the end of the log and stops.
run() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "$(basename "$1") failed; a crash input is in $build/artifacts/" >&2
        exit 1
    fi
}
for target in compress load entry_points image_file; do
    binary="$build/tests/fuzz/${target}_fuzz"
    seeds=(tests/fuzz/corpus/$target tests/fuzz/regressions/$target)
    run "$build/$target-replay.log" "$binary" -runs=0 "${seeds[@]}"
    echo "${target}_fuzz: $(find "${seeds[@]}" -type f ! -name ".*" | wc -l) saved inputs replayed"
    found="$build/corpus/$target"
    mkdir -p "$found"
    run "$build/$target-fuzz.log" "$binary" -max_total_time="$seconds" \
        -max_len="${max_len[$target]}" -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/${target}-" "$found" "${seeds[@]}"
    echo "${target}_fuzz: $(grep -E '^Done' "$build/$target-fuzz.log")"
done
