#!/usr/bin/env bash
# Runs the Windows build of the whole program under Wine (tests/e2e/windows_program): on the test
# X display and audio server (scripts/test-env.sh), against the fake services over TLS, with the
# test CA in the Root store of a Wine prefix of its own, build/windows/program-prefix (made on the
# first run). The program runs from a fresh copy of its folder, so every file it writes is new.
#   scripts/run-windows-program-tests.sh [program folder] [gtest arguments]
# The folder holds ai-brivane.exe and its libraries (default: $BRIVANE_WINDOWS_PROGRAM). The test
# is built with the asan preset; a screenshot of the window goes to build/windows/program-screenshots.
# Needs wine64 and g++-mingw-w64-x86-64 (scripts/install-deps.sh installs them).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
folder="${BRIVANE_WINDOWS_PROGRAM:-}"
if [[ $# -gt 0 && "$1" != -* ]]; then
    folder="$1"
    shift
fi
if [[ -z "$folder" || ! -f "$folder/ai-brivane.exe" ]]; then
    echo "run-windows-program-tests: no ai-brivane.exe in '${folder}': give the unpacked Windows program's folder (argument or BRIVANE_WINDOWS_PROGRAM)" >&2
    exit 1
fi
folder="$(cd "$folder" && pwd)"
cd "$root"

# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh

started=$SECONDS
# The tool that puts the test CA into the prefix, cross-built as scripts/run-windows-tests.sh does.
cmake -S tests/windows -B build/windows -G Ninja -DCMAKE_BUILD_TYPE= \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build build/windows --target install_test_ca
cmake --preset asan >/dev/null
cmake --build --preset asan --target e2e_windows_program
built=$SECONDS

# Only the X display and the audio devices: no Wayland desktop.
export BRIVANE_TEST_ENV_WAYLAND=0
# shellcheck source=scripts/test-env.sh
source scripts/test-env.sh
stop_all() {
    wine_env_stop
    test_env_stop
}
trap stop_all EXIT
wine_env_use_prefix "$root/build/windows/program-prefix"
"$wine" build/windows/install_test_ca.exe add "$(wine_env_windows_path "$root/tests/support/certs/test_ca.pem")"
prepared=$SECONDS

copy="$BRIVANE_TEST_TMP/program"
cp -a "$folder" "$copy"
export BRIVANE_WINDOWS_PROGRAM="$copy"
export BRIVANE_WINE="$wine"
export BRIVANE_SCREENSHOT_DIR="$root/build/windows/program-screenshots"
mkdir -p "$BRIVANE_SCREENSHOT_DIR"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# As a player would first try it: --version from the unpacked folder, without a window.
version_text="$(cd "$copy" && timeout 120 "$wine" ./ai-brivane.exe --version 2>&1 | tr -d '\r')" || true
expected_version="$(sed -n 's/^project(ai_brivane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
if [[ "$version_text" != "AI Brivane $expected_version" ]]; then
    echo "run-windows-program-tests: ai-brivane.exe --version printed '$version_text', not 'AI Brivane $expected_version'" >&2
    exit 1
fi
echo "run-windows-program-tests: ai-brivane.exe --version: $version_text"

status=0
timeout 1800 build/asan/tests/e2e/e2e_windows_program --gtest_color=no "$@" || status=$?
echo "run-windows-program-tests: build $((built - started)) s, prefix and CA $((prepared - built)) s, run $((SECONDS - prepared)) s"
if ((status != 0)); then
    echo "run-windows-program-tests: the Windows program failed its tests under Wine (status $status)" >&2
fi
exit "$status"
