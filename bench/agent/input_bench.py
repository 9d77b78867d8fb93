#!/usr/bin/env python3
"""Input-side benchmark of vantor-agent, run on demand (never by the tests):

  the reply time of very long request lines (one over the 16 MiB line limit, one just
  within it), and the agent's resident memory after a burst of pipelined requests, once
  its queue has run dry.

    bench/agent/input_bench.py AGENT [--baseline OTHER_AGENT] [--pipelined N]

With --baseline, a second build (an older one, say) is measured in the same run and
printed beside it. Runs on a private virtual desktop (scripts/desktop) unless told to use
the current display.
"""

import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DESKTOP = os.path.join(HERE, "..", "..", "scripts", "desktop")
MIB = 1024 * 1024


class Agent:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.buf = b""
        self.readline()  # ready

    def readline(self):
        while b"\n" not in self.buf:
            chunk = self.proc.stdout.read(1 << 16)
            if not chunk:
                raise RuntimeError("agent output ended")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def read_lines(self, n):
        """Reads n lines without keeping them."""
        buf, remaining = self.buf, n
        while True:
            count = buf.count(b"\n")
            if count >= remaining:
                pos = -1
                for _ in range(remaining):
                    pos = buf.index(b"\n", pos + 1)
                self.buf = buf[pos + 1:]
                return
            remaining -= count
            if count:
                buf = buf[buf.rfind(b"\n") + 1:]
            chunk = self.proc.stdout.read(1 << 20)
            if not chunk:
                raise RuntimeError("agent output ended")
            buf += chunk

    def rss_kb(self, field="VmRSS"):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def long_line_reply_s(agent, size):
    """Seconds from the first byte of a `size`-byte hello line to its reply."""
    head, tail = b'{"cmd":"hello","id":"', b'"}\n'
    body = b"a" * (size - len(head) - len(tail) + 1)
    start = time.monotonic()
    writer = threading.Thread(target=lambda: agent.proc.stdin.write(head + body + tail))
    writer.start()
    reply = agent.readline()
    elapsed = time.monotonic() - start
    writer.join()
    return elapsed, len(reply)


def pipelined_rss(agent, n):
    """(RSS before, peak RSS, RSS 1 s after the last reply), in MB."""
    before = agent.rss_kb()
    line = b'{"cmd":"hello","id":1}\n'
    chunk = line * 10000

    def send():
        for _ in range(n // 10000):
            agent.proc.stdin.write(chunk)
        agent.proc.stdin.write(line * (n % 10000))

    writer = threading.Thread(target=send)
    writer.start()
    agent.read_lines(n)
    writer.join()
    return before / 1024, agent.rss_kb("VmHWM") / 1024, idle_rss_mb(agent)


def idle_rss_mb(agent):
    time.sleep(1.0)
    return agent.rss_kb() / 1024


def measure(path, pipelined):
    """Long lines on one agent, the pipelined burst on a fresh one, so that neither's memory
    shows in the other's figures."""
    figures = {}
    agent = Agent(path)
    try:
        figures["RSS at start (MB)"] = agent.rss_kb() / 1024
        figures["64 MiB line reply (s)"], _ = long_line_reply_s(agent, 64 * MIB)
        figures["16 MiB line reply (s)"], _ = long_line_reply_s(agent, 16 * MIB - 1)
        figures["RSS after the long lines, idle 1 s (MB)"] = idle_rss_mb(agent)
    finally:
        agent.close()
    agent = Agent(path)
    try:
        before, peak, after = pipelined_rss(agent, pipelined)
    finally:
        agent.close()
    figures[f"RSS before {pipelined:,} pipelined (MB)"] = before
    figures["RSS peak (MB)"] = peak
    figures[f"RSS after {pipelined:,} pipelined, idle 1 s (MB)"] = after
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("agent")
    parser.add_argument("--baseline", help="another vantor-agent binary to measure beside it")
    parser.add_argument("--pipelined", type=int, default=1_000_000)
    parser.add_argument("--on-this-display", action="store_true")
    args = parser.parse_args()
    if not args.on_this_display:
        argv = [DESKTOP, "--", sys.executable, os.path.abspath(__file__),
                os.path.abspath(args.agent), "--pipelined", str(args.pipelined), "--on-this-display"]
        if args.baseline:
            argv += ["--baseline", os.path.abspath(args.baseline)]
        os.execv(DESKTOP, argv)

    columns = [("agent", measure(args.agent, args.pipelined))]
    if args.baseline:
        columns.append(("baseline", measure(args.baseline, args.pipelined)))
    print(f"{'':48}" + "".join(f"{name:>12}" for name, _ in columns))
    for key in columns[0][1]:
        print(f"{key:48}" + "".join(f"{figures[key]:12.2f}" for _, figures in columns))


if __name__ == "__main__":
    main()
