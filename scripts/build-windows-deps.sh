#!/usr/bin/env bash
# Builds the libraries the Windows program links, with Debian's MinGW-w64 cross compiler (posix
# threads), from Debian's source packages: Qt 6.4.2 (Core, Gui, Widgets, Network with the schannel
# TLS back end, the windows platform plugin), Qt WebSockets and Qt HTTP Server, PortAudio (WASAPI
# and WMME), libjpeg-turbo and speexdsp; spdlog, fmt and nlohmann-json as headers.
#
# The result is a cache folder outside the source tree, keyed by the recipe, the toolchain and the
# source versions, so it is built once per machine and reused (a cold build takes about half an
# hour on two cores). Each part is stamped when it is installed: an interrupted build resumes with
# the part it was building.
#
# Usage: build-windows-deps.sh            build what is missing, print the folder on the last line
#        build-windows-deps.sh --prefix   print the folder if it is complete, else fail quietly
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Raise this when a change below makes the libraries differ (flags, features, patches).
recipe=1
qt_version=6.4.2
qt_debian_version=6.4.2+dfsg-10
portaudio_version=19.6.0
jpeg_version=2.1.5
speexdsp_version=1.2.1
target=x86_64-w64-mingw32
cc=$target-gcc-posix
cxx=$target-g++-posix

mode=build
case "${1:-}" in
"") ;;
--prefix) mode=prefix ;;
*)
    echo "usage: build-windows-deps.sh [--prefix]" >&2
    exit 2
    ;;
esac

cache_root="${BRIVANE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/ai-brivane/windows-deps}"
if ! command -v "$cxx" >/dev/null 2>&1; then
    [[ $mode == prefix ]] && exit 1
    echo "build-windows-deps: $cxx is missing (install g++-mingw-w64-x86-64-posix)" >&2
    exit 1
fi
toolchain_version="$("$cxx" -dumpfullversion)-$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev 2>/dev/null || echo unknown)"
key="r$recipe-qt$qt_debian_version-pa$portaudio_version-jpeg$jpeg_version-speexdsp$speexdsp_version-gcc$toolchain_version"
key="${key//[^A-Za-z0-9.+-]/_}"
prefix="$cache_root/$key"
parts=(headers portaudio libjpeg-turbo speexdsp qtbase qtwebsockets qthttpserver)

complete() {
    local part
    for part in "${parts[@]}"; do
        [[ -f "$prefix/.built/$part" ]] || return 1
    done
}

if [[ $mode == prefix ]]; then
    complete && echo "$prefix"
    exit $?
fi

say() { printf 'build-windows-deps: %s\n' "$*"; }

# apt-get source needs the archive's source entries; where the machine lists only binary ones, the
# same archives are added as deb-src (as root, as install-deps.sh installs packages).
ensure_source_entries() {
    apt-cache showsrc qt6-base 2>/dev/null | grep -q '^Package: qt6-base' && return
    local list=/etc/apt/sources.list.d/ai-brivane-sources.sources
    say "adding the archives' source entries to apt ($list)"
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    local entries=""
    if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
        entries="$(sed -s -n '/^Types:\(.* \)\?deb\( \|$\)/,/^$/p' /etc/apt/sources.list.d/*.sources | sed 's/^Types:.*/Types: deb-src/')"
    fi
    if [[ -f /etc/apt/sources.list ]]; then
        entries+=$'\n'"$(grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | awk '{ printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n", $2, $3, $4 }')"
    fi
    printf '%s\n' "$entries" | "${sudo[@]}" tee "$list" >/dev/null
    "${sudo[@]}" apt-get update -qq >/dev/null || true
    apt-cache showsrc qt6-base 2>/dev/null | grep -q '^Package: qt6-base' || {
        say "apt knows no source package qt6-base even with $list" >&2
        return 1
    }
}

sources="$cache_root/sources"
work="$cache_root/work-$key"
mkdir -p "$prefix/.built" "$sources" "$work"
jobs="${BRIVANE_WINDOWS_DEPS_JOBS:-$(nproc)}"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
started_all=$SECONDS
complete || ensure_source_entries


# Fetches a Debian source package into $sources (once) and unpacks it into $work/<name>.
debian_source() {
    local package=$1 version=$2 name=$3
    local dsc="$sources/${package}_${version#*:}.dsc" # file names leave out the epoch
    rm -rf "${work:?}/$name"
    if [[ ! -f "$dsc" ]]; then
        (cd "$sources" && apt-get source --download-only -qq "$package=$version") >&2 || return 1
    fi
    dpkg-source -x "$dsc" "$work/$name" >/dev/null
}

# Qt modules that Debian's archive may not serve: Debian's source when it can be fetched, else the
# Qt project's own tarball of the same version kept in the shared third-party folder.
qt_module_source() {
    local module=$1 package=$2
    rm -rf "${work:?}/$module"
    if debian_source "$package" "$qt_version-1" "$module" 2>/dev/null; then
        say "$module: Debian's source package $package $qt_version-1"
        return
    fi
    local tarball
    for tarball in "$root/../shared/third_party/qt-$qt_version/$module-$qt_version.tar.xz" \
        "${BRIVANE_QT_SOURCES:-/nonexistent}/$module-$qt_version.tar.xz"; do
        if [[ -f "$tarball" ]]; then
            say "$module: Debian's archive does not serve it; the Qt project's $qt_version source from $tarball"
            mkdir -p "$work/$module"
            tar -xJf "$tarball" -C "$work/$module" --strip-components=1
            return
        fi
    done
    say "$module: no source (Debian's archive answered no, and $module-$qt_version.tar.xz is in no known folder; set BRIVANE_QT_SOURCES)" >&2
    return 1
}

part_done() { [[ -f "$prefix/.built/$1" ]]; }
part_finish() {
    local part=$1 started=$2
    echo "$((SECONDS - started)) s" >"$prefix/.built/$part"
    say "$part: built in $((SECONDS - started)) s"
}

cmake_cross() {
    cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DAI_BRIVANE_WINDOWS_DEPS="$prefix" "$@"
}

build_qtbase() {
    debian_source qt6-base "$qt_debian_version" qtbase
    say "qtbase: Debian's source package qt6-base $qt_debian_version (configuring)"
    # Debian's own Qt tools of the same version are the host tools (moc, rcc, uic).
    cmake_cross -S "$work/qtbase" -B "$work/qtbase-build" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
        -DFEATURE_schannel=ON -DFEATURE_openssl=OFF -DINPUT_openssl=no \
        -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF -DFEATURE_dbus=OFF \
        -DFEATURE_tabletevent=OFF -DFEATURE_direct2d=ON -DFEATURE_direct2d1_1=OFF \
        -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF -DFEATURE_testlib=OFF -DFEATURE_xml=OFF \
        -DFEATURE_zstd=OFF -DFEATURE_icu=OFF -DFEATURE_glib=OFF -DFEATURE_brotli=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
        -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF \
        -DFEATURE_system_doubleconversion=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
        -DFEATURE_ico=OFF -DFEATURE_sql_sqlite=OFF >"$work/qtbase-configure.log" 2>&1 ||
        {
            tail -40 "$work/qtbase-configure.log" >&2
            return 1
        }
    say "qtbase: building"
    cmake --build "$work/qtbase-build" --parallel "$jobs" >"$work/qtbase-build.log" 2>&1 ||
        {
            grep -m20 -B2 -A8 -e 'error:' -e 'FAILED' "$work/qtbase-build.log" >&2
            return 1
        }
    cmake --install "$work/qtbase-build" >/dev/null
}

build_qt_module() {
    local module=$1 package=$2
    qt_module_source "$module" "$package"
    cmake_cross -S "$work/$module" -B "$work/$module-build" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF >"$work/$module-configure.log" 2>&1 ||
        {
            tail -40 "$work/$module-configure.log" >&2
            return 1
        }
    cmake --build "$work/$module-build" --parallel "$jobs" >"$work/$module-build.log" 2>&1 ||
        {
            grep -m20 -B2 -A8 -e 'error:' -e 'FAILED' "$work/$module-build.log" >&2
            return 1
        }
    cmake --install "$work/$module-build" >/dev/null
}

build_portaudio() {
    debian_source portaudio19 "$portaudio_version-1.2" portaudio
    say "portaudio: Debian's source package portaudio19 $portaudio_version-1.2"
    local lists="$work/portaudio/CMakeLists.txt"
    # Its CMake turns WASAPI off for every compiler but Visual Studio's and points MinGW at old
    # headers of its own; MinGW-w64's headers have all WASAPI needs once Windows 7 is the target.
    sed -i -e 's/^\( *\)SET(PA_USE_WASAPI OFF)/\1OPTION(PA_USE_WASAPI "Enable support for WASAPI" ON)/' \
        -e '/src\/hostapi\/wasapi\/mingw-include/d' \
        -e 's/_WIN32_WINNT=0x0501 WINVER=0x0501/_WIN32_WINNT=0x0601 WINVER=0x0601/' "$lists"
    grep -q 'OPTION(PA_USE_WASAPI "Enable support for WASAPI" ON)' "$lists" || {
        say "portaudio: its CMakeLists.txt changed; the WASAPI switch was not found" >&2
        return 1
    }
    # Its WASAPI source includes the Windows SDK's headers only for Visual Studio; MinGW-w64 has
    # them under lower-case names, and keeps the device property keys in the _devpkey header.
    local wasapi="$work/portaudio/src/hostapi/wasapi/pa_win_wasapi.c"
    sed -i -e '0,/^#if defined(_MSC_VER) && (_MSC_VER >= 1400)$/s//#if (defined(_MSC_VER) \&\& (_MSC_VER >= 1400)) || defined(__MINGW64_VERSION_MAJOR)/' \
        -e 's/#include <Avrt.h>/#include <avrt.h>/' -e 's/#include <Audioclient.h>/#include <audioclient.h>/' \
        -e 's/#include <functiondiscoverykeys.h>/#include <functiondiscoverykeys_devpkey.h>/' "$wasapi"
    grep -q '__MINGW64_VERSION_MAJOR' "$wasapi" || {
        say "portaudio: pa_win_wasapi.c changed; its header block for Visual Studio was not found" >&2
        return 1
    }
    cmake_cross -S "$work/portaudio" -B "$work/portaudio-build" -DPA_USE_WASAPI=ON -DPA_USE_WMME=ON \
        -DPA_USE_DS=OFF -DPA_USE_WDMKS=OFF -DPA_USE_WDMKS_DEVICE_INFO=OFF -DPA_USE_ASIO=OFF \
        -DPA_UNICODE_BUILD=ON >"$work/portaudio-configure.log" 2>&1 || {
        tail -30 "$work/portaudio-configure.log" >&2
        return 1
    }
    cmake --build "$work/portaudio-build" --parallel "$jobs" --target portaudio >"$work/portaudio-build.log" 2>&1 || {
        grep -m20 -B2 -A8 -e 'error' "$work/portaudio-build.log" >&2
        return 1
    }
    cmake --install "$work/portaudio-build" >/dev/null
}

build_jpeg() {
    debian_source libjpeg-turbo "1:$jpeg_version-2" libjpeg-turbo
    say "libjpeg-turbo: Debian's source package libjpeg-turbo $jpeg_version-2"
    cmake_cross -S "$work/libjpeg-turbo" -B "$work/libjpeg-turbo-build" -DENABLE_SHARED=ON -DENABLE_STATIC=OFF \
        -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm \
        >"$work/libjpeg-turbo-configure.log" 2>&1 || {
        tail -30 "$work/libjpeg-turbo-configure.log" >&2
        return 1
    }
    cmake --build "$work/libjpeg-turbo-build" --parallel "$jobs" >"$work/libjpeg-turbo-build.log" 2>&1 || {
        grep -m20 -B2 -A8 -e 'error' "$work/libjpeg-turbo-build.log" >&2
        return 1
    }
    cmake --install "$work/libjpeg-turbo-build" >/dev/null
}

build_speexdsp() {
    debian_source speexdsp "$speexdsp_version-1" speexdsp
    say "speexdsp: Debian's source package speexdsp $speexdsp_version-1"
    (
        cd "$work/speexdsp"
        ./configure --host="$target" --prefix="$prefix" --disable-static --disable-examples \
            CC="$cc" >"$work/speexdsp-configure.log" 2>&1 || {
            tail -30 "$work/speexdsp-configure.log" >&2
            exit 1
        }
        make -j"$jobs" >"$work/speexdsp-build.log" 2>&1 && make install >/dev/null 2>&1 || {
            grep -m20 -B2 -A8 -e 'error' "$work/speexdsp-build.log" >&2
            exit 1
        }
    )
}

# spdlog and fmt are used as header-only libraries, nlohmann-json is one: the headers of Debian's
# packages (the host's, installed by install-deps.sh) with CMake package files that say so.
install_headers() {
    local library
    mkdir -p "$prefix/include"
    for library in spdlog fmt nlohmann; do
        [[ -d /usr/include/$library ]] || {
            say "headers: /usr/include/$library is missing (install libspdlog-dev, libfmt-dev, nlohmann-json3-dev)" >&2
            return 1
        }
        rm -rf "${prefix:?}/include/$library"
        cp -r "/usr/include/$library" "$prefix/include/$library"
    done
    say "headers: spdlog $(dpkg-query -W -f='${Version}' libspdlog-dev), fmt $(dpkg-query -W -f='${Version}' libfmt-dev), nlohmann-json $(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
    mkdir -p "$prefix/lib/cmake/spdlog" "$prefix/lib/cmake/nlohmann_json"
    cat >"$prefix/lib/cmake/spdlog/spdlogConfig.cmake" <<'CMAKE'
# spdlog and fmt as header-only libraries (no compiled spdlog or fmt to ship).
if(NOT TARGET spdlog::spdlog)
    add_library(spdlog::spdlog INTERFACE IMPORTED)
    get_filename_component(_spdlog_include "${CMAKE_CURRENT_LIST_DIR}/../../../include" ABSOLUTE)
    target_include_directories(spdlog::spdlog INTERFACE "${_spdlog_include}")
    target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY)
endif()
set(spdlog_FOUND TRUE)
CMAKE
    cat >"$prefix/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'CMAKE'
if(NOT TARGET nlohmann_json::nlohmann_json)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    get_filename_component(_nlohmann_include "${CMAKE_CURRENT_LIST_DIR}/../../../include" ABSOLUTE)
    target_include_directories(nlohmann_json::nlohmann_json INTERFACE "${_nlohmann_include}")
endif()
set(nlohmann_json_FOUND TRUE)
CMAKE
    local json_version
    json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev | sed 's/-.*//')
    printf 'set(PACKAGE_VERSION %s)\nif(PACKAGE_FIND_VERSION VERSION_LESS_EQUAL PACKAGE_VERSION)\n  set(PACKAGE_VERSION_COMPATIBLE TRUE)\nendif()\n' \
        "$json_version" >"$prefix/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake"
}

for part in "${parts[@]}"; do
    part_done "$part" && continue
    started=$SECONDS
    case "$part" in
    qtbase) build_qtbase ;;
    qtwebsockets) build_qt_module qtwebsockets qt6-websockets ;;
    qthttpserver) build_qt_module qthttpserver qt6-httpserver ;;
    portaudio) build_portaudio ;;
    libjpeg-turbo) build_jpeg ;;
    speexdsp) build_speexdsp ;;
    headers) install_headers ;;
    esac
    part_finish "$part" "$started"
done

say "all parts in $((SECONDS - started_all)) s"
echo "$prefix"
