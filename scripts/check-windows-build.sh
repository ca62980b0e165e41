#!/usr/bin/env bash
# Compiles the Windows-only sources with the MinGW-w64 cross compiler against the Windows SDK
# headers it ships, together with the portable files that call into them, and links them into a
# small program, so that a change that breaks the Windows build fails here although nothing can
# run it. Needs g++-mingw-w64-x86-64 (scripts/install-deps.sh installs it).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

compiler=""
for candidate in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++; do
    if command -v "$candidate" >/dev/null 2>&1; then
        compiler="$candidate"
        break
    fi
done
if [[ -z "$compiler" ]]; then
    echo "check-windows-build: x86_64-w64-mingw32-g++ is missing (install g++-mingw-w64-x86-64)" >&2
    exit 1
fi

# Windows-only files, found by name so that new ones are checked without editing this script.
mapfile -t windows_sources < <(find src -type f \( -name 'windows_*.cpp' -o -name '*_win.cpp' \) | sort)
# Portable files free of Qt that hold a Windows branch or that the Windows files need to link.
portable_sources=(
    src/common/atomic_file.cpp
    src/common/thread_name.cpp
    src/common/application_root.cpp
    src/capture/capture_backend.cpp
    src/capture/monitor_info.cpp
)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

flags=(-std=c++20 -O0 -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Isrc -DUNICODE -D_UNICODE)
objects=()
failed=0
compile() {
    local source="$1"
    shift
    [[ -f "$source" ]] || return 0
    local object
    object="$work/$(echo "$source" | tr '/' '_').o"
    if ! "$compiler" "${flags[@]}" "$@" -c "$source" -o "$object"; then
        echo "check-windows-build: $source does not compile for Windows" >&2
        failed=1
        return 0
    fi
    objects+=("$object")
}
# Warnings fail the Windows-only files; in the portable files they are shown but do not fail.
for source in "${windows_sources[@]}"; do
    compile "$source" -Werror
done
for source in "${portable_sources[@]}"; do
    compile "$source"
done
if ((failed)); then
    exit 1
fi

# Every entry point the rest of the program reaches must resolve against the system libraries.
cat >"$work/link_check.cpp" <<'CPP'
#include "capture/capture_backend.h"
#include "capture/monitor_info.h"
#include "common/application_root.h"
#include "common/atomic_file.h"
#include "common/thread_name.h"
#include "common/windows_console.h"

int main()
{
    brivane::use_utf8_console();
    brivane::set_current_thread_name("link-check");
    const auto root = brivane::application_root();
    brivane::write_file_atomically(root / "link_check.txt", root / "link_check.txt.tmp", "x",
        brivane::FileAccess::OwnerOnly);
    const auto monitors = brivane::list_monitors();
    const auto backends = brivane::platform_capture_backends();
    return monitors.empty() || backends.empty() ? 1 : 0;
}
CPP
if ! "$compiler" "${flags[@]}" -Werror "$work/link_check.cpp" "${objects[@]}" -o "$work/link_check.exe" \
    -static -ld3d11 -ldxgi -lgdi32 -luser32 -ladvapi32; then
    echo "check-windows-build: the Windows files do not link" >&2
    exit 1
fi

# Files that use Qt or spdlog and hold a Windows branch: checked for syntax against the host's Qt
# headers (their configuration is Linux's, which is close enough for our code) and the header-only
# libraries, linked into a private include folder so that no other host header is seen.
qt_include=/usr/include/x86_64-linux-gnu/qt6
mapfile -t qt_sources < <(grep -rl --include='*.cpp' -e '_WIN32' src app |
    grep -v -e '/windows_[^/]*\.cpp$' -e '_win\.cpp$' | sort)
checked_qt=0
if [[ -d "$qt_include/QtCore" && -d /usr/include/spdlog && -d /usr/include/fmt ]]; then
    mkdir -p "$work/include"
    for library in spdlog fmt nlohmann; do
        [[ -d "/usr/include/$library" ]] && ln -s "/usr/include/$library" "$work/include/$library"
    done
    for source in "${qt_sources[@]}"; do
        case " ${portable_sources[*]} " in *" $source "*) continue ;; esac
        if ! "$compiler" "${flags[@]}" -fsyntax-only -isystem "$work/include" -isystem "$qt_include" \
            -isystem "$qt_include/QtCore" -isystem "$qt_include/QtGui" -isystem "$qt_include/QtWidgets" \
            -isystem "$qt_include/QtNetwork" -isystem "$qt_include/QtWebSockets" \
            -DSPDLOG_FMT_EXTERNAL -DSPDLOG_COMPILED_LIB "$source"; then
            echo "check-windows-build: the Windows branch of $source does not compile" >&2
            failed=1
        fi
        checked_qt=$((checked_qt + 1))
    done
else
    echo "check-windows-build: no Qt 6 or spdlog headers here; the Windows branches of Qt files were not checked" >&2
fi
if ((failed)); then
    exit 1
fi
echo "check-windows-build: ${#objects[@]} files compile and link for Windows; $checked_qt more pass a syntax check"
