"""Drives vantor-agent through its standard input and output, and the X server beside it.

Every wait has a deadline, so a broken agent fails a test instead of hanging it. Run under
scripts/desktop, which provides DISPLAY and the session bus.
"""

import ctypes
import ctypes.util
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

# Generous: the suite also runs under sanitizers on a loaded two-core machine.
READ_TIMEOUT = 10.0
EXIT_TIMEOUT = 15.0


def agent_path():
    """The agent binary: --agent PATH on the command line (removed from sys.argv), else
    the VANTOR_AGENT environment variable."""
    for i, arg in enumerate(sys.argv):
        if arg == "--agent" and i + 1 < len(sys.argv):
            path = sys.argv[i + 1]
            del sys.argv[i : i + 2]
            os.environ["VANTOR_AGENT"] = path
            return path
        if arg.startswith("--agent="):
            path = arg.split("=", 1)[1]
            del sys.argv[i]
            os.environ["VANTOR_AGENT"] = path
            return path
    path = os.environ.get("VANTOR_AGENT")
    if not path:
        sys.exit("harness: give the agent binary with --agent PATH or VANTOR_AGENT")
    return path


def encode(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def agent_env(**overrides):
    """The test's environment with the agent's dry-run variable removed, then overrides
    applied (a value of None removes the variable)."""
    env = dict(os.environ)
    env.pop("VANTOR_AGENT_INPUT_DRY_RUN", None)
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def end_process(proc, grace=10):
    """Asks a child to end, then makes it; returns once it is gone."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class AgentError(AssertionError):
    pass


class Agent:
    """One agent process in server mode (no positional arguments unless given).

    The agent leads a process group of its own so that the test can check that nothing it
    started outlives it, and so that clean-up can stop all of it.
    """

    def __init__(self, args=(), env=None, path=None, cwd=None):
        self.path = path or agent_path()
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [self.path, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.stderr_file,
            env=env if env is not None else agent_env(),
            process_group=0,
            cwd=cwd,
        )
        self.pid = self.proc.pid
        self._buf = b""
        self._eof = False

    # -- writing

    def send_raw(self, data):
        """Writes bytes as they are; the caller supplies any line feed."""
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, obj):
        self.send_raw(encode(obj) + b"\n")

    def close_stdin(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def close_stdout(self):
        if self.proc.stdout and not self.proc.stdout.closed:
            self.proc.stdout.close()

    # -- reading

    def read_line(self, timeout=READ_TIMEOUT):
        """The next line of standard output without its line feed, as bytes; None at end of
        output. Fails when no complete line arrives in time."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buf:
            if self._eof:
                if self._buf:
                    raise AgentError(f"output ended inside a line: {self._buf[:200]!r}")
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise AgentError(
                    f"no line from the agent within {timeout} s; partial {self._buf[:200]!r}; "
                    f"stderr: {self.stderr()[-2000:]!r}"
                )
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                # As much as the agent's pipe holds: a screenshot's reply in one read.
                chunk = os.read(fd, 1 << 20)
                if chunk:
                    self._buf += chunk
                else:
                    self._eof = True
        line, self._buf = self._buf.split(b"\n", 1)
        return line

    def read_json(self, timeout=READ_TIMEOUT):
        """The next line parsed as one JSON object; fails at end of output or on a line that
        is not a JSON object."""
        line = self.read_line(timeout)
        if line is None:
            raise AgentError(f"output ended; stderr: {self.stderr()[-2000:]!r}")
        return parse_line(line)

    def read_ready(self):
        event = self.read_json()
        if event.get("event") != "ready":
            raise AgentError(f"first line is not the ready event: {event!r}")
        return event

    def request(self, obj, timeout=READ_TIMEOUT):
        """Sends one request and returns the next line as JSON (for strictly alternating use)."""
        self.send(obj)
        return self.read_json(timeout)

    def read_until_eof(self, timeout=READ_TIMEOUT):
        """Every remaining line (bytes) up to the end of output."""
        lines = []
        deadline = time.monotonic() + timeout
        while True:
            line = self.read_line(max(0.1, deadline - time.monotonic()))
            if line is None:
                return lines
            lines.append(line)

    # -- ending

    def wait(self, timeout=EXIT_TIMEOUT):
        """The exit status; kills the agent and fails when it does not end in time."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AgentError(f"agent did not exit within {timeout} s")

    def finish(self):
        """Closes standard input and returns (remaining output lines, exit status)."""
        self.close_stdin()
        lines = self.read_until_eof(EXIT_TIMEOUT)
        return lines, self.wait()

    def group_alive(self):
        try:
            os.killpg(self.pid, 0)
            return True
        except ProcessLookupError:
            return False

    def kill(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode(errors="replace")

    def close(self):
        """Clean-up whatever happened: nothing of the agent survives the test."""
        self.close_stdin()
        if self.proc.poll() is None:
            try:
                self.proc.wait(EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
        self.kill()
        if self.proc.stdout:
            self.proc.stdout.close()
        self.stderr_file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_for(what, probe, timeout=30.0, interval=0.05):
    """probe() every interval until it returns something true, and that value; fails after
    the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what} after {timeout} s")
        time.sleep(interval)


def parse_line(line):
    try:
        obj = json.loads(line)
    except (ValueError, UnicodeDecodeError) as e:
        raise AgentError(f"line is not JSON ({e}): {line[:300]!r}")
    if not isinstance(obj, dict):
        raise AgentError(f"line is not a JSON object: {line[:300]!r}")
    return obj


def run_once(args, env=None, timeout=EXIT_TIMEOUT, stdin=b""):
    """Runs the agent with command-line arguments; returns (status, stdout lines, stderr)."""
    proc = subprocess.run(
        [agent_path(), *args],
        input=stdin,
        capture_output=True,
        env=env if env is not None else agent_env(),
        timeout=timeout,
    )
    return proc.returncode, proc.stdout.splitlines(), proc.stderr.decode(errors="replace")


# -- the X server, seen from the test's side

class XServer:
    """A connection of the test's own to the X display, through libX11 and libXtst."""

    Button1Mask, Button2Mask, Button3Mask = 1 << 8, 1 << 9, 1 << 10

    def __init__(self):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        for name in ("XSync",):
            getattr(x11, name).argtypes = [ctypes.c_void_p, ctypes.c_int]
        for name in ("XCloseDisplay", "XGrabServer", "XUngrabServer", "XFlush"):
            getattr(x11, name).argtypes = [ctypes.c_void_p]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                              ctypes.c_ulong]
        self._x11, self._xtst = x11, xtst
        self.dpy = x11.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display; run under scripts/desktop")
        self.root = x11.XDefaultRootWindow(self.dpy)

    def close(self):
        if self.dpy:
            self._x11.XCloseDisplay(self.dpy)
            self.dpy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def query_pointer(self):
        """(root x, root y, button and modifier mask)."""
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy = (ctypes.c_int() for _ in range(4))
        mask = ctypes.c_uint()
        self._x11.XQueryPointer(self.dpy, self.root, ctypes.byref(root), ctypes.byref(child),
                                ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx),
                                ctypes.byref(wy), ctypes.byref(mask))
        return rx.value, ry.value, mask.value

    def move_pointer(self, x, y):
        """Moves the real pointer to root coordinates through XTest and waits until the
        server has done it."""
        self._xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self._x11.XSync(self.dpy, 0)

    def button(self, number, down):
        self._xtst.XTestFakeButtonEvent(self.dpy, number, 1 if down else 0, 0)
        self._x11.XSync(self.dpy, 0)

    def keys_down(self):
        """The keycodes the server has down now (XQueryKeymap)."""
        keys = (ctypes.c_char * 32)()
        self._x11.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self._x11.XQueryKeymap(self.dpy, keys)
        return [i * 8 + bit for i, byte in enumerate(keys.raw) for bit in range(8) if byte & (1 << bit)]

    def grab(self):
        """Holds the server for this connection alone: every other client's requests wait
        until ungrab(), which makes an agent command that talks to X stall on demand."""
        self._x11.XGrabServer(self.dpy)
        self._x11.XSync(self.dpy, 0)

    def ungrab(self):
        self._x11.XUngrabServer(self.dpy)
        self._x11.XSync(self.dpy, 0)


def primary_origin():
    """Root position of the primary monitor's top-left corner: the origin of the agent's
    global coordinates."""
    out = subprocess.run(["xrandr", "--listactivemonitors"], capture_output=True, text=True,
                         timeout=10).stdout
    first = None
    for line in out.splitlines()[1:]:
        # " 0: +*screen 1920/508x1080/286+0+0  screen"
        fields = line.split()
        if len(fields) < 3:
            continue
        geometry = fields[2]
        _, x, y = geometry.rsplit("+", 2)
        origin = (int(x), int(y))
        if "*" in fields[1]:
            return origin
        first = first or origin
    return first or (0, 0)


class WindowManager:
    """openbox on the test's display, for tests that need an EWMH window manager."""

    def __init__(self):
        self.proc = subprocess.Popen(["openbox", "--sm-disable"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     process_group=0)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            probe = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                   capture_output=True, text=True, timeout=10)
            if "window id" in probe.stdout:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("openbox did not start")

    def stop(self):
        end_process(self.proc)
        # Its EWMH root properties stay behind; a test without a window manager needs them gone.
        subprocess.run(["xprop", "-root", "-remove", "_NET_SUPPORTING_WM_CHECK"],
                       capture_output=True, timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
