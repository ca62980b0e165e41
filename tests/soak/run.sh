#!/usr/bin/env bash
# The soak run (see soak.py) inside the test environment.
#   bash tests/soak/run.sh build/release [--minutes 60] [--report FILE] [--keep]
set -uo pipefail
build=${1:?usage: run.sh build-folder [options]}
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$build" && pwd)
# shellcheck source=../../scripts/test-env.sh
source "$root/scripts/test-env.sh" || { test_env_stop; exit 1; }
trap test_env_stop EXIT
/usr/bin/python3 "$root/tests/soak/soak.py" "$build" "$@"
