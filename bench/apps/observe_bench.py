#!/usr/bin/python3
"""Latency of `windows` and `apps` with 50 open windows, side by side in the same run with
the tools a user would reach for: `xdotool search --onlyvisible --name ''` followed by
`xdotool getwindowpid` and `getwindowname` for each window, and `wmctrl -lp`. Run on demand
only (never by the tests):

    /usr/bin/python3 bench/apps/observe_bench.py AGENT [AGENT...] [--windows 50] [--rounds 30] [--no-xdotool]

Several agents (a build before and after a change) run side by side, round by round. xdotool
takes minutes per listing at 50 windows; --no-xdotool leaves it out.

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
    parser.add_argument("agents", nargs="+", metavar="agent", help="path of a vantor-agent binary")
    parser.add_argument("--windows", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--peer-rounds", type=int, default=5)
    parser.add_argument("--no-xdotool", action="store_true", help="compare with wmctrl only")
    parser.add_argument("--backlog", type=int, default=0,
                        help="then retitle windows this many times while the agents are idle, and time the "
                             "next listing")
    args = parser.parse_args()
    agent_paths = [os.path.abspath(a) for a in args.agents]

    bench_desktop.on_private_desktop()
    data_home, env = bench_desktop.fixture_home()
    shutil.copy(os.path.join(FIXTURES, "com.vantor.Fixture.desktop"), os.path.join(data_home, "applications"))
    fixture = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "gtk_fixture.py"), "--windows",
                                str(args.windows), "--size", "300x200", "--at", "20,20"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    agents = [subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env) for path in agent_paths]
    # "agent" alone, or "agent 1", "agent 2", ... in the order given.
    names = ["agent"] if len(agents) == 1 else [f"agent {i + 1}" for i in range(len(agents))]
    try:
        line = fixture.stdout.readline()
        if not line.startswith(b"READY "):
            sys.exit("the fixture did not start")
        requests = []
        for agent in agents:
            agent.stdout.readline()  # ready event
            requests.append(bench_desktop.requester(agent))
        for name, path in zip(names, agent_paths):
            print(f"{name}: {path}")

        for name, request in zip(names, requests):
            listed = request("windows", limit=1000)["windows"]
            apps = request("apps")["apps"]
            print(f"windows listed by {name}: {len(listed)}; applications: {len(apps)}")
        if not args.no_xdotool:
            print(f"xdotool sees {len(xdotool_listing())} ({len(xdotool_listing(2))} with --maxdepth 2)")
        print(f"wmctrl sees {len(wmctrl_listing())}")

        for request in requests:
            for _ in range(3):  # warm-up: desktop entries indexed, connections made
                request("windows")
                request("apps")
        # Interleaved round by round, so that every contender sees the same machine load.
        contenders = {}
        for name, request in zip(names, requests):
            contenders[f"{name} windows"] = lambda request=request: request("windows", limit=1000)
            contenders[f"{name} apps"] = lambda request=request: request("apps")
            contenders[f"{name} frontmost"] = lambda request=request: request("frontmost")
        contenders["wmctrl -lp"] = wmctrl_listing
        results = {name: [] for name in contenders}
        for _ in range(args.rounds):
            for name, fn in contenders.items():
                results[name] += timed(fn, 1)
        if not args.no_xdotool:
            # As a user types it: every visible window, sub-windows included.
            results["xdotool search + getwindowpid/getwindowname"] = timed(xdotool_listing, 1)
            # Kinder to the peer: root children and their children only (frames and clients).
            results["xdotool ... --maxdepth 2 (top-levels only)"] = timed(lambda: xdotool_listing(2), args.peer_rounds)
        width = max(map(len, results))
        print(f"{'':{width}}  median ms   min ms   runs")
        for name, samples in results.items():
            print(f"{name:{width}}  {median_ms(samples):9.2f}  {min(samples) * 1000:7.2f}  {len(samples):5d}")
        wm = median_ms(results["wmctrl -lp"])
        for name in names:
            for ours in (f"{name} windows", f"{name} apps"):
                t = median_ms(results[ours])
                versus = f"{wm / t:.1f}x faster than wmctrl (target {TARGET_RATIO}x)"
                if not args.no_xdotool:
                    xdo = median_ms(results["xdotool ... --maxdepth 2 (top-levels only)"])
                    versus = f"{xdo / t:.0f}x faster than xdotool (top-levels only), " + versus
                print(f"{ours}: {versus}")
        if args.backlog:
            # Every title change is a notice or two that waits for the agent's next request.
            ids = [w["windowId"] for w in requests[0]("windows", limit=1000)["windows"]]
            command = ["xdotool"]
            for i in range(args.backlog):
                command += ["set_window", "--name", f"Renamed {i}", str(ids[i % len(ids)])]
            subprocess.run(command, check=True)
            time.sleep(2)  # the window manager redraws the titles first: that is not the agents' cost
            for name, request in zip(names, requests):
                t = timed(lambda: request("windows", limit=1000), 1)[0]
                again = timed(lambda: request("windows", limit=1000), 1)[0]
                print(f"{name} windows after {args.backlog} title changes while idle: {t * 1000:.2f} ms "
                      f"(then {again * 1000:.2f} ms)")
    finally:
        bench_desktop.close_all((*agents, fixture))
        shutil.rmtree(data_home, ignore_errors=True)


if __name__ == "__main__":
    main()
