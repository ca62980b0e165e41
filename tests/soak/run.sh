#!/usr/bin/env bash
# The soak run (see soak.py) inside the test environment.
#   bash tests/soak/run.sh build/release [--minutes 60] [--report FILE] [--keep]
set -uo pipefail
build=${1:?usage: run.sh build-folder [options]}
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$build" && pwd)
exec "$root/scripts/with-test-env.sh" /usr/bin/python3 "$root/tests/soak/soak.py" "$build" "$@"
