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
    for pid in ${BRIVANE_KEEPER_PIDS:-}; do
        kill "$pid" 2>/dev/null
    done
    [[ -n "${BRIVANE_PULSE_PID:-}" ]] && kill "$BRIVANE_PULSE_PID" 2>/dev/null
    [[ -n "${BRIVANE_XVFB_PID:-}" ]] && kill "$BRIVANE_XVFB_PID" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$BRIVANE_TEST_TMP"
}

test_env_start_x && test_env_start_audio
