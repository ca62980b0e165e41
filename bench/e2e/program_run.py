"""Pieces shared by the scripts that run the built ai-brivane as a process inside the test
environment (scripts/test-env.sh): the X display, the audio devices as the program numbers
them, the stand-alone fake provider service, and /proc readings."""

import ctypes
import os
import select
import subprocess
import sys
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------------------------------------
# X display (Xlib through ctypes)

class XDisplay:
    SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
    MAP_NOTIFY = 19

    def __init__(self):
        self.x = ctypes.cdll.LoadLibrary("libX11.so.6")
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XDefaultRootWindow",):
            getattr(x, name).restype = ctypes.c_ulong
            getattr(x, name).argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XDefaultScreen.argtypes = [ctypes.c_void_p]
        x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                          ctypes.c_ulong]
        x.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("no X display (run inside scripts/test-env.sh)")
        self.root = x.XDefaultRootWindow(self.display)
        self.painter = 0

    def _property(self, window, name):
        atom = self.x.XInternAtom(self.display, name.encode(), 0)
        actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
        items, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.display, window, atom, 0, 1024, 0, 0, ctypes.byref(actual_type),
                                     ctypes.byref(actual_format), ctypes.byref(items), ctypes.byref(after),
                                     ctypes.byref(data)) != 0 or not data.value:
            return None
        try:
            if actual_format.value == 8:
                return ctypes.string_at(data.value, items.value)
            if actual_format.value == 32 and items.value > 0:
                return ctypes.cast(data.value, ctypes.POINTER(ctypes.c_long))[0]
            return None
        finally:
            self.x.XFree(data)

    def watch_maps(self):
        self.x.XSelectInput(self.display, self.root, self.SUBSTRUCTURE_NOTIFY_MASK)
        self.x.XSync(self.display, 0)

    def wait_for_window(self, title, pid, timeout_seconds):
        """Monotonic time at which a top-level window of `pid` titled `title` was mapped."""
        deadline = time.monotonic() + timeout_seconds
        event = (ctypes.c_long * 24)()
        fd = self.x.XConnectionNumber(self.display)
        while time.monotonic() < deadline:
            while self.x.XPending(self.display):
                self.x.XNextEvent(self.display, event)
                now = time.monotonic()
                if event[0] & 0xFFFFFFFF != self.MAP_NOTIFY:
                    continue
                window = event[5] & 0xFFFFFFFFFFFFFFFF
                name = self._property(window, "_NET_WM_NAME") or self._property(window, "WM_NAME")
                if name == title.encode() and self._property(window, "_NET_WM_PID") == pid:
                    return now
            select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        return None

    def paint(self, rgb):
        """Covers the whole screen with one colour (the 'game')."""
        if not self.painter:
            screen = self.x.XDefaultScreen(self.display)
            self.painter = self.x.XCreateSimpleWindow(
                self.display, self.root, 0, 0, self.x.XDisplayWidth(self.display, screen),
                self.x.XDisplayHeight(self.display, screen), 0, 0, rgb)
            self.x.XMapRaised(self.display, self.painter)
        self.x.XSetWindowBackground(self.display, self.painter, rgb)
        self.x.XClearWindow(self.display, self.painter)
        self.x.XRaiseWindow(self.display, self.painter)
        self.x.XSync(self.display, 0)

    def remove_painter(self):
        if self.painter:
            self.x.XDestroyWindow(self.display, self.painter)
            self.x.XSync(self.display, 0)
            self.painter = 0


# ---------------------------------------------------------------------------------------------
# Audio devices as the program numbers them (PortAudio's list)

def device_id(name, kind):
    """Runs in a child process so that this process keeps no audio connection open."""
    code = ("import ctypes,sys\n"
            "class I(ctypes.Structure):\n"
            "    _fields_=[('v',ctypes.c_int),('name',ctypes.c_char_p),('h',ctypes.c_int),('i',ctypes.c_int),('o',ctypes.c_int)]\n"
            "pa=ctypes.cdll.LoadLibrary('libportaudio.so.2')\n"
            "pa.Pa_GetDeviceInfo.restype=ctypes.POINTER(I)\n"
            "pa.Pa_Initialize()\n"
            "for n in range(pa.Pa_GetDeviceCount()):\n"
            "    d=pa.Pa_GetDeviceInfo(n).contents\n"
            "    if d.name.decode(errors='replace')==sys.argv[1] and (d.i if sys.argv[2]=='input' else d.o)>0:\n"
            "        print(n); break\n"
            "pa.Pa_Terminate()\n")
    out = subprocess.run([sys.executable, "-c", code, name, kind], capture_output=True, text=True, timeout=60)
    value = out.stdout.strip().splitlines()
    if not value:
        raise SystemExit(f"audio device {name} ({kind}) not found")
    return value[-1]


# ---------------------------------------------------------------------------------------------
# The fake provider service (tests/e2e/fake_service/fake_service_main.cpp)

class FakeService:
    def __init__(self, build, provider, record, extra_args=()):
        self.provider = provider
        self.process = subprocess.Popen([os.path.join(build, "tests/e2e/brivane-fake-service"), provider,
                                         "--record", record, *extra_args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.url = self.process.stdout.readline().split()[1]
        self.ca = self.process.stdout.readline().split()[1]
        # The Gemini fake also serves the text-generation endpoint of the end-of-session summary.
        self.text_url = self.process.stdout.readline().split()[1] if provider == "gemini" else None

    def ask(self, line):
        """Sends one command; returns the answer's words (["ok", t, ...] or ["failed", ...])."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().rstrip("\n").split(" ", 2)

    def command(self, line):
        """Sends one command that must succeed; returns the monotonic time just before it acted."""
        answer = self.ask(line)
        if not answer or answer[0] != "ok":
            raise SystemExit(f"fake service: {' '.join(answer)}")
        return float(answer[1])

    def close(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# ---------------------------------------------------------------------------------------------
# /proc

def process_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
