"""Java applications, end to end: the real agent on a private desktop under openbox opens our
Swing fixture from its desktop entry, whose Exec is a launcher script, and the fixture shows on
the accessibility bus through the bridge the agent hands to the Java runtimes it launches.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_java.py --agent build/dev/bin/vantor-agent
"""

import os
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import test_observe as observe  # noqa: E402

TOOLKITS = os.path.join(observe.FIXTURES, "toolkits")
ENTRY = "com.vantor.SwingFixture"
# Whatever the user gives Java already stays.
USER_OPTIONS = "-Dvantor.user.option=kept"


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)


class SwingApplication(observe.DesktopCase, unittest.TestCase):
    wm = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        shutil.copy(os.path.join(TOOLKITS, ENTRY + ".desktop"), os.path.join(cls.data_home, "applications"))
        os.symlink(os.path.join(TOOLKITS, "vantor-swing-fixture"),
                   os.path.join(cls.data_home, "bin", "vantor-swing-fixture"))
        cls.env["JAVA_TOOL_OPTIONS"] = USER_OPTIONS

    def test_open_app_starts_a_java_application_that_accessibility_reaches(self):
        reply = self.call("open_app", timeout=30, bundleId=ENTRY)
        pid = reply["pid"]
        self.addCleanup(lambda: os.killpg(pid, signal.SIGKILL) if os.path.exists(f"/proc/{pid}") else None)
        # The launcher script runs java in its place: the window's WM_CLASS is Java's.
        self.assertEqual((reply["name"], reply["bundleId"], reply["frontmost"]), ("Vantor Swing", ENTRY, True))
        listed = next(a for a in self.call("apps")["apps"] if a["pid"] == pid)
        self.assertEqual((listed["name"], listed["bundleId"]), ("Vantor Swing", ENTRY))
        window = next(w for w in self.windows() if w["pid"] == pid and w["layer"] == 0)
        self.assertEqual((window["title"], window["app"]), ("Vantor Swing", "Vantor Swing"))

        # The bridge is named after the user's own options.
        options = environment_of(pid)[b"JAVA_TOOL_OPTIONS"].decode()
        self.assertTrue(options.startswith(USER_OPTIONS + " -Djavax.accessibility.assistive_technologies="), options)

        # Registered on the bus a moment after its window shows.
        def snapshot():
            nodes = self.request("ax_snapshot", timeout=30, pid=pid).get("nodes", [])
            titles = {(n["role"], n.get("title")) for n in nodes}
            return titles if ("AXButton", "Press me") in titles else None
        titles = observe.wait_for("the Swing button in a snapshot", snapshot)
        self.assertIn(("AXCheckBox", "Check me"), titles)
        self.assertIn(("AXTextField", "Type here"), titles)


if __name__ == "__main__":
    harness.agent_path()
    unittest.main()
