#!/usr/bin/python3
"""Calls per node of one ax_snapshot, by method and role, on the benchmark's applications. Run
on demand with an agent built to count them:

    cmake -S . -B build/stats -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_AX_CALL_STATS=ON
    ninja -C build/stats vantor-agent vantor-session
    /usr/bin/python3 bench/ax/ax_calls.py build/stats/bin/vantor-agent

Such an agent writes each observation's calls on standard error; this prints them for a
snapshot of gtk3-widget-factory, of the fixture's 1,200-label grid and a small (maxNodes 10)
one of the grid, each taken after one the same, so the counts are of a steady state.
"""

import collections
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ax_bench  # noqa: E402


class CallCounter:
    """An agent built to count its calls. count() takes a snapshot twice and returns the
    second's nodes, its (method, role, calls) triples and its calls by method."""

    def __init__(self, path):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.agent = ax_bench.AgentProcess(os.path.abspath(path), stderr=self.log)

    def count(self, **params):
        self.agent.request("ax_snapshot", **params)
        nodes = len(self.agent.request("ax_snapshot", **params).get("nodes", []))
        self.log.seek(0, os.SEEK_END)
        mark = self.log.tell()
        # Another observation begins, which writes the calls of the one before.
        self.agent.request("ax_focused")
        self.log.seek(mark)
        counts, by_method = [], collections.Counter()
        for line in self.log:
            words = line.split()
            if len(words) == 5 and words[1] == "calls":
                counts.append((words[2], words[3], int(words[4])))
                by_method[words[2]] += int(words[4])
        return nodes, counts, by_method

    def close(self):
        self.agent.close()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: ax_calls.py AGENT")
    if not os.environ.get("DISPLAY"):
        desktop = os.path.join(ax_bench.ROOT, "scripts", "desktop")
        os.execv(desktop, [desktop, "--wm", "--", sys.executable, *sys.argv])
    factory = subprocess.Popen(["gtk3-widget-factory"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fixture = subprocess.Popen([sys.executable, ax_bench.FIXTURE, "--grid", "1200", "--rows", "5"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counter = CallCounter(sys.argv[1])
    try:
        ax_bench.wait_for_app(factory.pid, None)
        ax_bench.wait_for_app(fixture.pid, "AX Grid")
        time.sleep(1)
        subprocess.run(["xdotool", "search", "--name", "^AX Grid$", "windowactivate", "--sync"], capture_output=True,
                       timeout=10)
        for label, params in (("gtk3-widget-factory", {"pid": factory.pid}),
                              ("fixture grid", {"pid": fixture.pid, "maxNodes": 5000, "timeoutMs": 10000}),
                              ("fixture grid, maxNodes 10", {"pid": fixture.pid, "maxNodes": 10})):
            nodes, counts, by_method = counter.count(**params)
            total = sum(c for _, _, c in counts)
            print(f"{label}: {nodes} nodes, {total} calls, {total / max(nodes, 1):.2f} per node")
            for method, count in by_method.most_common():
                print(f"  {method:<14} {count:6d}  {count / max(nodes, 1):.2f} per node")
                for m, role, c in sorted(counts, key=lambda x: -x[2]):
                    if m == method:
                        print(f"      {role:<22} {c:6d}")
    finally:
        counter.close()
        for proc in (factory, fixture):
            proc.terminate()
            proc.wait(10)


if __name__ == "__main__":
    main()
