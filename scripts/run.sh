#!/usr/bin/env bash
# Starts the program built by `make run`. It needs a display.
set -euo pipefail
exe=${1:?usage: run.sh path/to/ai-brivane}
shift
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    echo "AI Brivane needs a graphical display, and none was found (DISPLAY and WAYLAND_DISPLAY are unset)." >&2
    echo "Start it from a desktop session, or set DISPLAY (for example DISPLAY=:0 make run)." >&2
    exit 1
fi
exec "$exe" "$@"
