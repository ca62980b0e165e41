#!/usr/bin/env bash
# Installs the Debian packages the program and its tests need. Safe to run again:
# it asks apt only for packages that are not installed yet.
set -euo pipefail

# What each command needs: `make run` only what building and running the program take;
# `make test`, `make bench`, `make fuzz` add their tools. Usage: install-deps.sh [run|test|bench|fuzz]...
run_packages=(
    # build
    cmake ninja-build g++ pkg-config ccache
    # libraries
    qt6-base-dev qt6-websockets-dev qt6-httpserver-dev libqt6svg6 portaudio19-dev libasound2-dev libjpeg62-turbo-dev
    nlohmann-json3-dev libspdlog-dev libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev
    libxcb-composite0-dev
    libwebrtc-audio-processing-dev libspeexdsp-dev libxcb-keysyms1-dev libxcb-xkb-dev
    libpipewire-0.3-dev
    # fonts for the Japanese interface
    fonts-noto-cjk fonts-dejavu-core
)
test_packages=(
    # the optimised build (make bench, make soak) configures the tests and benchmarks too
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth x11-utils xdotool pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
    python3-pil python3-numpy openssl
    # the subtitle page is tested in a real browser
    chromium
    # Windows: cross compiler, GoogleTest sources, and Wine to run the tests (xsetroot paints
    # the screen they grab)
    g++-mingw-w64-x86-64 googletest wine64 x11-xserver-utils
    # the whole Windows program: its libraries are built from Debian's source packages
    # (scripts/build-windows-deps.sh), libjpeg-turbo's SIMD with nasm, and packed as a zip
    dpkg-dev nasm zip unzip
    # the headless Wayland desktop (scripts/test-env.sh): sway, swaybg to paint its output and grim
    # to see it, PipeWire, the screen-cast portal on a private bus (gdbus waits for its names); the
    # portal's wlroots back end is rebuilt with a patch by scripts/build-wayland-portal.sh
    sway swaybg grim pipewire wireplumber xdg-desktop-portal xdg-desktop-portal-wlr dbus-daemon
    libglib2.0-bin patch
)
fuzz_packages=(
    # clang with libFuzzer
    clang libclang-rt-14-dev
)

groups=("$@")
((${#groups[@]} > 0)) || groups=(test)
packages=("${run_packages[@]}")
for group in "${groups[@]}"; do
    case "$group" in
    run) ;;
    test | bench) packages+=("${test_packages[@]}") ;;
    fuzz) packages+=("${test_packages[@]}" "${fuzz_packages[@]}") ;;
    *)
        echo "install-deps: unknown group '$group' (run, test, bench or fuzz)" >&2
        exit 2
        ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

echo "Installing missing packages: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
    apt_get=(apt-get)
elif command -v sudo >/dev/null 2>&1; then
    apt_get=(sudo apt-get)
else
    echo "These Debian packages are missing and this user cannot install them: ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${apt_get[@]}" update -qq || true
"${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
