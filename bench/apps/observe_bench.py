#!/usr/bin/python3
"""Latency of `windows` and `apps` with 50 open windows, side by side in the same run with
the tools a user would reach for: `xdotool search --onlyvisible --name ''` followed by
`xdotool getwindowpid` and `getwindowname` for each window, and `wmctrl -lp`. Run on demand
only (never by the tests):

    /usr/bin/python3 bench/apps/observe_bench.py AGENT [--windows 50] [--rounds 30]

Without a DISPLAY it runs itself on a private virtual desktop under openbox
(scripts/desktop --wm): wmctrl needs an EWMH window manager. The windows belong to our GTK
fixture (tests/fixtures/gtk_fixture.py), a real GTK application; its desktop entry is
installed in a temporary XDG_DATA_HOME so that `apps` does the full identity match.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

import bench_desktop

FIXTURES = bench_desktop.FIXTURES
TARGET_RATIO = 10


def median_ms(samples):
    return statistics.median(samples) * 1000


def timed(fn, rounds):
    out = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return out


def xdotool_listing(depth=None):
    search = ["xdotool", "search", "--onlyvisible"] + (["--maxdepth", str(depth)] if depth else []) + ["--name", ""]
    ids = subprocess.run(search, capture_output=True, text=True).stdout.split()
    rows = []
    for wid in ids:
        pid = subprocess.run(["xdotool", "getwindowpid", wid], capture_output=True, text=True).stdout.strip()
        name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True).stdout.strip()
        rows.append((wid, pid, name))
    return rows


def wmctrl_listing():
    return subprocess.run(["wmctrl", "-lp"], capture_output=True, text=True, check=True).stdout.splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("agent", help="path of the vantor-agent binary")
    parser.add_argument("--windows", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--peer-rounds", type=int, default=5)
    args = parser.parse_args()
    agent_path = os.path.abspath(args.agent)

    bench_desktop.on_private_desktop()
    data_home, env = bench_desktop.fixture_home()
    shutil.copy(os.path.join(FIXTURES, "com.vantor.Fixture.desktop"), os.path.join(data_home, "applications"))
    fixture = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "gtk_fixture.py"), "--windows",
                                str(args.windows), "--size", "300x200", "--at", "20,20"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    agent = subprocess.Popen([agent_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        line = fixture.stdout.readline()
        if not line.startswith(b"READY "):
            sys.exit("the fixture did not start")
        agent.stdout.readline()  # ready event

        request = bench_desktop.requester(agent)

        listed = request("windows", limit=1000)["windows"]
        apps = request("apps")["apps"]
        print(f"windows listed by the agent: {len(listed)}; applications: {len(apps)}; "
              f"xdotool sees {len(xdotool_listing())} ({len(xdotool_listing(2))} with --maxdepth 2); "
              f"wmctrl sees {len(wmctrl_listing())}")

        for _ in range(3):  # warm-up: desktop entries indexed, connections made
            request("windows")
            request("apps")
        # Interleaved round by round, so that every contender sees the same machine load.
        contenders = {
            "agent windows": lambda: request("windows", limit=1000),
            "agent apps": lambda: request("apps"),
            "agent frontmost": lambda: request("frontmost"),
            "wmctrl -lp": wmctrl_listing,
        }
        results = {name: [] for name in contenders}
        for _ in range(args.rounds):
            for name, fn in contenders.items():
                results[name] += timed(fn, 1)
        # As a user types it: every visible window, sub-windows included.
        results["xdotool search + getwindowpid/getwindowname"] = timed(xdotool_listing, 1)
        # Kinder to the peer: root children and their children only (frames and clients).
        results["xdotool ... --maxdepth 2 (top-levels only)"] = timed(lambda: xdotool_listing(2), args.peer_rounds)
        width = max(map(len, results))
        print(f"{'':{width}}  median ms   min ms   runs")
        for name, samples in results.items():
            print(f"{name:{width}}  {median_ms(samples):9.2f}  {min(samples) * 1000:7.2f}  {len(samples):5d}")
        xdo = median_ms(results["xdotool ... --maxdepth 2 (top-levels only)"])
        wm = median_ms(results["wmctrl -lp"])
        for ours in ("agent windows", "agent apps"):
            t = median_ms(results[ours])
            print(f"{ours}: {xdo / t:.0f}x faster than xdotool (top-levels only), {wm / t:.1f}x faster than wmctrl "
                  f"(target {TARGET_RATIO}x)")
    finally:
        bench_desktop.close_all((agent, fixture))
        shutil.rmtree(data_home, ignore_errors=True)


if __name__ == "__main__":
    main()
