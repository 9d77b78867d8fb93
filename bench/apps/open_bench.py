#!/usr/bin/python3
"""Request-to-reply time of `open_app` and `activate`, side by side in the same run with what a
user would script: `gtk-launch` followed by `xdotool search --sync` for the new window, and
`xdotool windowactivate --sync`. Run on demand only (never by the tests):

    /usr/bin/python3 bench/apps/open_bench.py AGENT [--rounds 10]

Without a DISPLAY it runs itself on a private virtual desktop under openbox
(scripts/desktop --wm): windowactivate needs an EWMH window manager. The application is our
GTK fixture (tests/fixtures/gtk_fixture.py), a small real GTK application, installed with its
own desktop entries in a temporary XDG_DATA_HOME. Rounds alternate between the agent and the
peer so that both see the same machine load; every launched instance is ended before the next.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import time

import bench_desktop

ACTIVATE_TARGET_MS = 200


def entry(data_home, desktop_id, title):
    with open(os.path.join(data_home, "applications", desktop_id + ".desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName={title}\n"
                f"Exec=vantor-gtk-fixture --title {title} --app-id {desktop_id} --lifetime 120\n")


def gone(pid, timeout=10):
    deadline = time.monotonic() + timeout
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return
        except OSError:
            return
        time.sleep(0.02)


def pids_of(title):
    out = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True, text=True).stdout.split()
    pids = set()
    for wid in out:
        pid = subprocess.run(["xdotool", "getwindowpid", wid], capture_output=True, text=True).stdout.strip()
        if pid.isdigit():
            pids.add(int(pid))
    return pids


def end(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for pid in pids:
        gone(pid)


def report(results, width):
    print(f"{'':{width}}  median ms   min ms   max ms   runs")
    for name, samples in results.items():
        ms = [s * 1000 for s in samples]
        print(f"{name:{width}}  {statistics.median(ms):9.1f}  {min(ms):7.1f}  {max(ms):7.1f}  {len(ms):5d}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("agent", help="path of the vantor-agent binary")
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    agent_path = os.path.abspath(args.agent)
    bench_desktop.on_private_desktop()
    data_home, env = bench_desktop.fixture_home()
    for desktop_id, title in (("com.vantor.Launched", "Launched"), ("com.vantor.First", "First"),
                              ("com.vantor.Second", "Second")):
        entry(data_home, desktop_id, title)
    agent = subprocess.Popen([agent_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    helpers = []
    try:
        agent.stdout.readline()  # ready event
        request = bench_desktop.requester(agent)

        def timed(fn):
            t = time.perf_counter()
            value = fn()
            return time.perf_counter() - t, value

        results = {"agent open_app": [], "gtk-launch + xdotool search --sync": []}
        for _ in range(args.rounds):
            took, reply = timed(lambda: request("open_app", bundleId="com.vantor.Launched"))
            assert reply["frontmost"], reply
            results["agent open_app"].append(took)
            end([reply["pid"]])
            took, _ = timed(lambda: (
                subprocess.run(["gtk-launch", "com.vantor.Launched"], env=env, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Launched$"],
                               check=True, stdout=subprocess.DEVNULL)))
            results["gtk-launch + xdotool search --sync"].append(took)
            end(pids_of("Launched"))

        # Two running applications, brought to the front in turn.
        for desktop_id, title in (("com.vantor.First", "First"), ("com.vantor.Second", "Second")):
            helpers.append(subprocess.Popen(["vantor-gtk-fixture", "--title", title, "--app-id", desktop_id],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env))
            assert helpers[-1].stdout.readline().startswith(b"READY ")
        windows = {w["title"]: w["windowId"] for w in request("windows", limit=1000)["windows"]}
        results_activate = {"agent activate": [], "xdotool windowactivate --sync": []}
        for i in range(args.rounds * 2):
            desktop_id, title = (("com.vantor.First", "First"), ("com.vantor.Second", "Second"))[i % 2]
            took, reply = timed(lambda: request("activate", bundleId=desktop_id))
            assert reply["frontmost"], reply
            results_activate["agent activate"].append(took)
            other = "Second" if title == "First" else "First"
            took, _ = timed(lambda: subprocess.run(["xdotool", "windowactivate", "--sync", str(windows[other])],
                                                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            results_activate["xdotool windowactivate --sync"].append(took)

        width = max(map(len, list(results) + list(results_activate)))
        report(results, width)
        report(results_activate, width)
        ours = statistics.median(results["agent open_app"])
        peer = statistics.median(results["gtk-launch + xdotool search --sync"])
        print(f"open_app: {peer / ours:.2f}x the peer's speed (target: no slower)")
        ours = statistics.median(results_activate["agent activate"]) * 1000
        peer = statistics.median(results_activate["xdotool windowactivate --sync"]) * 1000
        print(f"activate: {ours:.1f} ms median (target under {ACTIVATE_TARGET_MS} ms), {peer / ours:.2f}x the peer's "
              "speed (target: no slower)")
    finally:
        bench_desktop.close_all([agent, *helpers])
        end(pids_of("Launched"))
        shutil.rmtree(data_home, ignore_errors=True)


if __name__ == "__main__":
    main()
