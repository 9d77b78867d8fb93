#!/usr/bin/env python3
"""MCP benchmark of vantor-agent, run on demand (never by the tests):

  `screenshot` and `ax_snapshot` of the GTK fixture through `vantor-agent --mcp`
  (JSON-RPC tools/call) against the same commands through the plain JSON-lines
  protocol, both agents running side by side in the same run, requests alternated
  (which protocol goes first changes every round). Screenshots twice: of the fixture
  on the plain desktop, then with random noise on the root window, the worst case
  for JPEG, whose reply is too big for one MCP result at the default quality (the
  MCP figure then includes the second capture at a lower quality).

    scripts/desktop -- /usr/bin/python3 bench/agent/mcp_bench.py AGENT [--rounds N]

Each figure is the round trip from writing the request to having read the whole
reply line; the client parses outside the timing. It measures on the display
named by DISPLAY, which scripts/desktop makes a private one.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
FIXTURE = os.path.join(ROOT, "tests", "fixtures", "gtk_fixture.py")


class Peer:
    """A child speaking one JSON object per line on its standard input and output."""

    def __init__(self, argv):
        env = dict(os.environ)
        env.pop("VANTOR_AGENT_INPUT_DRY_RUN", None)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    def exchange(self, message):
        """Sends one message; returns the reply line's bytes and the seconds taken."""
        line = (json.dumps(message) + "\n").encode()
        start = time.perf_counter()
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline()
        elapsed = time.perf_counter() - start
        if not reply:
            sys.exit("the agent ended early")
        return reply, elapsed

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Plain(Peer):
    def __init__(self, agent):
        super().__init__([agent])
        json.loads(self.proc.stdout.readline())  # the ready event
        self.next = 0

    def call(self, cmd, args):
        self.next += 1
        reply, elapsed = self.exchange({"id": self.next, "cmd": cmd, **args})
        parsed = json.loads(reply)
        if not parsed.get("ok"):
            sys.exit(f"{cmd} failed: {parsed}")
        return len(reply), elapsed


class Mcp(Peer):
    def __init__(self, agent):
        super().__init__([agent, "--mcp"])
        self.next = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "mcp_bench", "version": "1"}})
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.proc.stdin.flush()

    def request(self, method, params):
        self.next += 1
        reply, elapsed = self.exchange({"jsonrpc": "2.0", "id": self.next, "method": method, "params": params})
        parsed = json.loads(reply)
        if "result" not in parsed or parsed["result"].get("isError"):
            sys.exit(f"{method} failed: {parsed}")
        return len(reply), elapsed

    def call(self, cmd, args):
        return self.request("tools/call", {"name": cmd, "arguments": args})


def start_fixture():
    proc = subprocess.Popen(["/usr/bin/python3", FIXTURE, "--title", "MCP Bench", "--at", "100,100"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        if line.startswith(b"READY "):
            return proc, json.loads(line[6:])["pid"]
    sys.exit("the fixture never reported READY")


# A window of random pixels over the whole desktop.
NOISE = """
import os, sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import GdkPixbuf, GLib, Gtk
w, h = 1920, 1080
pixels = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(os.urandom(w * h * 3)), GdkPixbuf.Colorspace.RGB, False, 8, w, h, w * 3)
window = Gtk.Window(title="noise")
window.add(Gtk.Image.new_from_pixbuf(pixels))
window.move(0, 0)
window.connect("draw", lambda *a: print("SHOWN", flush=True) and False)
window.show_all()
Gtk.main()
"""


def show_noise():
    proc = subprocess.Popen(["/usr/bin/python3", "-c", NOISE], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if not proc.stdout.readline().startswith(b"SHOWN"):
        sys.exit("the noise window never showed")
    time.sleep(0.5)
    return proc


def summary(samples):
    ms = sorted(s * 1000 for s in samples)
    return (f"median {statistics.median(ms):7.2f} ms  p90 {ms[int(len(ms) * 0.9) - 1]:7.2f} ms  "
            f"mean {statistics.fmean(ms):7.2f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("agent", help="path of the vantor-agent binary")
    parser.add_argument("--rounds", type=int, default=40, help="requests of each kind per protocol")
    args = parser.parse_args()
    fixture, pid = start_fixture()
    agent = os.path.abspath(args.agent)
    noise = None
    plain, mcp = Plain(agent), Mcp(agent)
    print(f"{args.rounds} rounds, requests alternated, one agent per protocol, on a 1920x1080 desktop")
    try:
        for peer in (plain, mcp):
            peer.call("screenshot", {})  # warm: first capture, first walk
            peer.call("ax_snapshot", {"pid": pid})
        measure(plain, mcp, [("screenshot", {}), ("ax_snapshot", {"pid": pid})], args.rounds, "")
        noise = show_noise()
        measure(plain, mcp, [("screenshot", {})], args.rounds, " (noise)")
    finally:
        plain.close()
        mcp.close()
        fixture.terminate()
        if noise:
            noise.terminate()


def measure(plain, mcp, cases, rounds, label):
    times = {(cmd, kind): [] for cmd, _ in cases for kind in ("plain", "mcp")}
    sizes = {}
    for r in range(rounds):
        for cmd, params in cases:
            order = (("plain", plain), ("mcp", mcp)) if r % 2 == 0 else (("mcp", mcp), ("plain", plain))
            for kind, peer in order:
                size, elapsed = peer.call(cmd, params)
                times[(cmd, kind)].append(elapsed)
                sizes[(cmd, kind)] = size
    for cmd, _ in cases:
        name = cmd + label
        for kind in ("plain", "mcp"):
            print(f"{name:20} {kind:5}  {summary(times[(cmd, kind)])}  reply {sizes[(cmd, kind)]:8d} bytes")
        ratio = statistics.median(times[(cmd, "mcp")]) / statistics.median(times[(cmd, "plain")])
        print(f"{name:20} mcp/plain median ratio {ratio:.2f}")


if __name__ == "__main__":
    main()
