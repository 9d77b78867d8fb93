"""What leaving windows out of a screenshot costs: the agent redirects every top-level window
(Composite) for such a request and lets the redirection go after a quiet period. Timed
through shot_client, 1280x800 under gtk3-widget-factory and a window of labels, a small
window of another process left out (excludePids): requests back to back (the redirection
kept), and one request after the quiet period (redirected anew: the server's work and the
wait for clients to repaint), beside a plain screenshot of the same area with and without
the redirection in place, and the X server's resident memory with and without it.

    scripts/desktop -- /usr/bin/python3 bench/capture/redirect_bench.py \\
        --agent <build>/bin/vantor-agent --client <build>/bench/capture/shot_client
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from capture_bench import Client, harness, start_fixture  # noqa: E402

KEPT_S = 3.0  # how long the agent keeps the redirection after such a request


def server_pid():
    """The pid of the process listening on this display's socket."""
    number = os.environ["DISPLAY"].split(":")[1].split(".")[0]
    path = f"/tmp/.X11-unix/X{number}"
    inodes = set()
    with open("/proc/net/unix") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if len(fields) >= 8 and fields[7].lstrip("@") == path:
                inodes.add(fields[6])
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    return int(pid)
        except OSError:
            continue
    raise SystemExit("cannot find the X server's process")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--client", required=True, help="shot_client, the agent's host")
    p.add_argument("--rounds", type=int, default=8)
    p.add_argument("--loop", type=int, default=20)
    args = p.parse_args()

    procs = [
        start_fixture("--at", "0,0", "--size", "1280x800", "--labels", "40", "--color", "#dfe6ee"),
        subprocess.Popen(["gtk3-widget-factory"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, process_group=0),
    ]
    front = start_fixture("--at", "300,200", "--size", "300x200", "--labels", "0", "--color", "#2020e0")
    procs.append(front)
    time.sleep(3)
    server = server_pid()
    region = {"x": 0, "y": 0, "width": 1280, "height": 800}
    plain = Client(args.client, args.agent, {"id": 1, "cmd": "screenshot", "region": region})
    left_out = Client(args.client, args.agent,
                      {"id": 1, "cmd": "screenshot", "region": region, "excludePids": [front.pid]})
    try:
        plain_loop, plain_redirected, kept_loop, anew, rss, rss_redirected = [], [], [], [], [], []
        for r in range(args.rounds + 1):
            time.sleep(KEPT_S + 1)
            memory = rss_mb(server)
            base = [ms for ms, _ in plain.run(args.loop)]
            [(first, _)] = left_out.run(1)
            kept = [ms for ms, _ in left_out.run(args.loop)]
            redirected = [ms for ms, _ in plain.run(args.loop)]
            if r:  # the first round warms caches and connections
                rss.append(memory)
                rss_redirected.append(rss_mb(server))
                anew.append(first)
                kept_loop.append(statistics.median(kept))
                plain_loop.append(statistics.median(base))
                plain_redirected.append(statistics.median(redirected))
    finally:
        plain.close()
        left_out.close()
        for proc in procs:
            harness.end_process(proc)
    pm = statistics.median(plain_loop)
    print(f"\n1280x800 -> JPEG, median of {args.rounds} rounds, ms")
    print(f"  {'plain screenshot, in a loop':52} {pm:8.1f}")
    rm = statistics.median(plain_redirected)
    print(f"  {'plain screenshot, in a loop, windows redirected':52} {rm:8.1f} {rm / pm:6.2f}x")
    km = statistics.median(kept_loop)
    print(f"  {'windows left out, in a loop (redirection kept)':52} {km:8.1f} {km / pm:6.2f}x")
    am = statistics.median(anew)
    print(f"  {'windows left out, after {:.0f} s idle (redirected anew)'.format(KEPT_S + 1):52} {am:8.1f} "
          f"{am / pm:6.2f}x  (min {min(anew):.1f}, max {max(anew):.1f})")
    print(f"  X server resident memory: {statistics.median(rss):.1f} MB, windows redirected "
          f"{statistics.median(rss_redirected):.1f} MB")


if __name__ == "__main__":
    main()
