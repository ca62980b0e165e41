#!/usr/bin/env bash
# Runs one command inside a test environment of its own (scripts/test-env.sh: its own X display,
# audio server and devices) and ends that environment afterwards. A test run this way shares no
# device with the other tests, so CTest may run it beside them.
#   with-test-env.sh command [arguments]
set -uo pipefail
(($# > 0)) || {
    echo "usage: with-test-env.sh command [arguments]" >&2
    exit 2
}
root=$(cd "$(dirname "$0")/.." && pwd)
# Its commands use the X display and the audio devices only.
export BRIVANE_TEST_ENV_WAYLAND=${BRIVANE_TEST_ENV_WAYLAND:-0}
# shellcheck source=test-env.sh
source "$root/scripts/test-env.sh" || {
    test_env_stop
    exit 1
}
trap test_env_stop EXIT
"$@"
