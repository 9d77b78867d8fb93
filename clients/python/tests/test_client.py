"""The Python client against the real agent on a private desktop: replies and typed errors,
pipelined calls from several threads, cancel, an agent that dies, closing, and the example.

    scripts/desktop -- /usr/bin/python3 clients/python/tests/test_client.py --agent build/dev/bin/vantor-agent
"""

import json
import math
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CLIENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(os.path.dirname(CLIENT))
EXAMPLE = os.path.join(CLIENT, "examples", "type_and_capture.py")
sys.path.insert(0, CLIENT)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from vantor_client import Agent, AgentClosed, AgentError, AgentTimeout, RequestCancelled  # noqa: E402

AGENT = harness.agent_path()
# Generous: the suite also runs under sanitizers on a loaded two-core machine.
START = 30.0
LONG_MOVE_MS = 20000


def start(*args, **kwargs):
    """An agent of the test's own, its standard error kept apart (the dry-run case reads it)."""
    err = tempfile.TemporaryFile()
    agent = Agent.start(AGENT, args, env=harness.agent_env(), stderr=err, ready_timeout=START, **kwargs)
    agent.stderr_file = err
    return agent


def stop(agent):
    agent.close()
    agent.stderr_file.close()


def wait_until(what, probe, timeout=15.0):
    return harness.wait_for(what, probe, timeout)


class Calls(unittest.TestCase):
    def setUp(self):
        self.agent = start()
        self.addCleanup(stop, self.agent)
        self.x = harness.XServer()
        self.addCleanup(self.x.close)
        self.origin = harness.primary_origin()

    def pointer(self):
        x, y, _ = self.x.query_pointer()
        return x - self.origin[0], y - self.origin[1]

    def test_call_returns_the_reply_without_its_envelope(self):
        ready = self.agent.ready
        self.assertEqual((ready["event"], ready["pid"], ready["dryRun"]), ("ready", self.agent.process.pid, False))
        self.assertEqual(self.agent.call("hello"), {"version": ready["version"], "pid": ready["pid"], "dryRun": False})
        self.assertEqual(self.agent.call("mouse_move", x=123, y=45, smooth=False), {"cursor": {"x": 123.0, "y": 45.0}})
        self.assertEqual(self.pointer(), (123, 45))
        self.assertEqual(self.agent.call("cursor"), {"x": 123.0, "y": 45.0})

    def test_failures_raise_agent_error_with_code_and_message(self):
        cases = [
            ("Hello", {}, "unknown_command", "unknown command Hello"),
            ("", {}, "unknown_command", "unknown command "),
            ("mouse_move", {}, "bad_request", "x and y are required"),
            ("mouse_move", {"x": 1, "y": 1, "durationMs": 1e12}, "bad_request", "durationMs is out of range"),
            ("type", {"text": 5}, "bad_request", "text is required"),
        ]
        for cmd, params, code, message in cases:
            with self.subTest(cmd=cmd, **params):
                with self.assertRaises(AgentError) as caught:
                    self.agent.call(cmd, **params)
                e = caught.exception
                self.assertNotIsInstance(e, RequestCancelled)
                self.assertEqual((e.code, e.message, e.reply["ok"]), (code, message, False))
        # Parameters JSON cannot carry are refused before anything is sent; the agent goes on.
        for bad in ({"x": math.nan}, {"x": math.inf}, {"x": object()}, {"id": 7}, {"cmd": "hello"}):
            with self.subTest(params=repr(bad)), self.assertRaises((ValueError, TypeError)):
                self.agent.submit("mouse_move", y=1, **bad)
        self.assertEqual(self.agent.call("hello")["pid"], self.agent.process.pid)

    def test_pipelined_calls_from_threads_get_their_own_replies(self):
        # Each screenshot's reply names the rectangle it was asked for.
        def region(t, n):
            return {"x": 20 * t, "y": 15 * n, "width": 40 + t, "height": 30 + n}

        results, errors = {}, []

        def worker(t):
            try:
                calls = [(n, self.agent.submit("screenshot", region=region(t, n), format="png")) for n in range(6)]
                calls.append((-1, self.agent.submit("hello")))
                for n, call in reversed(calls):  # collected in an order of its own
                    results[(t, n)] = call.result(START)
            except Exception as e:  # noqa: BLE001 - reported by the main thread
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        self.assertEqual(errors, [])
        self.assertEqual(len(results), 8 * 7)
        for (t, n), reply in results.items():
            if n < 0:
                self.assertEqual(reply["pid"], self.agent.process.pid)
                continue
            want = region(t, n)
            self.assertEqual(reply["region"], {k: float(v) for k, v in want.items()}, (t, n))
            self.assertEqual((reply["width"], reply["height"]), (want["width"], want["height"]))

    def test_cancel_stops_a_long_move(self):
        self.agent.call("mouse_move", x=100, y=100, smooth=False)
        move = self.agent.submit("mouse_move", x=1500, y=900, durationMs=LONG_MOVE_MS)
        queued = self.agent.submit("mouse_move", x=200, y=200, smooth=False)
        reading = self.agent.submit("cursor")
        wait_until("the pointer on its way", lambda: self.pointer() != (100, 100))
        started = time.monotonic()
        self.agent.cancel()
        with self.assertRaises(RequestCancelled) as caught:
            move.result(START)
        self.assertLess(time.monotonic() - started, LONG_MOVE_MS / 1000 / 2)
        self.assertEqual((caught.exception.code, caught.exception.message), ("cancelled", "stopped"))
        # Queued behind it: the move is stopped before it runs, the read still answers.
        with self.assertRaises(RequestCancelled):
            queued.result(START)
        at = reading.result(START)
        self.assertNotIn((at["x"], at["y"]), [(1500.0, 900.0), (200.0, 200.0)])
        # Requests after the cancel run.
        self.assertEqual(self.agent.call("mouse_move", x=300, y=300, smooth=False)["cursor"], {"x": 300.0, "y": 300.0})

    def test_an_agent_killed_mid_call_gives_closed_not_a_hang(self):
        move = self.agent.submit("mouse_move", x=1500, y=900, durationMs=LONG_MOVE_MS)
        os.kill(self.agent.process.pid, signal.SIGKILL)
        started = time.monotonic()
        with self.assertRaises(AgentClosed):
            move.result(START)
        self.assertLess(time.monotonic() - started, 10)
        with self.assertRaises(AgentClosed):
            self.agent.call("hello")
        self.assertEqual(self.agent.close(), -signal.SIGKILL)

    def test_a_call_that_outlasts_its_timeout_raises_timeout(self):
        move = self.agent.submit("mouse_move", x=1500, y=900, durationMs=LONG_MOVE_MS)
        with self.assertRaises(AgentTimeout):
            move.result(0.3)
        self.assertIsInstance(AgentTimeout("x"), TimeoutError)
        self.agent.cancel()
        # Still in flight: waited for again, it gets its own reply.
        with self.assertRaises(RequestCancelled):
            move.result(START)
        self.assertEqual(self.agent.call("hello")["pid"], self.agent.process.pid)


class Closing(unittest.TestCase):
    def test_close_answers_what_was_sent_then_is_idempotent(self):
        agent = start()
        self.addCleanup(stop, agent)
        sent = [agent.submit("hello") for _ in range(5)]
        self.assertEqual(agent.close(), 0)
        self.assertEqual([c.result(0)["pid"] for c in sent], [agent.process.pid] * 5)
        self.assertEqual(agent.close(), 0)
        with self.assertRaises(AgentClosed):
            agent.submit("hello")
        self.assertTrue(agent.process.stdin.closed and agent.process.stdout.closed)

    def test_close_ends_an_agent_that_does_not_exit_in_time(self):
        with start() as agent:
            self.addCleanup(agent.stderr_file.close)
            move = agent.submit("mouse_move", x=1500, y=900, durationMs=LONG_MOVE_MS)
            time.sleep(0.3)
            started = time.monotonic()
            # The agent drains its queue after end of input: the move would take 20 s. Told
            # to end, it answers the move cancelled and ends (by the signal, or with 0 when
            # its drain finishes first).
            self.assertIn(agent.close(timeout=1), (0, -signal.SIGTERM))
            self.assertLess(time.monotonic() - started, 10)
            with self.assertRaises((RequestCancelled, AgentClosed)):
                move.result(0)

    def test_context_manager_and_dry_run(self):
        events = []
        with start("--dry-run", on_event=events.append) as agent:
            self.addCleanup(agent.stderr_file.close)
            self.assertIs(agent.ready["dryRun"], True)
            with harness.XServer() as x:
                before = x.query_pointer()[:2]
                self.assertEqual(agent.call("mouse_move", x=before[0] + 50, y=before[1] + 50), {"dryRun": True})
                self.assertEqual(x.query_pointer()[:2], before)
        self.assertEqual(agent.process.returncode, 0)
        self.assertEqual(events, [])  # the ready event is kept apart
        agent.stderr_file.seek(0)
        self.assertIn(b"dry-run mouse_move", agent.stderr_file.read())

    def test_existing_pipes_of_a_running_agent(self):
        for text in (False, True):
            with self.subTest(text=text):
                err = tempfile.TemporaryFile()
                self.addCleanup(err.close)
                proc = subprocess.Popen([AGENT, "--dry-run"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=err, env=harness.agent_env(), encoding="utf-8" if text else None)
                self.addCleanup(harness.end_process, proc)
                self.addCleanup(proc.stdout.close)
                with Agent(proc.stdin, proc.stdout, ready_timeout=START) as agent:
                    self.assertEqual(agent.call("hello")["pid"], proc.pid)
                    # Text beyond ASCII arrives whole either way: the agent counts its characters.
                    self.assertEqual(agent.call("type", text="\u00e9\u4e2d\U0001f600"), {"dryRun": True})
                self.assertIsNone(agent.close())
                self.assertEqual(proc.wait(harness.EXIT_TIMEOUT), 0)
                err.seek(0)
                self.assertIn(b"dry-run type 3 chars", err.read())


class Peer(unittest.TestCase):
    """The test plays the agent on a pair of pipes, to answer in an order the real agent
    only shows for cancel, and to write lines that answer nothing."""

    def test_replies_in_any_order_and_lines_that_are_no_reply(self):
        to_agent_r, to_agent_w = os.pipe()
        from_agent_r, from_agent_w = os.pipe()
        requests = os.fdopen(to_agent_r, "rb")
        replies = os.fdopen(from_agent_w, "wb", buffering=0)

        def peer():
            replies.write(b'{"event":"ready","version":1,"pid":1,"dryRun":false}\n')
            got = [json.loads(requests.readline()) for _ in range(3)]
            replies.write(b'{"event":"progress","done":1}\nnot json\n[1,2]\n{"id":999,"ok":true}\n')
            for r in reversed(got):
                body = {"ok": True, "echo": r["n"]} if r["n"] != 1 else {"ok": False, "code": "failed", "error": "no"}
                replies.write(json.dumps({"id": r["id"], **body}).encode() + b"\n")
            requests.read()  # until the client closes its end
            replies.close()

        thread = threading.Thread(target=peer)
        thread.start()
        events = []
        with self.assertLogs("vantor_client", "WARNING") as logged:
            with Agent(os.fdopen(to_agent_w, "wb"), os.fdopen(from_agent_r, "rb"), on_event=events.append) as agent:
                calls = [agent.submit("echo", n=n) for n in range(3)]
                self.assertEqual(calls[0].result(10), {"echo": 0})
                self.assertEqual(calls[2].result(10), {"echo": 2})
                with self.assertRaises(AgentError) as caught:
                    calls[1].result(10)
                self.assertEqual((caught.exception.code, caught.exception.message), ("failed", "no"))
        thread.join(10)
        requests.close()
        self.assertEqual(events, [{"event": "progress", "done": 1}, {"id": 999, "ok": True}])
        self.assertEqual(len([r for r in logged.records if "not a JSON object" in r.getMessage()]), 2)
        self.assertEqual(agent.events[-1], {"id": 999, "ok": True})

    def test_a_peer_that_is_never_ready(self):
        # Silent: the deadline passes.
        r, w = os.pipe()
        out_r, out_w = os.pipe()
        self.addCleanup(os.close, r)
        self.addCleanup(os.close, out_w)
        started = time.monotonic()
        with self.assertRaises(AgentTimeout):
            Agent(os.fdopen(w, "wb"), os.fdopen(out_r, "rb"), ready_timeout=0.5)
        self.assertLess(time.monotonic() - started, 5)
        # Its output ends first.
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        with self.assertRaises(AgentClosed):
            Agent(os.fdopen(w, "wb"), open(os.devnull, "rb"), ready_timeout=START)


def image_size(data):
    """(format, width, height) of a PNG or baseline/progressive JPEG."""
    if data.startswith(b"\x89PNG\r\n\x1a\n") and data[12:16] == b"IHDR":
        return ("png", *struct.unpack(">II", data[16:24]))
    if data.startswith(b"\xff\xd8\xff"):
        i = 2
        while i + 9 < len(data) and data[i] == 0xFF:
            marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
            if marker in (0xC0, 0xC1, 0xC2):
                height, width = struct.unpack(">HH", data[i + 5:i + 9])
                return ("jpeg", width, height)
            i += 2 + length
    return (None, 0, 0)


def alive(pid):
    """Whether the process runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class Example(unittest.TestCase):
    def test_example_opens_types_reads_and_saves_a_screenshot(self):
        home = tempfile.mkdtemp(prefix="vantor-client-")
        self.addCleanup(subprocess.run, ["rm", "-rf", home])
        env = harness.agent_env(XDG_CONFIG_HOME=os.path.join(home, "config"))
        for n, suffix in enumerate(("png", "jpg")):
            with self.subTest(suffix):
                out, text = os.path.join(home, f"shot.{suffix}"), f"Typed by the client {n}"
                run = subprocess.run([sys.executable, EXAMPLE, out, "--agent", AGENT, "--text", text],
                                     capture_output=True, text=True, env=env, timeout=180)
                self.assertEqual(run.returncode, 0, run.stderr[-3000:])
                summary = json.loads(run.stdout)
                # Launched in a session of its own, it outlives the agent: ended here.
                os.killpg(summary["pid"], signal.SIGKILL)
                # Gone before the next run, which would otherwise find it running.
                harness.wait_for("the editor gone", lambda: not alive(summary["pid"]))
                focused = summary["focused"]
                self.assertEqual((summary["app"], summary["typed"]), ("Mousepad", len(text)))
                self.assertEqual((focused["role"], focused["pid"], focused["value"]),
                                 ("AXTextArea", summary["pid"], text))
                with open(out, "rb") as f:
                    data = f.read()
                shot = summary["screenshot"]
                self.assertEqual(image_size(data), (shot["format"], shot["width"], shot["height"]))
                self.assertEqual(shot["format"], {"png": "png", "jpg": "jpeg"}[suffix])
                self.assertGreater(shot["width"], 100)


if __name__ == "__main__":
    unittest.main(verbosity=2)
