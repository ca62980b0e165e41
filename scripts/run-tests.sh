#!/usr/bin/env bash
# Runs every test of a build folder inside the test environment (Xvfb, PulseAudio).
set -uo pipefail
build=${1:?usage: run-tests.sh build-folder [ctest arguments]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)

# shellcheck source=test-env.sh
source "$root/scripts/test-env.sh" || { test_env_stop; exit 1; }
trap test_env_stop EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cd "$build" && ctest --output-on-failure --timeout 300 -j2 "$@"
