#!/usr/bin/env python3
"""Protocol benchmark of vantor-agent, run on demand (never by the tests):

  pipelined `hello` throughput through a pipe, single-request round-trip latency,
  the cost of the usual alternative (one `xdotool getmouselocation` process per action),
  and the agent's resident memory at idle.

    bench/agent/protocol_bench.py AGENT [--pipelined N] [--round-trips N] [--spawns N]

It runs itself on a private virtual desktop (scripts/desktop) unless told to use the current
display. The measuring client is a small C program compiled here, so that the client's own
cost stays small next to the agent's.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DESKTOP = os.path.join(HERE, "..", "..", "scripts", "desktop")

TARGET_HELLO_PER_S = 100_000
TARGET_MEDIAN_US = 50
TARGET_RATIO = 20
TARGET_RSS_KB = 16 * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("agent", help="path of the vantor-agent binary")
    parser.add_argument("--pipelined", type=int, default=200_000)
    parser.add_argument("--round-trips", type=int, default=20_000)
    parser.add_argument("--spawns", type=int, default=200)
    parser.add_argument("--on-this-display", action="store_true",
                        help="measure on the current DISPLAY instead of a private desktop")
    args = parser.parse_args()
    agent = os.path.abspath(args.agent)

    if not args.on_this_display:
        os.execv(DESKTOP, [DESKTOP, "--", sys.executable, os.path.abspath(__file__), agent,
                           "--pipelined", str(args.pipelined), "--round-trips",
                           str(args.round_trips), "--spawns", str(args.spawns),
                           "--on-this-display"])

    with tempfile.TemporaryDirectory() as tmp:
        client = os.path.join(tmp, "pipe_client")
        cc = shutil.which("cc") or shutil.which("gcc") or "cc"
        subprocess.run([cc, "-O2", "-pthread", "-o", client, os.path.join(HERE, "pipe_client.c")],
                       check=True)
        out = subprocess.run([client, agent, str(args.pipelined), str(args.round_trips),
                              str(args.spawns)], check=True, capture_output=True, text=True,
                             timeout=600)
    r = json.loads(out.stdout)

    ratio_hello = r["spawnMedianUs"] / r["helloMedianUs"]
    ratio_cursor = r["spawnMedianUs"] / r["cursorMedianUs"]
    rows = [
        ("pipelined hello", f"{r['helloPerSecond']:,.0f} req/s",
         f">= {TARGET_HELLO_PER_S:,} req/s", r["helloPerSecond"] >= TARGET_HELLO_PER_S,
         f"{r['pipelined']:,} requests in {r['pipelinedSeconds']:.3f} s"),
        ("round trip hello, median", f"{r['helloMedianUs']:.1f} us", f"<= {TARGET_MEDIAN_US} us",
         r["helloMedianUs"] <= TARGET_MEDIAN_US, f"p99 {r['helloP99Us']:.1f} us, "
         f"{r['roundTrips']:,} trips"),
        ("round trip cursor, median", f"{r['cursorMedianUs']:.1f} us", "", None,
         f"p99 {r['cursorP99Us']:.1f} us (includes an X round trip)"),
        ("xdotool getmouselocation", f"{r['spawnMedianUs']:.0f} us", "", None,
         f"median of {r['spawns']} spawns, p99 {r['spawnP99Us']:.0f} us"),
        ("spawn / hello round trip", f"{ratio_hello:.0f}x", f">= {TARGET_RATIO}x",
         ratio_hello >= TARGET_RATIO, ""),
        ("spawn / cursor round trip", f"{ratio_cursor:.0f}x", f">= {TARGET_RATIO}x",
         ratio_cursor >= TARGET_RATIO, "same action both ways"),
        ("idle RSS", f"{r['idleRssKb'] / 1024:.1f} MB", f"<= {TARGET_RSS_KB // 1024} MB",
         r["idleRssKb"] <= TARGET_RSS_KB, f"after the pipelined burst "
         f"{r['afterBurstRssKb'] / 1024:.1f} MB"),
    ]
    head = ("measure", "value", "target", "", "note")
    widths = [max(len(str(row[i])) for row in rows + [head]) for i in (0, 1, 2)]
    print(f"{head[0]:<{widths[0]}}  {head[1]:>{widths[1]}}  {head[2]:<{widths[2]}}  ok    note")
    for name, value, target, ok, note in rows:
        mark = "" if ok is None else ("yes" if ok else "NO")
        print(f"{name:<{widths[0]}}  {value:>{widths[1]}}  {target:<{widths[2]}}  {mark:<4}  {note}")
    if r["agentExit"] != 0:
        print(f"agent exit status {r['agentExit']} at end of input", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
