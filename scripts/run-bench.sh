#!/usr/bin/env bash
# Runs every benchmark of an optimised build inside the test environment.
set -uo pipefail
build=${1:?usage: run-bench.sh build-folder}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
source "$root/scripts/test-env.sh" || { test_env_stop; exit 1; }
trap test_env_stop EXIT
status=0
while IFS= read -r b; do
    echo "== $(basename "$b")"
    "$b" || status=1
done < <(find "$build/bench" -type f -perm -u+x -name 'bench_*' | sort)
exit $status
