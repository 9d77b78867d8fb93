"""The agent's wire protocol end to end: the real binary, its standard input and output, and
the real X server of a private desktop.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_protocol.py --agent build/dev/bin/vantor-agent
"""

import ctypes
import ctypes.util
import json
import os
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Agent, XServer, agent_env, run_once  # noqa: E402

FAILURE_KEYS = {"ok", "code", "error", "id"}


class AgentTest(unittest.TestCase):
    def agent(self, *args, env=None):
        agent = Agent(args, env=env)
        self.addCleanup(agent.close)
        return agent

    def assertFailure(self, reply, code, error, id_):
        self.assertEqual(reply, {"ok": False, "code": code, "error": error, "id": id_})

    def assertExitsCleanly(self, agent):
        status = agent.wait()
        self.assertEqual(status, 0, agent.stderr())
        self.assertFalse(agent.group_alive(), "a process of the agent outlived it")


class ServerModeTest(AgentTest):
    def test_ready_event_then_exit_on_empty_input(self):
        agent = self.agent()
        agent.close_stdin()
        ready = agent.read_json()
        self.assertEqual(ready, {"event": "ready", "version": 1, "pid": agent.pid, "dryRun": False})
        self.assertEqual(agent.read_until_eof(), [])
        self.assertExitsCleanly(agent)

    def test_status_commands_reply_in_envelope(self):
        agent = self.agent()
        agent.read_ready()
        hello = agent.request({"id": 1, "cmd": "hello"})
        self.assertEqual(hello, {"version": 1, "pid": agent.pid, "dryRun": False, "ok": True, "id": 1})

        perms = agent.request({"id": 2, "cmd": "permissions"})
        self.assertEqual(set(perms), {"accessibility", "screenRecording", "postEvents", "ok", "id"})
        for key in ("accessibility", "screenRecording", "postEvents"):
            self.assertIsInstance(perms[key], bool, key)
        # The private desktop has XTest and a readable root window.
        self.assertTrue(perms["postEvents"])
        self.assertTrue(perms["screenRecording"])

        for params in ({}, {"kind": "accessibility"}, {"kind": "somethingElse"}, {"kind": ""}):
            with self.subTest(params=params):
                reply = agent.request({"id": 3, "cmd": "request_permission", **params})
                self.assertEqual(set(reply), {"granted", "ok", "id"})
                # The desktop has an accessibility bus, so turning accessibility on succeeds.
                self.assertIs(reply["granted"], True)
        perms = agent.request({"id": 4, "cmd": "permissions"})
        self.assertIs(perms["accessibility"], True)

        reply = agent.request({"id": 5, "cmd": "request_permission", "kind": "screenRecording"})
        self.assertIs(reply["granted"], True)

        lines, status = agent.finish()
        self.assertEqual(lines, [])
        self.assertEqual(status, 0)

    def test_unknown_commands(self):
        agent = self.agent()
        agent.read_ready()
        for cmd in ("Hello", "", "cancel ", "no_such_command", "ünï/cödé"):
            with self.subTest(cmd=cmd):
                reply = agent.request({"id": 9, "cmd": cmd})
                self.assertFailure(reply, "unknown_command", "unknown command " + cmd, 9)

    def test_malformed_lines_answered_and_loop_goes_on(self):
        not_object = [
            b"[1, 2, 3]",
            b"[]",
            b"42",
            b'"hello"',
            b"null",
            b"true",
            b'{"id": 1, "cmd": "hel',
            b'{"id": 1, "cmd": "hello"',
            b'{"id": 1, "cmd": "hello"} {"id": 2}',
            b"{'id': 1, 'cmd': 'hello'}",
            b"hello",
            # Bytes that are not UTF-8, bare and inside a string.
            b"\xff\xfe\xfd",
            b'{"id": 1, "cmd": "hel\xfflo"}',
            b'{"id": "\xc3", "cmd": "hello"}',
            b'{"id": 1, "cmd": "hello", "x": "\xed\xa0\x80"}',
        ]
        cmd_required = [
            (b'{"id": 7}', 7),
            (b'{"id": 7, "cmd": 5}', 7),
            (b'{"id": 7, "cmd": null}', 7),
            (b'{"id": 7, "cmd": ["hello"]}', 7),
            (b'{"id": 7, "cmd": {"name": "hello"}}', 7),
            (b'{"id": 7, "cmd": true}', 7),
            (b'{"cmd": 5}', None),
            (b"{}", None),
            (b'{"id": "x", "CMD": "hello"}', "x"),
        ]
        agent = self.agent()
        agent.read_ready()
        # One line at a time: malformed lines are answered by the reader and requests by the
        # work queue, so only strict alternation fixes the order of replies.
        for line in not_object:
            with self.subTest(line=line):
                agent.send_raw(line + b"\n")
                self.assertFailure(agent.read_json(), "bad_request", "not a JSON object", None)
                self.assertEqual(agent.request({"id": "after", "cmd": "hello"})["id"], "after")
        for line, id_ in cmd_required:
            with self.subTest(line=line):
                agent.send_raw(line + b"\n")
                self.assertFailure(agent.read_json(), "bad_request", "cmd is required", id_)
        lines, status = agent.finish()
        self.assertEqual(lines, [])
        self.assertEqual(status, 0)

    def test_line_framing(self):
        agent = self.agent()
        agent.read_ready()
        cases = [
            (b'{"id": 1, "cmd": "hello"}\r\n', 1),
            (b' \t {"id": 2, "cmd": "hello"} \t \n', 2),
            (b'{"id":3,"cmd":"hello","extra":{"nested":[1,2,{"a":null}]}}\n', 3),
            # Two requests in one write, and one request split over two writes.
            (b'{"id": 4, "cmd": "hello"}\n{"id": 5, "cmd": "hello"}\n', 4),
        ]
        for data, id_ in cases:
            with self.subTest(data=data):
                agent.send_raw(data)
                reply = agent.read_json()
                self.assertTrue(reply["ok"], reply)
                self.assertEqual(reply["id"], id_)
        self.assertEqual(agent.read_json()["id"], 5)
        agent.send_raw(b'{"id": 6, "cm')
        time.sleep(0.2)
        agent.send_raw(b'd": "hello"}\n')
        self.assertEqual(agent.read_json()["id"], 6)
        # A long line: the request object is not limited to a buffer size.
        big = "x" * (1 << 20)
        reply = agent.request({"id": 7, "cmd": "hello", "pad": big}, timeout=30)
        self.assertEqual(reply["id"], 7)

    def test_ids_of_every_json_type_come_back_unchanged(self):
        ids = [
            0,
            7,
            -1,
            1234567890123456789,
            9223372036854775807,
            -9223372036854775808,
            9007199254740993,
            1.5,
            -0.25,
            1e-7,
            6.02e23,
            "abc",
            "",
            "slash/and\\back \"quoted\" \u00e9 \u4e2d \U0001f600 \t\n",
            {"a": [1, {"b": None}], "c": "d"},
            [],
            [1, "two", 3.0, None, True],
            {},
            None,
            True,
            False,
        ]
        agent = self.agent()
        agent.read_ready()
        for id_ in ids:
            with self.subTest(id=id_):
                agent.send({"id": id_, "cmd": "hello"})
                line = agent.read_line()
                reply = harness.parse_line(line)
                self.assertEqual(reply["id"], id_)
                self.assertEqual(type(reply["id"]), type(id_))
        with self.subTest(id="absent"):
            self.assertIsNone(agent.request({"cmd": "hello"})["id"])

        # Digit for digit, also past the range where a double is exact.
        for text in (b"1234567890123456789", b"9007199254740993", b"-9223372036854775808"):
            with self.subTest(raw=text):
                agent.send_raw(b'{"cmd":"hello","id":' + text + b"}\n")
                line = agent.read_line()
                self.assertIn(b'"id":' + text, line.replace(b" ", b""))
        with self.subTest(raw="forward slash"):
            agent.send_raw(b'{"cmd":"hello","id":"a/b"}\n')
            self.assertIn(b'"a/b"', agent.read_line())

        # Failures and cancel replies carry the id the same way.
        for id_ in ({"k": [1]}, 1234567890123456789, "s"):
            with self.subTest(failure_id=id_):
                self.assertFailure(agent.request({"id": id_, "cmd": "nope"}),
                                   "unknown_command", "unknown command nope", id_)
                self.assertEqual(agent.request({"id": id_, "cmd": "cancel"}), {"ok": True, "id": id_})

    def test_result_fields_named_ok_or_id_never_leak_from_request(self):
        # The whole request is the parameter object, so its keys must not reach the reply.
        agent = self.agent()
        agent.read_ready()
        reply = agent.request({"id": 1, "cmd": "hello", "ok": False, "version": 99, "code": "x"})
        self.assertEqual(reply, {"version": 1, "pid": agent.pid, "dryRun": False, "ok": True, "id": 1})

    def test_every_queued_request_answered_before_exit(self):
        agent = self.agent()
        agent.read_ready()
        count = 2000
        agent.send_raw(b"".join(encode_req(i, "hello") for i in range(count)))
        lines, status = agent.finish()
        self.assertEqual(status, 0)
        # Queued requests answer in arrival order.
        self.assertEqual([json.loads(line)["id"] for line in lines], list(range(count)))
        self.assertFalse(agent.group_alive())


class HostileInputTest(AgentTest):
    NOT_AN_OBJECT = {"ok": False, "code": "bad_request", "error": "not a JSON object", "id": None}

    def test_deeply_nested_lines_are_malformed_and_the_agent_keeps_serving(self):
        agent = self.agent()
        agent.read_ready()
        for depth, with_cmd in ((25000, True), (12343, False), (100000, True)):
            with self.subTest(depth=depth, with_cmd=with_cmd):
                nested = "[" * depth + "]" * depth
                line = ('{"cmd":"hello","id":%s}' if with_cmd else '{"id":%s}') % nested
                agent.send_raw(line.encode() + b"\n")
                self.assertEqual(agent.read_json(), self.NOT_AN_OBJECT)
        # Nesting a real request might use is fine.
        reply = agent.request({"id": [[[[{"a": [1]}]]]], "cmd": "hello"})
        self.assertEqual(reply["id"], [[[[{"a": [1]}]]]])
        self.assertEqual(agent.request({"id": 2, "cmd": "hello"})["id"], 2)
        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))

    def test_line_over_the_length_limit_is_malformed_and_the_agent_keeps_serving(self):
        agent = self.agent()
        agent.read_ready()
        limit = 16 * 1024 * 1024
        # Just within the limit (padded with white space the reader trims): answered.
        request = b'{"cmd":"hello","id":"within"}'
        agent.send_raw(request + b" " * (limit - len(request)) + b"\r\n")
        self.assertEqual(agent.read_json(timeout=30)["id"], "within")
        # One byte over, and far over, split across writes: malformed, and the line after it
        # is read as usual.
        agent.send_raw(request + b" " * (limit - len(request) + 1) + b"\n")
        self.assertEqual(agent.read_json(timeout=30), self.NOT_AN_OBJECT)
        for _ in range(4):
            agent.send_raw(b" " * limit)
        agent.send_raw(b'\n{"cmd":"hello","id":"after"}\n')
        self.assertEqual(agent.read_json(timeout=30), self.NOT_AN_OBJECT)
        self.assertEqual(agent.read_json()["id"], "after")
        # At the end of input too.
        agent.send_raw(b"x" * (limit + 1))
        lines, status = agent.finish()
        self.assertEqual([harness.parse_line(line) for line in lines], [self.NOT_AN_OBJECT])
        self.assertEqual(status, 0)

    def test_memory_of_a_long_line_is_given_back_once_it_is_answered(self):
        # Under AddressSanitizer its allocator holds freed blocks back to catch late uses;
        # without that hold-back, what the agent keeps shows as it does in a release build.
        options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
        agent = self.agent(env=agent_env(ASAN_OPTIONS=options))
        agent.read_ready()

        def rss_mb():
            with open(f"/proc/{agent.pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024

        at_rest = rss_mb()
        long_id = "a" * (16 * 1024 * 1024 - 64)
        self.assertEqual(agent.request({"id": long_id, "cmd": "hello"}, timeout=30)["id"], long_id)
        # The line, its parse and its reply held over 60 MB at their peak.
        deadline = time.monotonic() + 5
        while rss_mb() > at_rest + 24 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLess(rss_mb(), at_rest + 24)
        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))


def encode_req(id_, cmd, **params):
    return harness.encode({"id": id_, "cmd": cmd, **params}) + b"\n"


class XTest(AgentTest):
    def setUp(self):
        self.x = XServer()
        self.addCleanup(self.x.close)

    def settle(self, probe, expected, timeout=5.0):
        """probe() once it equals expected, or its last value after the deadline: the agent's
        events reach the server over its own connection, which the server may serve after
        the test's query."""
        deadline = time.monotonic() + timeout
        value = probe()
        while value != expected and time.monotonic() < deadline:
            time.sleep(0.02)
            value = probe()
        return value

    def pointer(self):
        return self.x.query_pointer()[:2]

    def buttons_down(self):
        return self.x.query_pointer()[2] & (XServer.Button1Mask | XServer.Button2Mask |
                                            XServer.Button3Mask)

    def stall_queue(self, agent):
        """Holds every later request in the agent's queue until self.x.ungrab(): with the X
        server grabbed by the test, a `cursor` request stalls the work queue in its pointer
        query, while the reader, which never talks to X, goes on reading."""
        self.x.grab()
        self.addCleanup(self.x.ungrab)
        agent.send({"id": "stall", "cmd": "cursor"})


class CancelTest(XTest):
    """A "cancel" line is answered by the reader at once and cancels every earlier request
    that changes the desktop."""

    def test_cancel_overtakes_queued_requests(self):
        agent = self.agent()
        agent.read_ready()
        self.stall_queue(agent)
        agent.send_raw(
            encode_req("rp1", "request_permission")
            + encode_req("hello", "hello")
            + encode_req("perms", "permissions")
            + encode_req("rp2", "request_permission", kind="screenRecording")
            + encode_req("unknown", "no_such_command")
            + encode_req({"c": 1}, "cancel")
            + encode_req("after", "request_permission")
            + encode_req("hello2", "hello")
        )
        # The work queue is stalled, so the cancel reply can only come first.
        self.assertEqual(agent.read_json(), {"ok": True, "id": {"c": 1}})
        self.x.ungrab()

        replies = [agent.read_json() for _ in range(8)]
        self.assertEqual([r["id"] for r in replies],
                         ["stall", "rp1", "hello", "perms", "rp2", "unknown", "after", "hello2"])
        byid = {r["id"]: r for r in replies}
        # Read-only requests run even though they were cancelled before they started.
        self.assertTrue(byid["stall"]["ok"], byid["stall"])
        self.assertEqual(byid["hello"], {"version": 1, "pid": agent.pid, "dryRun": False,
                                         "ok": True, "id": "hello"})
        self.assertTrue(byid["perms"]["ok"], byid["perms"])
        # Everything else queued before the cancel is stopped without running.
        for id_ in ("rp1", "rp2", "unknown"):
            self.assertFailure(byid[id_], "cancelled", "stopped", id_)
        # Requests after the cancel are untouched.
        self.assertEqual(set(byid["after"]), {"granted", "ok", "id"})
        self.assertTrue(byid["hello2"]["ok"])

        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))

    def test_blank_lines_answer_nothing_and_keep_the_order(self):
        # Blank lines take sequence numbers too: if the cancel's number and the requests'
        # numbers were counted differently, a request after the cancel would be stopped, or
        # one before it would run.
        agent = self.agent()
        agent.send_raw(b"\n   \n\t\n \t \r\n")
        agent.read_ready()
        self.stall_queue(agent)
        agent.send_raw(
            b"\n\n   \n"
            + encode_req("before", "request_permission")
            + b"   \n\t\t\n\n"
            + encode_req("cancel", "cancel")
            + b"\n  \n\n\n\n"
            + encode_req("after", "request_permission")
            + b"\n"
        )
        self.assertEqual(agent.read_json(), {"ok": True, "id": "cancel"})
        self.x.ungrab()
        self.assertEqual(agent.read_json()["id"], "stall")
        self.assertFailure(agent.read_json(), "cancelled", "stopped", "before")
        after = agent.read_json()
        self.assertEqual(after["id"], "after")
        self.assertTrue(after["ok"], after)
        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))

    def test_two_cancels_and_a_cancel_with_nothing_queued(self):
        agent = self.agent()
        agent.read_ready()
        # Nothing earlier is waiting: the cancel changes nothing for later requests.
        self.assertEqual(agent.request({"cmd": "cancel"}), {"ok": True, "id": None})
        self.assertTrue(agent.request({"id": 1, "cmd": "request_permission"})["ok"])

        self.stall_queue(agent)
        agent.send_raw(
            encode_req("a", "request_permission")
            + encode_req("c1", "cancel")
            + encode_req("b", "request_permission")
            + encode_req("c2", "cancel")
            + encode_req("c", "request_permission")
        )
        self.assertEqual({agent.read_json()["id"] for _ in range(2)}, {"c1", "c2"})
        self.x.ungrab()
        self.assertEqual(agent.read_json()["id"], "stall")
        self.assertFailure(agent.read_json(), "cancelled", "stopped", "a")
        # The later cancel covers b; the earlier one never un-cancels anything.
        self.assertFailure(agent.read_json(), "cancelled", "stopped", "b")
        self.assertTrue(agent.read_json()["ok"])
        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))


class CancelInputTest(XTest):
    """A cancel stops a running glide at its next step and a queued one before it starts."""

    def test_cancel_stops_running_and_queued_moves(self):
        agent = self.agent()
        agent.read_ready()
        self.assertTrue(agent.request({"cmd": "request_permission"})["granted"])
        self.x.move_pointer(100, 100)
        agent.send_raw(encode_req("long", "mouse_move", x=1800, y=900, durationMs=8000)
                       + encode_req("queued", "mouse_move", x=5, y=1000, smooth=False))
        # Cancel while the first glide is under way (if it has not visibly started yet, it is
        # cancelled in the queue instead, with the same reply).
        deadline = time.monotonic() + 5
        while self.x.query_pointer()[:2] == (100, 100) and time.monotonic() < deadline:
            time.sleep(0.02)
        agent.send({"id": "c", "cmd": "cancel"})
        self.assertEqual(agent.read_json(timeout=30), {"ok": True, "id": "c"})
        self.assertFailure(agent.read_json(timeout=30), "cancelled", "stopped", "long")
        self.assertFailure(agent.read_json(), "cancelled", "stopped", "queued")
        x, y, _ = self.x.query_pointer()
        self.assertNotIn((x, y), ((1800, 900), (5, 1000)))

        # The loop goes on: a move after the cancel runs.
        reply = agent.request({"id": "next", "cmd": "mouse_move", "x": 640, "y": 480, "smooth": False})
        self.assertEqual(reply["id"], "next")
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(self.settle(self.pointer, (640, 480)), (640, 480))
        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))

    def test_dry_run_describes_instead_of_moving(self):
        agent = self.agent(env=agent_env(VANTOR_AGENT_INPUT_DRY_RUN="1"))
        agent.read_ready()
        self.x.move_pointer(10, 20)
        reply = agent.request({"id": 1, "cmd": "mouse_move", "x": 700.5, "y": 20})
        self.assertEqual(reply, {"dryRun": True, "ok": True, "id": 1})
        self.assertEqual(self.x.query_pointer()[:2], (10, 20))
        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))
        dry_lines = [line for line in agent.stderr().splitlines() if "dry-run" in line]
        self.assertEqual(dry_lines, ["vantor-agent: dry-run mouse_move (700.5, 20.0)"])


class DryRunTest(AgentTest):
    def test_environment_variable_only_for_exactly_1(self):
        cases = [("1", True), ("true", False), ("01", False), ("", False), (" 1", False),
                 ("1 ", False), ("0", False), ("yes", False), (None, False)]
        for value, expected in cases:
            with self.subTest(value=value):
                agent = self.agent(env=agent_env(VANTOR_AGENT_INPUT_DRY_RUN=value))
                self.assertIs(agent.read_ready()["dryRun"], expected)
                self.assertIs(agent.request({"id": 1, "cmd": "hello"})["dryRun"], expected)
                lines, status = agent.finish()
                self.assertEqual((lines, status), ([], 0))

    def test_flag_in_server_mode(self):
        for args in (["--dry-run"], ["--verbose", "--dry-run", "--x=1"]):
            with self.subTest(args=args):
                agent = self.agent(*args)
                self.assertIs(agent.read_ready()["dryRun"], True)
                self.assertIs(agent.request({"cmd": "hello"})["dryRun"], True)
        # The flag wins over the variable, whatever the variable says.
        agent = self.agent("--dry-run", env=agent_env(VANTOR_AGENT_INPUT_DRY_RUN="0"))
        self.assertIs(agent.read_ready()["dryRun"], True)


class OneShotTest(AgentTest):
    def run_agent(self, *args, env=None):
        status, lines, stderr = run_once(args, env=env)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(len(lines), 1, lines)
        return harness.parse_line(lines[0])

    def test_hello(self):
        reply = self.run_agent("hello")
        self.assertEqual(set(reply), {"version", "pid", "dryRun", "ok", "id"})
        self.assertEqual((reply["version"], reply["dryRun"], reply["ok"], reply["id"]),
                         (1, False, True, "cli"))
        self.assertIsInstance(reply["pid"], int)

    def test_dry_run_flag_anywhere_and_other_dashed_arguments_ignored(self):
        cases = [
            (["--dry-run", "hello"], True),
            (["hello", "--dry-run"], True),
            (["hello", "{}", "--dry-run"], True),
            (["--verbose", "hello", "--x"], False),
            (["hello", "--dry-run=1"], False),
            (["hello", "--Dry-Run"], False),
            (["-", "--", "hello"], None),
        ]
        for args, dry in cases:
            with self.subTest(args=args):
                reply = self.run_agent(*args)
                if dry is None:
                    # "-" does not begin with two dashes, so it is the command name.
                    self.assertFailure(reply, "unknown_command", "unknown command -", "cli")
                else:
                    self.assertEqual(reply["id"], "cli")
                    self.assertIs(reply["dryRun"], dry)
        reply = self.run_agent("hello", env=agent_env(VANTOR_AGENT_INPUT_DRY_RUN="1"))
        self.assertIs(reply["dryRun"], True)

    def test_unknown_command_and_cancel(self):
        for name in ("nope", "cancel", "HELLO"):
            with self.subTest(name=name):
                self.assertFailure(self.run_agent(name), "unknown_command",
                                   "unknown command " + name, "cli")

    def test_parameters_that_are_not_an_object_mean_defaults(self):
        for params in ("not json", "{", "[1, 2]", "42", '"text"', "", "{}", '{"kind": 5}'):
            with self.subTest(params=params):
                reply = self.run_agent("cursor", params)
                self.assertEqual(set(reply), {"x", "y", "ok", "id"})
                self.assertEqual(reply["id"], "cli")
        # Further positional arguments are ignored.
        self.assertTrue(self.run_agent("hello", "{}", "extra", "more")["ok"])

    def test_no_ready_event_and_stdin_ignored(self):
        status, lines, _ = run_once(["hello"], stdin=b'{"id": 1, "cmd": "permissions"}\n')
        self.assertEqual(status, 0)
        self.assertEqual(len(lines), 1)
        self.assertEqual(json.loads(lines[0])["id"], "cli")


class PointerTest(XTest):

    def test_cursor_reports_the_real_pointer(self):
        ox, oy = harness.primary_origin()
        agent = self.agent()
        agent.read_ready()
        for rx, ry in ((0, 0), (1919, 1079), (123, 456), (960, 1), (1, 1078)):
            with self.subTest(root=(rx, ry)):
                self.x.move_pointer(rx, ry)
                self.assertEqual(self.x.query_pointer()[:2], (rx, ry))
                reply = agent.request({"id": "c", "cmd": "cursor"})
                self.assertEqual(set(reply), {"x", "y", "ok", "id"})
                self.assertEqual((reply["x"], reply["y"]), (rx - ox, ry - oy))
        # One-shot mode reads the same pointer.
        self.x.move_pointer(321, 654)
        status, lines, _ = run_once(["cursor"])
        reply = json.loads(lines[0])
        self.assertEqual((reply["x"], reply["y"]), (321 - ox, 654 - oy))

    def held_agent(self, buttons, first=()):
        """An agent that holds the given buttons down on the real server, after answering the
        requests `first`."""
        self.addCleanup(lambda: [self.x.button(n, False) for n in (1, 2, 3)])
        self.assertEqual(self.buttons_down(), 0)
        agent = self.agent()
        agent.read_ready()
        for request in first:
            self.assertTrue(agent.request(request)["ok"])
        self.assertTrue(agent.request({"cmd": "request_permission"})["granted"])
        for name, x, y in buttons:
            reply = agent.request({"id": name, "cmd": "mouse_down", "button": name, "x": x, "y": y})
            self.assertEqual(reply, {"cursor": {"x": x, "y": y}, "ok": True, "id": name})
        masks = {"left": XServer.Button1Mask, "middle": XServer.Button2Mask,
                 "right": XServer.Button3Mask}
        expected = sum(masks[name] for name, _, _ in buttons)
        self.assertEqual(self.settle(self.buttons_down, expected), expected)
        return agent

    def test_stop_signals_release_held_buttons(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                agent = self.held_agent([("left", 200, 300), ("middle", 200, 300)])
                os.kill(agent.pid, sig)
                self.assertEqual(agent.wait(), -sig)
                self.assertEqual(self.buttons_down(), 0)

    def test_stop_signal_mid_drag_releases_the_drag_button(self):
        agent = self.agent()
        agent.read_ready()
        self.assertTrue(agent.request({"cmd": "request_permission"})["granted"])
        self.addCleanup(lambda: self.x.button(3, False))
        agent.send({"id": "d", "cmd": "drag", "button": "right", "path": [[100, 100], [900, 700]],
                    "durationMs": 20000})
        self.assertEqual(self.settle(self.buttons_down, XServer.Button3Mask, timeout=10),
                         XServer.Button3Mask)
        os.kill(agent.pid, signal.SIGTERM)
        self.assertEqual(agent.wait(), -signal.SIGTERM)
        self.assertEqual(self.buttons_down(), 0)

    def test_stop_signal_while_the_input_drains_ends_by_the_signal(self):
        # Input closed behind a long move: the stop signal that cancels it must end the agent
        # by the signal, not by the end of input that follows the cancelled move at once.
        for round in range(8):
            with self.subTest(round=round):
                agent = self.agent()
                agent.read_ready()
                start = self.x.query_pointer()[:2]
                agent.send({"id": "m", "cmd": "mouse_move", "x": 900 - round, "y": 700, "durationMs": 20000})
                self.assertTrue(self.settle(lambda: self.x.query_pointer()[:2] != start, True))
                agent.close_stdin()
                os.kill(agent.pid, signal.SIGTERM)
                self.assertEqual(agent.wait(), -signal.SIGTERM)

    def test_output_closed_with_input_open_releases_held_buttons(self):
        agent = self.held_agent([("right", 300, 300)])
        # Nothing more is sent: the closed output alone must end the agent.
        agent.close_stdout()
        self.assertEqual(agent.wait(), 0)
        self.assertEqual(self.buttons_down(), 0)

    def test_buttons_held_by_the_agent_are_released_at_end_of_input(self):
        agent = self.held_agent([("left", 200, 300), ("right", 200, 300)])
        # Held across later requests...
        self.assertTrue(agent.request({"cmd": "hello"})["ok"])
        self.assertTrue(self.buttons_down())
        # ...and released when the input ends.
        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))
        self.assertEqual(self.settle(self.buttons_down, 0), 0)

    def test_cancel_releases_held_buttons_once_a_cancelled_request_answered(self):
        # A cancel read before the press covers nothing that follows it, so the press stays.
        # (A cancel right after a reply may still meet that request's work item and release:
        # only a cancel ahead of everything is sure to meet nothing.)
        agent = self.held_agent([("left", 400, 500)], first=[{"id": "c0", "cmd": "cancel"}])
        self.assertTrue(agent.request({"id": "h", "cmd": "hello"})["ok"])
        self.assertEqual(self.buttons_down(), XServer.Button1Mask)

        self.stall_queue(agent)
        agent.send_raw(encode_req("rp", "request_permission") + encode_req("c1", "cancel"))
        self.assertEqual(agent.read_json(), {"ok": True, "id": "c1"})
        self.assertEqual(self.buttons_down(), XServer.Button1Mask)
        self.x.ungrab()
        self.assertEqual(agent.read_json()["id"], "stall")
        self.assertFailure(agent.read_json(), "cancelled", "stopped", "rp")
        self.assertEqual(self.settle(self.buttons_down, 0), 0)
        lines, status = agent.finish()
        self.assertEqual((lines, status), ([], 0))

    def test_buttons_held_by_the_agent_are_released_when_stdin_closes_mid_request(self):
        agent = self.held_agent([("middle", 50, 60)])
        agent.send_raw(b'{"id": 1, "cmd": "hel')
        agent.close_stdin()
        agent.read_until_eof()
        self.assertEqual(agent.wait(), 0)
        self.assertEqual(self.settle(self.buttons_down, 0), 0)


class PrivateXServer:
    """An Xvfb of the test's own, which the test may kill; the cookie of scripts/desktop
    lets the agent in whatever its display number."""

    def __init__(self, *args):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-noreset", *args],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([r], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(r, 64) if ready else b""
            if ready and not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            self.kill()
            raise RuntimeError("the private Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class LostDesktopTest(AgentTest):
    LOST = "the connection to the X server was lost"

    def private_x(self, *args):
        server = PrivateXServer(*args)
        self.addCleanup(server.kill)
        return server

    def test_losing_the_x_server_answers_every_pending_request(self):
        server = self.private_x()
        agent = self.agent(env=agent_env(DISPLAY=server.display))
        agent.read_ready()
        self.assertTrue(agent.request({"cmd": "request_permission"})["granted"])
        agent.send_raw(encode_req(1, "mouse_move", x=1000, y=700, durationMs=10000)
                       + encode_req(2, "hello") + encode_req(3, "click", x=5, y=5))
        time.sleep(0.5)  # the glide is under way
        server.kill()
        replies = [harness.parse_line(line) for line in agent.read_until_eof()]
        self.assertEqual(replies, [{"ok": False, "code": "failed", "error": self.LOST, "id": i}
                                   for i in (1, 2, 3)])
        self.assertEqual(agent.wait(), 1)
        self.assertEqual(agent.stderr(), "vantor-agent: " + self.LOST + "\n")

    def test_losing_the_session_bus_answers_every_pending_request_at_once(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (bus.poll() is None and bus.kill(), bus.wait()))
        address = bus.stdout.readline().decode().strip()
        self.assertTrue(address.startswith("unix:"), address)
        agent = self.agent(env=agent_env(DBUS_SESSION_BUS_ADDRESS=address))
        agent.read_ready()
        # Asking for the accessibility bus connects to the session bus.
        self.assertIn("accessibility", agent.request({"id": 0, "cmd": "permissions"}))
        agent.send_raw(encode_req(1, "mouse_move", x=300, y=200, durationMs=10000) + encode_req(2, "hello"))
        time.sleep(0.5)  # the glide is under way
        bus.kill()
        lost = "the connection to the session bus was lost"
        # Nothing asks the bus again: the agent must notice the loss by itself.
        replies = [harness.parse_line(line) for line in agent.read_until_eof(timeout=5)]
        self.assertEqual(replies, [{"ok": False, "code": "failed", "error": lost, "id": i} for i in (1, 2)])
        self.assertEqual(agent.wait(), 1)
        self.assertEqual(agent.stderr(), "vantor-agent: " + lost + "\n")


class HostGoesAwayTest(AgentTest):
    def test_stdin_closed_mid_request(self):
        for tail in (b'{"id": 2, "cmd": "hel', b"   ", b'{"id": 2, "cmd": "hello"}'):
            with self.subTest(tail=tail):
                agent = self.agent()
                agent.read_ready()
                agent.send_raw(b'{"id": 1, "cmd": "hello"}\n' + tail)
                agent.close_stdin()
                lines = agent.read_until_eof()
                # The complete request is answered; whatever the agent says about the cut-off
                # line, it says in protocol lines (in either order: the reader answers a
                # malformed line itself).
                replies = [harness.parse_line(line) for line in lines]
                self.assertIn({"version": 1, "pid": agent.pid, "dryRun": False, "ok": True, "id": 1},
                              replies)
                self.assertLessEqual(len(replies), 2)
                self.assertExitsCleanly(agent)

    def test_stdout_closed_by_the_host(self):
        agent = self.agent()
        agent.read_ready()
        agent.close_stdout()
        # Standard input stays open: the failed writes alone must end the agent.
        try:
            for i in range(50):
                agent.send({"id": i, "cmd": "hello"})
                time.sleep(0.02)
        except BrokenPipeError:
            pass
        self.assertExitsCleanly(agent)

    def test_stdout_closed_with_requests_queued(self):
        agent = self.agent()
        agent.read_ready()
        agent.close_stdout()
        try:
            agent.send_raw(b"".join(encode_req(i, "hello") for i in range(5000)))
            agent.close_stdin()
        except BrokenPipeError:
            pass
        self.assertExitsCleanly(agent)


if __name__ == "__main__":
    harness.agent_path()
    unittest.main(verbosity=2)
