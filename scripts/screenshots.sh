#!/usr/bin/env bash
# Renders the GPT page, the Gemini page and the dialogs into docs/screenshots/ under an X server
# (Xvfb is started when no DISPLAY is set), for looking at the layout.
#   scripts/screenshots.sh [build folder] [folder for full-length page renders]
# (default build folder: build/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/screenshots}"
shift || true
out="docs/screenshots"

if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAI_BRIVANE_TESTS=ON >/dev/null
fi
cmake --build "$build" --target ui_screenshots -j2

xvfb_pid=""
cleanup() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [[ -z "${DISPLAY:-}" ]]; then
    for number in $(seq 90 99); do
        [[ -e "/tmp/.X11-unix/X$number" || -e "/tmp/.X$number-lock" ]] && continue
        Xvfb ":$number" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
        xvfb_pid=$!
        export DISPLAY=":$number"
        for _ in $(seq 50); do [[ -e "/tmp/.X11-unix/X$number" ]] && break; sleep 0.1; done
        break
    done
fi
[[ -n "${DISPLAY:-}" ]] || { echo "no X display and no free display number for Xvfb" >&2; exit 1; }

# A sanitizer build would report leaks inside system libraries (D-Bus); they are not ours.
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" QT_QPA_PLATFORM=xcb "$build/tests/ui/ui_screenshots" "$out" "$@"
