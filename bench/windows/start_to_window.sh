#!/usr/bin/env bash
# How long the Windows program takes under Wine from its start to its window on the screen: the
# time from launching `wine64 ai-brivane.exe` to a viewable top-level window titled "AI Brivane"
# (polled every 20 ms with xdotool), for each of N starts in a fresh copy of the unpacked zip, on
# the test display (scripts/test-env.sh). The Wine server is kept running between starts, as it is
# on a desktop where Wine was used before; the first start of a fresh prefix is reported apart.
#   bench/windows/start_to_window.sh <unpacked program folder> [starts, default 5]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
program="$(cd "${1:?usage: start_to_window.sh <unpacked program folder> [starts]}" && pwd)"
starts="${2:-5}"

# shellcheck source=scripts/test-env.sh
source "$root/scripts/test-env.sh"
# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
prefix="$(mktemp -d)/prefix"
work="$(mktemp -d)"
finish() {
    wine_env_stop
    test_env_stop
    rm -rf "$work" "$(dirname "$prefix")"
}
trap finish EXIT
wine_env_use_prefix "$prefix"
"$wineserver" -p >/dev/null 2>&1 # stays until wine_env_stop

times=()
for i in $(seq 0 "$starts"); do
    rm -rf "$work/program"
    cp -r "$program" "$work/program"
    started=$(date +%s%N)
    (cd "$work/program" && exec "$wine" ./ai-brivane.exe >/dev/null 2>&1) &
    launcher=$!
    until xdotool search --onlyvisible --name '^AI Brivane$' >/dev/null 2>&1; do
        sleep 0.02
        kill -0 "$launcher" 2>/dev/null || {
            echo "start_to_window: the program ended before showing its window" >&2
            exit 1
        }
    done
    shown=$(date +%s%N)
    elapsed=$(((shown - started) / 1000000))
    if ((i == 0)); then
        echo "first start in a fresh prefix: $elapsed ms"
    else
        times+=("$elapsed")
        echo "start $i: $elapsed ms"
    fi
    "$wine" taskkill /f /im ai-brivane.exe >/dev/null 2>&1 || true
    wait "$launcher" 2>/dev/null || true
    while xdotool search --onlyvisible --name '^AI Brivane$' >/dev/null 2>&1; do sleep 0.05; done
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "median $(echo "$sorted" | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }') ms," \
    "range $(echo "$sorted" | head -n 1)–$(echo "$sorted" | tail -n 1) ms over $starts starts (load $(cut -d' ' -f1 /proc/loadavg))"
