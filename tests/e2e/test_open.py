"""Resolving, opening and activating applications, end to end: the real agent on a private
desktop, launching our GTK fixture from desktop entries in a temporary XDG data folder, without a
window manager and under openbox.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_open.py --agent build/dev/bin/vantor-agent
"""

import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_observe as observe  # noqa: E402

WIDGET_FACTORY = "/usr/share/applications/gtk3-widget-factory.desktop"


def processes():
    """(pid, argv) of every process there is."""
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    out.append((int(name), f.read().split(b"\0")[:-1]))
            except OSError:
                pass
    return out


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


class Open(observe.DesktopCase):
    """Cases run both without a window manager and under openbox."""

    def entry(self, desktop_id, name, exec_line):
        path = os.path.join(self.data_home, "applications", desktop_id + ".desktop")
        with open(path, "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={exec_line}\n")
        self.addCleanup(os.remove, path)
        return path

    def launched(self, pid):
        """Ends an application the agent launched (it leads a session of its own)."""
        self.addCleanup(lambda: os.killpg(pid, signal.SIGKILL) if os.path.exists(f"/proc/{pid}") else None)

    def test_resolve_debian_application(self):
        expected = {"path": WIDGET_FACTORY, "bundleId": "gtk3-widget-factory", "name": "Widget Factory",
                    "running": False}
        for params in ({"bundleId": "gtk3-widget-factory"}, {"name": "gtk3-widget-factory"},
                       {"name": "gtk3-widget-factory.desktop"}, {"app": "widget factory"},
                       {"path": WIDGET_FACTORY}):
            with self.subTest(**params):
                reply = self.call("resolve_app", **params)
                del reply["ok"], reply["id"]
                self.assertEqual(reply, expected)
        # A program on PATH without an entry; a path that is no entry.
        self.assertEqual({k: v for k, v in self.call("resolve_app", name="xmessage").items() if k not in ("ok", "id")},
                         {"path": shutil.which("xmessage"), "bundleId": "", "name": "xmessage", "running": False})
        missing = self.request("resolve_app", path="/no/such.desktop", name="gtk3-widget-factory")
        self.assertEqual((missing["code"], missing["error"]), ("not_found", "no such application"))

        widgets = self.process("gtk3-widget-factory")
        running = observe.wait_for("the widget factory listed", lambda: (
            lambda r: r if r["running"] else None)(self.call("resolve_app", bundleId="gtk3-widget-factory")))
        self.assertEqual(running["pid"], widgets.pid)

    def test_open_app_answers_once_its_window_is_up_then_in_front(self):
        self.entry("com.vantor.Opened", "Vantor Opened",
                   "vantor-gtk-fixture --title Opened --app-id com.vantor.Opened --lifetime 120 %U")
        started = time.monotonic()
        reply = self.call("open_app", timeout=30, bundleId="com.vantor.Opened")
        self.launched(reply["pid"])
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual((reply["name"], reply["bundleId"], reply["frontmost"], reply["active"]),
                         ("Vantor Opened", "com.vantor.Opened", True, True))
        shown = [w for w in self.windows() if w["pid"] == reply["pid"] and w["layer"] == 0]
        self.assertEqual([w["title"] for w in shown], ["Opened"])
        self.assertEqual(self.call("frontmost")["pid"], reply["pid"])
        # Opened again: the running instance is activated, nothing new starts.
        again = self.call("open_app", name="Vantor Opened")
        self.assertEqual((again["pid"], again["frontmost"]), (reply["pid"], True))
        self.assertEqual(len([p for p, argv in processes() if b"com.vantor.Opened" in argv]), 1)

    def test_activate_brings_a_running_application_in_front(self):
        back = self.fixture("--title", "Back", "--at", "100,100", "--size", "400x300")
        front = self.fixture("--title", "Front", "--at", "150,150", "--size", "400x300",
                             "--app-id", "org.vantor.Other", "--wm-class", "OtherTool", "--focus")
        order = lambda: [w["windowId"] for w in self.windows() if w["layer"] == 0]  # noqa: E731
        observe.wait_for("the other fixture in front", lambda: self.call("frontmost").get("pid") == front.pid)
        self.assertLess(order().index(front.windows["Front"]), order().index(back.windows["Back"]))

        reply = self.call("activate", name="Vantor Fixture")
        self.assertEqual((reply["pid"], reply["bundleId"], reply["frontmost"]), (back.pid, "com.vantor.Fixture", True))
        self.assertLess(order().index(back.windows["Back"]), order().index(front.windows["Front"]))

    def test_application_started_by_a_wrapper_script_belongs_to_its_entry(self):
        # The application's own identity (GTK id, WM_CLASS) matches no entry: only how it was
        # started ties it to the one opened.
        app = f"{observe.PYTHON} {observe.FIXTURE_APP} --app-id org.vantor.Inner --wm-class InnerTool --lifetime 120"
        wrappers = {
            "runs it and waits": f"{app} --title 'Wrapped child'",
            "starts it and exits at once": f"{app} --title 'Wrapped orphan' &",
            "starts it in a session of its own": f"setsid {app} --title 'Wrapped session'",
        }
        for n, (how, script) in enumerate(wrappers.items()):
            with self.subTest(how):
                desktop_id, title = f"com.vantor.Wrapped{n}", script.split("'")[1]
                wrapper = os.path.join(self.data_home, "bin", f"vantor-wrapper-{n}")
                with open(wrapper, "w") as f:
                    f.write(f"#!/bin/sh\n{script}\n")
                os.chmod(wrapper, 0o755)
                self.addCleanup(os.remove, wrapper)
                self.entry(desktop_id, f"Vantor Wrapped {n}", wrapper)

                reply = self.call("open_app", timeout=30, bundleId=desktop_id)
                self.addCleanup(lambda pid=reply["pid"]: os.kill(pid, signal.SIGKILL)
                                if os.path.exists(f"/proc/{pid}") else None)
                named = (f"Vantor Wrapped {n}", desktop_id)
                self.assertEqual((reply["name"], reply["bundleId"], reply["frontmost"]), (*named, True))
                shown = [w for w in self.windows() if w["pid"] == reply["pid"] and w["layer"] == 0]
                self.assertEqual([(w["title"], w["app"]) for w in shown], [(title, named[0])])
                listed = next(a for a in self.call("apps")["apps"] if a["pid"] == reply["pid"])
                self.assertEqual((listed["name"], listed["bundleId"]), named)
                front = self.call("frontmost")
                self.assertEqual((front["pid"], front["name"], front["bundleId"]), (reply["pid"], *named))
                # Opened again: the running application is the entry's, so nothing new starts.
                again = self.call("open_app", bundleId=desktop_id)
                self.assertEqual(again["pid"], reply["pid"])
                self.assertEqual(len([p for p, argv in processes() if title.encode() in argv]), 1)

    def test_exec_shell_syntax_runs_no_shell(self):
        marks = tempfile.mkdtemp(prefix="vantor-marks-")
        self.addCleanup(shutil.rmtree, marks, True)
        m = lambda n: os.path.join(marks, f"m{n}")  # noqa: E731
        title = f"$(touch {m(1)}); `touch {m(2)}` && touch {m(3)}"
        self.entry("com.vantor.Shell", "Vantor Shell",
                   f"vantor-gtk-fixture --app-id com.vantor.Shell --lifetime 120 --title '{title}' "
                   f"; touch {m(4)} && $(touch {m(5)}) `touch {m(6)}` | touch {m(7)} > {m(8)}")
        reply = self.call("open_app", timeout=30, name="com.vantor.Shell")
        self.launched(reply["pid"])
        self.assertEqual([w["title"] for w in self.windows() if w["pid"] == reply["pid"] and w["layer"] == 0],
                         [title])
        time.sleep(0.5)
        self.assertEqual(os.listdir(marks), [])

    def test_program_that_exits_at_once_fails_fast_and_leaves_nothing(self):
        # The entry's own shell starts a helper in the background and fails.
        self.entry("com.vantor.Broken", "Vantor Broken", "sh -c \"sleep 31.4159 & exit 3\"")
        started = time.monotonic()
        reply = self.request("open_app", timeout=30, name="Vantor Broken")
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual((reply["ok"], reply["code"], reply["error"]), (False, "failed", "sh exited with status 3"))
        observe.wait_for("the helper gone", lambda: not any(
            argv == [b"sleep", b"31.4159"] for _, argv in processes()), timeout=5)
        # Nothing of the launch stays, not even a zombie.
        self.assertEqual([p for p, _ in processes() if parent_of(p) == self.agent.pid], [])


class NoWindowManager(Open, unittest.TestCase):
    wm = False


class WithOpenbox(Open, unittest.TestCase):
    wm = True


if __name__ == "__main__":
    harness.agent_path()
    unittest.main()
