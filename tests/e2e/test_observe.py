"""Displays, windows and running applications, end to end: the real agent on a private
desktop with our GTK fixture and real Debian applications, without a window manager and
under openbox.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_observe.py --agent build/dev/bin/vantor-agent
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Agent, WindowManager, agent_env  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")
FIXTURE_APP = os.path.join(FIXTURES, "gtk_fixture.py")
FIXTURE_ENTRY = "com.vantor.Fixture.desktop"
PYTHON = "/usr/bin/python3"
START_TIMEOUT = 30.0
POPUP_LAYER = 101


def install_fixture(data_home):
    """Installs the fixture as an application: its desktop entry in data_home/applications and
    its program, vantor-gtk-fixture, in data_home/bin. Returns the environment to run in."""
    os.makedirs(os.path.join(data_home, "applications"), exist_ok=True)
    os.makedirs(os.path.join(data_home, "bin"), exist_ok=True)
    shutil.copy(os.path.join(FIXTURES, FIXTURE_ENTRY), os.path.join(data_home, "applications"))
    os.symlink(FIXTURE_APP, os.path.join(data_home, "bin", "vantor-gtk-fixture"))
    path = os.path.join(data_home, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin")
    return agent_env(XDG_DATA_HOME=data_home, PATH=path)


def wait_for(what, probe, timeout=START_TIMEOUT):
    return harness.wait_for(what, probe, timeout)


def xwininfo(xid):
    """The client window's own rectangle in root coordinates."""
    out = subprocess.run(["xwininfo", "-id", str(xid)], capture_output=True, text=True, timeout=10).stdout
    field = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", out).group(1))  # noqa: E731
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], capture_output=True, timeout=10, check=True)


class Process:
    """A process of the test's own that is stopped at clean-up whatever happens."""

    def __init__(self, argv, env=None, stdout=subprocess.DEVNULL):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.DEVNULL,
                                     env=env, process_group=0)
        self.pid = self.proc.pid

    def stop(self):
        harness.end_process(self.proc)
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream:
                stream.close()


class Fixture(Process):
    """The GTK fixture; waits until it reports its windows."""

    def __init__(self, env, *args):
        super().__init__([PYTHON, FIXTURE_APP, *map(str, args)], env=env, stdout=subprocess.PIPE)
        reader = harness.Agent.__new__(harness.Agent)  # reuse the deadline line reader
        reader.proc, reader._buf, reader._eof = self.proc, b"", False
        reader.stderr = lambda: ""
        while True:
            line = reader.read_line(START_TIMEOUT)
            if line is None:
                raise AssertionError("the fixture exited before it was ready")
            if line.startswith(b"READY "):
                info = json.loads(line[6:])
                break
        self.windows = info["windows"]
        self.popup = info["popup"]


class DesktopCase:
    """An agent per test, on a desktop with the fixture installed as an application, without a
    window manager or (wm = True) under openbox."""

    wm = False

    @classmethod
    def setUpClass(cls):
        cls.data_home = tempfile.mkdtemp(prefix="vantor-apps-")
        cls.env = install_fixture(cls.data_home)
        cls.manager = WindowManager() if cls.wm else None

    @classmethod
    def tearDownClass(cls):
        if cls.manager:
            cls.manager.stop()
        shutil.rmtree(cls.data_home, ignore_errors=True)

    def setUp(self):
        self.agent = Agent(env=self.env)
        self.addCleanup(self.agent.close)
        self.agent.read_ready()
        self.next_id = 0

    def request(self, cmd, timeout=harness.READ_TIMEOUT, **params):
        self.next_id += 1
        return self.agent.request({"id": self.next_id, "cmd": cmd, **params}, timeout=timeout)

    def call(self, cmd, timeout=harness.READ_TIMEOUT, **params):
        reply = self.request(cmd, timeout=timeout, **params)
        self.assertTrue(reply.get("ok"), reply)
        return reply

    def fixture(self, *args):
        f = Fixture(self.env, *args)
        self.addCleanup(f.stop)
        return f

    def process(self, *argv):
        p = Process(list(argv), env=self.env)
        self.addCleanup(p.stop)
        return p

    def windows(self):
        return self.call("windows", limit=1000)["windows"]


class Observe(DesktopCase):
    """Cases run both without a window manager and under openbox."""

    def window(self, xid):
        return next((w for w in self.windows() if w["windowId"] == xid), None)

    def assertBoundsShowClient(self, bounds, xid):
        """Without a window manager the bounds are the client's own rectangle; with one they
        are its frame, which encloses the client."""
        x, y, w, h = xwininfo(xid)
        if not self.wm:
            self.assertEqual(bounds, {"x": x, "y": y, "width": w, "height": h})
        else:
            self.assertLessEqual(bounds["x"], x)
            self.assertLessEqual(bounds["y"], y)
            self.assertGreaterEqual(bounds["x"] + bounds["width"], x + w)
            self.assertGreaterEqual(bounds["y"] + bounds["height"], y + h)

    def focus(self, xid):
        xdotool("windowactivate" if self.wm else "windowfocus", "--sync", xid)

    # -- windows

    def test_windows_front_to_back_with_owner_title_and_bounds(self):
        f = self.fixture("--title", "Stack", "--windows", 2, "--at", "100,120", "--size", "420x260")
        widgets = self.process("gtk3-widget-factory")
        xmessage = self.process("xmessage", "-geometry", "300x80+700+500", "-title", "Message Box", "hello")
        listed = wait_for("both Debian applications", lambda: (
            lambda ws: ws if {widgets.pid, xmessage.pid} <= {w["pid"] for w in ws} else None)(self.windows()))

        ids = [w["windowId"] for w in listed]
        first, second = f.windows["Stack 1"], f.windows["Stack 2"]
        # Mapped second, so in front of the first.
        self.assertLess(ids.index(second), ids.index(first))
        for title, xid in f.windows.items():
            w = listed[ids.index(xid)]
            self.assertEqual((w["pid"], w["title"], w["app"], w["bundleId"], w["layer"]),
                             (f.pid, title, "Vantor Fixture", "com.vantor.Fixture", 0))
            self.assertBoundsShowClient(w["bounds"], xid)

        factory = next(w for w in listed if w["pid"] == widgets.pid)
        self.assertEqual((factory["app"], factory["bundleId"], factory["layer"]),
                         ("Widget Factory", "gtk3-widget-factory", 0))
        message = next(w for w in listed if w["pid"] == xmessage.pid)
        self.assertEqual((message["title"], message["app"], message["bundleId"]), ("Message Box", "Xmessage", ""))

        self.assertEqual(len(self.call("windows", limit=2)["windows"]), 2)
        self.assertEqual(self.call("windows", limit=0)["windows"], [])

    def test_window_at_front_window_then_the_one_behind(self):
        f = self.fixture("--title", "Hit", "--windows", 2, "--at", "300,300", "--size", "300x200")
        back, front = f.windows["Hit 1"], f.windows["Hit 2"]
        x, y, _, _ = xwininfo(front)
        # Inside both windows (the second sits 10 points right of and below the first).
        hit = self.call("window_at", x=x + 20, y=y + 20)["window"]
        self.assertEqual((hit["windowId"], hit["pid"], hit["title"]), (front, f.pid, "Hit 2"))
        behind = self.call("window_at", x=x + 20, y=y + 20, ignoreWindowIds=[front, "junk"])["window"]
        self.assertEqual(behind["windowId"], back)
        self.assertIsNone(self.call("window_at", x=x + 20, y=y + 20, ignoreWindowIds=[front, back])["window"])
        self.assertIsNone(self.call("window_at", x=1900, y=1070)["window"])

    def test_popup_menu_is_above_normal_windows(self):
        f = self.fixture("--title", "Menus", "--at", "200,200", "--size", "400x300", "--popup", "260,280,140x90")
        listed = self.windows()
        ids = [w["windowId"] for w in listed]
        popup = listed[ids.index(f.popup)]
        self.assertEqual((popup["pid"], popup["layer"], popup["title"]), (f.pid, POPUP_LAYER, "Fixture Menu"))
        self.assertLess(ids.index(f.popup), ids.index(f.windows["Menus"]))
        hit = self.call("window_at", x=270, y=290)["window"]
        self.assertEqual(hit["windowId"], f.popup)
        under = self.call("window_at", x=270, y=290, ignoreWindowIds=[f.popup])["window"]
        self.assertEqual(under["windowId"], f.windows["Menus"])

    def test_popups_nobody_can_see_are_not_windows(self):
        # An application's popup placed wholly off the screen, beside one on it.
        off = self.fixture("--title", "Off", "--at", "200,200", "--popup=-300,-300,100x50")
        on = self.fixture("--title", "On", "--at", "600,200", "--popup", "650,250,100x50")
        x, y, w, h = xwininfo(off.popup)
        self.assertLessEqual(x + w, 0)
        self.assertLessEqual(y + h, 0)
        ids = [w["windowId"] for w in self.windows()]
        self.assertNotIn(off.popup, ids)
        self.assertIn(on.popup, ids)
        self.assertIn(off.windows["Off"], ids)
        self.assertIsNone(self.call("window_at", x=-250, y=-280)["window"])

    def settled(self, what, probe):
        """Without a window manager a change shows in the very next reply; a manager acts on
        it in its own time."""
        if self.wm:
            return wait_for(what, probe)
        got = probe()
        self.assertTrue(got, what)
        return got

    def test_each_change_between_two_requests_shows_in_the_next(self):
        # The agent keeps its list from the server's notices once it has listed: a notice it
        # missed would leave the change out of every later reply.
        f = self.fixture("--title", "Kept", "--windows", 2, "--at", "100,100", "--size", "300x200")
        back, front = f.windows["Kept 1"], f.windows["Kept 2"]
        xmessage = self.process("xmessage", "-geometry", "300x80+700+500", "-title", "Doomed", "hello")
        doomed = wait_for("xmessage", lambda: next(
            (w["windowId"] for w in self.windows() if w["pid"] == xmessage.pid), None))
        self.assertIn(xmessage.pid, [a["pid"] for a in self.call("apps")["apps"]])

        subprocess.run(["xprop", "-id", str(back), "-f", "_NET_WM_NAME", "8u", "-set", "_NET_WM_NAME", "Renamed"],
                       check=True, timeout=10)
        self.assertEqual(self.window(back)["title"], "Renamed")

        ids = [w["windowId"] for w in self.windows()]
        self.assertLess(ids.index(front), ids.index(back))
        if self.wm:
            self.focus(back)
        else:
            xdotool("windowraise", back)
        self.settled("the back window raised", lambda: (lambda ids: ids.index(back) < ids.index(front))(
            [w["windowId"] for w in self.windows()]))

        xdotool("windowunmap", "--sync", front)
        self.settled("the unmapped window gone from the list", lambda: self.window(front) is None)

        # The server destroys the client's windows before xdotool returns.
        xdotool("windowkill", doomed)
        self.assertIsNone(self.window(doomed))
        self.assertNotIn(xmessage.pid, [a["pid"] for a in self.call("apps")["apps"]])
        self.assertEqual(self.window(back)["title"], "Renamed")

    def test_random_changes_end_as_a_fresh_agent_lists_them(self):
        # A fresh one-shot agent reads the whole tree; the running one only reads the notices
        # that came since its last request. A notice it mishandled would keep them apart.
        f = self.fixture("--title", "Shuffled", "--windows", 4, "--at", "100,100", "--size", "300x200")
        xids = list(f.windows.values())
        self.windows()

        def fresh(cmd, **params):
            status, out, err = harness.run_once([cmd, json.dumps({"limit": 1000, **params})], env=self.env)
            self.assertEqual(status, 0, err)
            return json.loads(out[0])

        random = __import__("random").Random(20261218)
        for batch in range(12):
            done = []
            for _ in range(random.randint(1, 4)):
                xid, what = random.choice(xids), random.randrange(5)
                done.append((what, xid))
                if what == 0:
                    subprocess.run(["xprop", "-id", str(xid), "-f", "_NET_WM_NAME", "8u", "-set", "_NET_WM_NAME",
                                    f"Title {random.randrange(100)}"], check=True, timeout=10)
                elif what == 1 and self.wm:
                    self.focus(xid)
                elif what == 1:
                    xdotool("windowraise", xid)
                elif what == 2:
                    xdotool("windowmove", xid, random.randrange(800), random.randrange(600))
                elif what == 3:
                    xdotool("windowsize", xid, 150 + random.randrange(300), 100 + random.randrange(200))
                else:
                    xdotool("windowunmap", "--sync", xid)
                    xdotool("windowmap", "--sync", xid)
            with self.subTest(batch=batch, done=done):
                wait_for("the same list from both", lambda: self.windows() == fresh("windows")["windows"],
                         timeout=10)
                mine = {a["pid"]: a for a in self.call("apps")["apps"]}
                self.assertEqual(mine.get(f.pid), {a["pid"]: a for a in fresh("apps")["apps"]}.get(f.pid))

    # -- applications

    def test_apps_and_frontmost_follow_focus(self):
        xmessage = self.process("xmessage", "-geometry", "300x80+800+600", "hello")
        wait_for("xmessage", lambda: any(w["pid"] == xmessage.pid for w in self.windows()))
        f = self.fixture("--title", "Front", "--at", "150,150", "--size", "500x350", "--focus")

        apps = {a["pid"]: a for a in self.call("apps")["apps"]}
        self.assertEqual(apps[f.pid], {"name": "Vantor Fixture", "bundleId": "com.vantor.Fixture", "pid": f.pid,
                                       "active": True, "hidden": False})
        self.assertEqual((apps[xmessage.pid]["name"], apps[xmessage.pid]["bundleId"]), ("Xmessage", ""))
        self.assertNotIn(self.agent.pid, apps)

        front = self.call("frontmost")
        self.assertEqual((front["name"], front["pid"], front["active"]), ("Vantor Fixture", f.pid, True))
        self.assertEqual(front["window"]["windowId"], f.windows["Front"])
        self.assertEqual(front["focusedWindow"]["title"], "Front")
        self.assertEqual(front["focusedWindow"]["bounds"], front["window"]["bounds"])

        self.focus(wait_for("the xmessage window", lambda: next(
            (w["windowId"] for w in self.windows() if w["pid"] == xmessage.pid), None)))
        front = wait_for("xmessage in front", lambda: (lambda r: r if r.get("pid") == xmessage.pid else None)(
            self.call("frontmost")))
        self.assertEqual(front["name"], "Xmessage")
        apps = {a["pid"]: a for a in self.call("apps")["apps"]}
        self.assertFalse(apps[f.pid]["active"])

    def test_program_without_an_entry_is_named_by_its_wm_class(self):
        # A PyGObject program: the interpreter's own entry (python3.11.desktop) must not name it.
        f = self.fixture("--title", "Lonely", "--app-id", "org.vantor.Lonely", "--wm-class", "LonelyTool")
        app = next(a for a in self.call("apps")["apps"] if a["pid"] == f.pid)
        self.assertEqual((app["name"], app["bundleId"]), ("LonelyTool", ""))
        self.assertEqual(self.window(f.windows["Lonely"])["app"], "LonelyTool")

    def test_program_run_with_python_c_is_named_by_its_program_name(self):
        # GTK takes the WM_CLASS class from argv[0], which `python3 -c` makes "-c"; the program
        # name the script sets is the instance.
        code = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import GLib, Gtk; "
                "GLib.set_prgname('notes-tool'); w = Gtk.Window(title='Notes'); w.move(300, 200); "
                "w.show_all(); GLib.timeout_add(60000, Gtk.main_quit); Gtk.main()")
        notes = self.process(PYTHON, "-c", code)
        xid = wait_for("the notes window", lambda: next(
            (w["windowId"] for w in self.windows() if w["pid"] == notes.pid and w["title"] == "Notes"), None))
        wm_class = subprocess.run(["xprop", "-id", str(xid), "WM_CLASS"], capture_output=True, text=True,
                                  timeout=10).stdout
        self.assertIn('"notes-tool", "-c"', wm_class)
        app = next(a for a in self.call("apps")["apps"] if a["pid"] == notes.pid)
        self.assertEqual((app["name"], app["bundleId"]), ("notes-tool", ""))
        self.assertEqual(self.window(xid)["app"], "notes-tool")

    def test_hidden_application(self):
        # With a desktop entry, and without one: then only its window makes it a regular
        # application, and iconifying that window must not change what it is.
        for args, name in ((("--title", "Hide me"), "Vantor Fixture"),
                           (("--title", "Hide me too", "--app-id", "org.vantor.Hidden", "--wm-class", "HiddenTool"),
                            "HiddenTool")):
            with self.subTest(name=name):
                f = self.fixture("--at", "100,100", *args)
                xid = f.windows[args[1]]
                shown = next(a for a in self.call("apps")["apps"] if a["pid"] == f.pid)
                self.assertEqual((shown["name"], shown["hidden"]), (name, False))
                if self.wm:
                    xdotool("windowminimize", "--sync", xid)
                else:
                    xdotool("windowunmap", "--sync", xid)
                app = wait_for("the fixture hidden", lambda: next(
                    (a for a in self.call("apps")["apps"] if a["pid"] == f.pid and a["hidden"]), None))
                self.assertEqual(app["name"], name)
                self.assertIsNone(self.window(xid))

    def test_legacy_titles_are_converted(self):
        # xprop stores a text that Latin-1 cannot hold as COMPOUND_TEXT, one it can as STRING.
        env = dict(self.env, LC_ALL="C.UTF-8")
        for title, encoding in (("Привет мир", "COMPOUND_TEXT"), ("Café crème", "STRING")):
            with self.subTest(encoding=encoding):
                xmessage = self.process("xmessage", "-geometry", "300x80+600+400", "-title", "plain", "hello")
                xid = wait_for("xmessage", lambda: next(
                    (w["windowId"] for w in self.windows() if w["pid"] == xmessage.pid), None))
                subprocess.run(["xprop", "-id", str(xid), "-f", "WM_NAME", "8t", "-set", "WM_NAME", title],
                               env=env, check=True, timeout=10)
                stored = subprocess.run(["xprop", "-id", str(xid), "WM_NAME"], env=env, capture_output=True,
                                        text=True, timeout=10).stdout
                self.assertIn(f"WM_NAME({encoding})", stored)
                self.assertEqual(self.window(xid)["title"], title)


class NoWindowManager(Observe, unittest.TestCase):
    wm = False

    def test_two_monitors_with_the_primary_on_the_right(self):
        # The left monitor takes over the Xvfb output; the right one is virtual.
        subprocess.run(["xrandr", "--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"], check=True, timeout=10,
                       capture_output=True)
        self.addCleanup(subprocess.run, ["xrandr", "--delmonitor", "LEFT"], timeout=10, capture_output=True)
        subprocess.run(["xrandr", "--setmonitor", "*RIGHT", "960/254x1080/286+960+0", "none"], check=True,
                       timeout=10, capture_output=True)
        self.addCleanup(subprocess.run, ["xrandr", "--delmonitor", "RIGHT"], timeout=10, capture_output=True)

        displays = self.call("displays")["displays"]
        self.assertEqual([(d["name"], d["x"], d["y"], d["width"], d["height"], d["primary"], d["scale"])
                          for d in sorted(displays, key=lambda d: d["x"])],
                         [("LEFT", -960, 0, 960, 1080, False, 1), ("RIGHT", 0, 0, 960, 1080, True, 1)])
        for d in displays:
            self.assertRegex(d["id"], r"^[0-9]+$")
            self.assertEqual((d["pixelWidth"], d["pixelHeight"], d["notch"]), (960, 1080, None))
        # Identifiers stay put from one call to the next.
        self.assertEqual([d["id"] for d in self.call("displays")["displays"]], [d["id"] for d in displays])

        # Global coordinates follow the primary monitor: a window at root x 100 is at -860.
        f = self.fixture("--title", "Left", "--at", "100,100", "--size", "300x200")
        w = self.window(f.windows["Left"])
        self.assertEqual((w["bounds"]["x"], w["bounds"]["y"]), (-860, 100))
        self.assertEqual(self.call("window_at", x=-850, y=110)["window"]["windowId"], f.windows["Left"])


    def test_a_window_manager_starting_and_leaving_between_two_requests(self):
        f = self.fixture("--title", "Managed later", "--at", "200,150", "--size", "300x200")
        xid = f.windows["Managed later"]
        own = self.window(xid)["bounds"]
        self.assertBoundsShowClient(own, xid)
        manager = WindowManager()
        try:
            # openbox frames the windows it finds: the bounds become the frame's, around the client.
            framed = wait_for("the window framed", lambda: (lambda w: w if w and w["bounds"] != own else None)(
                self.window(xid)))
            x, y, w, h = xwininfo(xid)
            b = framed["bounds"]
            self.assertTrue(b["x"] <= x and b["y"] <= y and b["x"] + b["width"] >= x + w
                            and b["y"] + b["height"] >= y + h and b["width"] * b["height"] > w * h, (b, (x, y, w, h)))
            self.assertEqual((framed["title"], framed["pid"]), ("Managed later", f.pid))
        finally:
            manager.stop()
        # Leaving, it puts the client back on the root.
        back = wait_for("the window on the root again", lambda: (lambda w: w if w and w["bounds"] != framed["bounds"]
                                                                   else None)(self.window(xid)))
        self.assertBoundsShowClient(back["bounds"], xid)


class WithOpenbox(Observe, unittest.TestCase):
    wm = True

    def test_window_manager_helpers_are_not_windows(self):
        # openbox keeps its check window mapped, override-redirect, 1x1 at (-100, -100).
        check = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True,
                               timeout=10).stdout
        helper = int(check.rsplit("#", 1)[1], 16)
        self.assertEqual(xwininfo(helper), (-100, -100, 1, 1))
        self.assertNotIn(helper, [w["windowId"] for w in self.windows()])
        self.assertIsNone(self.call("window_at", x=-100, y=-100)["window"])


if __name__ == "__main__":
    harness.agent_path()
    unittest.main()
