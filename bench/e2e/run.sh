#!/usr/bin/env bash
# Figures for the whole program (see whole_program_bench.py), inside the test environment.
#   bash bench/e2e/run.sh build/release [--seconds 60] [--rounds 10] [--only startup,idle,changing,latency]
set -uo pipefail
build=${1:?usage: run.sh build-folder [options]}
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/test-env.sh
source "$root/scripts/test-env.sh" || { test_env_stop; exit 1; }
trap test_env_stop EXIT
/usr/bin/python3 "$root/bench/e2e/whole_program_bench.py" "$build" "$@"
