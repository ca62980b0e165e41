#!/usr/bin/env bash
# Starts the program built by `make run`. Without a display the program itself says so and ends
# with status 1.
set -euo pipefail
exe=${1:?usage: run.sh path/to/ai-brivane}
shift
exec "$exe" "$@"
