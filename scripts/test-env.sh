#!/usr/bin/env bash
# Starts what the tests need and exports how to reach it. Source it:
#   source scripts/test-env.sh   (then: test_env_stop when done)
#
# - an X display from Xvfb (1920x1080x24), exported as DISPLAY;
# - a private PulseAudio daemon (no D-Bus, its own socket) with the null sinks monitor_out and
#   obs_out (24 kHz, so a recording of their .monitor sources holds exactly what was played) and
#   three microphones: test_mic, a steady 440 Hz tone (a sine played into the null sink
#   tone_feed, captured from its monitor; module-sine-source delivers in two-second bursts),
#   silent_mic (a null source: digital silence) and dry_mic (a pipe source whose pipe nobody
#   writes: a device that delivers nothing). PortAudio reaches them through ALSA's pulse plugin,
#   each as an ALSA device of the same name, configured in an .asoundrc in a temporary HOME;
# - a room with speakers, for the tests that ask for it, apart from the devices above: what is
#   played into the null sink room_out reaches two microphones as from speakers, through a
#   loopback of about 50 ms, attenuated by about 10 dB: room_mic hears only that, room_voice_mic
#   also the player's voice (a steady 440 Hz tone).
# - a headless Wayland desktop on a private D-Bus session bus, when its packages and the patched
#   portal back end (scripts/build-wayland-portal.sh) are there: sway with one output HEADLESS-1
#   (1280x720), PipeWire and WirePlumber, xdg-desktop-portal with its wlroots back end, whose
#   question which screen to share a script answers for the player (that output, or a refusal). Nothing of it is exported under the names the program reads
#   (every other test would think it runs on Wayland): a Wayland test copies BRIVANE_WAYLAND_*
#   into its own environment (tests/support/wayland/wayland_desktop.h). When it is not there,
#   BRIVANE_WAYLAND_UNAVAILABLE says why, and BRIVANE_WAYLAND_FAILED is set if it should have been.

BRIVANE_TEST_TMP=$(mktemp -d /tmp/brivane-test.XXXXXX)
export BRIVANE_TEST_TMP

test_env_start_x() {
    # Xvfb picks a free display itself and writes its number once it accepts connections, so two
    # test runs started at the same moment never share (and then lose) one display.
    local number_file="$BRIVANE_TEST_TMP/xvfb.display"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp +extension MIT-SHM +extension RANDR \
        3>"$number_file" >"$BRIVANE_TEST_TMP/xvfb.log" 2>&1 &
    BRIVANE_XVFB_PID=$!
    local i n
    for i in $(seq 1 200); do
        n=$(tr -dc '0-9' <"$number_file" 2>/dev/null)
        if [[ -n "$n" && "$(wc -l <"$number_file")" -ge 1 ]]; then
            export DISPLAY=":${n}"
            return 0
        fi
        kill -0 "$BRIVANE_XVFB_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "test-env: could not start Xvfb (see $BRIVANE_TEST_TMP/xvfb.log)" >&2
    return 1
}

test_env_start_audio() {
    export HOME="$BRIVANE_TEST_TMP/home"
    export XDG_RUNTIME_DIR="$BRIVANE_TEST_TMP/run"
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR/pulse"
    chmod 700 "$XDG_RUNTIME_DIR"
    local socket="$XDG_RUNTIME_DIR/pulse/native"
    cat >"$BRIVANE_TEST_TMP/test.pa" <<PA
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=monitor_out rate=24000 sink_properties=device.description=monitor_out
load-module module-null-sink sink_name=obs_out rate=24000 sink_properties=device.description=obs_out
load-module module-null-sink sink_name=tone_feed rate=24000 sink_properties=device.description=tone_feed
load-module module-sine sink=tone_feed frequency=440
load-module module-null-source source_name=silent_mic rate=48000
load-module module-pipe-source source_name=dry_mic file=$BRIVANE_TEST_TMP/dry_mic.fifo format=s16le rate=24000 channels=1
load-module module-null-sink sink_name=room_out rate=24000 sink_properties=device.description=room_out
load-module module-null-sink sink_name=room_feed rate=24000 sink_properties=device.description=room_feed
load-module module-null-sink sink_name=room_voice_feed rate=24000 sink_properties=device.description=room_voice_feed
load-module module-sine sink=room_voice_feed frequency=440
set-default-sink monitor_out
set-default-source tone_feed.monitor
PA
    # Never start a stray server when ours is unreachable (tests point PULSE_SERVER at a dead socket).
    mkdir -p "$HOME/.config/pulse"
    echo "autospawn = no" >"$HOME/.config/pulse/client.conf"
    cat >"$HOME/.asoundrc" <<ASOUND
pcm.!default { type pulse }
ctl.!default { type pulse }
pcm.pulse { type pulse }
ctl.pulse { type pulse }
pcm.monitor_out { type pulse device monitor_out }
pcm.obs_out { type pulse device obs_out }
pcm.test_mic { type pulse device tone_feed.monitor }
pcm.silent_mic { type pulse device silent_mic }
pcm.dry_mic { type pulse device dry_mic }
pcm.room_out { type pulse device room_out }
pcm.room_mic { type pulse device room_feed.monitor }
pcm.room_voice_mic { type pulse device room_voice_feed.monitor }
ASOUND
    export PULSE_SERVER="unix:$socket"
    pulseaudio --daemonize=no --system=false --disallow-exit --exit-idle-time=-1 --use-pid-file=no \
        --disable-shm=yes -n -F "$BRIVANE_TEST_TMP/test.pa" --log-target=file:"$BRIVANE_TEST_TMP/pulse.log" \
        >/dev/null 2>&1 &
    BRIVANE_PULSE_PID=$!
    local i
    for i in $(seq 1 100); do
        if pactl info >/dev/null 2>&1; then
            test_env_build_room || return 1
            test_env_keep_sinks_running
            return 0
        fi
        kill -0 "$BRIVANE_PULSE_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "test-env: could not start PulseAudio (see $BRIVANE_TEST_TMP/pulse.log)" >&2
    return 1
}

# The speakers' way into the room microphones: a loopback from room_out into each microphone's
# feed, its volume lowered as the distance from the speakers would. PulseAudio volumes are cubic:
# 70 % is about -9.3 dB.
test_env_build_room() {
    local feed module input
    for feed in room_feed room_voice_feed; do
        module=$(pactl load-module module-loopback source=room_out.monitor sink="$feed" latency_msec=50 \
            source_dont_move=true sink_dont_move=true) || return 1
        input=$(pactl list sink-inputs | awk -v m="$module" '/^Sink Input #/ { id = substr($3, 2) }
            $1 == "Owner" && $3 == m { print id }')
        [[ -n "$input" ]] && pactl set-sink-input-volume "$input" 70%
    done
    return 0
}

# An idle null sink or timer-driven source sleeps in long (2 s) steps: a stream that starts on it
# stalls for up to two seconds, and a recording gets its blocks in two-second bursts. A
# low-latency recorder on every sink's monitor and on every steady source keeps them awake at a
# short block, so playback starts at once and capture delivers a block every 40 ms.
test_env_keep_sinks_running() {
    local source
    BRIVANE_KEEPER_PIDS=""
    for source in monitor_out.monitor obs_out.monitor tone_feed.monitor silent_mic room_out.monitor room_feed.monitor \
        room_voice_feed.monitor; do
        parec --device="$source" --raw --latency-msec=20 >/dev/null 2>&1 &
        BRIVANE_KEEPER_PIDS="$BRIVANE_KEEPER_PIDS $!"
    done
    # Let the sinks settle on the short block before the first test plays.
    pacat --device=monitor_out --raw --latency-msec=20 </dev/null >/dev/null 2>&1 || true
    sleep 0.5
}

test_env_stop() {
    local pid
    test_env_stop_wayland
    for pid in ${BRIVANE_KEEPER_PIDS:-}; do
        kill "$pid" 2>/dev/null
    done
    [[ -n "${BRIVANE_PULSE_PID:-}" ]] && kill "$BRIVANE_PULSE_PID" 2>/dev/null
    [[ -n "${BRIVANE_XVFB_PID:-}" ]] && kill "$BRIVANE_XVFB_PID" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$BRIVANE_TEST_TMP"
}

# The headless Wayland desktop. sway refuses to run as root, so it runs as nobody in a runtime
# folder handed to nobody; root (the tests, PipeWire, the portals) still reaches its sockets there.
BRIVANE_WAYLAND_USER=nobody
BRIVANE_WAYLAND_GROUP=nogroup
BRIVANE_WAYLAND_OUTPUT=HEADLESS-1
BRIVANE_WAYLAND_OUTPUT_SIZE=1280x720
BRIVANE_WAYLAND_PROGRAMS="sway swaybg swaymsg grim pipewire wireplumber dbus-daemon gdbus setpriv
    /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-permission-store"

# Why the desktop cannot be started here, in BRIVANE_WAYLAND_MISSING (empty when it can); the
# patched portal back end is looked up in the cache of the user's own HOME (the audio step moves HOME).
BRIVANE_WAYLAND_USER_HOME=$HOME
test_env_wayland_check() {
    local program missing=""
    BRIVANE_WAYLAND_MISSING=""
    for program in $BRIVANE_WAYLAND_PROGRAMS; do
        command -v "$program" >/dev/null 2>&1 || missing+=" $program"
    done
    if [[ -n "$missing" ]]; then
        BRIVANE_WAYLAND_MISSING="missing:$missing (scripts/install-deps.sh test installs them)"
    elif ! BRIVANE_WAYLAND_PORTAL_PROGRAM=$(HOME="$BRIVANE_WAYLAND_USER_HOME" \
        bash "$(dirname "${BASH_SOURCE[0]}")/build-wayland-portal.sh" --program); then
        BRIVANE_WAYLAND_MISSING="the patched portal back end is not built (scripts/build-wayland-portal.sh builds it)"
    elif [[ $(id -u) -ne 0 ]]; then
        BRIVANE_WAYLAND_MISSING="sway runs as $BRIVANE_WAYLAND_USER, which only root can start it as"
    fi
}

# Runs a command every 10 ms until it succeeds, the process $2 ends or $1 seconds pass.
test_env_wayland_wait() {
    local seconds=$1 pid=$2
    shift 2
    local deadline=$((${EPOCHREALTIME/./} + seconds * 1000000))
    until "$@" >/dev/null 2>&1; do
        kill -0 "$pid" 2>/dev/null || return 1
        ((${EPOCHREALTIME/./} < deadline)) || return 1
        sleep 0.01
    done
}

# Waits until a D-Bus name is owned on the private bus (gdbus waits for the signal, no polling).
test_env_wayland_wait_name() {
    gdbus wait --address "$BRIVANE_WAYLAND_DBUS" --timeout 10 "$1" >/dev/null 2>&1
}

test_env_wayland_sway_ready() {
    local socket
    socket=$(compgen -G "$BRIVANE_WAYLAND_RUNTIME_DIR/sway-ipc.*.sock") || return 1
    # The socket is named after sway's process, which leads a session of its own (setsid) with
    # the swaybg it forks away from itself: ending that group ends them all.
    BRIVANE_WAYLAND_SWAY_GROUP=${socket##*sway-ipc.*.}
    BRIVANE_WAYLAND_SWAY_GROUP=${BRIVANE_WAYLAND_SWAY_GROUP%.sock}
    [[ -S "$BRIVANE_WAYLAND_RUNTIME_DIR/$BRIVANE_WAYLAND_DISPLAY" ]] || return 1
    swaymsg -s "$socket" -t get_outputs 2>/dev/null | grep -q "\"name\": \"$BRIVANE_WAYLAND_OUTPUT\"" || return 1
    BRIVANE_WAYLAND_SWAYSOCK=$socket
}

test_env_start_wayland() {
    BRIVANE_WAYLAND_PIDS=""
    BRIVANE_WAYLAND_SWAY_GROUP=""
    unset BRIVANE_WAYLAND_UNAVAILABLE BRIVANE_WAYLAND_FAILED
    local why
    test_env_wayland_check
    if [[ -n "$BRIVANE_WAYLAND_MISSING" ]]; then
        echo "test-env: no Wayland desktop, the Wayland tests skip: $BRIVANE_WAYLAND_MISSING" >&2
        export BRIVANE_WAYLAND_UNAVAILABLE="$BRIVANE_WAYLAND_MISSING"
        return 0
    fi
    if ! test_env_wayland_up; then
        test_env_stop_wayland
        why="it did not start (logs in $BRIVANE_TEST_TMP/wayland-logs)"
        echo "test-env: no Wayland desktop, the Wayland tests fail: $why" >&2
        export BRIVANE_WAYLAND_UNAVAILABLE="$why" BRIVANE_WAYLAND_FAILED=1
        return 0
    fi
    export BRIVANE_WAYLAND_DISPLAY BRIVANE_WAYLAND_RUNTIME_DIR BRIVANE_WAYLAND_DBUS BRIVANE_WAYLAND_SWAYSOCK \
        BRIVANE_WAYLAND_OUTPUT BRIVANE_WAYLAND_OUTPUT_SIZE BRIVANE_WAYLAND_CHOOSER
}

test_env_wayland_up() {
    local run="$BRIVANE_TEST_TMP/wayland-run" logs="$BRIVANE_TEST_TMP/wayland-logs" home="$BRIVANE_TEST_TMP/wayland-home"
    # nobody must pass through the run's folder to reach its runtime folder (not read it).
    chmod 711 "$BRIVANE_TEST_TMP"
    mkdir -p "$run" "$logs" "$home"
    chown "$BRIVANE_WAYLAND_USER:$BRIVANE_WAYLAND_GROUP" "$run"
    chmod 700 "$run"
    BRIVANE_WAYLAND_RUNTIME_DIR=$run
    BRIVANE_WAYLAND_DISPLAY=wayland-1
    BRIVANE_WAYLAND_DBUS="unix:path=$BRIVANE_TEST_TMP/wayland-bus"

    # A bus of its own with nothing to activate: every service on it is one started here.
    cat >"$BRIVANE_TEST_TMP/wayland-bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$BRIVANE_WAYLAND_DBUS</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
BUS
    dbus-daemon --nofork --nopidfile --nosyslog --config-file="$BRIVANE_TEST_TMP/wayland-bus.conf" \
        >"$logs/dbus.log" 2>&1 &
    local bus_pid=$!
    BRIVANE_WAYLAND_PIDS+=" $bus_pid"

    cat >"$run/sway.config" <<SWAY
xwayland disable
output $BRIVANE_WAYLAND_OUTPUT mode --custom $BRIVANE_WAYLAND_OUTPUT_SIZE position 0 0 bg #000000 solid_color
SWAY
    chown "$BRIVANE_WAYLAND_USER:$BRIVANE_WAYLAND_GROUP" "$run/sway.config"
    env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$run" XDG_RUNTIME_DIR="$run" \
        WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=1 WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
        setsid setpriv --reuid="$BRIVANE_WAYLAND_USER" --regid="$BRIVANE_WAYLAND_GROUP" --clear-groups \
        sway --config "$run/sway.config" >"$logs/sway.log" 2>&1 &
    local sway_pid=$!
    BRIVANE_WAYLAND_PIDS+=" $sway_pid"

    # The rest is on the private bus: PipeWire too (its portal module asks the bus at start).
    test_env_wayland_wait 10 "$bus_pid" test -S "$BRIVANE_TEST_TMP/wayland-bus" || {
        echo "test-env: the Wayland desktop's D-Bus daemon did not start" >&2
        return 1
    }
    local -a session=(env -u DISPLAY -u PULSE_SERVER XDG_RUNTIME_DIR="$run" HOME="$home"
        DBUS_SESSION_BUS_ADDRESS="$BRIVANE_WAYLAND_DBUS")
    "${session[@]}" pipewire >"$logs/pipewire.log" 2>&1 &
    local pipewire_pid=$!
    BRIVANE_WAYLAND_PIDS+=" $pipewire_pid"
    "${session[@]}" /usr/libexec/xdg-permission-store --replace >"$logs/permission-store.log" 2>&1 &
    BRIVANE_WAYLAND_PIDS+=" $!"

    test_env_wayland_wait 10 "$pipewire_pid" test -S "$run/pipewire-0" || {
        echo "test-env: PipeWire did not start" >&2
        return 1
    }
    "${session[@]}" wireplumber >"$logs/wireplumber.log" 2>&1 &
    BRIVANE_WAYLAND_PIDS+=" $!"

    test_env_wayland_wait 10 "$sway_pid" test_env_wayland_sway_ready || {
        echo "test-env: sway did not start" >&2
        return 1
    }

    # When the back end asks which screen to share, a script answers at once for the player: the
    # headless output, or nothing (the player cancelled) while a test has left a file "refuse" in
    # its folder. It notes each time it is asked in "asked", so a test sees whether a restore token
    # spared the question.
    BRIVANE_WAYLAND_CHOOSER="$BRIVANE_TEST_TMP/wayland-chooser"
    mkdir -p "$BRIVANE_WAYLAND_CHOOSER"
    cat >"$BRIVANE_WAYLAND_CHOOSER/choose" <<CHOOSE
#!/bin/sh
echo asked >>"$BRIVANE_WAYLAND_CHOOSER/asked"
[ -e "$BRIVANE_WAYLAND_CHOOSER/refuse" ] || echo "$BRIVANE_WAYLAND_OUTPUT"
CHOOSE
    chmod +x "$BRIVANE_WAYLAND_CHOOSER/choose"
    cat >"$BRIVANE_TEST_TMP/wayland-portal.conf" <<PORTAL
[screencast]
chooser_type=simple
chooser_cmd=$BRIVANE_WAYLAND_CHOOSER/choose
PORTAL
    "${session[@]}" WAYLAND_DISPLAY="$BRIVANE_WAYLAND_DISPLAY" \
        "$BRIVANE_WAYLAND_PORTAL_PROGRAM" --config="$BRIVANE_TEST_TMP/wayland-portal.conf" \
        >"$logs/portal-wlr.log" 2>&1 &
    BRIVANE_WAYLAND_PIDS+=" $!"
    test_env_wayland_wait_name org.freedesktop.impl.portal.desktop.wlr || {
        echo "test-env: the wlroots portal back end did not start" >&2
        return 1
    }

    # The portal reads its back ends from a folder of our own: only the wlroots one, whatever else
    # the machine has installed.
    mkdir -p "$BRIVANE_TEST_TMP/wayland-portals"
    cat >"$BRIVANE_TEST_TMP/wayland-portals/wlr.portal" <<PORTALS
[portal]
DBusName=org.freedesktop.impl.portal.desktop.wlr
Interfaces=org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.ScreenCast;
UseIn=sway;
PORTALS
    "${session[@]}" WAYLAND_DISPLAY="$BRIVANE_WAYLAND_DISPLAY" XDG_CURRENT_DESKTOP=sway \
        XDG_DESKTOP_PORTAL_DIR="$BRIVANE_TEST_TMP/wayland-portals" \
        /usr/libexec/xdg-desktop-portal --replace >"$logs/portal.log" 2>&1 &
    BRIVANE_WAYLAND_PIDS+=" $!"
    if ! test_env_wayland_wait_name org.freedesktop.portal.Desktop ||
        ! test_env_wayland_wait_name org.freedesktop.impl.portal.PermissionStore; then
        echo "test-env: xdg-desktop-portal did not start" >&2
        return 1
    fi
}

# Ends the desktop's processes, newest first, and waits for each.
test_env_stop_wayland() {
    local pid pids=""
    for pid in ${BRIVANE_WAYLAND_PIDS:-}; do
        pids="$pid $pids"
    done
    if [[ -n "${BRIVANE_WAYLAND_SWAY_GROUP:-}" ]]; then
        kill -- "-$BRIVANE_WAYLAND_SWAY_GROUP" 2>/dev/null || true
        # swaybg is no child of ours: wait until the whole group is gone.
        local deadline=$((${EPOCHREALTIME/./} + 5000000))
        while kill -0 -- "-$BRIVANE_WAYLAND_SWAY_GROUP" 2>/dev/null && ((${EPOCHREALTIME/./} < deadline)); do
            sleep 0.01
        done
        kill -KILL -- "-$BRIVANE_WAYLAND_SWAY_GROUP" 2>/dev/null || true
    fi
    # Scripts that source this file may run with `set -e`: a process already gone is no failure.
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    BRIVANE_WAYLAND_PIDS=""
    BRIVANE_WAYLAND_SWAY_GROUP=""
}

# BRIVANE_TEST_ENV_WAYLAND=0 leaves the Wayland desktop out (a run whose command needs none).
test_env_start_x && test_env_start_audio && { [[ ${BRIVANE_TEST_ENV_WAYLAND:-1} == 0 ]] || test_env_start_wayland; }
