#!/usr/bin/env bash
# Builds the screen-cast back end of the headless Wayland test desktop: xdg-desktop-portal-wlr
# 0.7.0 from Debian's source package, with tests/support/wayland/xdpw-shm-buffers.patch (it streams
# shared-memory buffers, since a machine without a GPU has no DMA-BUF ones). A test tool only: it
# never ships. scripts/test-env.sh starts it.
#
# The result is a cache folder outside the source tree, keyed by the recipe, the source version and
# the patch, so it is built once per machine and reused by every clone (about half a minute).
#
# Usage: build-wayland-portal.sh            build it if missing, print the program's path last
#        build-wayland-portal.sh --program  print the program's path if it is built, else fail quietly
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Raise this when a change below makes the program differ (options, patches).
recipe=1
package=xdg-desktop-portal-wlr
debian_version=0.7.0-1
patch_file="$root/tests/support/wayland/xdpw-shm-buffers.patch"

mode=build
case "${1:-}" in
"") ;;
--program) mode=program ;;
*)
    echo "usage: build-wayland-portal.sh [--program]" >&2
    exit 2
    ;;
esac

cache_root="${BRIVANE_WAYLAND_PORTAL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ai-brivane/wayland-portal}"
patch_sum=$(sha256sum "$patch_file" | cut -c1-12)
key="r$recipe-$package-$debian_version-patch$patch_sum"
key="${key//[^A-Za-z0-9.+-]/_}"
prefix="$cache_root/$key"
program="$prefix/libexec/xdg-desktop-portal-wlr"

if [[ -x "$program" && -f "$prefix/.built" ]]; then
    echo "$program"
    exit 0
fi
[[ $mode == program ]] && exit 1

say() { printf 'build-wayland-portal: %s\n' "$*" >&2; }

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

# apt-get source and build-dep need the archive's source entries; where the machine lists only
# binary ones, the same archives are added as deb-src.
ensure_source_entries() {
    apt-cache showsrc "$package" 2>/dev/null | grep -q "^Package: $package" && return
    local list=/etc/apt/sources.list.d/ai-brivane-sources.sources
    say "adding the archives' source entries to apt ($list)"
    local entries=""
    if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
        entries="$(sed -s -n '/^Types:\(.* \)\?deb\( \|$\)/,/^$/p' /etc/apt/sources.list.d/*.sources | sed 's/^Types:.*/Types: deb-src/')"
    fi
    if [[ -f /etc/apt/sources.list ]]; then
        entries+=$'\n'"$(grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | awk '{ printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n", $2, $3, $4 }')"
    fi
    printf '%s\n' "$entries" | "${sudo[@]}" tee "$list" >/dev/null
    "${sudo[@]}" apt-get update -qq >/dev/null || true
    apt-cache showsrc "$package" 2>/dev/null | grep -q "^Package: $package" || {
        say "apt knows no source package $package even with $list" >&2
        return 1
    }
}

# The build tools and libraries Debian's package declares, installed only when one is missing.
ensure_build_dependencies() {
    if apt-get -s build-dep "$package=$debian_version" 2>/dev/null | grep -q '^Inst '; then
        say "installing the build dependencies of $package"
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get build-dep -y -qq "$package=$debian_version" >/dev/null
    fi
}

started=$SECONDS
ensure_source_entries
ensure_build_dependencies

sources="$cache_root/sources"
work="$cache_root/work-$key"
mkdir -p "$sources"
rm -rf "$work" "$prefix"
mkdir -p "$work"
dsc="$sources/${package}_${debian_version}.dsc"
if [[ ! -f "$dsc" ]]; then
    (cd "$sources" && apt-get source --download-only -qq "$package=$debian_version") >&2
fi
dpkg-source -x "$dsc" "$work/src" >/dev/null 2>&1
say "$package: Debian's source package $debian_version with $(basename "$patch_file")"
patch -d "$work/src" -p1 --quiet <"$patch_file"

# Neither man pages nor the systemd user unit: it runs from the cache, started by test-env.sh (a
# unit would also be installed outside the cache).
meson setup "$work/build" "$work/src" --prefix="$prefix" --buildtype=release -Dman-pages=disabled -Dsystemd=disabled \
    >"$work/configure.log" 2>&1 || {
    tail -30 "$work/configure.log" >&2
    exit 1
}
ninja -C "$work/build" >"$work/build.log" 2>&1 || {
    grep -m20 -B2 -A8 -e 'error' "$work/build.log" >&2
    exit 1
}
ninja -C "$work/build" install >"$work/install.log" 2>&1 || {
    tail -20 "$work/install.log" >&2
    exit 1
}
[[ -x "$program" ]] || {
    say "the build installed no $program" >&2
    exit 1
}
rm -rf "$work"
echo "$((SECONDS - started)) s" >"$prefix/.built"
say "built in $((SECONDS - started)) s"
echo "$program"
