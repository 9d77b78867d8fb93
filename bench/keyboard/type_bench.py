"""Typing throughput and accuracy: vantor-agent `type` against `xdotool type`, into our GTK
fixture, under a US and a non-US keyboard layout, in one run.

    scripts/desktop -- /usr/bin/python3 bench/keyboard/type_bench.py --agent build/release/bin/vantor-agent

For each layout, text and typist it reports characters per second (from the start of the
command until the fixture's text view holds the whole text, or stops changing), the number of
characters that arrived wrong (edit distance between what was sent and what arrived), and the
X server's CPU time per character. Rounds of the typists are interleaved.
"""

import difflib
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests", "e2e"))
import harness  # noqa: E402
from harness import Agent  # noqa: E402
from test_keyboard import Fixture, set_layout  # noqa: E402

MIXED = ("Hello, World! café naïve straße über ÀÉÎÕÜ\n"
         "Привет, мир! Съешь ещё этих мягких французских булок, да выпей же чаю.\n"
         "日本語のテキスト 中文字符 한국어\t👍🏽 👩‍👩‍👧‍👦 🇩🇪 ✓ € ½ ∑ ≠ — “quotes”\n") * 3
ASCII = ("The quick brown fox jumps over the lazy dog; 0123456789 (a+b)*c = {x: [y]}? ") * 27
ASCII = ASCII[:2000]
SETTLE = 1.5  # seconds without change after which the text is taken as final


def x_server_pid():
    """The pid of the X server behind DISPLAY: the owner of its listening socket."""
    number = re.match(r".*:(\d+)", os.environ["DISPLAY"]).group(1)
    path = f"/tmp/.X11-unix/X{number}"
    inodes = set()
    with open("/proc/net/unix") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 8 and fields[-1] in (path, "@" + path):
                inodes.add(fields[6])
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:[") and target[8:-1] in inodes:
                    return int(pid)
        except OSError:
            continue
    raise RuntimeError("X server not found")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrong_characters(sent, got):
    """Characters to change, add or drop to turn what arrived into what was sent."""
    wrong = 0
    for op, a1, a2, b1, b2 in difflib.SequenceMatcher(None, sent, got, autojunk=False).get_opcodes():
        if op != "equal":
            wrong += max(a2 - a1, b2 - b1)
    return wrong


def wait_for_text(fixture, expected, deadline):
    last, changed = None, time.monotonic()
    while time.monotonic() < deadline:
        fixture.pump(0.05)
        text = fixture.text()
        if text == expected:
            return text, time.monotonic()
        if text != last:
            last, changed = text, time.monotonic()
        elif time.monotonic() - changed > SETTLE:
            return text, changed
    return fixture.text(), time.monotonic()


def clear(agent, fixture):
    agent.request({"id": 0, "cmd": "key", "keyCode": 0, "modifiers": ["ctrl"]})
    agent.request({"id": 0, "cmd": "key", "keyCode": 51})
    fixture.wait_for("an empty text view", lambda lines: fixture.text() == "")


def measure(name, run, agent, fixture, text, xpid):
    clear(agent, fixture)
    cpu0 = cpu_seconds(xpid)
    start = time.monotonic()
    run(text)
    got, end = wait_for_text(fixture, text, start + 600)
    cpu = cpu_seconds(xpid) - cpu0
    n = len(text)
    return {"typist": name, "chars": n, "cps": n / (end - start), "wrong": wrong_characters(text, got),
            "xcpu_us_per_char": cpu * 1e6 / n}


def main():
    harness.agent_path()
    xpid = x_server_pid()
    fixture = Fixture()
    agent = Agent()
    agent.read_ready()
    x, y = fixture.center("text")
    agent.request({"id": 0, "cmd": "click", "x": x, "y": y})

    def by_agent(text):
        reply = agent.request({"id": 1, "cmd": "type", "text": text}, timeout=600)
        assert reply.get("ok"), reply

    def by_xdotool(delay):
        def run(text):
            args = ["xdotool", "type"] + (["--delay", str(delay)] if delay is not None else []) + ["--", text]
            subprocess.run(args, check=True, timeout=600)
        return run

    typists = [("vantor-agent", by_agent), ("xdotool", by_xdotool(None)), ("xdotool --delay 1", by_xdotool(1))]
    rows = []
    try:
        for layout in ("us", "ru"):
            set_layout(layout)
            for corpus_name, text in (("mixed", MIXED), ("ascii-2000", ASCII)):
                for name, run in typists:
                    row = measure(name, run, agent, fixture, text, xpid)
                    row.update(layout=layout, corpus=corpus_name)
                    rows.append(row)
                    print(f"{layout:3} {corpus_name:10} {name:18} {row['chars']:5} chars "
                          f"{row['cps']:8.1f} chars/s {row['wrong']:5} wrong "
                          f"{row['xcpu_us_per_char']:8.1f} us X CPU/char", flush=True)
    finally:
        set_layout("us")
        agent.close()
        fixture.close()


if __name__ == "__main__":
    main()
