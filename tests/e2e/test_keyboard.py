"""Keyboard (and pointer) input end to end: the real agent on a private desktop types into
our GTK fixture under several layouts; the fixture logs what arrives and the X server says
what is down and what the keyboard map is.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_keyboard.py --agent build/dev/bin/vantor-agent
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Agent, XServer, run_once  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures",
                       "input_fixture.py")
PYTHON = "/usr/bin/python3"
DEADLINE = 30.0

# ASCII with every printable sign, accents, Cyrillic, CJK, emoji with a skin tone and ZWJ
# sequences, a flag, tabs and each kind of line break.
CORPUS = ("Hello, World! 0123456789 ~`!@#$%^&*()_+-=[]{}|\\;:'\",.<>/?\tend\n"
          "café naïve Ærøskøbing straße über ÀÉÎÕÜ ñ ç\r\n"
          "Привет, мир! Съешь ещё этих мягких французских булок. ЁЖЩ\r"
          "日本語のテキスト 中文字符 한국어\n"
          "👍🏽 👩‍👩‍👧‍👦 🏳️‍🌈 🇩🇪 👨🏿‍💻\t✓ € ½ ∑ ≠ — “quotes” done")
EXPECTED = CORPUS.replace("\r\n", "\n").replace("\r", "\n")


def keymap_snapshot():
    """The whole keyboard map as the server describes it, in both of its forms."""
    xkb = subprocess.run(["xkbcomp", "-xkb", os.environ["DISPLAY"], "-"], capture_output=True,
                         timeout=20, check=True).stdout
    core = subprocess.run(["xmodmap", "-pke"], capture_output=True, timeout=20, check=True).stdout
    return xkb, core


def set_layout(layout):
    subprocess.run(["setxkbmap", layout], check=True, timeout=20)


class Fixture:
    """The input fixture, its READY geometry, and the lines it logs. A thread of its own
    drains the fixture's output, so the fixture never stalls on a full pipe however long a
    test leaves it unread."""

    def __init__(self):
        self.proc = subprocess.Popen([PYTHON, FIXTURE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, process_group=0)
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._drain, daemon=True).start()
        try:
            line = self._queue.get(timeout=DEADLINE)
        except queue.Empty:
            line = None
        if not line or not line.startswith("READY "):
            self.close()
            raise AssertionError(f"fixture did not start: {line!r}")
        self.geometry = json.loads(line[6:])

    def _drain(self):
        for raw in self.proc.stdout:
            self._queue.put(raw.decode().rstrip("\n"))
        self._queue.put(None)

    def pump(self, timeout=0.0):
        """Takes what has been logged (waiting up to timeout for the first line)."""
        try:
            line = self._queue.get(timeout=timeout) if timeout > 0 else self._queue.get_nowait()
            while line is not None:
                self.lines.append(json.loads(line))
                line = self._queue.get_nowait()
        except queue.Empty:
            pass

    def wait_for(self, what, probe, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while True:
            self.pump(0.1)
            value = probe(self.lines)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"gave up waiting for {what}; last lines {self.lines[-5:]!r}")

    def text(self):
        texts = [l["text"] for l in self.lines if "text" in l]
        return texts[-1] if texts else ""

    def wait_text(self, expected, timeout=DEADLINE):
        return self.wait_for(f"text {expected[:40]!r}", lambda lines: self.text() == expected, timeout)

    def center(self, name):
        x, y, w, h = self.geometry[name]
        return x + w // 2, y + h // 2

    def close(self):
        harness.end_process(self.proc)
        self.proc.stdin.close()


class KeyboardTest(unittest.TestCase):
    def setUp(self):
        set_layout("us")
        self.x = XServer()
        self.addCleanup(self.x.close)
        self.fixture = Fixture()
        self.addCleanup(self.fixture.close)
        self.agent = Agent()
        self.addCleanup(self.agent.close)
        self.agent.read_ready()
        # Without a window manager keys go where the pointer is: put it on the text view.
        x, y = self.fixture.center("text")
        self.ok({"cmd": "click", "x": x, "y": y})

    def ok(self, request, timeout=60):
        reply = self.agent.request({"id": 1, **request}, timeout)
        self.assertTrue(reply.get("ok"), reply)
        return reply

    def assert_nothing_down(self):
        self.assertEqual(self.x.keys_down(), [])
        self.assertEqual(self.x.query_pointer()[2] & 0x1FFF, 0)

    def test_key_presses_the_modifiers_and_the_key_in_order_and_releases_all(self):
        self.ok({"cmd": "key", "keyCode": 8, "modifiers": ["cmd", "ctrl"]})
        self.ok({"cmd": "key", "keyCode": 122, "repeat": 2})
        want = [("Control_L", True), ("Super_L", True), ("c", True), ("c", False), ("Super_L", False),
                ("Control_L", False), ("F1", True), ("F1", False), ("F1", True), ("F1", False)]
        keys = self.fixture.wait_for("the keys", lambda lines: (k := [(l["key"], l["down"]) for l in lines
                                                                     if "key" in l]) and len(k) >= 10 and k)
        self.assertEqual(keys, want)
        self.assert_nothing_down()

    def test_the_mixed_corpus_arrives_exactly_under_each_layout_and_the_map_is_restored(self):
        for layout in ("us", "de", "ru"):
            with self.subTest(layout=layout):
                set_layout(layout)
                self.ok({"cmd": "key", "keyCode": 0, "modifiers": ["ctrl"]})   # select all
                self.ok({"cmd": "key", "keyCode": 51})                         # and delete
                self.fixture.wait_text("")
                before = keymap_snapshot()
                self.assertEqual(self.ok({"cmd": "type", "text": CORPUS})["typed"], len(
                    [c for c in CORPUS.replace("\r\n", "\n")]) - self.corpus_cluster_excess())
                self.fixture.wait_text(EXPECTED)
                after = keymap_snapshot()
                self.assertEqual(before[1].decode(), after[1].decode())
                self.assertEqual(before[0].decode(), after[0].decode())
                self.assert_nothing_down()

    def test_caps_lock_does_not_change_what_is_typed(self):
        subprocess.run(["xdotool", "key", "Caps_Lock"], check=True, timeout=20)
        self.addCleanup(subprocess.run, ["xdotool", "key", "Caps_Lock"], timeout=20)
        text = "aB Привет ÄÖü 1!"
        for layout in ("us", "de"):
            with self.subTest(layout=layout):
                set_layout(layout)
                self.ok({"cmd": "key", "keyCode": 0, "modifiers": ["ctrl"]})
                self.ok({"cmd": "key", "keyCode": 51})
                self.fixture.wait_text("")
                self.ok({"cmd": "type", "text": text})
                self.fixture.wait_text(text)

    @staticmethod
    def corpus_cluster_excess():
        # Code points beyond the first of each multi-code-point character of the corpus.
        extras = {"👍🏽": 1, "👩‍👩‍👧‍👦": 6, "🏳️‍🌈": 3, "🇩🇪": 1, "👨🏿‍💻": 3}
        return sum(CORPUS.count(k) * v for k, v in extras.items())

    def test_a_cancel_during_a_long_type_stops_after_a_prefix_and_restores_everything(self):
        set_layout("de")
        before = keymap_snapshot()
        text = ("Съешь ещё этих мягких булок 日本語 ") * 60
        self.agent.send({"id": "long", "cmd": "type", "text": text, "delayMs": 30})
        time.sleep(0.6)
        self.agent.send({"id": "stop", "cmd": "cancel"})
        replies = {r["id"]: r for r in (self.agent.read_json(30), self.agent.read_json(30))}
        self.assertEqual(replies["long"].get("code"), "cancelled", replies)
        self.fixture.pump(1.0)
        time.sleep(0.5)
        self.fixture.pump(0.5)
        typed = self.fixture.text()
        self.assertTrue(typed and text.startswith(typed) and len(typed) < len(text), typed[-40:])
        self.assertEqual(keymap_snapshot(), before)
        self.assert_nothing_down()

    def test_a_cancelled_long_hold_releases_the_key_and_its_modifier(self):
        self.agent.send({"id": "hold", "cmd": "key", "keyCode": 49, "modifiers": ["shift"], "holdMs": 8000})
        self.fixture.wait_for("the held key", lambda lines: any(l.get("key") == "space" for l in lines))
        self.assertGreaterEqual(len(self.x.keys_down()), 2)
        self.agent.send({"id": "stop", "cmd": "cancel"})
        replies = {r["id"]: r for r in (self.agent.read_json(), self.agent.read_json())}
        self.assertEqual(replies["hold"].get("code"), "cancelled")
        self.assert_nothing_down()

    def test_one_shot_keys_and_clicks_arrive_as_from_a_server(self):
        # One process per command, as scripts call it.
        status, lines, _ = run_once(["key", json.dumps({"keyCode": 8, "modifiers": ["ctrl"]})])
        self.assertEqual(status, 0)
        self.assertTrue(json.loads(lines[-1])["ok"], lines)
        keys = self.fixture.wait_for("the keys", lambda lines: (k := [(l["key"], l["down"]) for l in lines
                                                                     if "key" in l]) and len(k) >= 4 and k)
        self.assertEqual(keys, [("Control_L", True), ("c", True), ("c", False), ("Control_L", False)])
        bx, by = self.fixture.center("button")
        status, lines, _ = run_once(["click", json.dumps({"x": bx, "y": by})])
        self.assertEqual(status, 0)
        self.assertTrue(json.loads(lines[-1])["ok"], lines)
        self.fixture.wait_for("a click", lambda lines: [l["click"] for l in lines if "click" in l] == [1])
        self.assert_nothing_down()

    def test_pointer_commands_arrive_in_the_toolkit(self):
        bx, by = self.fixture.center("button")
        self.ok({"cmd": "click", "x": bx, "y": by, "count": 2})
        # GTK reports each press, then the second one again as a double click.
        self.fixture.wait_for("a double click",
                              lambda lines: [l["click"] for l in lines if "click" in l] == [1, 1, 2])

        sx, sy, sw, sh = self.fixture.geometry["slider"]
        self.ok({"cmd": "drag", "path": [[sx + 12, sy + sh // 2], [sx + sw - 12, sy + sh // 2]]})
        values = self.fixture.wait_for("the slider at its end", lambda lines: (
            v := [l["slider"] for l in lines if "slider" in l]) and v[-1] >= 90 and v)
        self.assertGreater(len(values), 2)  # it moved through the drag, not in one jump

        lx, ly = self.fixture.center("list")
        self.ok({"cmd": "scroll", "x": lx, "y": ly, "dy": 5})
        self.fixture.wait_for("the list scrolled down",
                              lambda lines: any(l.get("scroll", 0) > 0 for l in lines))
        self.assert_nothing_down()


if __name__ == "__main__":
    harness.agent_path()
    unittest.main()
