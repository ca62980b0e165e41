#!/usr/bin/python3
"""A long run of the whole program against the fake services, with faults, that checks it neither
leaks nor drifts.

Run inside the test environment (Xvfb and the test audio server) on a built folder:

    bash tests/soak/run.sh build/release [--minutes 60] [--report soak-report.md]

The program runs as a process with both fake services (brivane-fake-service gpt and gemini). The stacks take turns: a segment of one stack, Stop, Start of the
other (through the running-copy commands `ai-brivane --stop` / `--start`). Within a segment:

- a reply every 15 s (a 2 s loud tone, with the service's usage after it);
- the server ends the connection on notice when it has been open 60 s: Gemini "goAway" and then
  the close, GPT a close with code 1001 (the service's end of a session);
- a dropped TCP connection (no close frame) every 5 minutes;
- now and then every kind of malformed server message in turn (bad fields, a `response.done`
  without a usable response, a frame that is not JSON);
- the screen (a window over the whole display) changes colour every minute, and every 3 minutes
  the driver asks for a look (`ai-brivane --look-now`).

Faults fall between replies. A segment lasts 10 minutes; a run shorter than 20 minutes has three
segments (GPT, Gemini, GPT: one stack is seen again after a Stop/Start) and compresses the fault
cadence to fit them (see Schedule).

`--tour` runs a fixed tour instead, in under two minutes, with the same checks: GPT, Gemini, then
each again after a Stop/Start. Each stack's first segment has a reply, every malformed message, a
dropped connection, an end on notice and a look, in that order, each step waiting for what the one
before it caused (the reply heard, the new connection ready); then, as in the later segments,
replies while the counts settle, until the segment has TOUR_STEADY_SAMPLES steady samples and,
from the second stack's first segment on, TOUR_STEADY_HEAP_SAMPLES of them with the heap figure
(the program writes one every 10 s).

Every 10 s (2 s on the tour) it records resident memory, threads, open files, and from DEBUG lines
the program writes with AI_BRIVANE_DEBUG=1 the heap in use (the allocator's own count), the upload
backlog and the event-loop lag; log lines per second and the longest hole inside a reply's sound recorded
from monitor_out. At the end it compares each stack's spending ledger with the cost of what the
fakes sent and received, priced with the `pricing` sections the program wrote into its own
settings files.

Pass: the heap in use flat after warm-up (growth, as a robust slope over the last 75 % of the run
and not before both windows' log views hold their full number of lines, which the program writes
with the heap figure; on the tour from the steady samples of the second stack's first segment on: what each stack
allocates once per process is behind it by then,
under HEAP_LIMIT_MB, on every build: the allocator's count leaves out what it keeps after a free,
AddressSanitizer's quarantine included), and on a build without AddressSanitizer resident memory
too (under RSS_LIMIT_MB); fewer than three samples to judge by fail. Threads and open files: the
median of each segment's steady samples, without the idle threads of Qt's pool (POOLED_THREAD),
no higher than that of the first segment of the same stack. Reconnects: the wait the program announces after each fault equal to the wait its retry
policy gives for that fault (ported here: 2, 4, 8, 16 s, the count restarting after a connection
ready 60 s, a connection ended on notice resumed at once but at most once in 5 s), the new
connection's first message within RECONNECT_SLACK_SECONDS after that wait, and in each segment
exactly one connection more than its faults that end one (an unasked reconnect fails). ERROR
lines: each one a text that a fault of the last FAULT_GRACE_SECONDS is expected to cause
(FAULT_ERRORS, MALFORMED), and every ERROR a fault must cause present. Ledgers: 0 <= ledger -
expected <= allowance + epsilon, where the allowance is the microphone audio queued while
disconnected (the program counts it when it queues it) and epsilon a quarter of one reply's mean
cost, so that a lost or doubled reply fails; only floating-point noise may fall below 0. The
program ends cleanly with status 0.
"""

import argparse
import array
import collections
import json
import math
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../bench/e2e"))
from program_run import FakeService, XDisplay, device_id  # noqa: E402

SAMPLE_SECONDS = 10.0
TOUR_SAMPLE_SECONDS = 2.0
REPLY_EVERY_SECONDS = 15.0
REPLY_MS = 2000
NOTICE_AFTER_SECONDS = 60.0
DROP_EVERY_SECONDS = 300.0
MALFORMED_EVERY_SECONDS = 120.0
MALFORMED_SPACING_SECONDS = 0.5  # between the shapes of one malformed round
LOOK_EVERY_SECONDS = 180.0
SEGMENT_SECONDS = 600.0
SHORT_RUN_SEGMENTS = 3  # GPT, Gemini, GPT
RECONNECT_SLACK_SECONDS = 2.0
# The tour: per segment its stack and its steps, then replies until the counts have settled.
TOUR = (
    ("gpt", ("reply", "malformed", "drop", "reply", "notice", "look", "reply")),
    ("gemini", ("reply", "malformed", "drop", "reply", "notice", "look", "reply")),
    ("gpt", ("reply",)),
    ("gemini", ("reply",)),
)


def first_visits(tour):
    """{stack: the index of its first segment}."""
    first = {}
    for index, (provider, _) in enumerate(tour):
        first.setdefault(provider, index)
    return first


# The segment in which the last stack is first seen: the tour's memory is judged from there on.
TOUR_WARM_SEGMENT = max(first_visits(TOUR).values())
TOUR_STEADY_SAMPLES = 5
TOUR_STEADY_HEAP_SAMPLES = 2
TOUR_STEP_TIMEOUT_SECONDS = 60.0  # for what a step waits on: a reply heard, a session ready
# Qt's shared thread pool (host name lookups: one after each connection that finds no cached
# address, which is each one more than 60 s after the last) keeps an idle thread, and its event
# descriptor, for 30 s after its last task. The pool is bounded; the counts leave its threads out.
POOLED_THREAD = "Thread (pooled)"
FAULT_GRACE_SECONDS = 10.0
HEAP_LIMIT_MB = 0.5
RSS_LIMIT_MB = 5.0
LEDGER_EPSILON_REPLIES = 0.25  # above the allowance, this share of one reply's mean cost
# The Gemini summary model's prices per million tokens (the program's own constants beside its
# session statistics).
GEMINI_SUMMARY_INPUT_PER_MILLION = 0.10
GEMINI_SUMMARY_OUTPUT_PER_MILLION = 0.40
LEDGER_NOISE_USD = 1e-9  # how far below the expected total rounding may take a ledger
# The "game": never entirely black (a black screen is never sent); another colour every minute, so
# that both stacks send pictures now and then.
SCREEN_COLOURS = (0x202020, 0x305080, 0x806030, 0x40a060)
SCREEN_CHANGE_SECONDS = 60.0
OUTPUT_RATE = 24000
BLOCK_SAMPLES = 240  # 10 ms of monitor_out
LOUD_RMS = 300.0  # the replies' tones are far louder; silence is digital zero

GPT_KEY = "sk-soak-not-a-real-key-0123456789"
GEMINI_KEY = "AIzaSoakNotARealKey0123456789abcdefghij"

# The malformed server messages, each with the ERROR text it must cause (a regular expression
# matched at the start of the record's text), None where the program rightly ignores it.
MALFORMED = {
    "gpt": [
        ('event {"type": "response.output_audio.delta", "delta": 12}',
         r"AI音声データを読めません: the delta is not a text$"),
        # No usage: the fake's totals leave it out, and the ledger must not count it either.
        ('event {"type": "response.done", "response": "broken"}', None),
        ('event {"type": "conversation.item.added", "item": [1, 2, 3]}', None),
        ("raw {this is not json", r"Realtime イベントを読めません: "),
    ],
    "gemini": [
        ('event {"serverContent": {"modelTurn": {"parts": "broken"}}}', None),
        ('event {"serverContent": {"outputTranscription": {"text": 12}}}', None),
        ('event {"usageMetadata": {"promptTokenCount": -5}}', None),
        ("raw {this is not json", r"Geminiイベントを読めません: "),
    ],
}

# What the faults that end a connection may make the program write at ERROR (regular expressions
# as above). A dropped connection ends either as a socket error or as a close without a code,
# which is no error; audio taken for sending in that moment finds the socket gone. An end on
# notice (GPT's close 1001, Gemini's goAway and the close after it) is no error at all.
FAULT_ERRORS = {
    ("gpt", "drop"): (r"WebSocket: ", r"Realtime送信エラー: the connection is not open$"),
    ("gpt", "notice"): (),
    ("gemini", "drop"): (r"Gemini WebSocket: ", r"Gemini送信エラー: the connection is not open$"),
    ("gemini", "goAway"): (),
    ("gemini", "notice"): (),
}


class Fault:
    """One injected fault: when the fake acted (its monotonic clock), on which stack, what."""

    def __init__(self, t, provider, kind, shape=None):
        self.t, self.provider, self.kind, self.shape = t, provider, kind, shape

    def ends_connection(self):
        return self.kind in ("drop", "notice")

    def error_texts(self):
        """(must cause, may cause): regular expressions of ERROR texts."""
        if self.kind == "malformed":
            text = MALFORMED[self.provider][self.shape][1]
            return ((text,) if text else ()), ()
        return (), FAULT_ERRORS[(self.provider, self.kind)]

    def describe(self):
        if self.kind == "malformed":
            return f"{self.provider} malformed: {MALFORMED[self.provider][self.shape][0]}"
        return f"{self.provider} {self.kind}"

    def as_json(self, started):
        return {"t": round(self.t - started, 3), "provider": self.provider, "kind": self.kind, "shape": self.shape}


def now():
    return time.monotonic()


# Log lines carry the wall clock in whole milliseconds; faults are stamped on the monotonic clock.
# The two drift apart over an hour (the wall clock is slewed), so a line is converted with the
# offset of the moment it is read (seconds after it was written), and may still read up to this
# much before the fault that caused it.
CLOCK_SLACK_SECONDS = 0.05


def wall_minus_monotonic():
    return time.time() - time.monotonic()


# ---------------------------------------------------------------------------------------------
# Schedule

class Schedule:
    """The cadence of a run of `minutes`: full-size from 20 minutes, compressed below."""

    def __init__(self, minutes, segment=None):
        total = minutes * 60.0
        if segment is None and total >= 2 * SEGMENT_SECONDS:
            self.segment = SEGMENT_SECONDS
            self.notice_after = NOTICE_AFTER_SECONDS
            self.drop_every = DROP_EVERY_SECONDS
            self.malformed_every = MALFORMED_EVERY_SECONDS
            self.look_every = LOOK_EVERY_SECONDS
        else:
            # Short segments: three for a short run, or as many as --segment asks for (what each
            # Stop/Start and change of stack leaves behind then shows within minutes, e.g.
            # --minutes 12 --segment 60). Each still sees malformed messages first, then a notice,
            # then a drop.
            self.segment = segment if segment is not None else total / SHORT_RUN_SEGMENTS
            self.notice_after = min(NOTICE_AFTER_SECONDS, self.segment / 3.0)
            self.drop_every = self.segment / 2.0
            self.malformed_every = min(MALFORMED_EVERY_SECONDS, self.segment / 6.0)
            self.look_every = self.segment / 2.0
        self.segments = max(2, int(round(total / self.segment)))
        self.total = self.segments * self.segment


# ---------------------------------------------------------------------------------------------
# The program's retry policy (src/net/reconnect_policy.*), as the driver expects it

STEADY_CONNECTION_SECONDS = 60.0  # a connection ready this long restarts the count of failures
LONGEST_RECONNECT_EXPONENT = 4  # 2, 4, 8, 16 s
IMMEDIATE_RESUME_SPACING_SECONDS = 5.0  # an end on notice resumes at once, at most once in this
# How far the driver's view of a connection's times may be from the program's: the driver sees
# the first message, the program counts from the session's readiness, which follows it.
POLICY_BOUNDARY_SECONDS = 1.0


def next_reconnect(attempt, ready_seconds, resume_at_once, since_immediate_resume):
    """(the count carried to the next end, the wait in seconds) after a connection ended."""
    if resume_at_once and since_immediate_resume >= IMMEDIATE_RESUME_SPACING_SECONDS:
        return 0, 0
    earlier = 0 if ready_seconds >= STEADY_CONNECTION_SECONDS else max(attempt, 0)
    count = earlier + 1
    return count, 1 << min(count, LONGEST_RECONNECT_EXPONENT)


class ReconnectExpectation:
    """One Start's connection loop as the program runs it: the count of failed attempts and the
    time of the last immediate resume."""

    def __init__(self):
        self.attempt = 0
        self.immediate_resume_at = None

    def waits(self, ended_at, ready_seconds, resume_at_once):
        """The waits the policy gives for a connection that ended at `ended_at` after
        `ready_seconds` ready: {wait: the loop's state after it}. More than one where a time lies
        within POLICY_BOUNDARY_SECONDS of a rule's boundary; the exact reading comes first."""
        since = float("inf") if self.immediate_resume_at is None else ended_at - self.immediate_resume_at
        result = {}
        for shift in (0.0, -POLICY_BOUNDARY_SECONDS, POLICY_BOUNDARY_SECONDS):
            for since_shift in (0.0, -POLICY_BOUNDARY_SECONDS, POLICY_BOUNDARY_SECONDS):
                attempt, wait = next_reconnect(self.attempt, max(0.0, ready_seconds + shift), resume_at_once,
                                               since + since_shift)
                result.setdefault(wait, (attempt, ended_at if wait == 0 else self.immediate_resume_at))
        return result

    def follow(self, waits, announced):
        """Moves on as the program did: by the wait it announced when the policy allows it."""
        self.attempt, self.immediate_resume_at = waits.get(announced, next(iter(waits.values())))


# ---------------------------------------------------------------------------------------------
# What the fakes received (their --brief records)

class Record:
    """Reads a fake's record as it grows: connections, their first message, audio and images."""

    def __init__(self, path, provider):
        self.path = path
        self.provider = provider
        self.offset = 0
        self.first_message_at = {}  # connection -> monotonic time of its first message
        self.audio_bytes = 0
        self.audio_rate = None
        self.images = 0

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                for line in f:
                    if not line.endswith(b"\n"):
                        break
                    self.offset += len(line)
                    self._take(json.loads(line))
        except FileNotFoundError:
            pass

    def _take(self, entry):
        if entry["connection"] == 0:
            # A request to the Gemini text endpoint (the end-of-session summary), not a connection.
            return
        self.first_message_at.setdefault(entry["connection"], entry["t"])
        message = entry["message"]
        if not isinstance(message, dict):
            return
        if self.provider == "gpt":
            kind = message.get("type")
            if kind == "session.update":
                rate = (((message.get("session") or {}).get("audio") or {}).get("input") or {}).get("format", {})
                self.audio_rate = rate.get("rate", self.audio_rate)
            elif kind == "input_audio_buffer.append":
                self.audio_bytes += _bytes_of(message.get("audio"))
        for part in _objects(message):
            if part.get("type") == "input_image" or part.get("mimeType") == "image/jpeg":
                self.images += 1
            elif self.provider == "gemini" and str(part.get("mimeType", "")).startswith("audio/pcm"):
                self.audio_bytes += _bytes_of(part.get("data"))
                match = re.search(r"rate=(\d+)", part["mimeType"])
                if match:
                    self.audio_rate = int(match.group(1))

    def connections(self):
        return len(self.first_message_at)


def _bytes_of(data):
    if isinstance(data, dict):
        return int(data.get("base64_bytes", 0))
    if isinstance(data, str):
        return len(data) // 4 * 3 - data[-2:].count("=")
    return 0


def _objects(value):
    if isinstance(value, dict):
        yield value
        for item in value.values():
            yield from _objects(item)
    elif isinstance(value, list):
        for item in value:
            yield from _objects(item)


# ---------------------------------------------------------------------------------------------
# The program's log

LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3}) (DEBUG|INFO|WARNING|ERROR) (.*)$")
BACKLOG = re.compile(r"Upload backlog \(([^)]*)\): now (\d+) bytes, max (\d+) bytes")
LAG = re.compile(r"Event loop lag: max (-?\d+) ms")
HEAP = re.compile(r"Heap in use: (\d+) bytes")
LOG_VIEWS = re.compile(r"Log view lines: (\d+) GPT, (\d+) Gemini, of (\d+) each")
RETRY = re.compile(r"retrying in (\d+)s|接続を(\d+)秒後にやり直します")
READY = {"gpt": re.compile(r"Session ready"), "gemini": re.compile(r"Gemini session ready")}


class LogFollower:
    """Follows logs/ai_brivane.log across rotations; keeps what the checks need."""

    def __init__(self, path):
        self.path = path
        self.file = None
        self.lines = 0
        self.errors = []  # (monotonic time written, text)
        self.retries = []  # (monotonic time written, announced delay in seconds)
        self.backlog = {}  # sender thread -> (now, max) of its newest line
        self.backlog_max = 0
        self.lag_max_ms = 0
        self.lag_max_run_ms = 0
        self.heap_bytes = None  # the newest figure since the last take
        self.log_views_full = False  # both windows' log views at their line limit, newest figure
        self.backlog_lines = 0
        self.lag_lines = 0
        self.heap_lines = 0
        self.ready = {"gpt": 0, "gemini": 0}  # sessions that became ready, per stack

    def poll(self):
        if self.file is None:
            try:
                self.file = open(self.path, "rb")
            except FileNotFoundError:
                return
        while True:
            line = self.file.readline()
            if line.endswith(b"\n"):
                self._take(line.decode("utf-8", "replace").rstrip("\r\n"))
                continue
            if line:
                self.file.seek(-len(line), os.SEEK_CUR)
            # At the end: the file may have been rotated away under its name.
            try:
                if os.stat(self.path).st_ino != os.fstat(self.file.fileno()).st_ino:
                    self.file.close()
                    self.file = open(self.path, "rb")
                    continue
            except FileNotFoundError:
                pass
            return

    def _take(self, line):
        self.lines += 1
        match = LOG_LINE.match(line)
        if not match:
            return
        stamp, millis, level, text = match.groups()
        # The log's local wall time, as this process's monotonic clock.
        t = time.mktime(time.strptime(stamp, "%Y-%m-%d %H:%M:%S")) + int(millis) / 1000.0 - wall_minus_monotonic()
        if level == "ERROR":
            self.errors.append((t, text))
        for provider, ready in READY.items():
            self.ready[provider] += 1 if ready.fullmatch(text) else 0
        retry = RETRY.search(text)
        if retry:
            self.retries.append((t, int(retry.group(1) or retry.group(2))))
        backlog = BACKLOG.search(text)
        if backlog:
            self.backlog_lines += 1
            self.backlog[backlog.group(1)] = (int(backlog.group(2)), int(backlog.group(3)))
            self.backlog_max = max(self.backlog_max, int(backlog.group(3)))
        lag = LAG.search(text)
        if lag:
            self.lag_lines += 1
            self.lag_max_ms = max(self.lag_max_ms, int(lag.group(1)))
        heap = HEAP.search(text)
        if heap:
            self.heap_lines += 1
            self.heap_bytes = int(heap.group(1))
        views = LOG_VIEWS.search(text)
        if views:
            self.log_views_full = min(int(views.group(1)), int(views.group(2))) >= int(views.group(3))

    def take_interval(self):
        """Backlog (max over senders), lag and the newest heap figure (None: none) since the
        previous call."""
        backlog = max((value[1] for value in self.backlog.values()), default=0)
        lag = self.lag_max_ms
        self.lag_max_run_ms = max(self.lag_max_run_ms, lag)
        heap = self.heap_bytes
        self.backlog = {}
        self.lag_max_ms = 0
        self.heap_bytes = None
        return backlog, lag, heap


# ---------------------------------------------------------------------------------------------
# The sound on monitor_out

class SoundWatch:
    """Records monitor_out and finds holes inside the replies: silent 10 ms blocks between loud ones
    less than half a second apart."""

    def __init__(self):
        self.process = subprocess.Popen(["parec", "--device=monitor_out.monitor", "--raw", "--format=s16le",
                                         f"--rate={OUTPUT_RATE}", "--channels=1", "--latency-msec=20"],
                                        stdout=subprocess.PIPE)
        self.lock = threading.Lock()
        self.loud_seconds = 0.0
        self.longest_hole_ms = 0  # since the last take
        self.longest_hole_run_ms = 0
        self.holes = 0
        self.sounds = 0  # sounds that have ended (half a second of silence after them)
        self._silent_blocks = 0
        self._in_sound = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        pending = b""
        block_bytes = 2 * BLOCK_SAMPLES
        while True:
            chunk = self.process.stdout.read1(4096)
            if not chunk:
                return
            pending += chunk
            while len(pending) >= block_bytes:
                block, pending = pending[:block_bytes], pending[block_bytes:]
                samples = array.array("h", block)
                rms = math.sqrt(sum(s * s for s in samples) / BLOCK_SAMPLES)
                self._block(rms >= LOUD_RMS)

    def _block(self, loud):
        with self.lock:
            if loud:
                self.loud_seconds += BLOCK_SAMPLES / OUTPUT_RATE
                if self._in_sound and 0 < self._silent_blocks < 50:
                    hole_ms = self._silent_blocks * 10
                    # One quiet block can be the tone's own edge; two or more is a hole.
                    if self._silent_blocks >= 2:
                        self.holes += 1
                        self.longest_hole_ms = max(self.longest_hole_ms, hole_ms)
                        self.longest_hole_run_ms = max(self.longest_hole_run_ms, hole_ms)
                self._in_sound = True
                self._silent_blocks = 0
            else:
                self._silent_blocks += 1
                if self._in_sound and self._silent_blocks == 50:
                    self.sounds += 1

    def take_interval(self):
        with self.lock:
            hole, self.longest_hole_ms = self.longest_hole_ms, 0
            return hole

    def ended(self):
        with self.lock:
            return self.sounds

    def close(self):
        self.process.terminate()
        self.process.wait()


# ---------------------------------------------------------------------------------------------
# /proc

def proc_sample(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "Threads:")):
                key, value = line.split(":", 1)
                values[key] = int(value.split()[0])
    return values["VmRSS"] / 1024.0, values["Threads"], fd_kinds(pid)


def fd_kinds(pid):
    """The open files by kind ("socket", "pipe", "anon_inode:[eventfd]", a path): a report that says
    which kind grew names the leak."""
    kinds = collections.Counter()
    folder = f"/proc/{pid}/fd"
    for fd in os.listdir(folder):
        try:
            target = os.readlink(f"{folder}/{fd}")
        except OSError:
            continue  # closed between the listing and the look
        kinds[re.sub(r":\[\d+\]$", "", target)] += 1
    return dict(kinds)


def thread_names(pid):
    """{name: count} of the process's threads, so that a report shows which kind grew."""
    names = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # ended meanwhile
        names[name] = names.get(name, 0) + 1
    return names


def is_sanitized(pid):
    with open(f"/proc/{pid}/maps") as f:
        if "libasan" in f.read():
            return True
    # A static runtime leaves no library behind, but its options variable is read.
    with open(f"/proc/{pid}/environ", "rb") as f:
        return b"ASAN_OPTIONS=" in f.read() and subprocess.run(
            ["grep", "-q", "__asan_init", f"/proc/{pid}/exe"]).returncode == 0


def robust_growth_mb(points):
    """Growth over the span of `points` (t, megabytes, stack): the median slope between pairs of
    samples of the same stack (Theil-Sen), times the time they span. Steady growth counts; a single
    peak, and the two stacks' different footprints, do not. None with fewer than three pairs."""
    slopes = []
    for i in range(len(points)):
        for j in range(i + 1, len(points)):
            dt = points[j][0] - points[i][0]
            if dt > 0 and points[i][2] == points[j][2]:
                slopes.append((points[j][1] - points[i][1]) / dt)
    if len(slopes) < 3:
        return None
    slopes.sort()
    return slopes[len(slopes) // 2] * (points[-1][0] - points[0][0])


# ---------------------------------------------------------------------------------------------
# The checks, each on what a run recorded: (passed, detail)

def memory_check(samples, key, window, limit_mb):
    """Growth of the samples' `key` (MB) within `window` (from, to: seconds of the run), steady
    samples only (sessions look alike there)."""
    window_start, window_end = window
    points = [(s["t"], s[key], s["stack"]) for s in samples
              if window_start <= s["t"] <= window_end and s["steady"] and s.get(key) is not None]
    growth = robust_growth_mb(points)
    minutes = (window_end - window_start) / 60.0
    if growth is None:
        return False, f"{len(points)} steady samples over the last {minutes:.1f} min: too few to judge"
    values = [p[1] for p in points]
    return growth < limit_mb, (f"growth {growth:+.2f} MB over the last {minutes:.1f} min (limit {limit_mb:g} MB, "
                               f"{len(points)} samples); {min(values):.1f}-{max(values):.1f} MB")


def scheduled_memory_window(samples, total):
    """The span a scheduled run's memory is judged over, and a note on how it was chosen: the last
    75 %, and not before both windows' log views hold their full number of lines (each line the
    views keep adds to the heap until then; afterwards each new one replaces the oldest). A run in
    which they never filled is judged over the last 75 % anyway, and says so."""
    quarter = 0.25 * total
    full = min((s["t"] for s in samples if s.get("log_views_full")), default=None)
    if full is None:
        return (quarter, total), "; the log views were still filling"
    if full <= quarter:
        return (quarter, total), ""
    return (full, total), f"; from {full / 60.0:.1f} min, when the log views were full"


def tour_memory_start(samples, warm_segment, duration):
    """The time of the first steady sample of `warm_segment` (the run's length without one)."""
    return min((s["t"] for s in samples if s["segment"] == warm_segment and s["steady"]), default=duration)


def count_check(samples, key):
    """Threads or open files: per stack, the median of each segment's steady samples no higher than
    that of the stack's first segment, each without the idle threads of Qt's pool (and their event
    descriptors). A thread or file that lives for a moment touches a sample or two; one left behind
    by each Stop/Start or reconnect raises every later median."""
    ok, details = True, []
    for provider in ("gpt", "gemini"):
        steady = [s for s in samples if s["stack"] == provider and s["steady"]]
        medians = [(segment, statistics.median(s[key] - s["pooled_threads"] for s in steady if s["segment"] == segment))
                   for segment in sorted({s["segment"] for s in steady})]
        if not medians:
            ok = False
            details.append(f"{provider}: no steady samples")
            continue
        first = medians[0][1]
        higher = [segment for segment, median in medians[1:] if median > first]
        ok = ok and not higher
        details.append(f"{provider} median per segment " + ", ".join(f"{segment + 1}: {median:g}"
                                                                     for segment, median in medians)
                       + (" (one segment: nothing to compare)" if len(medians) == 1 else "")
                       + "".join(f"; segment {segment + 1} above segment {medians[0][0] + 1}"
                                 + grown_kinds(steady, key, medians[0][0], segment) for segment in higher))
    return ok, "; ".join(details)


def grown_kinds(steady, key, first, later):
    """What grew from one segment to a later one, by thread name or kind of file (each the median of
    the segment's steady samples), as " (socket +1)"; empty where the samples carry no breakdown."""
    field = {"threads": "thread_names", "fds": "fd_kinds"}[key]
    def medians(segment):
        rows = [s.get(field) or {} for s in steady if s["segment"] == segment]
        names = set().union(*rows) if rows else set()
        return {name: statistics.median(row.get(name, 0) for row in rows) for name in names}
    before, after = medians(first), medians(later)
    grown = [f"{name} +{after[name] - before.get(name, 0):g}" for name in sorted(after)
             if after[name] > before.get(name, 0)]
    return f" ({', '.join(grown)})" if grown else ""


def reconnect_problem(reconnect):
    """What is wrong with one reconnect (see Soak._fault), or None."""
    gap, announced, expected = reconnect["gap"], reconnect["announced"], reconnect["expected"]
    name = f"{reconnect['provider']} {reconnect['kind']}"
    if gap is None:
        return f"{name}: no reconnect within 60 s"
    if len(announced) > 1:
        return f"{name}: {len(announced)} waits announced ({', '.join(f'{d} s' for d in announced)})"
    wait = announced[0] if announced else 0
    policy = " or ".join(f"{d} s" for d in expected)
    if wait not in expected:
        return f"{name}: waited {wait} s where the retry policy gives {policy}"
    if gap < wait - CLOCK_SLACK_SECONDS:
        return f"{name}: reconnected after {gap:.2f} s, before its wait of {wait} s"
    if gap - wait >= RECONNECT_SLACK_SECONDS:
        return f"{name}: reconnected {gap - wait:.2f} s after its wait of {wait} s"
    return None


def reconnect_check(reconnects):
    problems = [p for p in map(reconnect_problem, reconnects) if p]
    waits = {}
    for r in reconnects:
        wait = r["announced"][0] if r["announced"] else 0
        waits[wait] = waits.get(wait, 0) + 1
    gaps = [r["gap"] for r in reconnects if r["gap"] is not None]
    beyond = [r["gap"] - (r["announced"][0] if r["announced"] else 0) for r in reconnects if r["gap"] is not None]
    return not problems, (f"{len(reconnects)} reconnects, each wait as the policy gives it ("
                          + ", ".join(f"{n} x {w} s" for w, n in sorted(waits.items())) + "); "
                          f"longest gap {max(gaps, default=0.0):.2f} s; worst beyond the wait "
                          f"{max(beyond, default=0.0):.2f} s (limit {RECONNECT_SLACK_SECONDS:.0f} s)"
                          + "".join(f"; {p}" for p in problems[:5]))


def connection_check(segments, final_counts):
    """Per segment: its stack one connection more than the faults that ended one, the other none.
    `segments` hold each segment's stack, those faults and the connections counted before it."""
    wrong, counts = [], []
    for index, segment in enumerate(segments):
        after = segments[index + 1]["before"] if index + 1 < len(segments) else final_counts
        for provider in ("gpt", "gemini"):
            got = after[provider] - segment["before"][provider]
            want = 1 + segment["ending_faults"] if provider == segment["provider"] else 0
            if provider == segment["provider"]:
                counts.append(f"{got}")
            if got != want:
                wrong.append(f"segment {index + 1} ({segment['provider']}): {got} {provider} connections, "
                             f"{want} expected")
    return not wrong, ("connections per segment " + ", ".join(counts) + ", each the start and one per fault "
                       "that ended one" if not wrong else "; ".join(wrong[:5]))


def error_check(errors, faults):
    """Each ERROR line (monotonic time, text) a text that a fault of the FAULT_GRACE_SECONDS before it
    is expected to cause; every ERROR a fault must cause present. (passed, detail, unexplained)."""
    unexplained, caused = [], set()
    for t, text in errors:
        explained = False
        for index, fault in enumerate(faults):
            if not -CLOCK_SLACK_SECONDS <= t - fault.t <= FAULT_GRACE_SECONDS:
                continue
            must, may = fault.error_texts()
            if any(re.match(pattern, text) for pattern in must):
                caused.add(index)
                explained = True
            elif any(re.match(pattern, text) for pattern in may):
                explained = True
        if not explained:
            unexplained.append((t, text))
    missing = [fault for index, fault in enumerate(faults) if fault.error_texts()[0] and index not in caused]
    detail = (f"{len(errors)} ERROR lines, {len(unexplained)} that no fault explains, "
              f"{len(missing)} faults without the ERROR they must cause"
              + "".join(f"; unexplained: {text[:160]}" for _, text in unexplained[:5])
              + "".join(f"; missing after {fault.describe()}" for fault in missing[:5]))
    return not unexplained and not missing, detail, unexplained


def ledger_check(got, want, allowance, epsilon):
    """0 <= ledger - expected <= allowance + epsilon, but for floating-point noise below 0."""
    if got is None:
        return False, "no ledger"
    if want <= 0:
        return False, f"ledger {got:.6f} USD, nothing expected"
    excess = got - want
    ok = -LEDGER_NOISE_USD <= excess <= allowance + epsilon
    return ok, (f"ledger {got:.6f} USD, expected {want:.6f} USD, above it {excess:+.6f} USD; allowed 0 to "
                f"{allowance:.6f} USD of microphone audio queued while disconnected + epsilon {epsilon:.6f} USD "
                f"(a quarter of one reply's mean cost)")


# ---------------------------------------------------------------------------------------------
# The run

class Soak:
    def __init__(self, build, minutes, home, segment=None, tour=False):
        self.build = build
        self.schedule = Schedule(minutes, segment)
        self.tour = tour
        self.sample_seconds = TOUR_SAMPLE_SECONDS if tour else SAMPLE_SECONDS
        self.duration = 0.0  # of the run, once it has ended
        self.home = home
        os.makedirs(os.path.join(home, "gemini"), exist_ok=True)
        self.fakes = {}
        self.records = {}
        for provider in ("gpt", "gemini"):
            record = os.path.join(home, f"received-{provider}.jsonl")
            self.fakes[provider] = FakeService(build, provider, record, ["--brief"])
            self.records[provider] = Record(record, provider)
        self._write_settings()
        self.env = dict(os.environ)
        self.env.update({
            "AI_BRIVANE_HOME": home, "OPENAI_API_KEY": GPT_KEY, "GEMINI_API_KEY": GEMINI_KEY,
            "AI_BRIVANE_OPENAI_URL": self.fakes["gpt"].url, "AI_BRIVANE_GEMINI_URL": self.fakes["gemini"].url,
            "AI_BRIVANE_GEMINI_TEXT_URL": self.fakes["gemini"].text_url,
            "AI_BRIVANE_CA_FILE": self.fakes["gpt"].ca, "AI_BRIVANE_DEBUG": "1",
        })
        self.env.pop("QT_QPA_PLATFORM", None)
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        self.env.setdefault("LSAN_OPTIONS", f"suppressions={root}/tests/lsan.supp:print_suppressions=0")
        # A small quarantine lets a sanitized run's memory settle within minutes.
        self.env["ASAN_OPTIONS"] = (self.env.get("ASAN_OPTIONS", "detect_leaks=1") + ":quarantine_size_mb=16")
        self.log = LogFollower(os.path.join(home, "logs", "ai_brivane.log"))
        self.faults = []  # Fault
        # provider, kind, gap (from the fault to the new connection's first message, seconds),
        # announced (the waits the program logged), expected (the waits its policy gives)
        self.reconnects = []
        self.segment_log = []  # per segment: provider, ending_faults, before (connections per provider)
        self.expectations = {}  # provider -> ReconnectExpectation of its current Start
        self.ready_at = 0.0  # the current connection's first message
        self.samples = []
        self.problems = []
        self.replies = {"gpt": 0, "gemini": 0}
        self.looks = 0
        self.session_running = False
        self.stack = None
        self.segment_started = 0.0

    def _write_settings(self):
        microphone = device_id("silent_mic", "input")
        budget = {"enabled": True, "period": "hours", "period_hours": 24, "limit_usd": 1000.0}
        audio = {"microphone_device": microphone, "echo_cancellation": True}
        with open(os.path.join(self.home, "config.json"), "w") as f:
            json.dump({"audio": audio, "ai": {"proactive_enabled": False}, "budget": budget}, f, indent=2)
        with open(os.path.join(self.home, "gemini", "gemini_config.json"), "w") as f:
            json.dump({"audio": audio, "ai": {"proactive_enabled": False}, "budget": budget}, f, indent=2)

    # --- the program ------------------------------------------------------------------------

    def _remote(self, *args):
        result = subprocess.run([os.path.join(self.build, "app/ai-brivane"), *args], env=self.env,
                                capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            self.problems.append(f"ai-brivane {' '.join(args)} ended with {result.returncode}: "
                                 f"{result.stdout.strip()} {result.stderr.strip()[-300:]}")

    def _wait_for_connection(self, provider, count, timeout=60.0):
        deadline = now() + timeout
        record = self.records[provider]
        while now() < deadline:
            record.poll()
            if record.connections() >= count:
                # The newest connection's: numbers are not dense when a connection closed before
                # its first message.
                return record.first_message_at[max(record.first_message_at)]
            if self.process.poll() is not None:
                raise SystemExit(f"the program ended early ({self.process.returncode}); see {self.home}")
            self._idle_until(now() + 0.1)
        return None

    def _start_stack(self, provider, first):
        for record in self.records.values():
            record.poll()
        self.segment_log.append({"provider": provider, "ending_faults": 0,
                                 "before": {p: r.connections() for p, r in self.records.items()}})
        before = self.records[provider].connections()
        if first:
            self.stderr = open(os.path.join(self.home, "stderr.txt"), "w")
            self.process = subprocess.Popen([os.path.join(self.build, "app/ai-brivane"), "--start", provider],
                                            env=self.env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        else:
            self._remote("--start", provider)
        opened = self._wait_for_connection(provider, before + 1)
        if opened is None:
            self.problems.append(f"{provider}: no connection within 60 s of the start")
            opened = now()
        self.expectations[provider] = ReconnectExpectation()
        self.ready_at = opened
        self.stack = provider
        self.segment_started = now()
        self.connection_opened = now()
        self.session_running = True

    # --- faults ---------------------------------------------------------------------------

    def _fault(self, kind):
        provider = self.stack
        fake = self.fakes[provider]
        record = self.records[provider]
        if kind == "malformed":
            # Every shape in turn, apart enough that each one's ERROR is its own.
            for shape, (line, _) in enumerate(MALFORMED[provider]):
                if shape:
                    self._idle_until(now() + MALFORMED_SPACING_SECONDS)
                self.faults.append(Fault(fake.command(line), provider, kind, shape))
            return
        record.poll()
        before = record.connections()
        self.connection_opened = float("inf")  # not steady until the new connection is there
        if kind == "drop":
            t = fake.command("drop")
        elif provider == "gemini":  # notice
            self.faults.append(Fault(fake.command('event {"goAway": {"timeLeft": "10s"}}'), provider, "goAway"))
            self._idle_until(now() + 0.5)  # the close the notice announced, compressed
            t = fake.command("close 1000")
        else:
            t = fake.command("close 1001")
        self.faults.append(Fault(t, provider, kind))
        self.segment_log[-1]["ending_faults"] += 1
        # Gemini's goAway asks for an immediate resume; GPT's 1001 is the end of a session like any.
        expectation = self.expectations[provider]
        waits = expectation.waits(t, t - self.ready_at, resume_at_once=provider == "gemini" and kind == "notice")
        opened = self._wait_for_connection(provider, before + 1, timeout=60.0)
        # The wait is logged before it starts, so before the new connection.
        self.log.poll()
        announced = [delay for at, delay in self.log.retries if at >= t - 0.5]
        expectation.follow(waits, announced[0] if announced else 0)
        self.reconnects.append({"provider": provider, "kind": kind, "gap": None if opened is None else opened - t,
                                "announced": announced, "expected": sorted(waits)})
        if opened is None:
            self.problems.append(f"{provider}: no reconnect within 60 s after {kind}")
            opened = now()
        self.ready_at = opened
        self.connection_opened = now()

    # --- sampling -----------------------------------------------------------------------------

    def _idle_until(self, until):
        """Waits, taking the 10 s samples that fall due meanwhile."""
        while True:
            if self.next_sample is not None and now() >= self.next_sample:
                self._sample()
                self.next_sample += self.sample_seconds
            left = until - now()
            if left <= 0:
                return
            time.sleep(min(0.1, left))

    def _sample(self):
        if not self.tour and now() - self.colour_changed_at >= SCREEN_CHANGE_SECONDS:
            self._next_colour()
        self.log.poll()
        rss, threads, kinds = proc_sample(self.process.pid)
        fds = sum(kinds.values())
        names = thread_names(self.process.pid)
        backlog, lag, heap = self.log.take_interval()
        lines = self.log.lines
        t = now()
        rate = (lines - self.last_lines) / max(1e-3, t - self.last_sample_at)
        self.last_lines, self.last_sample_at = lines, t
        steady = self.session_running and t - self.connection_opened >= 5.0 and t - self.segment_started >= 8.0
        self.samples.append({
            "t": t - self.started, "stack": self.stack, "segment": self.segment_index, "steady": steady,
            "rss_mb": rss, "heap_mb": None if heap is None else heap / 1048576.0, "threads": threads, "fds": fds, "fd_kinds": kinds, "backlog_bytes": backlog, "lag_ms": lag,
            "log_lines_per_s": rate, "audio_hole_ms": self.sound.take_interval(), "log_views_full": self.log.log_views_full,
            "thread_names": names, "pooled_threads": names.get(POOLED_THREAD, 0),
        })
        s = self.samples[-1]
        heap_text = "-" if heap is None else f"{heap / 1048576.0:.2f}"
        print(f"{s['t']:7.0f} s  {s['stack']:6} rss {rss:7.1f} MB  heap {heap_text:>7} MB  threads {threads:3}  fds {fds:4}  "
              f"backlog {backlog:7} B  lag {lag:4} ms  log {rate:5.1f}/s  hole {s['audio_hole_ms']:3} ms",
              flush=True)

    def _next_colour(self):
        self.colour += 1
        self.display.paint(SCREEN_COLOURS[self.colour % len(SCREEN_COLOURS)])
        self.colour_changed_at = now()

    def run(self):
        display = self.display = XDisplay()
        display.paint(SCREEN_COLOURS[0])
        self.colour, self.colour_changed_at = 0, now()
        self.sound = SoundWatch()
        self.started = now()
        self.last_lines, self.last_sample_at = 0, self.started
        self.segment_index = 0
        sched = self.schedule
        if self.tour:
            segments = [provider for provider, _ in TOUR]
            print(f"# soak: a tour of {len(TOUR)} segments ({', '.join(segments)}), sample every "
                  f"{self.sample_seconds:.0f} s; home {self.home}", flush=True)
        else:
            segments = ["gpt" if index % 2 == 0 else "gemini" for index in range(sched.segments)]
            print(f"# soak: {sched.segments} segments of {sched.segment:.0f} s, reply every {REPLY_EVERY_SECONDS:.0f} s, "
                  f"notice after {sched.notice_after:.0f} s, drop every {sched.drop_every:.0f} s, "
                  f"malformed every {sched.malformed_every:.0f} s; home {self.home}", flush=True)
        self.next_sample = None
        try:
            for self.segment_index, provider in enumerate(segments):
                if self.segment_index > 0:
                    self.session_running = False
                    self._remote("--stop")
                self._start_stack(provider, first=self.segment_index == 0)
                if self.segment_index == 0:
                    self.sanitized = is_sanitized(self.process.pid)
                    self.started = now()
                    self.next_sample = self.started + self.sample_seconds
                if self.tour:
                    self._tour_segment(provider, TOUR[self.segment_index][1])
                else:
                    self._scheduled_segment(provider, self.started + (self.segment_index + 1) * sched.segment)
            self.session_running = False
            self._remote("--stop")
            self._idle_until(now() + 2.0)
            self.log.poll()
        finally:
            self.duration = now() - self.started
            status = self._close_program()
            self.sound.close()
            display.remove_painter()
        return status

    def _scheduled_segment(self, provider, end):
        sched = self.schedule
        last_drop = last_malformed = last_look = now()
        next_reply = now() + 3.0
        while now() < end - 1.0:
            self._idle_until(min(next_reply, end))
            if now() >= end - 1.0:
                break
            if self.fakes[provider].ask(f"turn {REPLY_MS}")[0] == "ok":
                self.replies[provider] += 1
            else:
                self.problems.append(f"{provider}: no open connection for a reply")
            self._idle_until(min(next_reply + REPLY_EVERY_SECONDS / 2.0, end))
            next_reply += REPLY_EVERY_SECONDS
            if now() >= end - 5.0:
                continue
            if now() - last_drop >= sched.drop_every:
                self._fault("drop")
                last_drop = now()
            elif now() - self.connection_opened >= sched.notice_after:
                self._fault("notice")
            elif now() - last_look >= sched.look_every:
                self._remote("--look-now")
                self.looks += 1
                last_look = now()
            elif now() - last_malformed >= sched.malformed_every:
                self._fault("malformed")
                last_malformed = now()
            next_reply = max(next_reply, now() + 3.0)

    # --- the tour -----------------------------------------------------------------------------

    def _tour_segment(self, provider, steps):
        """The segment's steps in order, each once what the one before caused is done, then replies
        until the segment has its steady samples."""
        self._next_colour()  # a new picture for each session to send
        for step in steps:
            if step == "reply":
                self._tour_reply(provider)
            elif step == "look":
                if self._wait_for_ready(provider):
                    self._remote("--look-now")
                    self.looks += 1
            else:
                self._fault(step)
        deadline = now() + 4 * TOUR_STEP_TIMEOUT_SECONDS
        while not self._tour_settled():
            if now() > deadline:
                steady = [s for s in self.samples if s["segment"] == self.segment_index and s["steady"]]
                self.problems.append(f"segment {self.segment_index + 1} ({provider}): {len(steady)} steady samples, "
                                     f"{sum(1 for s in steady if s['heap_mb'] is not None)} with the heap, "
                                     f"after {4 * TOUR_STEP_TIMEOUT_SECONDS:.0f} s")
                return
            self._tour_reply(provider)
            self._wait_for(self._tour_settled, "", timeout=4.0)

    def _tour_settled(self):
        steady = [s for s in self.samples if s["segment"] == self.segment_index and s["steady"]]
        heap_wanted = TOUR_STEADY_HEAP_SAMPLES if self.segment_index >= TOUR_WARM_SEGMENT else 0
        return (len(steady) >= TOUR_STEADY_SAMPLES
                and sum(1 for s in steady if s["heap_mb"] is not None) >= heap_wanted)

    def _wait_for(self, condition, what, timeout=TOUR_STEP_TIMEOUT_SECONDS):
        """Waits (taking samples) until `condition` holds; a problem named `what` if it does not."""
        deadline = now() + timeout
        while not condition():
            if now() > deadline:
                if what:
                    self.problems.append(f"{what}: not within {timeout:.0f} s")
                return False
            self._idle_until(now() + 0.1)
        return True

    def _wait_for_ready(self, provider):
        """Until every connection of the stack so far has become a ready session."""
        def ready():
            self.log.poll()
            self.records[provider].poll()
            return self.log.ready[provider] >= self.records[provider].connections()

        return self._wait_for(ready, f"{provider}: session {self.records[provider].connections()} ready")

    def _tour_reply(self, provider):
        """A reply once the session is ready, and until its sound has been heard to its end."""
        if not self._wait_for_ready(provider):
            return
        heard = self.sound.ended()
        if self.fakes[provider].ask(f"turn {REPLY_MS}")[0] != "ok":
            self.problems.append(f"{provider}: no open connection for a reply")
            return
        self.replies[provider] += 1
        self._wait_for(lambda: self.sound.ended() > heard, f"{provider}: reply {self.replies[provider]} heard")

    def _close_program(self):
        status = None
        if getattr(self, "process", None) is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(60)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            status = self.process.returncode
            self.stderr.close()
        self.totals = {}
        for provider, fake in self.fakes.items():
            answer = fake.ask("totals")
            if answer[0] == "ok" and len(answer) == 3:
                self.totals[provider] = json.loads(answer[2])
            else:
                # Without the fake's totals there is nothing to hold the ledger against.
                self.problems.append(f"{provider}: the fake service gave no totals ({' '.join(answer)[:80] or 'it ended'})")
            fake.close()
            self.records[provider].poll()
        return status

    # --- verdict ------------------------------------------------------------------------------

    def expected_costs(self):
        """Each stack's cost of what the fakes sent and received, at the program's own prices."""
        with open(os.path.join(self.home, "config.json")) as f:
            gpt_pricing = json.load(f)["pricing"]
        with open(os.path.join(self.home, "gemini", "gemini_config.json")) as f:
            gemini_pricing = json.load(f)["pricing"]
        usage = self.totals.get("gpt", {}).get("usage", {})
        record = self.records["gpt"]

        def tokens(name):
            return usage.get(name, 0.0)

        in_audio, in_image = tokens("input_token_details.audio_tokens"), tokens("input_token_details.image_tokens")
        out_audio = tokens("output_token_details.audio_tokens")
        # What the replies' usage costs (each response.done's tokens), then what the program adds.
        gpt_replies = ((in_audio * gpt_pricing["audio_input_per_million"]
                        + out_audio * gpt_pricing["audio_output_per_million"]
                        + in_image * gpt_pricing["image_input_per_million"]
                        + max(0.0, tokens("input_tokens") - in_audio - in_image) * gpt_pricing["text_input_per_million"]
                        + max(0.0, tokens("output_tokens") - out_audio) * gpt_pricing["text_output_per_million"]) / 1e6)
        gpt = (gpt_replies
               + record.images * gpt_pricing["image_token_estimate_per_frame"] * gpt_pricing["image_input_per_million"] / 1e6
               + record.audio_bytes / (2.0 * (record.audio_rate or 1) * 60.0) * gpt_pricing["transcription_per_minute"])
        gem_record = self.records["gemini"]
        gem_totals = self.totals.get("gemini", {})
        gemini_replies = (gem_totals.get("output_audio_bytes", 0) / (2.0 * gem_totals.get("output_audio_rate", 1) * 60.0)
                          * gemini_pricing["audio_output_per_minute_usd"])
        # A segment of a minute or more ends with a summary from the text model, priced by token.
        gem_summary = gem_totals.get("summary", {})
        gemini = (gem_record.audio_bytes / (2.0 * (gem_record.audio_rate or 1) * 60.0)
                  * gemini_pricing["audio_input_per_minute_usd"]
                  + gemini_replies
                  + gem_record.images * gemini_pricing["image_input_per_frame_usd"]
                  + (gem_summary.get("input_tokens", 0) * GEMINI_SUMMARY_INPUT_PER_MILLION
                     + gem_summary.get("output_tokens", 0) * GEMINI_SUMMARY_OUTPUT_PER_MILLION) / 1e6)
        # A lost or doubled reply must not hide in the slack: a quarter of one reply's mean cost.
        self.ledger_epsilon = {
            "gpt": LEDGER_EPSILON_REPLIES * gpt_replies / max(1, self.totals.get("gpt", {}).get("replies", 0)),
            "gemini": LEDGER_EPSILON_REPLIES * gemini_replies / max(1, gem_totals.get("replies", 0)),
        }
        # The program counts microphone audio when it queues it; what it queued while a connection
        # was down is dropped unsent but stays counted (the estimate leans high). The check allows
        # that much: the microphone's price for the time between each fault and the new connection.
        down = {p: sum(r["gap"] or 0.0 for r in self.reconnects if r["provider"] == p) for p in ("gpt", "gemini")}
        self.down_allowance = {
            "gpt": down["gpt"] / 60.0 * gpt_pricing["transcription_per_minute"],
            "gemini": down["gemini"] / 60.0 * gemini_pricing["audio_input_per_minute_usd"],
        }
        return {"gpt": gpt, "gemini": gemini}

    def ledgers(self):
        totals = {}
        for provider, path in (("gpt", "budget_usage.json"), ("gemini", "gemini/budget_usage.json")):
            try:
                with open(os.path.join(self.home, path)) as f:
                    totals[provider] = float(json.load(f).get("total_usd", 0.0))
            except (OSError, ValueError):
                totals[provider] = None
        return totals

    def verdict(self, status):
        checks = []

        def check(name, ok, detail):
            checks.append((name, ok, detail))

        # Memory: the allocator's count on every build; resident memory where no sanitizer's
        # quarantine and caches make it grow for minutes.
        # Both leave out the warm-up: a scheduled run its first quarter or until the log views are
        # full, the tour what comes before the steady samples of its last stack's first segment.
        if self.tour:
            window, note = (tour_memory_start(self.samples, TOUR_WARM_SEGMENT, self.duration), self.duration), ""
        else:
            window, note = scheduled_memory_window(self.samples, self.schedule.total)
        for name, key, limit in (("heap in use flat", "heap_mb", HEAP_LIMIT_MB), ("resident memory flat", "rss_mb", RSS_LIMIT_MB)):
            if key == "rss_mb" and self.sanitized:
                continue
            ok, detail = memory_check(self.samples, key, window, limit)
            check(name, ok, detail + note)
        for key in ("threads", "fds"):
            check(f"{key} constant", *count_check(self.samples, key))
        check("reconnects", *reconnect_check(self.reconnects))
        check("connections", *connection_check(self.segment_log,
                                               {p: r.connections() for p, r in self.records.items()}))
        check("ERROR lines", *error_check(self.log.errors, self.faults)[:2])

        expected = self.expected_costs()
        ledgers = self.ledgers()
        for provider in ("gpt", "gemini"):
            ok, detail = ledger_check(ledgers[provider], expected[provider], self.down_allowance[provider],
                                      self.ledger_epsilon[provider])
            if provider not in self.totals:
                ok, detail = False, detail + "; the fake service gave no totals"
            check(f"ledger {provider}", ok, detail)

        # Without them the backlog and lag columns would read 0 and prove nothing.
        check("diagnostics present", self.log.backlog_lines > 0 and self.log.lag_lines > 0 and self.log.heap_lines > 0,
              f"{self.log.backlog_lines} upload backlog lines, {self.log.lag_lines} event loop lag lines, "
              f"{self.log.heap_lines} heap lines")
        check("clean exit", status == 0, f"exit status {status}" + self._sanitizer_note())
        check("run complete", not self.problems, "; ".join(self.problems[:5]) or "every step done")
        return checks, expected, ledgers

    def _sanitizer_note(self):
        try:
            with open(os.path.join(self.home, "stderr.txt"), errors="replace") as f:
                text = f.read()
        except OSError:
            return ""
        for marker in ("LeakSanitizer", "AddressSanitizer", "runtime error:"):
            if marker in text:
                return f"; stderr has a {marker} report"
        return ""


def summary_table(soak, checks, expected, ledgers):
    samples = soak.samples

    def span(key, fmt="{:.0f}"):
        values = [s[key] for s in samples if s[key] is not None]
        return (fmt.format(min(values)) + " - " + fmt.format(max(values))) if values else "-"

    rows = [
        ("duration", f"{soak.duration / 60:.1f} min, {len(soak.segment_log)} segments"
                     + (" (the tour)" if soak.tour else "")),
        ("replies", f"gpt {soak.replies['gpt']}, gemini {soak.replies['gemini']}"),
        ("faults", ", ".join(f"{k} {sum(1 for f in soak.faults if f.kind == k)}"
                             for k in ("notice", "goAway", "drop", "malformed"))),
        ("looks asked (--look-now)", f"{soak.looks}"),
        ("resident memory (MB)", span("rss_mb", "{:.1f}")),
        ("heap in use (MB)", span("heap_mb", "{:.2f}")),
        ("threads", span("threads")),
        ("open files", span("fds")),
        ("upload backlog (bytes, max per 10 s)", span("backlog_bytes")),
        ("event-loop lag (ms, max per 10 s)", span("lag_ms")),
        ("log lines per second", span("log_lines_per_s", "{:.1f}")),
        ("longest hole inside a reply (ms)", f"{soak.sound.longest_hole_run_ms} ({soak.sound.holes} holes, "
                                             f"{soak.sound.loud_seconds:.0f} s of reply sound heard)"),
        ("images received", f"gpt {soak.records['gpt'].images}, gemini {soak.records['gemini'].images}"),
    ]
    lines = ["| figure | value |", "|---|---|"] + [f"| {a} | {b} |" for a, b in rows]
    lines += ["", "| check | result | detail |", "|---|---|---|"]
    lines += [f"| {name} | {'PASS' if ok else 'FAIL'} | {detail} |" for name, ok, detail in checks]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="a build folder with app/ai-brivane and tests/e2e/brivane-fake-service")
    parser.add_argument("--minutes", type=float, default=60.0)
    parser.add_argument("--segment", type=float, help="seconds per segment (default 600, shorter below 20 minutes)")
    parser.add_argument("--tour", action="store_true",
                        help="the fixed tour of every fault once per stack (about a minute and a half) instead")
    parser.add_argument("--report", help="also write the table and the samples here (markdown; .json beside it)")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder (log, records, ledgers)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    for needed in ("app/ai-brivane", "tests/e2e/brivane-fake-service"):
        if not os.access(os.path.join(build, needed), os.X_OK):
            raise SystemExit(f"{needed} is not built in {build}")
    home = tempfile.mkdtemp(prefix="brivane-soak-")
    soak = Soak(build, args.minutes, home, args.segment, args.tour)
    length = "the tour" if args.tour else f"{args.minutes:g} minutes"
    status = soak.run()
    checks, expected, ledgers = soak.verdict(status)
    table = summary_table(soak, checks, expected, ledgers)
    passed = all(ok for _, ok, _ in checks)
    print()
    print(table)
    print()
    print(f"soak: {'PASS' if passed else 'FAIL'} ({build}, {length}, {soak.duration:.0f} s)")
    if args.report:
        with open(args.report, "w") as f:
            f.write(f"# Soak run, {time.strftime('%Y-%m-%d %H:%M')}, {length}, {build}\n\n")
            f.write(table + "\n\n" + f"soak: {'PASS' if passed else 'FAIL'}\n")
        with open(os.path.splitext(args.report)[0] + ".json", "w") as f:
            json.dump({"samples": soak.samples, "reconnects": soak.reconnects, "segments": soak.segment_log,
                       "faults": [fault.as_json(soak.started) for fault in soak.faults], "expected_usd": expected,
                       "ledger_usd": ledgers, "checks": checks}, f, indent=1)
    if args.keep or not passed:
        print(f"soak: the run's files are in {home}")
    else:
        shutil.rmtree(home, ignore_errors=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
