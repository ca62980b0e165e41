#!/usr/bin/python3
"""Figures for the whole program, measured from outside the process.

Run inside the test environment (Xvfb and the test audio server), on an optimised build:

    bash bench/e2e/run.sh build/release [--seconds 60] [--only startup,idle,changing,latency]

Every figure comes from the built ai-brivane talking to brivane-fake-service over TLS:

- startup:  process start to the shell window being mapped on the X display (MapNotify of a
            top-level window titled "AI Brivane" whose _NET_WM_PID is the program's).
- idle:     a GPT session with a silent microphone and a screen that never changes: CPU use
            (utime+stime from /proc/<pid>/stat over the measured window) and peak resident memory
            (VmHWM) of the whole process.
- changing: the same with a screen that changes colour every 2 s: CPU time per image the service
            received.
- latency:  (a) microphone: a loud burst written into a private null sink that the program's
            microphone records, to the input_audio_buffer.append frame that carries it arriving at
            the service; (b) output: the service sending response.output_audio.delta to the
            reply's first loud sample showing up in a recording of monitor_out.
"""

import argparse
import base64
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

from program_run import FakeService, XDisplay, device_id, process_cpu_seconds

API_KEY = "sk-bench-not-a-real-key-0123456789"
RATE = 24000


# ---------------------------------------------------------------------------------------------
# One run of the program against the fake service

class Session:
    def __init__(self, build, provider="gpt", config=None, start=True, home=None):
        self.build = build
        self.home = home or tempfile.mkdtemp(prefix="brivane-bench-")
        self.record = os.path.join(self.home, "received.jsonl")
        if config is not None:
            with open(os.path.join(self.home, "config.json"), "w") as f:
                json.dump(config, f, indent=2)
        self.fake = FakeService(build, provider, self.record)
        url, ca = self.fake.url, self.fake.ca
        env = dict(os.environ)
        env.update({"AI_BRIVANE_HOME": self.home, "OPENAI_API_KEY": API_KEY, "AI_BRIVANE_OPENAI_URL": url,
                    "AI_BRIVANE_CA_FILE": ca})
        env.pop("QT_QPA_PLATFORM", None)
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        env.setdefault("LSAN_OPTIONS", f"suppressions={root}/tests/lsan.supp:print_suppressions=0")
        self.stderr = open(os.path.join(self.home, "stderr.txt"), "w")
        self.started_at = time.monotonic()
        args = [os.path.join(build, "app/ai-brivane")] + (["--start", provider] if start else [])
        self.process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self._offset = 0
        self.messages = []

    def received(self):
        with open(self.record) as f:
            f.seek(self._offset)
            for line in f:
                if not line.endswith("\n"):
                    break
                self._offset += len(line.encode())
                self.messages.append(json.loads(line))
        return self.messages

    def of_type(self, kind):
        return [m for m in self.received() if isinstance(m["message"], dict) and m["message"].get("type") == kind]

    def wait_for(self, kind, count=1, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.of_type(kind)) >= count:
                return True
            if self.process.poll() is not None:
                raise SystemExit(f"the program ended early ({self.process.returncode}); see {self.home}/stderr.txt")
            time.sleep(0.05)
        raise SystemExit(f"timed out waiting for {kind}")

    def command(self, line):
        return self.fake.command(line)

    def cpu_seconds(self):
        return process_cpu_seconds(self.process.pid)

    def status_kib(self, key):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def threads(self):
        return len(os.listdir(f"/proc/{self.process.pid}/task"))

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)  # handled as closing the window
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.fake.close()
        self.stderr.close()
        return self.process.returncode


def session_config(microphone="", change_threshold=None):
    config = {
        "audio": {"microphone_device": microphone},
        "ai": {"proactive_enabled": False},
        "budget": {"enabled": True, "period": "session", "limit_usd": 100.0},
    }
    if change_threshold is not None:
        config["capture"] = {"change_threshold": change_threshold}
    return config


# ---------------------------------------------------------------------------------------------
# The figures

def bench_startup(build, display, rounds):
    times = []
    for _ in range(rounds):
        display.watch_maps()
        session = Session(build, start=False)
        shown = display.wait_for_window("AI Brivane", session.process.pid, 30)
        session.close()
        if shown is None:
            raise SystemExit("the window never appeared")
        times.append(shown - session.started_at)
        shutil.rmtree(session.home, ignore_errors=True)
    times.sort()
    print(f"startup: process start to shown window over {rounds} runs: min {times[0] * 1000:.0f} ms, "
          f"median {times[len(times) // 2] * 1000:.0f} ms, max {times[-1] * 1000:.0f} ms (goal <= 1000 ms)")


def bench_session(build, display, seconds, changing, idle_rate=None):
    display.paint(0x203040)
    session = Session(build, config=session_config(device_id("silent_mic", "input")))
    session.wait_for("session.update")
    session.wait_for("input_audio_buffer.append")
    session.wait_for("conversation.item.create")
    time.sleep(5)  # past the first look and the start-up work
    # Beside it: recording the same microphone in the same format through the same ALSA ->
    # PulseAudio path, nothing else, for the audio stack's own share.
    reference = subprocess.Popen(["arecord", "-q", "-D", "silent_mic", "-f", "S16_LE", "-r", "24000", "-c", "1",
                                  "--period-size=960", "-t", "raw", "/dev/null"])
    time.sleep(1)
    images_before = len(session.of_type("conversation.item.create"))
    appends_before = len(session.of_type("input_audio_buffer.append"))
    cpu_before, wall_before = session.cpu_seconds(), time.monotonic()
    reference_before = process_cpu_seconds(reference.pid)
    colours = [0x203040, 0xd05020, 0x20a060, 0xe0e0e0]
    step = 0
    while time.monotonic() - wall_before < seconds:
        time.sleep(2.0 - (time.monotonic() - wall_before) % 2.0)
        if changing:
            step += 1
            display.paint(colours[step % len(colours)])
    cpu_after, wall_after = session.cpu_seconds(), time.monotonic()
    reference_cpu = process_cpu_seconds(reference.pid) - reference_before
    reference.terminate()
    reference.wait()
    peak_mib = session.status_kib("VmHWM") / 1024
    rss_mib = session.status_kib("VmRSS") / 1024
    threads = session.threads()
    images = len(session.of_type("conversation.item.create")) - images_before
    appends = len(session.of_type("input_audio_buffer.append")) - appends_before
    status = session.close()
    cpu = cpu_after - cpu_before
    wall = wall_after - wall_before
    name = "changing" if changing else "idle"
    print(f"{name}: {wall:.0f} s, CPU {cpu:.2f} s = {100 * cpu / wall:.2f} % of one core, "
          f"peak RSS (VmHWM) {peak_mib:.0f} MiB, RSS at end {rss_mib:.0f} MiB, threads {threads}, "
          f"images sent {images}, audio blocks sent {appends}, exit status {status}")
    print(f"{name}: beside it, arecord of the same microphone (24 kHz mono, 960-frame periods): "
          f"{100 * reference_cpu / wall:.2f} % of one core")
    if changing and images:
        print(f"changing: whole-process CPU divided by delivered frames {1000 * cpu / images:.1f} ms")
        if idle_rate is not None:
            print(f"changing: CPU per delivered frame above the idle run's rate "
                  f"{1000 * (cpu - idle_rate * wall) / images:.1f} ms")
    shutil.rmtree(session.home, ignore_errors=True)
    return cpu / wall


def first_loud_sample(pcm, threshold=4000):
    for i in range(0, len(pcm) // 2):
        (value,) = struct.unpack_from("<h", pcm, 2 * i)
        if abs(value) >= threshold:
            return i
    return None


def bench_latency(build, display, rounds):
    display.paint(0x203040)
    # A private microphone: a null sink whose monitor the program records, fed by this script.
    module = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=bench_feed", "rate=24000",
                             "sink_properties=device.description=bench_feed"],
                            capture_output=True, text=True, check=True).stdout.strip()
    asoundrc = os.path.join(os.environ["HOME"], ".asoundrc")
    with open(asoundrc) as f:
        original_asoundrc = f.read()
    with open(asoundrc, "a") as f:
        f.write("pcm.bench_mic { type pulse device bench_feed.monitor }\n")
    # A plain recorder of the same source: keeps it awake and gives the audio server's own share.
    keeper = subprocess.Popen(["parec", "--device=bench_feed.monitor", "--raw", "--format=s16le", "--rate=24000",
                               "--channels=1", "--latency-msec=10"], stdout=subprocess.PIPE)
    feeder = subprocess.Popen(["pacat", "--device=bench_feed", "--raw", "--format=s16le", "--rate=24000",
                               "--channels=1", "--latency-msec=10"], stdin=subprocess.PIPE)
    bursts = []
    stop = threading.Event()
    burst_now = threading.Event()

    def feed():
        # 10 ms pieces paced by the clock, so the pipe never runs ahead of the sound.
        silence = b"\0" * 480
        tone = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * i / RATE))) for i in range(240))
        next_at = time.monotonic()
        loud_left = 0
        while not stop.is_set():
            if burst_now.is_set() and loud_left == 0:
                burst_now.clear()
                loud_left = 20
                bursts.append(time.monotonic())
            try:
                feeder.stdin.write(tone if loud_left else silence)
                feeder.stdin.flush()
            except (BrokenPipeError, ValueError):
                return
            loud_left = max(0, loud_left - 1)
            next_at += 0.010
            time.sleep(max(0.0, next_at - time.monotonic()))

    feeding = threading.Thread(target=feed, daemon=True)
    feeding.start()

    recording = []
    recorder = subprocess.Popen(["parec", "--device=monitor_out.monitor", "--raw", "--format=s16le",
                                 "--rate=24000", "--channels=1", "--latency-msec=10"], stdout=subprocess.PIPE)

    def record():
        while not stop.is_set():
            chunk = recorder.stdout.read1(480)
            if not chunk:
                break
            recording.append((time.monotonic(), chunk))

    recording_thread = threading.Thread(target=record, daemon=True)
    recording_thread.start()

    reference = []

    def record_reference():
        while not stop.is_set():
            chunk = keeper.stdout.read1(480)
            if not chunk:
                break
            reference.append((time.monotonic(), chunk))

    threading.Thread(target=record_reference, daemon=True).start()

    def first_sound_after(recorded, since):
        for t_read, chunk in list(recorded):
            if t_read < since:
                continue
            index = first_loud_sample(chunk)
            if index is not None:
                return t_read - (len(chunk) // 2 - index) / RATE
        return None

    try:
        session = Session(build, config=session_config(device_id("bench_mic", "input")))
        session.wait_for("session.update")
        session.wait_for("input_audio_buffer.append", 25)
        time.sleep(3)

        # (a) microphone burst to the frame that carries it
        microphone = []
        for _ in range(rounds):
            seen = len(session.of_type("input_audio_buffer.append"))
            burst_now.set()
            time.sleep(1.0)
            for entry in session.of_type("input_audio_buffer.append")[seen:]:
                pcm = base64.b64decode(entry["message"]["audio"])
                index = first_loud_sample(pcm)
                if index is not None and entry["t"] > bursts[-1]:
                    block = len(pcm) // 2
                    total = entry["t"] - bursts[-1]
                    fill = (block - index) / RATE  # the rest of the block after the burst began
                    heard = first_sound_after(reference, bursts[-1])
                    server = heard - bursts[-1] if heard is not None else float("nan")
                    microphone.append((total, total - fill, server))
                    break
        # (b) reply audio sent to its first sound on monitor_out
        output = []
        for _ in range(rounds):
            sent = session.command("turn 300")
            time.sleep(1.5)
            heard = first_sound_after(recording, sent)
            if heard is not None:
                output.append(heard - sent)
        status = session.close()
    finally:
        stop.set()
        for process in (recorder, feeder, keeper):
            process.terminate()
        subprocess.run(["pactl", "unload-module", module], check=False)
        with open(asoundrc, "w") as f:
            f.write(original_asoundrc)

    def summary(values):
        values = sorted(values)
        return (f"min {values[0] * 1000:.0f} ms, median {values[len(values) // 2] * 1000:.0f} ms, "
                f"max {values[-1] * 1000:.0f} ms over {len(values)}")

    if microphone:
        print("latency (a) burst written to the audio server -> append frame at the service: "
              + summary([m[0] for m in microphone]))
        print("latency (a) same, less the rest of the 40 ms block after the burst's first sample: "
              + summary([m[1] for m in microphone]))
        print("latency (a) reference: burst written -> heard by parec on the same source: "
              + summary([m[2] for m in microphone if m[2] == m[2]]))
        # What the program adds: per burst, its time less the plain parec's time for the same burst.
        print("latency (a) program's share per burst (block-corrected time - parec's time for that burst): "
              + summary([m[1] - m[2] for m in microphone if m[2] == m[2]]))
    if output:
        print("latency (b) response.output_audio.delta sent -> first loud sample in the monitor_out recording: "
              + summary(output))
    print(f"latency: exit status {status}")
    shutil.rmtree(session.home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="an optimised build folder, e.g. build/release")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--only", default="startup,idle,changing,latency")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    for needed in ("app/ai-brivane", "tests/e2e/brivane-fake-service"):
        if not os.access(os.path.join(build, needed), os.X_OK):
            raise SystemExit(f"{needed} is not built in {build}")
    display = XDisplay()
    wanted = args.only.split(",")
    print(f"# {time.strftime('%Y-%m-%d %H:%M')}, load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    if "startup" in wanted:
        bench_startup(build, display, max(3, args.rounds // 2))
    idle_rate = None
    if "idle" in wanted:
        idle_rate = bench_session(build, display, args.seconds, changing=False)
    if "changing" in wanted:
        bench_session(build, display, args.seconds, changing=True, idle_rate=idle_rate)
    if "latency" in wanted:
        bench_latency(build, display, args.rounds)
    display.remove_painter()


if __name__ == "__main__":
    main()
