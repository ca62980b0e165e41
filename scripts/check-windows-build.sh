#!/usr/bin/env bash
# Checks the Windows branches of the files that use Qt with the MinGW-w64 cross compiler: Debian
# has no MinGW build of Qt, so they are compiled for syntax only, against the host's Qt headers.
# Everything Windows-specific that needs no Qt is built and run under Wine by
# scripts/run-windows-tests.sh. Needs g++-mingw-w64-x86-64 (scripts/install-deps.sh installs it).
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

# The Qt-free Windows files are compiled, linked and run by scripts/run-windows-tests.sh (warnings
# fail the Windows-only ones there); these are built there and need no syntax check here.
built_by_windows_tests=(
    src/common/atomic_file.cpp
    src/common/thread_name.cpp
    src/common/application_root.cpp
)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

flags=(-std=c++20 -O0 -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Isrc -DUNICODE -D_UNICODE)
failed=0

# Files that use Qt or spdlog and hold a Windows branch: checked for syntax against the host's Qt
# headers (their configuration is Linux's, which is close enough for our code) and the header-only
# libraries, linked into a private include folder so that no other host header is seen.
qt_include=/usr/include/x86_64-linux-gnu/qt6
# Windows-only files outside the folders that tests/windows builds (src/common/windows_*.cpp,
# src/capture/backends/*_win.cpp) are checked the same way.
mapfile -t qt_sources < <({
    grep -rl --include='*.cpp' -e '_WIN32' src app | grep -v -e '/windows_[^/]*\.cpp$' -e '_win\.cpp$'
    find src app -type f \( -name 'windows_*.cpp' -o -name '*_win.cpp' \) |
        grep -v -e '^src/common/windows_[^/]*\.cpp$' -e '^src/capture/backends/[^/]*_win\.cpp$'
} | sort)
checked_qt=0
if [[ -d "$qt_include/QtCore" && -d /usr/include/spdlog && -d /usr/include/fmt ]]; then
    mkdir -p "$work/include"
    for library in spdlog fmt nlohmann; do
        [[ -d "/usr/include/$library" ]] && ln -s "/usr/include/$library" "$work/include/$library"
    done
    for source in "${qt_sources[@]}"; do
        case " ${built_by_windows_tests[*]} " in *" $source "*) continue ;; esac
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
echo "check-windows-build: the Windows branches of $checked_qt files that use Qt pass a syntax check"
