"""Accessibility end to end: the real agent reads and operates our GTK fixture over AT-SPI
under openbox, on a desktop of two monitors with the primary on the right.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_accessibility.py Accessibility
    scripts/desktop -- /usr/bin/python3 tests/e2e/test_accessibility.py BeforeTheBus

BeforeTheBus needs a desktop of its own on which nothing has started the accessibility bus.
"""

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Agent, WindowManager, agent_env  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "ax_fixture.py")
PASSWORD = "hunter2-secret"
START_TIMEOUT = 30.0
MESSAGING_TIMEOUT = 0.25


class AxFixture:
    """The fixture, with every STATE line it prints collected by a thread."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", FIXTURE, "--password", PASSWORD, *map(str, args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     process_group=0)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.state = None
        info = self.wait(lambda kind, _: kind == "READY", "READY")
        self.pid, self.xid = info["pid"], info["xid"]

    def _read(self):
        for raw in self.proc.stdout:
            kind, _, body = raw.decode().strip().partition(" ")
            self.lines.put((kind, json.loads(body)))

    def wait(self, match, what, timeout=START_TIMEOUT):
        """The first line from now on for which match(kind, body) holds."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                kind, body = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"the fixture never reported {what}") from None
            if kind == "STATE":
                self.state = body
            if match(kind, body):
                return body

    def wait_state(self, key, value):
        if self.state and self.state.get(key) == value:
            return self.state
        return self.wait(lambda kind, body: kind == "STATE" and body.get(key) == value, f"{key} = {value!r}")

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
        harness.end_process(self.proc)
        for stream in (self.proc.stdin, self.proc.stdout):
            stream.close()


def atspi_frames(pid):
    """Screen extents of every named element of the application, as AT-SPI reports them."""
    Atspi.init()
    desktop = Atspi.get_desktop(0)
    frames = {}
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        todo = [app]
        while todo:
            node = todo.pop()
            name = node.get_name()
            if name and node.get_role() != Atspi.Role.APPLICATION:
                r = node.get_extents(Atspi.CoordType.SCREEN)
                frames.setdefault((node.get_role_name(), name), (r.x, r.y, r.width, r.height))
            todo.extend(node.get_child_at_index(k) for k in range(node.get_child_count()))
    return frames


class Accessibility(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The left monitor takes over the Xvfb output; the primary one is virtual, on the right.
        for args in (["--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"],
                     ["--setmonitor", "*RIGHT", "960/254x1080/286+960+0", "none"]):
            subprocess.run(["xrandr", *args], check=True, timeout=10, capture_output=True)
        cls.origin = harness.primary_origin()
        cls.manager = WindowManager()
        cls.fixture = AxFixture()
        # On the left monitor: global x is negative there.
        subprocess.run(["xdotool", "windowmove", "--sync", str(cls.fixture.xid), "40", "60"], timeout=10,
                       capture_output=True)
        subprocess.run(["xdotool", "windowactivate", "--sync", str(cls.fixture.xid)], timeout=10,
                       capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.fixture.stop()
        cls.manager.stop()
        for name in ("RIGHT", "LEFT"):
            subprocess.run(["xrandr", "--delmonitor", name], timeout=10, capture_output=True)

    def setUp(self):
        self.agent = Agent(env=agent_env())
        self.addCleanup(self.agent.close)
        self.agent.read_ready()
        self.next_id = 0

    def raw(self, cmd, **params):
        self.next_id += 1
        self.agent.send({"id": self.next_id, "cmd": cmd, **params})
        line = self.agent.read_line()
        self.assertIsNotNone(line, self.agent.stderr())
        self.assertNotIn(PASSWORD.encode(), line)
        return json.loads(line)

    def call(self, cmd, **params):
        reply = self.raw(cmd, **params)
        self.assertTrue(reply.get("ok"), reply)
        return reply

    def snapshot(self, **params):
        return self.call("ax_snapshot", pid=self.fixture.pid, **params)

    def node(self, reply, role, title):
        for n in reply["nodes"]:
            if n["role"] == role and n.get("title") == title:
                return n
        self.fail(f"no {role} {title!r} in {[(n['role'], n.get('title')) for n in reply['nodes']]}")

    def test_snapshot_roles_frames_and_clipping(self):
        reply = self.snapshot()
        self.assertEqual(reply["pid"], self.fixture.pid)
        self.assertEqual(reply["window"]["title"], "AX Fixture")
        self.assertLess(reply["window"]["frame"]["x"], 0)  # on the left monitor
        press = self.node(reply, "AXButton", "Press me")
        self.assertEqual(press["actions"], ["Press"])
        self.assertEqual(self.node(reply, "AXButton", "Disabled")["enabled"], False)
        self.assertEqual(self.node(reply, "AXCheckBox", "Remember me")["value"], "0")
        self.assertEqual(self.node(reply, "AXTextField", "Name")["placeholder"], "Your name")
        password = self.node(reply, "AXTextField", "Password")
        self.assertEqual((password["subrole"], password["secure"]), ("AXSecureTextField", True))
        self.assertNotIn("value", password)
        slider = (self.fixture.state or {}).get("slider", 0.0)
        self.assertEqual(float(self.node(reply, "AXSlider", "Volume")["value"]), slider)
        for role in ("AXComboBox", "AXMenuBar", "AXList", "AXScrollArea"):
            self.assertIn(role, [n["role"] for n in reply["nodes"]])
        # Menu-bar items are menus: not entered below the window.
        self.assertNotIn("AXMenuItem", [n["role"] for n in reply["nodes"]])
        long_label = next(n for n in reply["nodes"] if n.get("title", "").startswith("Long words"))
        self.assertEqual(len(long_label["title"]), 301)
        self.assertTrue(long_label["title"].endswith("\u2026"))
        # Rows scrolled out of the list are off screen and not pressable: not reported.
        rows = [n for n in reply["nodes"] if n.get("title", "").startswith("Row ")]
        self.assertTrue(0 < len(rows) < 60, len(rows))
        # Frames are AT-SPI's screen extents in global points.
        ox, oy = self.origin
        frames = atspi_frames(self.fixture.pid)
        for role_name, title in (("push button", "Press me"), ("check box", "Remember me"), ("slider", "Volume"),
                                 ("password text", "Password")):
            x, y, w, h = frames[(role_name, title)]
            ours = next(n for n in reply["nodes"] if n.get("title") == title and n["role"] != "AXStaticText")
            self.assertEqual(ours["frame"], {"x": x - ox, "y": y - oy, "width": w, "height": h}, title)
        # With the menu bar: its two menus after the walk.
        menus = [n for n in self.snapshot(menuBar=True)["nodes"] if n.get("menuBar")]
        self.assertEqual([(m["title"], m["role"], m["depth"], m["parent"]) for m in menus],
                         [("File", "AXMenu", 0, -1), ("Edit", "AXMenu", 0, -1)])

    def test_actions_change_the_fixture(self):
        reply = self.snapshot()
        before = self.fixture.state["presses"] if self.fixture.state else 0
        press = self.node(reply, "AXButton", "Press me")
        acted = self.call("ax_act", ref=press["ref"], action="press")
        self.assertEqual(acted["frame"], press["frame"])
        self.fixture.wait_state("presses", before + 1)

        name = self.node(reply, "AXTextField", "Name")
        acted = self.call("ax_act", ref=name["ref"], action="set_value", value="Ada Lovelace")
        self.assertEqual(acted["readBack"], "Ada Lovelace")
        self.fixture.wait_state("name", "Ada Lovelace")

        self.call("ax_act", ref=name["ref"], action="focus")
        self.fixture.wait_state("focus", "name")
        focused = self.call("ax_focused")["element"]
        self.assertEqual((focused["role"], focused["title"], focused["pid"]), ("AXTextField", "Name", self.fixture.pid))
        self.assertTrue(focused["focused"])

        slider = self.node(reply, "AXSlider", "Volume")
        self.call("ax_act", ref=slider["ref"], action="increment")
        self.fixture.wait_state("slider", 5.0)

    def test_each_snapshot_reads_the_application_anew(self):
        reply = self.snapshot()
        check = self.node(reply, "AXCheckBox", "Remember me")
        was = check["value"]
        self.call("ax_act", ref=check["ref"], action="press")
        self.fixture.wait_state("checked", was == "0")
        check = self.node(self.snapshot(), "AXCheckBox", "Remember me")
        self.assertNotEqual(check["value"], was)
        self.call("ax_act", ref=check["ref"], action="press")  # as the other tests expect it
        self.fixture.wait_state("checked", was == "1")
        # A widget made after the last snapshot, and its parent's new child list.
        name = f"Added {time.monotonic_ns()}"
        self.fixture.send(f"add {name}")
        self.fixture.wait(lambda kind, body: kind == "ADDED" and body["name"] == name, name)
        again = self.snapshot()
        added = self.node(again, "AXButton", name)
        self.assertEqual(added["actions"], ["Press"])
        self.assertEqual(again["nodes"][added["parent"]]["role"], "AXGroup")

    def test_small_and_large_snapshots_read_the_same(self):
        # A small walk reads element by element, a large one (the list's 60 rows and their
        # labels are visited, reported or not) from the application's cache as well: the
        # nodes they share must not tell which.
        def members(reply):
            return [{k: v for k, v in n.items() if k != "ref"} for n in reply["nodes"]]
        large = self.snapshot(maxNodes=5000)
        small = self.snapshot(maxNodes=10)
        self.assertEqual(members(small), members(large)[:10])
        self.assertEqual(members(self.snapshot(maxNodes=5000)), members(large))

    def test_snapshots_hold_no_resources(self):
        # Every read batch once left a main context, and its wake-up descriptor, behind.
        def descriptors():
            return len(os.listdir(f"/proc/{self.agent.pid}/fd"))
        self.snapshot()
        before = descriptors()
        for _ in range(30):
            self.snapshot()
        self.assertLessEqual(descriptors(), before + 2)

    def test_password_field_is_never_read_or_filled(self):
        reply = self.snapshot()
        password = self.node(reply, "AXTextField", "Password")
        refused = self.raw("ax_act", ref=password["ref"], action="set_value", value="changed")
        self.assertEqual((refused["code"], refused["error"]), ("failed", "password fields are never filled by the agent"))
        self.call("ax_act", ref=password["ref"], action="focus")
        self.fixture.wait_state("focus", "password")
        focused = self.call("ax_focused")["element"]
        self.assertEqual((focused.get("secure"), "value" in focused), (True, False))
        self.assertEqual(self.fixture.state["password_length"], len(PASSWORD))  # unchanged
        self.assertNotIn(PASSWORD, self.agent.stderr())

    def test_element_at_a_point_gives_its_label(self):
        press = self.node(self.snapshot(), "AXButton", "Press me")
        f = press["frame"]
        hit = self.call("ax_at", x=f["x"] + f["width"] / 2, y=f["y"] + f["height"] / 2)["element"]
        self.assertEqual((hit["role"], hit["label"], hit["labelRole"], hit["pid"]),
                         ("AXButton", "Press me", "AXButton", self.fixture.pid))
        self.assertEqual(self.call("ax_at", x=-100000, y=5)["element"], None)

    def test_stale_reference_after_four_observations(self):
        ref = self.snapshot()["nodes"][0]["ref"]
        for _ in range(3):
            self.snapshot(maxNodes=10)
        self.assertEqual(self.call("ax_act", ref=ref, action="frame")["ref"], ref)
        self.call("ax_focused")
        refused = self.raw("ax_act", ref=ref, action="frame")
        if refused.get("ok"):  # nothing was focused: ax_focused began no group
            self.snapshot(maxNodes=10)
            refused = self.raw("ax_act", ref=ref, action="frame")
        self.assertEqual((refused["code"], refused["error"]), ("not_found", f"unknown or expired ref {ref}: observe again"))

    def test_stopped_application(self):
        stopped = AxFixture("--rows", "5")
        self.addCleanup(stopped.stop)
        self.call("ax_snapshot", pid=stopped.pid)  # seen once while it answers
        os.kill(stopped.pid, signal.SIGSTOP)
        start = time.monotonic()
        reply = self.call("ax_snapshot", pid=stopped.pid, timeoutMs=300)
        took = time.monotonic() - start
        self.assertTrue(reply["truncated"])
        # Its budget plus one messaging timeout, and a margin for a loaded machine.
        self.assertLess(took, 0.3 + MESSAGING_TIMEOUT + 0.5)
        # The next request asks it once more, which costs one messaging timeout, not a
        # timeout per call, and still says truncated.
        start = time.monotonic()
        self.call("hello")
        again = self.call("ax_snapshot", pid=stopped.pid, timeoutMs=300)
        self.assertLess(time.monotonic() - start, 0.3 + MESSAGING_TIMEOUT + 0.5)
        self.assertTrue(again["truncated"])
        # frontmost with the stopped application in front costs no second per call.
        subprocess.run(["xdotool", "windowactivate", str(stopped.xid)], timeout=10, capture_output=True)
        for _ in range(3):
            start = time.monotonic()
            self.call("frontmost")
            self.assertLess(time.monotonic() - start, 0.8)
        # Continued, it is read in full at once: the mark lasts only while it does not answer.
        os.kill(stopped.pid, signal.SIGCONT)
        resumed = self.call("ax_snapshot", pid=stopped.pid)
        self.assertFalse(resumed["truncated"], resumed)
        self.assertIn("Press me", [n.get("title") for n in resumed["nodes"]])


    def test_application_with_a_large_cache(self):
        # 30,000 labels: listing its cache takes the application longer than the messaging
        # timeout, which small snapshots must not wait for.
        self.addCleanup(subprocess.run, ["xdotool", "windowactivate", "--sync", str(self.fixture.xid)],
                        timeout=10, capture_output=True)
        large = AxFixture("--rows", "5", "--grid", "30000")
        self.addCleanup(large.stop)
        # It answers in full once it has made the labels' accessible objects.
        deadline = time.monotonic() + START_TIMEOUT
        first = self.call("ax_snapshot", pid=large.pid, maxNodes=10)
        while len(first["nodes"]) < 10 and time.monotonic() < deadline:
            time.sleep(0.5)
            first = self.call("ax_snapshot", pid=large.pid, maxNodes=10)
        self.assertEqual(len(first["nodes"]), 10, first)
        for _ in range(3):
            start = time.monotonic()
            reply = self.call("ax_snapshot", pid=large.pid, maxNodes=10)
            self.assertLess(time.monotonic() - start, MESSAGING_TIMEOUT)
            self.assertEqual([(n["role"], n.get("title")) for n in reply["nodes"]],
                             [(n["role"], n.get("title")) for n in first["nodes"]])
        # A large walk asks for the list, and the application answers the calls behind it
        # late (that walk may run out of time). That is no stop: the next snapshots read the
        # window (a loaded machine may not read all of it in time).
        subprocess.run(["xdotool", "search", "--name", "^AX Grid$", "windowactivate", "--sync"], timeout=10,
                       capture_output=True)
        self.call("ax_snapshot", pid=large.pid)
        for _ in range(2):
            reply = self.call("ax_snapshot", pid=large.pid, timeoutMs=10000)
            self.assertEqual((reply["window"] or {}).get("title"), "AX Grid", reply)
            self.assertGreaterEqual(len(reply["nodes"]), 100)


class BeforeTheBus(unittest.TestCase):
    """A desktop session starts the accessibility bus at login; until someone does,
    accessibility is off: a query never starts it, request_permission does."""

    def bus_running(self):
        out = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                              "-m", "org.freedesktop.DBus.NameHasOwner", "org.a11y.Bus"],
                             capture_output=True, text=True, timeout=10).stdout
        return "true" in out

    def test_query_does_not_start_the_bus_and_request_does(self):
        self.assertFalse(self.bus_running(), "this case needs a desktop of its own")
        with Agent(env=agent_env()) as agent:
            agent.read_ready()
            self.assertIs(agent.request({"id": 1, "cmd": "permissions"})["accessibility"], False)
            refused = agent.request({"id": 2, "cmd": "ax_snapshot", "pid": os.getpid()})
            self.assertEqual((refused["code"], refused["error"]), ("permission", "Accessibility permission is off"))
            self.assertFalse(self.bus_running())
            self.assertIs(agent.request({"id": 3, "cmd": "request_permission"})["granted"], True)
            self.assertIs(agent.request({"id": 4, "cmd": "permissions"})["accessibility"], True)
            self.assertTrue(self.bus_running())


if __name__ == "__main__":
    unittest.main(verbosity=2)
