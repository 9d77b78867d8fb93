"""The agent's X connection end to end: a server that stops answering, monitors added while
the agent runs, and clean-up handed to the thread that owns the connection.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_x11.py --agent build/dev/bin/vantor-agent
"""

import ctypes
import ctypes.util
import os
import signal
import socket
import subprocess
import tempfile
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Agent, XServer, agent_env, run_once  # noqa: E402

DEADLINE = 5.0  # the agent's limit on any wait for the X server
NO_ANSWER = "the X server did not answer within 5 seconds"


class StoppedServer:
    """An Xvfb of the test's own, which the test can stop and continue."""

    def __init__(self, *extra):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "640x480x24", "-nolisten", "tcp",
             "-noreset", "-auth", os.environ["XAUTHORITY"], *extra],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        with os.fdopen(read, "rb") as announced:
            number = announced.readline().strip()
        if not number.isdigit():
            self.close()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.decode()

    def stop(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def close(self):
        self.resume()
        harness.end_process(self.proc)


class AgentTest(unittest.TestCase):
    def agent(self, *args, env=None):
        agent = Agent(args, env=env)
        self.addCleanup(agent.close)
        return agent


class UnansweringServerTest(AgentTest):
    def setUp(self):
        self.server = StoppedServer()
        self.addCleanup(self.server.close)
        self.env = agent_env(DISPLAY=self.server.display)

    def test_request_fails_at_the_deadline_and_the_agent_serves_on(self):
        agent = self.agent(env=self.env)
        agent.read_ready()
        self.assertTrue(agent.request({"id": 1, "cmd": "cursor"})["ok"])
        self.server.stop()
        start = time.monotonic()
        reply = agent.request({"id": 2, "cmd": "cursor"}, timeout=DEADLINE + 10)
        waited = time.monotonic() - start
        self.assertEqual(reply, {"ok": False, "code": "failed", "error": NO_ANSWER, "id": 2})
        self.assertGreaterEqual(waited, DEADLINE - 0.1)
        self.server.resume()
        self.assertTrue(agent.request({"id": 3, "cmd": "cursor"})["ok"])
        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))

    def test_typing_fails_at_the_deadline_and_the_agent_serves_on(self):
        # Keys go through a connection of their own, whose waits are bounded too.
        agent = self.agent(env=self.env)
        agent.read_ready()
        for i, request in enumerate([{"cmd": "type", "text": "a"}, {"cmd": "key", "keyCode": 0}], 1):
            with self.subTest(cmd=request["cmd"]):
                self.assertTrue(agent.request({"id": i, **request})["ok"])
                self.server.stop()
                start = time.monotonic()
                reply = agent.request({"id": 10 + i, **request}, timeout=3 * DEADLINE + 10)
                waited = time.monotonic() - start
                self.server.resume()
                self.assertEqual(reply, {"ok": False, "code": "failed", "error": NO_ANSWER, "id": 10 + i})
                self.assertLess(waited, 2 * DEADLINE + 2)
                self.assertTrue(agent.request({"id": 20 + i, **request})["ok"])
        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))

    def test_one_shot_start_up_against_a_stopped_server_ends_with_a_diagnostic(self):
        self.server.stop()
        status, out, err = run_once(["cursor"], env=self.env, timeout=DEADLINE + 10)
        self.assertEqual(status, 1)
        self.assertEqual(out, [])
        self.assertIn("the X display did not answer within 5 seconds", err)


class RefusedConnectionTest(AgentTest):
    """Start-up against a display that is full, absent or silent: each says which."""

    def fill(self, display):
        """Opens connections to the display until the server refuses one; they stay open
        until the test ends."""
        xcb = ctypes.CDLL(ctypes.util.find_library("xcb") or "libxcb.so.1")
        xcb.xcb_connect.restype = ctypes.c_void_p
        xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
        xcb.xcb_connection_has_error.argtypes = [ctypes.c_void_p]
        xcb.xcb_disconnect.argtypes = [ctypes.c_void_p]
        for _ in range(200):
            c = xcb.xcb_connect(display.encode(), None)
            self.addCleanup(xcb.xcb_disconnect, c)
            if xcb.xcb_connection_has_error(c):
                return
        raise AssertionError("the server never refused a connection")

    def test_start_up_names_the_reason(self):
        full = StoppedServer("-maxclients", "64")
        self.addCleanup(full.close)
        self.fill(full.display)
        silent = StoppedServer()
        self.addCleanup(silent.close)
        silent.stop()
        cases = [
            (full.display, "the X server refused the connection: Maximum number of clients reached"),
            (":9999", "cannot open the X display (is DISPLAY set?)"),
            (silent.display, "the X display did not answer within 5 seconds"),
        ]
        for display, message in cases:
            with self.subTest(display=display):
                status, out, err = run_once(["cursor"], env=agent_env(DISPLAY=display), timeout=DEADLINE + 10)
                self.assertEqual((status, out), (1, []))
                self.assertIn(f"vantor-agent: {message}\n", err)
                agent = self.agent(env=agent_env(DISPLAY=display))
                self.assertEqual(agent.read_line(DEADLINE + 10), None)
                self.assertEqual(agent.wait(), 1)
                self.assertIn(message, agent.stderr())


class UnansweringBusTest(AgentTest):
    def test_a_session_bus_that_never_answers_costs_one_deadline(self):
        # A socket that takes connections and never says a word: authentication hangs.
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "bus")
        mute = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        mute.bind(path)
        mute.listen(8)
        self.addCleanup(os.rmdir, folder)
        self.addCleanup(os.unlink, path)
        self.addCleanup(mute.close)
        start = time.monotonic()
        status, out, _ = run_once(["permissions"], env=agent_env(DBUS_SESSION_BUS_ADDRESS=f"unix:path={path}"),
                                  timeout=DEADLINE + 10)
        self.assertLess(time.monotonic() - start, DEADLINE + 5)
        self.assertEqual(status, 0)
        reply = harness.parse_line(out[0])
        self.assertEqual(reply["accessibility"], False)
        self.assertTrue(reply["ok"])


class MonitorTest(AgentTest):
    def xrandr(self, *args):
        subprocess.run(["xrandr", *args], check=True, capture_output=True, timeout=10)

    def test_a_monitor_added_or_removed_is_seen_by_the_next_request(self):
        agent = self.agent()
        agent.read_ready()
        before = agent.request({"cmd": "displays"})["displays"]
        self.addCleanup(subprocess.run, ["xrandr", "--delmonitor", "vantor-e2e"], capture_output=True)
        self.xrandr("--setmonitor", "vantor-e2e", "300/80x200/60+40+30", "none")
        during = agent.request({"cmd": "displays"})["displays"]
        self.assertEqual(len(during), len(before) + 1)
        added = [d for d in during if d["name"] == "vantor-e2e"]
        self.assertEqual(len(added), 1)
        self.assertEqual((added[0]["width"], added[0]["height"]), (300.0, 200.0))
        self.xrandr("--delmonitor", "vantor-e2e")
        self.assertEqual(agent.request({"cmd": "displays"})["displays"], before)


class OwningThreadTest(AgentTest):
    def test_buttons_are_released_by_the_work_queue_after_the_running_command(self):
        x = XServer()
        self.addCleanup(x.close)
        agent = self.agent()
        agent.read_ready()
        reply = agent.request({"cmd": "mouse_down", "button": "left", "x": 100, "y": 100})
        self.assertTrue(reply["ok"], reply)
        agent.send({"cmd": "mouse_move", "x": 600, "y": 400, "smooth": True, "durationMs": 1500})
        time.sleep(0.2)
        # The host goes away; the reader meets the closed output with its answer to a bad line.
        agent.close_stdout()
        agent.send_raw(b"not json\n")
        # The drag stops at its next step and the owning thread lets the button go.
        self.assertEqual(agent.wait(), 0)
        self.assertEqual(x.query_pointer()[2] & XServer.Button1Mask, 0)


if __name__ == "__main__":
    harness.agent_path()
    unittest.main(verbosity=2)
