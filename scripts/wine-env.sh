#!/usr/bin/env bash
# What the scripts that run Windows builds under Wine share. Source it, then:
#   wine_env_use_prefix <prefix folder>   exports WINEPREFIX and the settings Wine runs with, and
#                                         makes the prefix (Wine's own Windows installation) when
#                                         it does not exist yet; returns 1 with a message when
#                                         Wine cannot make it
#   wine_env_windows_path <Unix path>     the same path as Windows programs under Wine name it
#   wine_env_stop                         ends the Wine server of the prefix (and its programs)
# Sets `wine` (the loader) and `wineserver`; fails with a message when Wine is missing.
# Needs wine64 (scripts/install-deps.sh installs it).

wine=""
for candidate in wine64 /usr/lib/wine/wine64; do
    if command -v "$candidate" >/dev/null 2>&1; then
        wine="$(command -v "$candidate")"
        break
    fi
done
if [[ -z "$wine" ]]; then
    echo "$(basename "$0" .sh): Wine is missing (no wine64 in PATH or /usr/lib/wine): install the Debian package wine64 (scripts/install-deps.sh does)" >&2
    return 1 2>/dev/null || exit 1
fi
wineserver="$(dirname "$wine")/wineserver"
[[ -x "$wineserver" ]] || wineserver="$(command -v wineserver || true)"

wine_env_use_prefix() {
    local prefix="$1" caller
    caller="$(basename "$0" .sh)"
    export WINEPREFIX="$prefix"
    export WINEARCH=win64
    export WINEDEBUG=-all
    # No downloads or install dialogs for .NET and the HTML engine, and no desktop menu entries;
    # the tests need none of them.
    export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
    [[ -f "$WINEPREFIX/system.reg" ]] && return 0

    echo "$caller: creating the Wine prefix $WINEPREFIX (first run only)"
    rm -rf "$WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    local started=$SECONDS boot_status=0 log="$WINEPREFIX.wineboot.log"
    timeout 300 "$wine" wineboot --init >"$log" 2>&1 || boot_status=$?
    # The registry files are written by the wineserver when it ends: wait for it before looking.
    "$wineserver" -w >/dev/null 2>&1 || true
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        echo "$caller: Wine could not create its prefix (wineboot status $boot_status; see $log)" >&2
        return 1
    fi
    echo "$caller: prefix made in $((SECONDS - started)) s"
}

# Wine's drive Z: is the Unix root.
wine_env_windows_path() {
    echo "Z:$(echo "$1" | tr / '\\')"
}

wine_env_stop() {
    [[ -n "$wineserver" && -n "${WINEPREFIX:-}" ]] && "$wineserver" -k >/dev/null 2>&1 || true
}
