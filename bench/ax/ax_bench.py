#!/usr/bin/python3
"""ax_snapshot against pyatspi, in one run on the same applications. Run on demand only
(never by the tests):

    /usr/bin/python3 bench/ax/ax_bench.py AGENT [--rounds 20] [--memory 10000] [--perf FILE]

Without a DISPLAY it runs itself on a private virtual desktop (scripts/desktop). Three
measurements, each reported side by side:

1. gtk3-widget-factory (about 260 nodes): `ax_snapshot` with default bounds against a
   pyatspi walk that reads what a snapshot reports (role, name, description, value or
   text, states, extents, actions, attributes) and a bare pyatspi walk (roles and
   children only). Nodes per second = nodes read / wall time, best and median of rounds.
2. Our fixture's grid window of 1,200 labels (a tree of 1,200+ nodes, all on screen):
   `ax_snapshot` with maxNodes 5000 against the same two walks.
   Both print the CPU time the agent and the application spent per snapshot; --perf records
   the agent's profile during the grid's rounds (perf record --call-graph dwarf).
   Beside them, the application's floor on the grid: ax_floor (built with the benchmarks)
   asks the application's own connection for exactly the members a snapshot reads of each
   element (extents, identifier, text), many calls in flight, doing nothing else. No client
   reading those members can be faster; the snapshot's time over the floor's is what the
   agent adds (its walk, the application's cache, replies).
3. Agent memory: RSS after 1,000 snapshots and after --memory snapshots of the fixture.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
FIXTURE = os.path.join(ROOT, "tests", "fixtures", "ax_fixture.py")


def cpu_ms(pid):
    """User plus system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class AgentProcess:
    def __init__(self, path, stderr=None):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True)
        self.proc.stdout.readline()
        self.next = 0

    def request(self, cmd, **params):
        self.next += 1
        self.proc.stdin.write(json.dumps({"id": self.next, "cmd": cmd, **params}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def call(self, cmd, **params):
        reply = self.request(cmd, **params)
        if not reply.get("ok"):
            raise RuntimeError(reply)
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def find_app(pid):
    import pyatspi
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def app_address(pid):
    """The application's own D-Bus address, asked over the accessibility bus."""
    from gi.repository import Gio, GLib
    session = Gio.bus_get_sync(Gio.BusType.SESSION)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                GLib.VariantType("(s)"), 0, 5000).unpack()[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    daemon = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
    for name in bus.call_sync(*daemon, "ListNames", None, None, 0, 5000).unpack()[0]:
        if not name.startswith(":"):
            continue
        try:
            owner = bus.call_sync(*daemon, "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), None, 0,
                                  5000).unpack()[0]
            if owner == pid:
                return bus.call_sync(name, "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Application",
                                     "GetApplicationBusAddress", None, None, 0, 5000).unpack()[0]
        except GLib.Error:
            continue
    raise RuntimeError(f"no accessibility connection of process {pid}")


def floor_tool(agent):
    """ax_floor of the agent's build tree (agent/ or lib/vantor-agent/ below it)."""
    here = os.path.dirname(os.path.abspath(agent))
    for build in (os.path.dirname(here), os.path.dirname(os.path.dirname(here))):
        path = os.path.join(build, "bench", "ax", "ax_floor")
        if os.access(path, os.X_OK):
            return path
    return None


def floor_row(agent, pid, window, snap, rounds):
    """The application's floor (ax_floor): the time it takes to answer the members a snapshot
    reads of the window's elements in its cache. Where those are the snapshot's nodes (the
    grid), as the snapshot's rate; elsewhere the cache lacks some (a list's cells), so only the
    application's time per call is printed."""
    tool = floor_tool(agent)
    if not tool:
        print("  (no ax_floor beside the agent: build with the benchmarks for the application's floor)")
        return
    out = subprocess.run([tool, app_address(pid), window, str(rounds)], capture_output=True, text=True,
                         timeout=300, check=True).stdout.split("\n")
    runs = [line.split() for line in out if line.strip()]
    elements, calls = int(runs[0][0]), int(runs[0][1])
    ms = statistics.median(float(r[2]) for r in runs)
    print(f"  application floor (ax_floor): {calls} calls on {elements} elements of its cache in {ms:.1f} ms median, "
          f"{1000 * ms / calls:.0f} us per call")
    if elements == snap[2]:
        rate = [elements * 1000 / float(r[2]) for r in runs]
        row("application floor (ax_floor)", max(rate), statistics.median(rate), elements)
        print(f"  ax_snapshot at {snap[1] / statistics.median(rate):.2f} of the floor's rate")


def window_of(app, title):
    for w in app:
        if w.name == title:
            return w
    return app[0]


def bare_walk(root):
    """Roles and children only, breadth-first."""
    count, todo = 0, [root]
    while todo:
        node = todo.pop()
        node.getRole()
        count += 1
        todo.extend(c for c in node if c is not None)
    return count


def full_walk(root):
    """What a snapshot reports of each node, breadth-first."""
    import pyatspi
    count, todo = 0, [root]
    while todo:
        node = todo.pop()
        node.getRole()
        node.name
        node.description
        node.getState()
        node.getAttributes()
        try:
            value = node.queryValue().currentValue
        except NotImplementedError:
            try:
                text = node.queryText()
                value = text.getText(0, -1)
            except NotImplementedError:
                value = None
        try:
            node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        except NotImplementedError:
            pass
        try:
            action = node.queryAction()
            [action.getName(i) for i in range(action.nActions)]
        except NotImplementedError:
            pass
        del value
        count += 1
        todo.extend(c for c in node if c is not None)
    return count


def rates(fns, rounds):
    """(best, median) nodes per second and the node count of each fn, their rounds taken in
    turn so that a change in the machine's load falls on all of them alike."""
    samples, nodes = [[] for _ in fns], [0] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            nodes[i] = fn()
            samples[i].append(nodes[i] / (time.perf_counter() - start))
    return [(max(s), statistics.median(s), n) for s, n in zip(samples, nodes)]


def snapshot(agent, pid, cpu, **params):
    """One snapshot; its CPU time in the agent and in the application go to cpu."""
    def one():
        before = cpu_ms(agent.proc.pid), cpu_ms(pid)
        reply = agent.call("ax_snapshot", pid=pid, **params)
        cpu.append((cpu_ms(agent.proc.pid) - before[0], cpu_ms(pid) - before[1]))
        if reply["truncated"]:
            print(f"  (truncated at {len(reply['nodes'])} nodes)")
        return len(reply["nodes"])
    return one


def cpu_row(cpu):
    agent = statistics.mean(c[0] for c in cpu)
    app = statistics.mean(c[1] for c in cpu)
    print(f"  CPU per ax_snapshot (mean of {len(cpu)}): agent {agent:.1f} ms, application {app:.1f} ms")


def row(label, best, median, nodes, ref=None):
    ratio = f"   x{median / ref:.1f} vs it" if ref else ""
    print(f"  {label:<34} {median:8.0f} nodes/s median, {best:8.0f} best, {nodes:5d} nodes{ratio}")


def wait_for_app(pid, title, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        app = find_app(pid)
        if app is not None and any(w is not None and (title is None or w.name == title) for w in app):
            return app
        time.sleep(0.2)
    raise RuntimeError(f"{title} never appeared on the accessibility bus")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("agent")
    p.add_argument("--rounds", type=int, default=20)
    p.add_argument("--memory", type=int, default=10000)
    p.add_argument("--perf", metavar="FILE", help="record the agent's profile during the grid rounds (perf record -g)")
    args = p.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execv(os.path.join(ROOT, "scripts", "desktop"),
                 [os.path.join(ROOT, "scripts", "desktop"), "--wm", "--", sys.executable, *sys.argv])

    factory = subprocess.Popen(["gtk3-widget-factory"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The fixture quits after its lifetime (600 s unless told): a long memory run outlives that.
    fixture = subprocess.Popen([sys.executable, FIXTURE, "--grid", "1200", "--rows", "5", "--lifetime", "86400"],
                               stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agent = AgentProcess(os.path.abspath(args.agent))
    try:
        factory_app = wait_for_app(factory.pid, None)
        fixture_app = wait_for_app(fixture.pid, "AX Grid")
        time.sleep(1)
        print(f"{args.rounds} rounds each, taken in turn; machine load {os.getloadavg()[0]:.1f}")

        print("gtk3-widget-factory:")
        window = factory_app[0]
        cpu = []
        snap, full, bare = rates([snapshot(agent, factory.pid, cpu), lambda: full_walk(window), lambda: bare_walk(window)],
                                 args.rounds)
        row("ax_snapshot (default bounds)", *snap)
        row("pyatspi full read", *full)
        row("pyatspi bare walk", *bare)
        cpu_row(cpu)
        print(f"  ax_snapshot: x{snap[1] / full[1]:.1f} the full read, x{snap[1] / bare[1]:.1f} the bare walk (medians)")
        floor_row(args.agent, factory.pid, window.name, snap, args.rounds)

        print("fixture grid (1,200 labels on screen):")
        window = window_of(fixture_app, "AX Grid")
        subprocess.run(["xdotool", "search", "--name", "^AX Grid$", "windowactivate", "--sync"], capture_output=True,
                       timeout=10)
        cpu = []
        perf = None
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "--call-graph", "dwarf,16384", "-F", "2000", "-q", "-o", args.perf, "-p", str(agent.proc.pid)])
            time.sleep(1)
        snap, full, bare = rates([snapshot(agent, fixture.pid, cpu, maxNodes=5000, timeoutMs=10000),
                                  lambda: full_walk(window), lambda: bare_walk(window)], max(3, args.rounds // 4))
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait(60)
        row("ax_snapshot (maxNodes 5000)", *snap)
        row("pyatspi full read", *full)
        row("pyatspi bare walk", *bare)
        cpu_row(cpu)
        print(f"  ax_snapshot: x{snap[1] / full[1]:.1f} the full read, x{snap[1] / bare[1]:.1f} the bare walk (medians)")
        floor_row(args.agent, fixture.pid, "AX Grid", snap, max(3, args.rounds // 4))

        print(f"agent memory over {args.memory} snapshots of the fixture (maxNodes 10):")
        start, failures = time.perf_counter(), 0
        for i in range(1, args.memory + 1):
            try:
                agent.call("ax_snapshot", pid=fixture.pid, maxNodes=10)
            except RuntimeError:
                if fixture.poll() is not None:
                    raise RuntimeError(f"the fixture exited during snapshot {i}") from None
                failures += 1
            if i in (1, 1000) or i % 2500 == 0:
                print(f"  after {i:6d}: RSS {rss_kb(agent.proc.pid) / 1024:.1f} MB")
        print(f"  {args.memory / (time.perf_counter() - start):.0f} snapshots/s, {failures} failed")
    finally:
        agent.close()
        for proc in (factory, fixture):
            proc.terminate()
            proc.wait(10)


if __name__ == "__main__":
    main()
