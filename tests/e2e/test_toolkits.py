"""Accessibility on every toolkit, end to end: the real agent observes and operates small
fixtures of ours in GTK 4, Qt 5, Chromium, Firefox ESR and Swing, and real Debian
applications, each started after the agent turned accessibility on, under openbox, its window
away from the screen's corner. One class per toolkit, one application started per class:

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_toolkits.py Gtk4 --agent build/dev/bin/vantor-agent

What is true comes from the application itself (the fixtures print their state on standard
output, the page shows it in its title), from the X server (window origins), and from the
toolkit's own accessibility answers read in this process through libatspi where only the
toolkit knows (window-relative extents); never from the agent.
"""

import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Agent, WindowManager, agent_env  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "toolkits")
PAGE = "file://" + os.path.join(FIXTURES, "page.html")
PYTHON = "/usr/bin/python3"
# Browsers and LibreOffice take long to start on a loaded two-core machine.
START_TIMEOUT = 90.0
SNAPSHOT_TIMEOUT = 30.0
# Where the window under test goes: away from the screen's corner, where a frame in window
# coordinates taken for screen coordinates would land.
PLACE = (400, 300)
# A window of another application in that corner: a point there must never give an element of
# the application under test.
NEIGHBOUR = "320x200+20+20"
# GTK 4 draws with GL by default, which costs a core under Xvfb.
GTK4_ENV = {"GSK_RENDERER": "cairo"}


def wait_for(what, probe, timeout=START_TIMEOUT, interval=0.1):
    """Probes that walk a toolkit's tree are costly: they ask less often."""
    return harness.wait_for(what, probe, timeout, interval)


def run(*argv):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=20)


# -- the X server's answers

def client_rect(xid):
    """The window's own rectangle in root coordinates, or None once it is gone."""
    out = run("xwininfo", "-id", xid).stdout
    fields = {}
    for name in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
        m = re.search(rf"{name}:\s+(-?\d+)", out)
        if not m:
            return None
        fields[name] = int(m.group(1))
    return tuple(fields.values())


def window_title(xid):
    out = run("xdotool", "getwindowname", xid)
    return out.stdout.rstrip("\n") if out.returncode == 0 else None


def windows_of(pid):
    """Mapped top-level client windows of a process (the _NET_WM_PID it set)."""
    out = run("xdotool", "search", "--onlyvisible", "--pid", pid, "--name", "").stdout
    return [int(w) for w in out.split()]


def find_window(pattern, pid=None):
    """A mapped window whose title matches the pattern (of the process, when given)."""
    args = ["xdotool", "search", "--onlyvisible", "--name", pattern]
    ids = [int(w) for w in run(*args).stdout.split()]
    if pid is not None:
        ids = [w for w in ids if w in windows_of(pid)] or ([w for w in ids if pid_of_window(w) == pid])
    return ids[0] if ids else None


def pid_of_window(xid):
    m = re.search(r"= (\d+)", run("xprop", "-id", xid, "_NET_WM_PID").stdout)
    return int(m.group(1)) if m else None


def popup_windows():
    """Mapped override-redirect windows (menus and popovers): {xid: (x, y, w, h)}."""
    out = run("xwininfo", "-root", "-children").stdout
    found = {}
    for m in re.finditer(r"^\s+(0x[0-9a-f]+) .*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s", out, re.M):
        xid = int(m.group(1), 16)
        info = run("xwininfo", "-id", xid).stdout
        if "Override Redirect State: yes" in info and "IsViewable" in info:
            rect = client_rect(xid)
            if rect:
                found[xid] = rect
    return found


def popups_of(pid):
    """The application's mapped popup windows (menus), by the _NET_WM_PID its toolkit set."""
    return {xid: r for xid, r in popup_windows().items() if pid_of_window(xid) == pid}


def place(xid, x, y):
    """Moves a top-level window's frame to (x, y) and waits until X reports it there."""
    before = client_rect(xid)
    # Without --sync: xdotool waits for ever on a window that does not move (a maximised one).
    run("xdotool", "windowmove", xid, x, y)
    run("xdotool", "windowactivate", xid)

    def settled():
        rect = client_rect(xid)
        # The client sits inside the frame: at or just right of and below the given point.
        return rect if rect and x <= rect[0] <= x + 50 and y <= rect[1] <= y + 80 else None
    try:
        return wait_for(f"window {xid:#x} at {x},{y} (was {before})", settled, timeout=10)
    except AssertionError:
        return client_rect(xid)


def process_state(pid):
    """None while the process lives, else how it ended (from /proc, for processes not ours)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return "it is gone"
    return "it is a zombie" if state in ("Z", "X") else None


# -- the toolkit's own answers, read in this process

class Truth:
    """Accessibility answers of the application under test, straight from the toolkit through
    libatspi, for what only the toolkit knows: where it draws each widget relative to its window,
    and its states. Frames in root coordinates follow the toolkit's coordinate rules:

    - "screen": its screen extents are right (GTK 3, Qt 5).
    - "window": its window extents, less those of its top-level frame, plus the origin X gives
      that frame's window (Chromium, Firefox: window extents are relative to the window
      manager's frame there, which the frame's own window extents show).
    - "gtk4": GTK 4 answers window coordinates for both, relative to the window's content;
      a popover's children are placed as if its surface sat at the popover's own extents.
    """

    def __init__(self, pid, mode, xid):
        Atspi.init()
        self.pid, self.mode, self.xid = pid, mode, xid

    def application(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == self.pid:
                    app.clear_cache()
                    return app
            except gi.repository.GLib.Error:
                continue
        return None

    @staticmethod
    def children(node):
        try:
            count = node.get_child_count()
        except gi.repository.GLib.Error:
            return []
        out = []
        for i in range(min(count, 400)):
            try:
                child = node.get_child_at_index(i)
            except gi.repository.GLib.Error:
                continue
            if child is not None:
                out.append(child)
        return out

    def find_all(self, match, root=None, limit=5000):
        """Elements (breadth first) for which match(role name, name, element) holds."""
        root = root or self.application()
        found, todo, seen = [], [root] if root else [], 0
        while todo and seen < limit:
            node = todo.pop(0)
            seen += 1
            try:
                role, name = node.get_role_name(), node.get_name()
            except gi.repository.GLib.Error:
                continue
            if match(role, name, node):
                found.append(node)
            todo.extend(self.children(node))
        return found

    def find(self, role, name, root=None):
        found = self.find_all(lambda r, n, _e: r == role and n == name, root)
        return found[0] if found else None

    def wait_find(self, role, name, timeout=START_TIMEOUT):
        return wait_for(f"the toolkit to list {role} {name!r}", lambda: self.find(role, name), timeout, 0.3)

    @staticmethod
    def extents(node, kind):
        r = node.get_extents(kind)
        return (r.x, r.y, r.width, r.height)

    @staticmethod
    def ancestors(node):
        out = []
        try:
            parent = node.get_parent()
            while parent is not None and len(out) < 100:
                out.append(parent)
                parent = parent.get_parent()
        except gi.repository.GLib.Error:
            pass
        return out

    def frame(self, node):
        """Where the element is, in root coordinates."""
        if self.mode == "screen":
            return self.extents(node, Atspi.CoordType.SCREEN)
        x, y, w, h = self.extents(node, Atspi.CoordType.WINDOW)
        ancestors = self.ancestors(node)
        if self.mode == "gtk4":
            popover = next((a for a in ancestors if a.get_role() == Atspi.Role.MENU
                            and a.get_parent() is not None and a.get_parent().get_role() == Atspi.Role.MENU_ITEM), None)
            if popover is not None:
                px, py, pw, ph = self.extents(popover, Atspi.CoordType.WINDOW)
                surface = self.popup_surface(pw, ph)
                return (surface[0] + x - px, surface[1] + y - py, w, h)
        # The top level: the application's child.
        chain = [node] + ancestors
        apps = [i for i, a in enumerate(chain) if a.get_role() == Atspi.Role.APPLICATION]
        top = chain[apps[0] - 1] if apps and apps[0] > 0 else node
        tx, ty, tw, th = self.extents(top, Atspi.CoordType.WINDOW)
        ox, oy, ow, oh = client_rect(self.xid)
        if self.mode == "gtk4":
            # Client-side decorations: the X window is larger than the window by a margin all round.
            return (ox + (ow - tw) // 2 + x - tx, oy + (oh - th) // 2 + y - ty, w, h)
        return (ox + x - tx, oy + y - ty, w, h)

    def popup_surface(self, width, height):
        popups = [r for xid, r in popup_windows().items() if (r[2], r[3]) == (width, height)]
        if len(popups) != 1:
            raise AssertionError(f"no single popup window of {width}x{height} for the popover: {popup_windows()}")
        return popups[0]

    def states(self, node):
        states = node.get_state_set()
        return {s for s in (Atspi.StateType.SENSITIVE, Atspi.StateType.ENABLED, Atspi.StateType.CHECKED,
                            Atspi.StateType.FOCUSED, Atspi.StateType.SHOWING) if states.contains(s)}


# -- the applications under test

class Application:
    """A program the test started, in a process group of its own. Its standard output, when
    read, is collected line by line ("KIND {json}") by a thread."""

    def __init__(self, argv, env=None, read_stdout=False):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE if read_stdout else subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env, process_group=0)
        self.pid = self.proc.pid
        self.lines = queue.Queue()
        self.state = {}
        if read_stdout:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            kind, _, body = raw.decode(errors="replace").strip().partition(" ")
            try:
                self.lines.put((kind, json.loads(body) if body else None))
            except ValueError:
                self.lines.put((kind, body))

    def death(self):
        """None while it runs, else how it ended."""
        if self.pid != self.proc.pid:
            return process_state(self.pid)
        status = self.proc.poll()
        if status is None:
            return None
        if status < 0:
            return f"killed by {signal.Signals(-status).name}"
        return f"exited with status {status}"

    def wait_line(self, match, what, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            try:
                kind, body = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"the application never reported {what} (state {self.state}; "
                                     f"{self.death() or 'running'})") from None
            if kind == "STATE":
                self.state = body
            if match(kind, body):
                return body

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def stop(self):
        group = self.proc.pid
        for pid in {self.pid} - {group}:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.killpg(group, signal.SIGCONT)
            os.killpg(group, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream:
                stream.close()


# -- the cases

class ToolkitCase:
    """One application per class, started once after the agent turned accessibility on, with
    one agent for all its cases. Every command to the agent is followed by a check that the
    application still runs; a case that finds it dead starts it again for the next one."""

    title = None          # the window title of the application under test (a regular expression)
    truth_mode = "screen"
    place_at = PLACE
    timings = {}

    @classmethod
    def setUpClass(cls):
        # Class clean-ups run also when setting up fails half way.
        started = time.monotonic()
        cls.origin = harness.primary_origin()
        cls.manager = WindowManager()
        cls.addClassCleanup(cls.manager.stop)
        cls.scratch = tempfile.mkdtemp(prefix="vantor-toolkits-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, ignore_errors=True)
        cls.neighbour = subprocess.Popen(["xmessage", "-geometry", NEIGHBOUR, "-title", "Neighbour", "neighbour"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, process_group=0)
        cls.addClassCleanup(harness.end_process, cls.neighbour)
        cls.agent = Agent(env=cls.agent_environment())
        cls.addClassCleanup(cls.agent.close)
        cls.agent.read_ready()
        cls.next_id = 0
        granted = cls.agent.request({"id": "permission", "cmd": "request_permission"})
        if granted.get("granted") is not True:
            raise AssertionError(f"request_permission did not turn accessibility on: {granted}")
        cls.neighbour_xid = wait_for("the neighbour's window", lambda: find_window("^Neighbour$"), 20)
        cls.app = None
        cls.addClassCleanup(lambda: cls.app and cls.app.stop())
        cls.launch()
        cls.timings["start"] = time.monotonic() - started

    @classmethod
    def agent_environment(cls):
        return agent_env()

    @classmethod
    def launch(cls):
        """Starts the application and waits until its window is placed and the toolkit lists
        what the cases need."""
        cls.app = cls.start()
        cls.xid = wait_for(f"a window titled {cls.title!r}", lambda: cls.app.death() is None and find_window(
            cls.title, cls.app.pid), START_TIMEOUT)
        cls.on_window()
        cls.window_rect = place(cls.xid, *cls.place_at)
        if not cls.window_rect or cls.window_rect[0] < cls.place_at[0] or cls.window_rect[1] < cls.place_at[1]:
            raise AssertionError(f"the window is not away from the screen's corner: {cls.window_rect}")
        cls.truth = Truth(cls.app.pid, cls.truth_mode, cls.xid)
        cls.wait_ready()

    @classmethod
    def start(cls):
        raise NotImplementedError

    @classmethod
    def on_window(cls):
        """Called as soon as the window is mapped, before anything else asks the toolkit."""

    @classmethod
    def wait_ready(cls):
        """Waits until the toolkit lists what the cases need."""

    def setUp(self):
        self.started = time.monotonic()
        death = self.app.death()
        if death:
            self.app.stop()
            type(self).launch()

    def tearDown(self):
        self.timings[self.id().rsplit(".", 1)[1]] = time.monotonic() - self.started

    # -- talking to the agent

    def request(self, cmd, timeout=harness.READ_TIMEOUT, **params):
        type(self).next_id += 1
        reply = self.agent.request({"id": self.next_id, "cmd": cmd, **params}, timeout=timeout)
        self.assertEqual(reply.get("id"), self.next_id, reply)
        death = self.app.death()
        if death:
            self.fail(f"the application died after {cmd} {json.dumps(params)}: {death}; the reply was "
                      f"{clip(reply)}")
        return reply

    def call(self, cmd, timeout=harness.READ_TIMEOUT, **params):
        reply = self.request(cmd, timeout=timeout, **params)
        self.assertTrue(reply.get("ok"), f"{cmd} {json.dumps(params)} failed: {reply}")
        return reply

    def snapshot(self, **params):
        return self.call("ax_snapshot", timeout=SNAPSHOT_TIMEOUT, pid=self.app.pid, **params)

    def global_rect(self, rect):
        x, y, w, h = rect
        return {"x": x - self.origin[0], "y": y - self.origin[1], "width": w, "height": h}

    def centre(self, rect):
        x, y, w, h = rect
        return x + w // 2 - self.origin[0], y + h // 2 - self.origin[1]


def clip(reply, limit=1500):
    text = json.dumps(reply)
    return text if len(text) <= limit else text[:limit] + "..."


def listing(reply):
    """The nodes' roles and titles, and whether the walk was complete."""
    nodes = [(n.get("role"), n.get("title")) for n in reply.get("nodes", [])]
    return (f"{len(nodes)} nodes in {reply.get('elapsedMs')} ms, truncated {reply.get('truncated')}, "
            f"window {reply.get('window')}: {nodes[:200]}")


class Problems:
    """Checks of one case that each report, so one failure does not hide the others."""

    def __init__(self, case):
        self.case, self.found = case, []

    def expect(self, condition, message):
        if not condition:
            self.found.append(message)
        return condition

    def done(self):
        if self.found:
            self.case.fail("\n".join(f"- {m}" for m in self.found))


class FixtureChecks(ToolkitCase):
    """The checks every fixture passes: a button "Press me", a check box "Check me", an
    insensitive button "Disabled" and a text field "Name", whose state the application reports
    itself (state()/wait_state()); a menu bar with File: New, Quit where the toolkit has one."""

    # key: (the agent's role, title; the toolkit's role name, name)
    widgets = {
        "press": ("AXButton", "Press me", "push button", "Press me"),
        "check": ("AXCheckBox", "Check me", "check box", "Check me"),
        "disabled": ("AXButton", "Disabled", "push button", "Disabled"),
        "entry": ("AXTextField", "Name", "text", "Name"),
    }
    @classmethod
    def wait_ready(cls):
        # Until a browser has laid out its page, it gives its elements extents of -1.
        for _, _, role, name in cls.widgets.values():
            wait_for(f"the toolkit to list {role} {name!r} with its extents", lambda: (
                lambda e: e is not None and cls.truth.extents(e, Atspi.CoordType.WINDOW)[2] > 0)(
                cls.truth.find(role, name)), START_TIMEOUT, 0.3)

    def state(self):
        return self.app.state

    def wait_state(self, key, value, timeout=10):
        if self.app.state.get(key) == value:
            return self.app.state
        return self.app.wait_line(lambda kind, body: kind == "STATE" and body.get(key) == value,
                                  f"{key} = {value!r}", timeout)

    def node(self, reply, key):
        role, title = self.widgets[key][:2]
        return next((n for n in reply["nodes"] if n.get("role") == role and n.get("title") == title), None)

    def true_frame(self, key):
        _, _, role, name = self.widgets[key]
        return self.truth.frame(self.truth.wait_find(role, name, 10))

    def snapshot_with_widgets(self, *keys):
        reply = self.snapshot()
        missing = [self.widgets[k][:2] for k in keys or self.widgets if self.node(reply, k) is None]
        self.assertFalse(missing, f"the snapshot lacks {missing}: truncated {reply.get('truncated')}, "
                                  f"nodes {listing(reply)}")
        return reply

    # -- the checks

    def test_snapshot_lists_the_window_and_its_widgets(self):
        reply = self.snapshot()
        p = Problems(self)
        window = reply.get("window") or {}
        p.expect(re.search(self.title, window.get("title", "")), f"window {window} is not titled {self.title!r}")
        rect = client_rect(self.xid)
        p.expect(window.get("frame") == self.global_rect(rect),
                 f"window frame {window.get('frame')}, X has the window at {self.global_rect(rect)}")
        for key, (role, title, _, _) in self.widgets.items():
            p.expect(self.node(reply, key) is not None, f"no {role} {title!r} in {listing(reply)}")
        p.expect(reply.get("truncated") is False or len(reply["nodes"]) >= 600,
                 f"truncated {reply.get('truncated')} with {len(reply['nodes'])} nodes in {reply.get('elapsedMs')} ms")
        p.done()

    def test_frames_are_where_the_toolkit_draws(self):
        reply = self.snapshot()
        p = Problems(self)
        for key, (role, title, _, _) in self.widgets.items():
            truth = self.global_rect(self.true_frame(key))
            if not p.expect(self.node(reply, key), f"no {role} {title!r} in the snapshot ({len(reply['nodes'])} "
                                                   f"nodes, truncated {reply.get('truncated')})"):
                continue
            p.expect(self.node(reply, key).get("frame") == truth,
                     f"{role} {title!r}: frame {self.node(reply, key).get('frame')}, the toolkit draws it at {truth}")
        p.done()

    def test_enabled_follows_sensitivity(self):
        reply = self.snapshot()
        p = Problems(self)
        for key, (role, title, _, _) in self.widgets.items():
            node = self.node(reply, key)
            if not p.expect(node, f"no {role} {title!r} in the snapshot ({len(reply['nodes'])} nodes, "
                                  f"truncated {reply.get('truncated')})"):
                continue
            expected = False if key == "disabled" else None
            p.expect(node.get("enabled") == expected, f"{role} {title!r}: enabled {node.get('enabled')!r}, "
                                                      f"expected {'false' if expected is False else 'absent'}: {node}")
        p.done()

    def test_element_at_each_widget_is_that_widget(self):
        p = Problems(self)
        for key, (role, title, _, _) in self.widgets.items():
            x, y = self.centre(self.true_frame(key))
            hit = self.call("ax_at", x=x, y=y)["element"] or {}
            p.expect((hit.get("role"), hit.get("title"), hit.get("pid")) == (role, title, self.app.pid),
                     f"ax_at {x},{y} (the centre of {role} {title!r}) gave {clip(hit, 400)}")
        # A point over another application's window.
        nx, ny, nw, nh = client_rect(self.neighbour_xid)
        x, y = self.centre((nx, ny, nw, nh))
        hit = self.call("ax_at", x=x, y=y)["element"]
        p.expect(hit is None or hit.get("pid") != self.app.pid,
                 f"ax_at {x},{y}, over the neighbour's window, gave an element of the application: {clip(hit, 400)}")
        p.done()

    def click_into_the_field(self):
        x, y = self.centre(self.true_frame("entry"))
        self.call("click", x=x, y=y)
        self.wait_focus_reported()

    def wait_focus_reported(self):
        self.wait_state("focus", "entry")

    def test_focused_after_a_click_into_the_field(self):
        self.click_into_the_field()
        role, title = self.widgets["entry"][:2]
        last = {}

        def focused():
            nonlocal last
            last = self.call("ax_focused")
            element = last.get("element") or {}
            return (element.get("role"), element.get("title"), element.get("pid")) == (role, title, self.app.pid)
        try:
            wait_for("ax_focused to name the field", focused, 5, 0.2)
        except AssertionError:
            self.fail(f"after a click into {role} {title!r}, ax_focused gave {clip(last)}")
        frame = last["element"].get("frame")
        self.assertEqual(frame, self.global_rect(self.true_frame("entry")), last)

    def test_typed_text_reads_back(self):
        self.click_into_the_field()
        before = self.state().get("text", "")
        typed = "typed 42"
        self.call("type", text=typed)
        self.wait_state("text", before + typed)
        # The window reads in full after typing as before.
        self.snapshot_with_widgets()

    def test_press_a_button(self):
        node = self.node(self.snapshot_with_widgets("press"), "press")
        before = self.state().get("presses", 0)
        acted = self.call("ax_act", ref=node["ref"], action="press")
        self.assertEqual(acted.get("frame"), node.get("frame"), acted)
        self.wait_state("presses", before + 1)

    def test_press_a_check_box(self):
        node = self.node(self.snapshot_with_widgets("check"), "check")
        before = bool(self.state().get("checked"))
        self.call("ax_act", ref=node["ref"], action="press")
        self.wait_state("checked", not before)
        again = self.node(self.snapshot_with_widgets("check"), "check")
        self.assertEqual(again.get("value"), "0" if before else "1", again)


class MenuChecks:
    """For fixtures with a menu bar: File with New and Quit; the application reports whether
    the menu is open (state "menu")."""

    menu = None  # (the toolkit's role name of the menu-bar item, its name, the item names)

    def test_open_menu_items_listed_and_hit(self):
        bar_role, bar_name, items = self.menu
        p = Problems(self)
        reply = self.snapshot(menuBar=True)
        bar = [n for n in reply["nodes"] if n.get("menuBar")]
        item = next((n for n in bar if n.get("title") == bar_name), None)
        opened = False
        if p.expect(item is not None, f"menuBar: true lists {[(n['role'], n.get('title')) for n in bar]}, "
                                      f"no {bar_name!r}"):
            p.expect("enabled" not in item, f"the menu-bar item {bar_name!r} is reported disabled: {clip(item, 300)}")
            acted = self.request("ax_act", ref=item["ref"], action="press")
            p.expect(acted.get("ok"), f"press on {bar_name!r} failed: {acted}")
            try:
                self.wait_menu(True)
                opened = True
            except AssertionError as e:
                p.expect(False, f"press on the menu-bar item {bar_name!r} ({clip(item, 300)}) did not open it: {e}")
        if not opened:
            x, y = self.centre(self.truth.frame(self.truth.wait_find(bar_role, bar_name, 10)))
            run("xdotool", "mousemove", x + self.origin[0], y + self.origin[1], "click", "1")
            self.wait_menu(True)
        try:
            open_reply = self.snapshot()
            for name in items:
                node = next((n for n in open_reply["nodes"] if n.get("role") == "AXMenuItem"
                             and n.get("title") == name), None)
                if not p.expect(node is not None, f"the open menu's item {name!r} is not in the snapshot: "
                                                  f"{listing(open_reply)}"):
                    continue
                truth = self.truth.frame(self.truth.wait_find("menu item", name, 10))
                p.expect(node.get("frame") == self.global_rect(truth),
                         f"menu item {name!r}: frame {node.get('frame')}, the toolkit draws it at "
                         f"{self.global_rect(truth)}")
                x, y = self.centre(truth)
                hit = self.call("ax_at", x=x, y=y)["element"] or {}
                p.expect((hit.get("role"), hit.get("title"), hit.get("pid")) == ("AXMenuItem", name, self.app.pid),
                         f"ax_at {x},{y} (the centre of menu item {name!r}) gave {clip(hit, 400)}")
        finally:
            run("xdotool", "key", "Escape")
            self.wait_menu(False)
        p.done()

    def wait_menu(self, is_open):
        self.wait_state("menu", is_open, 5)


class PopupMenuChecks(MenuChecks):
    """For applications that do not report their menu: an open menu is a popup window of the
    application's on the X server."""

    def wait_menu(self, is_open):
        wait_for(f"the menu {'open' if is_open else 'closed'}",
                 lambda: bool(popups_of(self.app.pid)) == is_open, 5)


class ControlledFixture(FixtureChecks):
    """A fixture of ours driven through its standard input: it can be kept busy."""

    def full(self, reply):
        """Whether the reply holds every element of the idle application's snapshot."""
        def members(r):
            return [(n.get("role"), n.get("title"), json.dumps(n.get("frame"))) for n in r.get("nodes", [])]
        have = members(reply)
        return all(have.count(m) >= self.baseline.count(m) for m in set(self.baseline))

    def idle_snapshot(self):
        # The case before may have left the application marked as stopped for a while.
        replies = []
        wait_for("a complete snapshot of the idle application", lambda: (
            lambda r: replies.append(r) or (r["nodes"] and r.get("truncated") is False))(self.snapshot()), 10, 0.5)
        reply = replies[-1]
        missing = [self.widgets[k][:2] for k in self.widgets if self.node(reply, k) is None]
        self.assertFalse(missing, f"the idle application's snapshot lacks {missing}: {listing(reply)}")
        self.baseline = [(n.get("role"), n.get("title"), json.dumps(n.get("frame"))) for n in reply["nodes"]]

    def test_busy_application(self):
        # A snapshot that runs out of time on a busy window says so; the one after it must
        # not claim a complete empty tree; once the application is idle, the next is full.
        self.idle_snapshot()
        p = Problems(self)
        self.app.send("busy 3")
        self.app.wait_line(lambda kind, _b: kind == "BUSY", "BUSY", 10)
        for attempt in ("first", "second"):
            reply = self.snapshot(timeoutMs=500)
            p.expect(self.full(reply) or reply.get("truncated") is True,
                     f"{attempt} snapshot of the busy application: {len(reply['nodes'])} of {len(self.baseline)} "
                     f"nodes, truncated {reply.get('truncated')}, window {reply.get('window')}")
        self.app.wait_line(lambda kind, _b: kind == "IDLE", "IDLE", 10)
        reply = self.snapshot()
        p.expect(self.full(reply), f"after the application was idle again: {len(reply['nodes'])} of "
                                   f"{len(self.baseline)} nodes, truncated {reply.get('truncated')}")
        p.done()

    def test_stopped_then_continued_application(self):
        self.idle_snapshot()
        p = Problems(self)
        os.kill(self.app.pid, signal.SIGSTOP)
        try:
            reply = self.snapshot(timeoutMs=300)
            p.expect(self.full(reply) or reply.get("truncated") is True,
                     f"snapshot of the stopped application: {len(reply['nodes'])} of {len(self.baseline)} nodes, "
                     f"truncated {reply.get('truncated')}")
        finally:
            os.kill(self.app.pid, signal.SIGCONT)
        reply = self.snapshot()
        p.expect(self.full(reply), f"the first snapshot after SIGCONT: {len(reply['nodes'])} of {len(self.baseline)} "
                                   f"nodes, truncated {reply.get('truncated')}, in {reply.get('elapsedMs')} ms")
        p.done()


def known_gap(test):
    """A check the agent does not meet yet on one toolkit: expected to fail there, so the
    day it passes the suite says so."""

    def check(self):
        return test(self)

    return unittest.expectedFailure(check)


class Gtk4(MenuChecks, ControlledFixture, unittest.TestCase):
    # Not met: GTK 4.8 gives a check button and a menu-bar item no action to press (the
    # menu check still lists and hits the items of the menu opened by a click).
    test_press_a_check_box = known_gap(FixtureChecks.test_press_a_check_box)
    test_open_menu_items_listed_and_hit = known_gap(MenuChecks.test_open_menu_items_listed_and_hit)

    title = "^Toolkit GTK 4$"
    truth_mode = "gtk4"
    menu = ("menu item", "File", ("New", "Quit"))

    @classmethod
    def start(cls):
        app = Application([PYTHON, os.path.join(FIXTURES, "gtk4_fixture.py")], env=agent_env(**GTK4_ENV),
                          read_stdout=True)
        app.wait_line(lambda kind, _b: kind == "READY", "READY")
        return app


class Qt5(MenuChecks, ControlledFixture, unittest.TestCase):
    title = "^Toolkit Qt 5$"
    truth_mode = "screen"
    menu = ("menu item", "File", ("New", "Quit"))

    @classmethod
    def start(cls):
        app = Application([PYTHON, os.path.join(FIXTURES, "qt5_fixture.py")], env=agent_env(), read_stdout=True)
        app.wait_line(lambda kind, _b: kind == "READY", "READY")
        return app


class TitledFixture(FixtureChecks):
    """A fixture that shows its state in its window title:
    "<name> presses=N checked=true|false text=TEXT"."""

    def state(self):
        title = window_title(self.xid) or ""
        m = re.search(r"presses=(\d+) checked=(true|false) text=(.*?)(?: [-\u2014] [^-\u2014]*)?$", title)
        if not m:
            return {}
        return {"presses": int(m.group(1)), "checked": m.group(2) == "true", "text": m.group(3)}

    def wait_state(self, key, value, timeout=10):
        try:
            return wait_for(f"{key} = {value!r} in the window title", lambda: self.state().get(key) == value,
                            timeout, 0.05)
        except AssertionError:
            self.fail(f"the application never showed {key} = {value!r}: its title is {window_title(self.xid)!r}")

    def wait_focus_reported(self):
        pass  # the page does not report focus; ax_focused is polled


class Browser(TitledFixture):
    """A local page in a browser. The first snapshot is taken as soon as the window is up."""

    title = "^Toolkit Page "
    truth_mode = "window"
    first = None

    @classmethod
    def on_window(cls):
        cls.next_id += 1
        cls.first = cls.agent.request({"id": cls.next_id, "cmd": "ax_snapshot", "pid": cls.app.pid},
                                      timeout=SNAPSHOT_TIMEOUT)

    def test_first_snapshot_after_start_is_complete_or_says_so(self):
        reply = self.first
        self.assertTrue(reply.get("ok"), reply)
        complete = all(self.node(reply, k) is not None and self.node(reply, k).get("frame") for k in self.widgets)
        self.assertTrue(complete or reply.get("truncated") is True,
                        f"the first snapshot lacks web content ({listing(reply)}) and says truncated "
                        f"{reply.get('truncated')}")


class Chromium(Browser, unittest.TestCase):
    widgets = dict(FixtureChecks.widgets, entry=("AXTextField", "Name", "entry", "Name"))

    @classmethod
    def start(cls):
        profile = os.path.join(cls.scratch, "chromium")
        return Application(["chromium", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            f"--user-data-dir={profile}",
                            "--window-size=700,420", PAGE], env=agent_env())


FIREFOX_PREFS = """
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
user_pref("app.normandy.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.ping-centre.telemetry", false);
"""


class Firefox(Browser, unittest.TestCase):
    widgets = dict(FixtureChecks.widgets, entry=("AXTextField", "Name", "entry", "Name"))

    @classmethod
    def start(cls):
        profile = os.path.join(cls.scratch, "firefox")
        os.makedirs(profile)
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.write(FIREFOX_PREFS)
        return Application(["firefox-esr", "--profile", profile, "--no-remote", "--new-instance",
                            "-width", "700", "-height", "420", PAGE], env=agent_env())


class Launched(Application):
    """An application the agent launched (open_app): in a session of its own, not our child."""

    def __init__(self, pid):
        self.pid, self.proc, self.state = pid, None, {}
        self.lines = queue.Queue()

    def death(self):
        return process_state(self.pid)

    def stop(self):
        for sig in (signal.SIGCONT, signal.SIGKILL):
            try:
                os.killpg(self.pid, sig)
            except ProcessLookupError:
                pass
        wait_for(f"process {self.pid} to end", lambda: process_state(self.pid), 10)


class A11yMenuChecks(MenuChecks):
    """For applications that report nothing of their menu and draw it inside their window:
    the menu is open while the toolkit shows its first item."""

    def wait_menu(self, is_open):
        first = self.menu[2][0]

        def showing():
            items = self.truth.find_all(lambda r, n, _e: r == "menu item" and n == first)
            return any(Atspi.StateType.SHOWING in self.truth.states(e) for e in items) == is_open
        wait_for(f"the menu {'open' if is_open else 'closed'}", showing, 5, 0.2)


class Swing(A11yMenuChecks, TitledFixture, unittest.TestCase):
    """Our Swing fixture (SwingFixture.java, its launcher script and desktop entry), opened
    through the agent's open_app, which starts Java with the accessibility bridge. It shows its
    state in its title."""

    title = "^Toolkit Swing "
    truth_mode = "screen"
    menu = ("menu", "File", ("New", "Quit"))
    entry_id = "com.vantor.ToolkitSwing"
    # The fixture has no insensitive button yet.
    widgets = {
        "press": ("AXButton", "Press me", "push button", "Press me"),
        "check": ("AXCheckBox", "Check me", "check box", "Check me"),
        "entry": ("AXTextField", "Type here", "text", "Type here"),
    }

    @classmethod
    def agent_environment(cls):
        data = os.path.join(cls.scratch, "data")
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(os.path.join(data, "bin"))
        with open(os.path.join(data, "applications", cls.entry_id + ".desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Toolkit Swing\n"
                    f"Exec=vantor-swing-fixture --title \"Toolkit Swing\" --state-in-title --at {PLACE[0]},{PLACE[1]}\n")
        os.symlink(os.path.join(FIXTURES, "vantor-swing-fixture"), os.path.join(data, "bin", "vantor-swing-fixture"))
        return agent_env(XDG_DATA_HOME=data, PATH=os.path.join(data, "bin") + ":" + os.environ.get("PATH", ""))

    @classmethod
    def start(cls):
        cls.next_id += 1
        reply = cls.agent.request({"id": cls.next_id, "cmd": "open_app", "bundleId": cls.entry_id}, timeout=60)
        if not reply.get("ok"):
            raise AssertionError(f"open_app did not start the Swing fixture: {reply}")
        return Launched(reply["pid"])


class Gtk3Menus(PopupMenuChecks, ToolkitCase, unittest.TestCase):
    """A GTK 3 menu bar (our accessibility fixture's): File opened by press on its item."""

    title = "^AX Fixture$"
    truth_mode = "screen"
    menu = ("menu", "File", ("New", "Quit"))

    @classmethod
    def start(cls):
        return Application([PYTHON, os.path.join(os.path.dirname(FIXTURES), "ax_fixture.py"), "--rows", "3"],
                           env=agent_env(), read_stdout=True)

    @classmethod
    def wait_ready(cls):
        cls.truth.wait_find("menu", "File")


class RealApplication(ToolkitCase):
    """A Debian application as it comes; what is true comes from the toolkit and X."""

    def showing(self, role, name):
        """The toolkit's showing, non-empty elements of a role and name, in its order (GTK 4
        gives no SHOWING state: its hidden widgets are empty)."""
        def match(r, n, e):
            if r != role or n != name:
                return False
            showing = self.truth_mode == "gtk4" or Atspi.StateType.SHOWING in self.truth.states(e)
            _, _, w, h = self.truth.extents(e, Atspi.CoordType.WINDOW)
            return showing and w > 0 and h > 0
        return self.truth.find_all(match)

    def complete_snapshot(self, **params):
        """A snapshot that does not say truncated: a real application may be busy for a
        while after input (drawing, computing) and answer a snapshot in part, which it says;
        a host then observes again, and so does this."""
        return wait_for("a snapshot that is not truncated",
                        lambda: (lambda r: r if not r.get("truncated") else None)(self.snapshot(**params)), 15, 0.3)

    def nodes(self, reply, role, title):
        return [n for n in reply["nodes"] if n.get("role") == role and n.get("title") == title]

    def check_elements(self, reply, ax_role, role, name, p, sensitivity=True):
        """Each of the toolkit's showing elements of that role and name: in the snapshot, in
        the toolkit's order, framed where it draws it, disabled exactly when insensitive, and
        given back by ax_at at its centre."""
        elements = self.showing(role, name)
        nodes = self.nodes(reply, ax_role, name)
        p.expect(len(nodes) == len(elements),
                 f"{len(elements)} showing {role} {name!r} in the toolkit, {len(nodes)} {ax_role} in the snapshot")
        for i, (element, node) in enumerate(zip(elements, nodes)):
            truth = self.global_rect(self.truth.frame(element))
            p.expect(node.get("frame") == truth, f"{ax_role} {name!r} #{i}: frame {node.get('frame')}, the toolkit "
                                                 f"draws it at {truth}")
            if sensitivity:
                states = self.truth.states(element)
                sensitive = Atspi.StateType.SENSITIVE in states or Atspi.StateType.ENABLED in states
                p.expect(node.get("enabled") == (None if sensitive else False),
                         f"{ax_role} {name!r} #{i}: enabled {node.get('enabled')!r}, the toolkit says "
                         f"{'sensitive' if sensitive else 'insensitive'}")
            x, y = self.centre(self.truth.frame(element))
            hit = self.call("ax_at", x=x, y=y)["element"] or {}
            p.expect((hit.get("role"), hit.get("title"), hit.get("pid"), hit.get("frame")) ==
                     (ax_role, name, self.app.pid, truth),
                     f"ax_at {x},{y} (the centre of {ax_role} {name!r} #{i}) gave {clip(hit, 400)}")
        return elements, nodes

    def text_of(self, element):
        return Atspi.Text.get_text(element, 0, Atspi.Text.get_character_count(element))

    def wait_text(self, element, what, predicate, timeout=10):
        last = [None]

        def probe():
            last[0] = self.text_of(element)
            return predicate(last[0])
        try:
            wait_for(what, probe, timeout, 0.2)
        except AssertionError:
            self.fail(f"the application never showed {what}: its text is {last[0]!r}")

    def focused_is(self, ax_role, title, frame):
        last = {}

        def probe():
            last.update(self.call("ax_focused"))
            e = last.get("element") or {}
            return (e.get("role"), e.get("title"), e.get("pid"), e.get("frame")) == (ax_role, title, self.app.pid,
                                                                                   frame)
        try:
            wait_for("ax_focused to name the field", probe, 5, 0.2)
        except AssertionError:
            self.fail(f"ax_focused gave {clip(last)}, expected {ax_role} {title!r} of {self.app.pid} at {frame}")


class Gtk4WidgetFactory(RealApplication, unittest.TestCase):
    title = "^GTK Widget Factory$"
    truth_mode = "gtk4"
    place_at = (200, 150)

    @classmethod
    def start(cls):
        return Application(["gtk4-widget-factory"], env=agent_env(**GTK4_ENV))

    @classmethod
    def wait_ready(cls):
        wait_for("six check buttons", lambda: len(cls.truth.find_all(
            lambda r, n, _e: r == "check box" and n == "checkbutton")) >= 6, START_TIMEOUT, 0.5)

    def big_snapshot(self):
        return self.complete_snapshot(maxNodes=5000, timeoutMs=10000)

    def test_buttons_framed_enabled_and_hit(self):
        reply = self.big_snapshot()
        p = Problems(self)
        elements, nodes = self.check_elements(reply, "AXCheckBox", "check box", "checkbutton", p)
        for i, (element, node) in enumerate(zip(elements, nodes)):
            checked = Atspi.StateType.CHECKED in self.truth.states(element)
            p.expect(node.get("value") == ("1" if checked else "0"),
                     f"check button #{i}: value {node.get('value')!r}, the toolkit says checked {checked}")
        self.check_elements(reply, "AXButton", "push button", "togglebutton", p)
        p.done()

    def entry(self):
        entries = [e for e in self.showing("text", "GtkEntry")
                   if Atspi.StateType.SENSITIVE in self.truth.states(e) and e.get_parent().get_role_name() != "combo box"]
        self.assertTrue(entries, "no sensitive entry outside a combo box")
        return min(entries, key=lambda e: self.truth.extents(e, Atspi.CoordType.WINDOW)[1])

    def test_focus_and_typed_text_of_an_entry(self):
        entry = self.entry()
        frame = self.truth.frame(entry)
        self.call("click", x=self.centre(frame)[0], y=self.centre(frame)[1])
        self.focused_is("AXTextField", "GtkEntry", self.global_rect(frame))
        before = self.text_of(entry)
        self.call("type", text="typed 42")
        self.wait_text(entry, "the typed text", lambda t: t == before + "typed 42")

    # Not met yet: GTK 4.8 gives a check button no action to press.
    @unittest.expectedFailure
    def test_press_a_check_button(self):
        reply = self.big_snapshot()
        elements = self.showing("check box", "checkbutton")
        nodes = self.nodes(reply, "AXCheckBox", "checkbutton")
        self.assertEqual(len(nodes), len(elements), listing(reply))
        element, node = elements[1], nodes[1]
        before = Atspi.StateType.CHECKED in self.truth.states(element)
        self.call("ax_act", ref=node["ref"], action="press")
        wait_for("the check button toggled", lambda: (Atspi.StateType.CHECKED in self.truth.states(element)) != before,
                 5, 0.1)


class Calculator(RealApplication, unittest.TestCase):
    title = "^Calculator$"
    truth_mode = "gtk4"

    @classmethod
    def start(cls):
        return Application(["gnome-calculator"], env=agent_env(**GTK4_ENV))

    @classmethod
    def wait_ready(cls):
        cls.truth.wait_find("push button", "= =")

    def display(self):
        return self.truth.wait_find("text", "GtkSourceView", 10)

    def test_buttons_framed_and_hit(self):
        reply = self.snapshot()
        p = Problems(self)
        for name in ("7 7", "+ +", "= =", "1 1"):
            self.check_elements(reply, "AXButton", "push button", name, p)
        p.done()

    def test_pressed_buttons_compute(self):
        reply = self.complete_snapshot()
        display = self.display()
        for name in ("1 1", "2 2", "+ +", "3 3", "= ="):
            node = next((n for n in self.nodes(reply, "AXButton", name)), None)
            self.assertIsNotNone(node, f"no button {name!r} in {listing(reply)}")
            self.call("ax_act", ref=node["ref"], action="press")
        self.wait_text(display, "15", lambda t: t.strip() == "15")

    def test_focus_and_typed_sum(self):
        display = self.display()
        frame = self.truth.frame(display)
        self.call("click", x=self.centre(frame)[0], y=self.centre(frame)[1])
        self.focused_is("AXTextArea", "GtkSourceView", self.global_rect(frame))
        self.call("type", text="6*7\n")
        self.wait_text(display, "42", lambda t: t.strip() == "42")


class Writer(RealApplication, unittest.TestCase):
    """LibreOffice Writer with a new document, on a profile of its own."""

    title = " - LibreOffice Writer$"
    truth_mode = "screen"
    place_at = (300, 200)

    @classmethod
    def start(cls):
        profile = "file://" + os.path.join(cls.scratch, "libreoffice")
        return Application(["lowriter", "--norestore", "--nologo", f"-env:UserInstallation={profile}"],
                           env=agent_env())

    @classmethod
    def on_window(cls):
        # soffice.bin, started by a launcher, owns the window and answers on the bus.
        cls.app.pid = wait_for("the window's process", lambda: pid_of_window(cls.xid), 10)
        # It opens maximised: made smaller so that it can sit away from the corner.
        run("wmctrl", "-i", "-r", cls.xid, "-b", "remove,maximized_vert,maximized_horz")
        run("xdotool", "windowsize", cls.xid, 1200, 760)

    @classmethod
    def wait_ready(cls):
        cls.truth.wait_find("push button", "Save")
        cls.truth.wait_find("toggle button", "Bold")

    def document(self):
        return wait_for("the document's paragraph", lambda: next(iter(self.truth.find_all(
            lambda r, _n, _e: r == "paragraph")), None), 20, 0.5)

    def test_typed_text_focus_and_toolbar(self):
        p = Problems(self)
        paragraph = self.document()
        x, y = self.centre(self.truth.frame(paragraph))
        self.call("click", x=x, y=y)
        self.call("type", text="Typed by the agent")
        self.wait_text(paragraph, "the typed text", lambda t: "Typed by the agent" in t)
        focused = wait_for("the toolkit's focused element", lambda: next(iter(self.truth.find_all(
            lambda _r, _n, e: Atspi.StateType.FOCUSED in self.truth.states(e))), None), 10, 0.5)
        reply = self.call("ax_focused")
        element = reply.get("element") or {}
        truth = self.global_rect(self.truth.frame(focused))
        p.expect((element.get("pid"), element.get("frame")) == (self.app.pid, truth),
                 f"ax_focused gave {clip(reply, 600)}; the toolkit's focused element is {focused.get_role_name()} "
                 f"{focused.get_name()!r} at {truth}")
        # After the first input: before it, LibreOffice gives its first toolbar's extents 25 px off.
        reply = self.snapshot()
        for role, name in (("AXButton", "Save"), ("AXCheckBox", "Bold"), ("AXCheckBox", "Italic")):
            self.check_elements(reply, role, "push button" if role == "AXButton" else "toggle button", name, p)
        bold = next(iter(self.nodes(reply, "AXCheckBox", "Bold")), None)
        if p.expect(bold is not None, f"no AXCheckBox 'Bold' in {listing(reply)}"):
            element = self.truth.find("toggle button", "Bold")
            before = self.truth.states(element) & {Atspi.StateType.CHECKED}
            acted = self.request("ax_act", ref=bold["ref"], action="press")
            if p.expect(acted.get("ok"), f"press on Bold failed: {acted}"):
                try:
                    wait_for("Bold toggled", lambda: (self.truth.states(element) & {Atspi.StateType.CHECKED}) != before,
                             5, 0.2)
                except AssertionError as e:
                    p.expect(False, f"press on Bold did not toggle it: {e}")
        p.done()


# Run last: a stopped or busy application may leave its mark on the next snapshots, which
# these cases check themselves.
LAST = ("test_busy_application", "test_stopped_then_continued_application")


def order(a, b):
    return ((a in LAST, LAST.index(a) if a in LAST else 0, a) > (b in LAST, LAST.index(b) if b in LAST else 0, b)) - (
        (a in LAST, LAST.index(a) if a in LAST else 0, a) < (b in LAST, LAST.index(b) if b in LAST else 0, b))


if __name__ == "__main__":
    harness.agent_path()
    started = time.monotonic()
    loader = unittest.TestLoader()
    loader.sortTestMethodsUsing = order
    result = unittest.main(verbosity=2, exit=False, testLoader=loader).result
    print("durations: " + ", ".join(f"{k} {v:.1f} s" for k, v in ToolkitCase.timings.items())
          + f"; total {time.monotonic() - started:.1f} s", file=sys.stderr)
    sys.exit(0 if result.wasSuccessful() else 1)
