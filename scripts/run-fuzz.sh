#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a set time each (FUZZ_SECONDS, default 300).
# Each target starts from its stored inputs (tests/fuzz/corpus/<target>) and keeps what it
# learns in build/fuzz/corpus/<target>. An input that fails a check is copied into the stored
# inputs, so that `make test` replays it from then on, and the run ends with status 1.
set -uo pipefail
build=${1:?usage: run-fuzz.sh build-folder [target ...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
seconds=${FUZZ_SECONDS:-300}
stored="$root/tests/fuzz/corpus"

targets=("$@")
if ((${#targets[@]} == 0)); then
    for program in "$build"/tests/fuzz/*_fuzz; do
        [[ -x "$program" ]] && targets+=("$(basename "$program" _fuzz)")
    done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
    program="$build/tests/fuzz/${target}_fuzz"
    work="$build/corpus/$target"
    findings="$build/findings/$target"
    mkdir -p "$work" "$findings" "$stored/$target"
    dictionary=()
    [[ -f "$root/tests/fuzz/$target.dict" ]] && dictionary=(-dict="$root/tests/fuzz/$target.dict")
    echo "== $target: ${seconds}s"
    "$program" "$work" "$stored/$target" "${dictionary[@]}" -max_total_time="$seconds" -max_len=65536 \
        -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$findings/" -print_final_stats=1 \
        >"$build/$target.log" 2>&1
    result=$?
    grep -E '^stat::number_of_executed_units|^#[0-9]+ +DONE' "$build/$target.log" | tail -2
    for finding in "$findings"/*; do
        [[ -f "$finding" ]] || continue
        cp "$finding" "$stored/$target/regression-$(basename "$finding")"
        echo "   new failing input kept: tests/fuzz/corpus/$target/regression-$(basename "$finding")"
        rm -f "$finding"
        status=1
    done
    if ((result != 0)); then
        echo "   $target stopped with status $result; see $build/$target.log"
        status=1
    fi
done
exit $status
