"""Which folder of the agent may include which: dependencies point down only.

    /usr/bin/python3 tests/layering_test.py agent

- No backend includes a command folder's header or the core beyond its shared error type,
  so backends stay below the commands.
- The X11 folder includes no GLib, GIO or D-Bus header: the desktop session reaches it only
  through session/session.h.
- The AT-SPI and session folders include nothing of the X11 folder, so another display
  backend reuses them unchanged; the composition root (session/root.cc) is the one place
  that names the display backend.
- Command folders and the core include no backend header: they speak to the desktop
  through the seam (platform/*.h) only; the program's main assembles the platform.
"""

import os
import re
import sys
import unittest

AGENT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "agent"))
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
COMMANDS = ("accessibility/", "apps/", "capture/", "display/", "input/", "mcp/")
BACKENDS = ("platform/x11/", "platform/atspi/", "platform/session/", "platform/tesseract/", "platform/modules/")


def includes(folder):
    """(path relative to the agent folder, included name) of every source under folder."""
    for root, _, files in os.walk(os.path.join(AGENT, folder)):
        for name in files:
            if name.endswith((".h", ".cc")):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    for _, included in INCLUDE.findall(f.read()):
                        yield os.path.relpath(path, AGENT), included


def breaches(folder, forbidden, allowed=()):
    return sorted(f"{path}: {name}" for path, name in includes(folder)
                  if forbidden(name) and path not in allowed)


class Layers(unittest.TestCase):
    def test_the_tree_is_where_the_rules_look(self):
        for folder in ("platform/x11", "platform/atspi", "platform/session", "core"):
            self.assertTrue(any(includes(folder)), folder)

    def test_backends_include_no_command_or_core_header_but_the_errors(self):
        self.assertEqual(breaches("platform", lambda n: n.startswith(COMMANDS)
                                  or (n.startswith("core/") and n != "core/errors.h")), [])

    def test_x11_includes_no_glib_gio_or_dbus_header(self):
        self.assertEqual(breaches("platform/x11", lambda n: n.split("/")[0] in ("glib", "gio", "dbus", "glib-2.0")
                                  or n.startswith(("glib", "dbus/"))), [])

    def test_accessibility_and_session_do_not_depend_on_x11(self):
        for folder in ("platform/atspi", "platform/session"):
            with self.subTest(folder=folder):
                self.assertEqual(breaches(folder, lambda n: n.startswith("platform/x11/") or n.startswith("X11/")
                                          or n.startswith("xcb/"), allowed=("platform/session/root.cc",)), [])

    def test_commands_and_core_use_the_seam_only(self):
        for folder in ("core", "display", "apps", "input", "capture", "accessibility", "mcp", "image", "text"):
            with self.subTest(folder=folder):
                self.assertEqual(breaches(folder, lambda n: n.startswith(BACKENDS)), [])


if __name__ == "__main__":
    unittest.main()
