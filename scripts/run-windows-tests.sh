#!/usr/bin/env bash
# Builds the Qt-free Windows sources and their tests (tests/windows) with the MinGW-w64 cross
# compiler and runs them under Wine, on the test X display (scripts/test-env.sh). Wine keeps its
# own Windows installation (a "prefix") in build/windows/wineprefix, made on the first run.
#   scripts/run-windows-tests.sh [gtest arguments, e.g. --gtest_filter=ScreenCapture*]
# Needs wine64 and g++-mingw-w64-x86-64 (scripts/install-deps.sh installs them).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build/windows"

# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh

started=$SECONDS
# No build type: no optimisation and no debug information, which keeps the cross build short.
cmake -S tests/windows -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build"
built=$SECONDS

# Only the X display and the audio devices: no Wayland desktop.
export BRIVANE_TEST_ENV_WAYLAND=0
# shellcheck source=scripts/test-env.sh
source scripts/test-env.sh
tls_server_pid=""
stop_all() {
    [[ -n "$tls_server_pid" ]] && kill "$tls_server_pid" 2>/dev/null || true
    wine_env_stop
    test_env_stop
}
trap stop_all EXIT
wine_env_use_prefix "$build/wineprefix"

# What the capture tests compare against: the screen's size and a root window painted in a colour
# no desktop has by default.
export BRIVANE_TEST_ROOT_COLOUR=2a6fb4
export BRIVANE_TEST_SCREEN_SIZE
BRIVANE_TEST_SCREEN_SIZE="$(xdpyinfo | awk '/dimensions:/ { print $2 }')"
xsetroot -solid "#$BRIVANE_TEST_ROOT_COLOUR"

# HTTPS servers for the trust test: one with the test CA's certificate, one self-signed.
ports_file="$BRIVANE_TEST_TMP/https_ports"
/usr/bin/python3 tests/windows/tls_test_server.py tests/support/certs "$ports_file" &
tls_server_pid=$!
for _ in $(seq 1 100); do
    [[ -s "$ports_file" ]] && break
    kill -0 "$tls_server_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ ! -s "$ports_file" ]]; then
    echo "run-windows-tests: the HTTPS test servers did not start" >&2
    exit 1
fi
export BRIVANE_TEST_HTTPS_PORTS
BRIVANE_TEST_HTTPS_PORTS="$(cat "$ports_file")"
export BRIVANE_TEST_CA_FILE
BRIVANE_TEST_CA_FILE="$(wine_env_windows_path "$root/tests/support/certs/test_ca.pem")"

status=0
timeout 600 "$wine" "$build/brivane_windows_tests.exe" --gtest_color=no "$@" || status=$?
echo "run-windows-tests: build $((built - started)) s, Wine run $((SECONDS - built)) s"
if ((status != 0)); then
    echo "run-windows-tests: the Windows tests failed under Wine (status $status)" >&2
fi
exit "$status"
