# Every suite built with AddressSanitizer (leak check included) and UndefinedBehaviorSanitizer,
# without recovery: the first report fails the test that made it.
set -euo pipefail
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
cmake --workflow --preset sanitize
