"""The agent's heavy backends live in modules loaded on first use: a one-shot command that
needs neither loads neither Tesseract nor GLib; the first request that reads screen text
loads the engine, which runs on the calling thread; a module that cannot be found answers
"failed" and the agent keeps serving.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_modules.py --agent build/agent/vantor-agent
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Agent, agent_env  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")
PRIVATE = os.path.join(os.path.dirname(os.path.abspath(harness.agent_path())), "..", "lib", "vantor-agent")
HEAVY = ("libtesseract", "liblept", "libgomp", "libglib-2.0", "libgio-2.0", "libgobject-2.0", "libarchive",
         "libcurl")
# What only the text rules (ICU) and the image encoders need.
TEXT = ("vantor-text.so", "libicuuc", "libicudata")
IMAGES = ("vantor-images.so", "libpng", "libturbojpeg")


def loaded_files(args):
    """(reply lines, names of the shared objects the dynamic loader opened) of one run."""
    env = agent_env(LD_DEBUG="files")
    proc = subprocess.run([harness.agent_path(), *args], capture_output=True, env=env, timeout=harness.EXIT_TIMEOUT)
    names = set(re.findall(r"file=(\S+)\s+\[\d+\];\s+(?:needed|dynamically loaded) by",
                           proc.stderr.decode(errors="replace")))
    return proc.returncode, proc.stdout.splitlines(), {os.path.basename(n) for n in names}


def heavy(names, kinds=HEAVY):
    return sorted(n for n in names if n.startswith(kinds))


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def mapped(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {line.split()[-1] for line in f if "/" in line}


# The front (the program users call) carries its own C++ runtime, Xlib and XCB, except in
# sanitizer builds, whose runtime expects the shared ones.
FRONT_RUNTIME = os.environ.get("VANTOR_FRONT_RUNTIME", "own")


class Modules(unittest.TestCase):
    def test_the_front_serves_commands_that_need_no_module_and_hands_over_the_rest(self):
        # Input commands are run dry: the front takes the same paths, and nothing moves.
        point = json.dumps({"x": 5, "y": 5})
        served = (["hello"], ["displays"], ["cursor"], ["mouse_move", point], ["click", point],
                  ["mouse_down", point], ["mouse_up", point],
                  ["drag", json.dumps({"path": [[5, 5], [9, 9]]})],
                  ["scroll", json.dumps({"x": 5, "y": 5, "dy": 3, "unit": "pixel"})],
                  ["key", json.dumps({"keyCode": 0, "modifiers": ["cmd", "shift"]})])
        for args in served:
            with self.subTest(args=args):
                status, lines, names = loaded_files([*args, "--dry-run"])
                self.assertEqual(status, 0, lines)
                self.assertIn(b'"ok":true', lines[-1])
                self.assertIn("libc.so.6", names)  # the trace is read
                self.assertEqual(heavy(names, HEAVY + TEXT + IMAGES + ("vantor-",)), [])
                if FRONT_RUNTIME == "own":
                    # The C++ runtime, Xlib and XCB are the front's own copies.
                    self.assertEqual(heavy(names, ("libstdc++", "libX11", "libxcb")), [])
        # Typing counts graphemes with the text rules: the agent proper runs it, one process.
        status, lines, names = loaded_files(["type", json.dumps({"text": "a"}), "--dry-run"])
        self.assertEqual(status, 0, lines)
        self.assertIn(b'"ok":true', lines[-1])
        self.assertIn("vantor-text.so", names)
        self.assertIn("libstdc++.so.6", names)
        # A server is the agent proper, in the private folder beside its modules.
        agent = Agent()
        self.addCleanup(agent.close)
        agent.read_ready()
        self.assertEqual(os.readlink(f"/proc/{agent.pid}/exe"), os.path.realpath(os.path.join(PRIVATE, "vantor-agent")))
        self.assertEqual(agent.request({"id": 1, "cmd": "hello"})["pid"], agent.pid)

    def test_one_shot_commands_load_no_heavy_library(self):
        for args in (["cursor"], ["displays"], ["permissions"]):
            with self.subTest(args=args):
                status, lines, names = loaded_files(args)
                self.assertEqual(status, 0, lines)
                self.assertIn(b'"ok":true', lines[-1])
                self.assertIn("libc.so.6", names)  # the trace is read
                if args == ["permissions"]:
                    # Accessibility is asked of the session bus: GLib comes, Tesseract does not.
                    self.assertIn("vantor-session.so", names)
                    self.assertNotIn("libtesseract.so.5", names)
                else:
                    self.assertEqual(heavy(names), [])
                self.assertEqual(heavy(names, TEXT + IMAGES), [])
                if args != ["permissions"]:
                    self.assertEqual(heavy(names, ("libz.so", "libxcb-")), [])

    def test_text_rules_and_encoders_come_with_the_first_command_that_needs_them(self):
        region = json.dumps({"format": "png", "region": {"x": 0, "y": 0, "width": 8, "height": 8}})
        status, lines, names = loaded_files(["screenshot", region])
        self.assertEqual(status, 0, lines)
        self.assertIn(b'"ok":true', lines[-1])
        for library in IMAGES:
            self.assertTrue(any(n.startswith(library) for n in names), (library, names))
        self.assertEqual(heavy(names, TEXT), [])
        # A name compared by its folded form needs ICU; no image library comes with it.
        status, lines, names = loaded_files(["resolve_app", json.dumps({"name": "Ünknown Äpp"})])
        self.assertEqual(status, 0, lines)
        for library in TEXT:
            self.assertTrue(any(n.startswith(library) for n in names), (library, names))
        self.assertEqual(heavy(names, IMAGES), [])

    def test_screen_text_loads_the_engine_which_runs_on_the_calling_thread(self):
        fixture = subprocess.Popen(["/usr/bin/python3", os.path.join(FIXTURES, "screen_text_fixture.py"),
                                    "--at", "0,0", "--size", "640x300", "--labels", "6"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   env=agent_env(), process_group=0)
        self.addCleanup(fixture.stdout.close)
        self.addCleanup(fixture.stdin.close)
        self.addCleanup(harness.end_process, fixture)
        self.assertTrue(fixture.stdout.readline().startswith(b"READY "))
        agent = Agent()
        self.addCleanup(agent.close)
        agent.read_ready()
        self.assertEqual(agent.request({"id": 1, "cmd": "cursor"})["ok"], True)
        self.assertEqual(heavy(os.path.basename(m) for m in mapped(agent.pid)), [])
        # The capture thread is kept from the first screenshot on; only what the engine
        # would add is counted.
        self.assertTrue(agent.request({"id": 3, "cmd": "screenshot", "region": {"x": 0, "y": 0, "width": 640,
                                                                               "height": 300}})["ok"])
        self.assertEqual(heavy(os.path.basename(m) for m in mapped(agent.pid)), [])
        before = threads(agent.pid)
        shot = agent.request({"id": 2, "cmd": "screenshot", "region": {"x": 0, "y": 0, "width": 640, "height": 300},
                              "ocr": True}, timeout=60)
        self.assertTrue(shot["ok"], shot)
        self.assertTrue(shot["ocr"], shot)
        names = {os.path.basename(m) for m in mapped(agent.pid)}
        self.assertIn("vantor-tesseract.so", names)
        self.assertTrue(any(n.startswith("libtesseract.so") for n in names), names)
        # libgomp would leave a team of worker threads behind.
        self.assertEqual(threads(agent.pid), before)

    def test_a_missing_module_answers_failed_and_the_agent_keeps_serving(self):
        # A copy of the front with nothing beside it, then with the agent proper and no
        # modules. Modules where a lookup from the working directory or the library path
        # would find them are never taken.
        folder = tempfile.mkdtemp(prefix="vantor-modules-")
        self.addCleanup(shutil.rmtree, folder)
        for d in ("bin", "a/b", "a/lib", "lib/vantor-agent"):
            os.makedirs(os.path.join(folder, d))
        shutil.copytree(PRIVATE, os.path.join(folder, "a", "lib", "vantor-agent"))
        copy = os.path.join(folder, "bin", "vantor-agent")
        shutil.copy(harness.agent_path(), copy)
        private = os.path.join(folder, "bin", "..", "lib", "vantor-agent")
        cwd, env = os.path.join(folder, "a", "b"), agent_env(LD_LIBRARY_PATH=PRIVATE)

        def run(args, stdin=b""):
            return subprocess.run([copy, *args], input=stdin, capture_output=True, cwd=cwd, env=env,
                                  timeout=harness.EXIT_TIMEOUT)

        # The front alone: a one-shot cursor needs nothing else; a server says what is missing.
        proc = run(["cursor"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(b'"ok":true', proc.stdout)
        proc = run([], b'{"id":1,"cmd":"hello"}\n')
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))
        self.assertIn(b"cannot start the agent " + os.path.join(private, "vantor-agent").encode(), proc.stderr)

        # The agent proper without modules: every line read is trimmed by the text rules,
        # so a server says so and ends before its ready event.
        shutil.copy(os.path.join(PRIVATE, "vantor-agent"), os.path.join(folder, "lib", "vantor-agent"))
        proc = run([], b'{"id":1,"cmd":"hello"}\n')
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))
        self.assertIn(b"cannot load the module " + os.path.join(folder, "lib", "vantor-agent").encode(), proc.stderr)
        self.assertIn(b"vantor-text.so", proc.stderr)

        # With the text rules only, each command that needs another module fails alone.
        shutil.copy(os.path.join(PRIVATE, "vantor-text.so"), os.path.join(folder, "lib", "vantor-agent"))
        agent = Agent(path=copy, cwd=cwd, env=env)
        self.addCleanup(agent.close)
        agent.read_ready()
        for i, request in enumerate([{"cmd": "screenshot", "ocr": True, "region": {"x": 0, "y": 0, "width": 50,
                                                                                   "height": 20}},
                                     {"cmd": "screenshot", "region": {"x": 0, "y": 0, "width": 50, "height": 20}},
                                     {"cmd": "apps"}, {"cmd": "ax_focused"}], 1):
            with self.subTest(request=request):
                reply = agent.request({"id": i, **request}, timeout=30)
                self.assertFalse(reply["ok"], reply)
                self.assertEqual(reply["code"], "failed")
                self.assertIn(os.path.join(folder, "lib", "vantor-agent"), reply["error"])
                self.assertIn("cannot load the module", reply["error"])
        self.assertEqual(agent.request({"id": 9, "cmd": "cursor"})["ok"], True)
        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))


if __name__ == "__main__":
    harness.agent_path()
    unittest.main()
