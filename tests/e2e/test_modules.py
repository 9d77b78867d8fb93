"""The agent's heavy backends live in modules loaded on first use: a one-shot command that
needs neither loads neither Tesseract nor GLib; the first request that reads screen text
loads the engine, which runs on the calling thread; a module that cannot be found, or comes
from another build, answers "failed" and the agent keeps serving.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_modules.py --agent build/dev/bin/vantor-agent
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
MODULES = os.path.join(os.path.dirname(os.path.abspath(harness.agent_path())), "..", "lib", "vantor-agent")
HEAVY = ("libtesseract", "liblept", "libgomp", "libglib-2.0", "libgio-2.0", "libgobject-2.0", "libdbus-1",
         "libarchive", "libcurl")
IDENTITY = re.compile(rb"\d+\.\d+\.\d+-[0-9a-f]{16}")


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


class Modules(unittest.TestCase):
    def test_one_executable_with_shared_system_libraries(self):
        # The server is the program itself; the C++ runtime and Xlib are Debian's shared ones.
        agent = Agent()
        self.addCleanup(agent.close)
        agent.read_ready()
        self.assertEqual(os.readlink(f"/proc/{agent.pid}/exe"), os.path.realpath(harness.agent_path()))
        self.assertEqual(agent.request({"id": 1, "cmd": "hello"})["pid"], agent.pid)
        names = {os.path.basename(m) for m in mapped(agent.pid)}
        for library in ("libstdc++.so.6", "libX11.so.6", "libxcb.so.1", "libicuuc.so.72"):
            self.assertTrue(any(n.startswith(library) for n in names), (library, names))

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

    def installed_copy(self, modules):
        """A copy of the agent in a folder of its own, with the named modules beside it, and
        the real modules where a lookup from the working directory or the library path would
        find them. Returns a function that runs the copy with arguments and input."""
        folder = tempfile.mkdtemp(prefix="vantor-modules-")
        self.addCleanup(shutil.rmtree, folder)
        for d in ("bin", "a/b", "a/lib", "lib/vantor-agent"):
            os.makedirs(os.path.join(folder, d))
        shutil.copytree(MODULES, os.path.join(folder, "a", "lib", "vantor-agent"))
        for name in modules:
            shutil.copy(os.path.join(MODULES, name), os.path.join(folder, "lib", "vantor-agent"))
        copy = os.path.join(folder, "bin", "vantor-agent")
        shutil.copy(harness.agent_path(), copy)
        cwd, env = os.path.join(folder, "a", "b"), agent_env(LD_LIBRARY_PATH=MODULES)
        self.folder, self.copy, self.cwd, self.env = folder, copy, cwd, env

    def serve_without(self, missing):
        """The copy as a server: each command that needs a missing module fails alone, naming
        the module's path and `missing`; the rest answer."""
        agent = Agent(path=self.copy, cwd=self.cwd, env=self.env)
        self.addCleanup(agent.close)
        agent.read_ready()
        modules = os.path.join(self.folder, "bin", "..", "lib", "vantor-agent")
        for i, request in enumerate([{"cmd": "screenshot", "ocr": True, "region": {"x": 0, "y": 0, "width": 50,
                                                                                   "height": 20}},
                                     {"cmd": "apps"}, {"cmd": "ax_focused"}], 1):
            with self.subTest(request=request):
                reply = agent.request({"id": i, **request}, timeout=30)
                self.assertFalse(reply["ok"], reply)
                self.assertEqual(reply["code"], "failed")
                self.assertIn(modules, reply["error"])
                self.assertIn(missing, reply["error"])
        shot = agent.request({"id": 8, "cmd": "screenshot", "region": {"x": 0, "y": 0, "width": 50, "height": 20}})
        self.assertTrue(shot["ok"], shot)
        self.assertEqual(agent.request({"id": 9, "cmd": "cursor"})["ok"], True)
        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))

    def test_a_missing_module_answers_failed_and_the_agent_keeps_serving(self):
        self.installed_copy([])
        proc = subprocess.run([self.copy, "cursor"], capture_output=True, cwd=self.cwd, env=self.env,
                              timeout=harness.EXIT_TIMEOUT)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(b'"ok":true', proc.stdout)
        self.serve_without("cannot load the module")

    def test_a_module_from_another_build_is_refused(self):
        self.installed_copy(os.listdir(MODULES))
        ours = set(IDENTITY.findall(open(harness.agent_path(), "rb").read()))
        self.assertEqual(len(ours), 1, ours)
        ours = ours.pop()
        theirs = ours[:-16] + bytes(reversed(ours[-16:]))
        if theirs == ours:
            theirs = ours[:-1] + (b"0" if ours[-1:] != b"0" else b"1")
        for name in ("vantor-session.so", "vantor-tesseract.so"):
            path = os.path.join(self.folder, "lib", "vantor-agent", name)
            data = open(path, "rb").read()
            self.assertIn(ours, data)
            with open(path, "wb") as f:
                f.write(data.replace(ours, theirs))
        self.serve_without("is from another build (" + theirs.decode())


if __name__ == "__main__":
    harness.agent_path()
    unittest.main()
