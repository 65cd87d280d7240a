# The benchmark scripts in their smoke mode (--smoke: every step once on small inputs, a few
# seconds each), against the ci build of stage 10, so that none stops working unnoticed. Their
# figures are not checked: speed is measured by running them in full.
set -euo pipefail
start=$SECONDS
export PYTHONDONTWRITEBYTECODE=1
tool=build/ci/tool/velloris
run() {
    echo "--> $*"
    /usr/bin/python3 "$@" >/dev/null
}
run bench/batch/run.py --tool "$tool" --smoke
run bench/quality/run.py --tool "$tool" --smoke
run bench/report/cost.py "$tool" --smoke
VELLORIS_CLI=$tool PYTHONPATH=build/ci/python run bench/dask/run.py --velloris "$tool" --smoke
PYTHONPATH=build/ci/python run python/benchmark.py --smoke
echo "15-bench-smoke: $((SECONDS - start)) s"
