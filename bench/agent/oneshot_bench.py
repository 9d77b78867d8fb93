#!/usr/bin/env python3
"""One-shot `vantor-agent cursor` against `xdotool getmouselocation`, run on demand (never by
the tests): scripts call both once per action, in loops.

    bench/agent/oneshot_bench.py AGENT [--runs N]

Both run alternately in the same loop, on a private virtual desktop (scripts/desktop) unless
told to use the current display. Reported per program: median and quartiles of wall time,
median CPU time (user + system, from the child's own rusage), the shared libraries it loads
and the dynamic loader's own start-up time, so that where the time goes is visible. The
same figures are taken with hyperfine when it is installed.
"""

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DESKTOP = os.path.join(HERE, "..", "..", "scripts", "desktop")


def one_run(argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def libraries(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if "=>" in line or line.strip().startswith("/"))


def loader_cycles(argv):
    env = dict(os.environ, LD_DEBUG="statistics")
    err = subprocess.run(argv, capture_output=True, text=True, env=env).stderr
    m = re.search(r"total startup time in dynamic loader:\s*([\d,]+)", err)
    return int(m.group(1).replace(",", "")) if m else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("agent")
    parser.add_argument("--runs", type=int, default=500)
    parser.add_argument("--here", action="store_true", help="use the current DISPLAY")
    args = parser.parse_args()
    agent = os.path.abspath(args.agent)
    if not args.here:
        os.execv(DESKTOP, [DESKTOP, "--", sys.executable, os.path.abspath(__file__), agent,
                           "--runs", str(args.runs), "--here"])

    programs = {"vantor-agent cursor": [agent, "cursor"],
                "xdotool getmouselocation": [shutil.which("xdotool"), "getmouselocation"]}
    for argv in programs.values():
        for _ in range(20):  # warm the page cache
            one_run(argv)
    walls = {name: [] for name in programs}
    cpus = {name: [] for name in programs}
    for _ in range(args.runs):
        for name, argv in programs.items():
            wall, cpu = one_run(argv)
            walls[name].append(wall)
            cpus[name].append(cpu)

    print(f"{args.runs} runs each, interleaved; milliseconds")
    print(f"{'':28} {'median':>8} {'p25':>8} {'p75':>8} {'cpu':>8} {'libs':>5} {'ld.so Mcyc':>10}")
    for name, argv in programs.items():
        q = statistics.quantiles(walls[name], n=4)
        cycles = loader_cycles(argv)
        print(f"{name:28} {statistics.median(walls[name]) * 1e3:8.2f} {q[0] * 1e3:8.2f} {q[2] * 1e3:8.2f} "
              f"{statistics.median(cpus[name]) * 1e3:8.2f} {libraries(argv[0]):5d} "
              f"{(cycles or 0) / 1e6:10.1f}")
    ratio = statistics.median(walls["vantor-agent cursor"]) / statistics.median(walls["xdotool getmouselocation"])
    print(f"agent / xdotool median wall time: {ratio:.2f}")

    if shutil.which("hyperfine"):
        subprocess.run(["hyperfine", "-N", "-w", "20", "-r", str(args.runs),
                        f"{agent} cursor", "xdotool getmouselocation"])


if __name__ == "__main__":
    main()
