#!/usr/bin/python3
"""ax_snapshot against a pyatspi read of the same members, toolkit by toolkit, in one run.
Run on demand only (never by the tests):

    /usr/bin/python3 bench/ax/toolkits_bench.py AGENT [--rounds 5] [--stats STATS_AGENT] [--only NAME,...]

Without a DISPLAY it runs itself on a private virtual desktop with openbox (scripts/desktop).
The agent turns accessibility on first (request_permission); then each application is started
alone, measured and stopped: gtk3-widget-factory (GTK 3), gtk4-widget-factory (GTK 4, cairo
renderer), our Qt 5 fixture, our page in Chromium and in Firefox ESR, our Swing fixture
(through the ATK wrapper) and LibreOffice Writer.

For each: `ax_snapshot` (maxNodes 5000, timeoutMs 10000) against a pyatspi walk of the window
the snapshot reports, reading of every node what a snapshot node reports: role, name,
description, identifier, states, extents, action names, and the value (Value) or else the
text (Text), with the attributes of editable text (its placeholder). libatspi's cache is
cleared before each walk so that every round asks the application, as a snapshot does.
Nodes per second = nodes read / wall time, median of the rounds, the two taken in turn. The
walk reads every node; a snapshot leaves out what is off screen (it may read some of those
first), so its node count is lower and its rate, if anything, understated.

Never anything that asks an application for all its properties at once (Properties.GetAll):
Qt 5.15 crashes on it. libatspi asks one property at a time.

--stats: an agent built with -DVANTOR_AX_CALL_STATS=ON (see ax_calls.py); the calls per node
of one steady-state snapshot are printed beside each application's rates.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ax_bench  # noqa: E402
import ax_calls  # noqa: E402

FIXTURES = os.path.join(ax_bench.ROOT, "tests", "fixtures", "toolkits")
PAGE = "file://" + os.path.join(FIXTURES, "page.html")
START_TIMEOUT = 120  # browsers and LibreOffice start slowly on a loaded machine
WALK_LIMIT = 5000
FIREFOX_PREFS = """
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
user_pref("app.normandy.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("extensions.update.enabled", false);
"""


def toolkits(scratch):
    """(name, argv, extra environment, the (role, name) of an element whose extents show the
    window is laid out, or None)."""
    firefox = os.path.join(scratch, "firefox")
    os.makedirs(firefox)
    with open(os.path.join(firefox, "user.js"), "w") as f:
        f.write(FIREFOX_PREFS)
    press = ("push button", "Press me")
    return [
        ("GTK 3", ["gtk3-widget-factory"], {}, None),
        ("GTK 4", ["gtk4-widget-factory"], {"GSK_RENDERER": "cairo"}, None),
        ("Qt 5", [sys.executable, os.path.join(FIXTURES, "qt5_fixture.py")], {}, press),
        # Without --force-renderer-accessibility Chromium lists its frames with no children.
        ("Chromium", ["chromium", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                      "--disable-component-update", "--disable-sync", "--force-renderer-accessibility",
                      f"--user-data-dir={os.path.join(scratch, 'chromium')}", "--window-size=700,420", PAGE], {},
         press),
        ("Firefox ESR", ["firefox-esr", "--profile", firefox, "--no-remote", "--new-instance", "-width", "700",
                         "-height", "420", PAGE], {}, press),
        # Swing reaches AT-SPI only through the ATK wrapper, which Debian leaves off.
        ("Swing", ["java", "-cp", "/usr/share/java/java-atk-wrapper.jar",
                   "-Djavax.accessibility.assistive_technologies=org.GNOME.Accessibility.AtkWrapper",
                   os.path.join(FIXTURES, "SwingFixture.java")], {}, press),
        # soffice, not soffice.bin: the first start in a new profile ends asking to be restarted.
        ("LibreOffice Writer", ["soffice", "--writer", "--norestore", "--nologo",
                                f"-env:UserInstallation=file://{os.path.join(scratch, 'libreoffice')}"],
         {"SAL_USE_VCLPLUGIN": "gtk3"}, None),
    ]


def process_tree(pid):
    """The process and its descendants (a browser's or office suite's helpers)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError):
                continue
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def find_node(root, role, name, limit=3000):
    todo, seen = [root], 0
    while todo and seen < limit:
        node = todo.pop()
        seen += 1
        try:
            if node.getRoleName() == role and node.name == name:
                return node
            todo.extend(c for c in node if c is not None)
        except Exception:  # noqa: BLE001 - an element gone meanwhile
            continue
    return None


def wait_ready(proc, ready):
    """The application's accessible (the launched process or one it started) once it shows a
    window, and the element `ready` with extents where given."""
    import pyatspi
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"it exited with status {proc.returncode}")
        tree = set(process_tree(proc.pid))
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is None or app.get_process_id() not in tree or not any(w is not None for w in app):
                    continue
                app.clearCache()
                if ready is None:
                    return app
                node = find_node(app, *ready)
                if node is not None and node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).width > 0:
                    return app
            except Exception:  # noqa: BLE001 - an application still starting answers errors
                continue
        time.sleep(0.5)
    raise RuntimeError(f"no window on the accessibility bus after {START_TIMEOUT} s")


def read_walk(root):
    """What a snapshot reports of each node, depth-first, every call asked on its own."""
    import pyatspi
    from gi.repository import GLib
    count, todo = 0, [root]
    while todo and count < WALK_LIMIT:
        node = todo.pop()
        count += 1
        try:
            node.getRole()
            node.name
            node.description
            node.getState()
            try:
                node.get_accessible_id()
            except GLib.Error:
                pass  # toolkits without identifiers
            ifaces = set(node.get_interfaces())
            if "Component" in ifaces:
                node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if "Action" in ifaces:
                action = node.queryAction()
                [action.getName(i) for i in range(action.nActions)]
            if "EditableText" in ifaces:
                node.getAttributes()
            if "Value" in ifaces:
                node.queryValue().currentValue
            elif "Text" in ifaces:
                node.queryText().getText(0, -1)
            todo.extend(c for c in node if c is not None)
        except GLib.Error:
            continue  # an element gone meanwhile: counted as read, like a snapshot's
    return count


def window_named(app, title):
    for w in app:
        if w is not None and w.name == title:
            return w
    return next(w for w in app if w is not None and w.childCount > 0)


def measure(name, agent, counter, proc, ready, rounds):
    """Prints the rows of one application; returns its summary."""
    app = wait_ready(proc, ready)
    pid = app.get_process_id()
    time.sleep(3)  # let it settle: first layouts, late children
    params = {"pid": pid, "maxNodes": 5000, "timeoutMs": 10000}
    title = (agent.call("ax_snapshot", **params).get("window") or {}).get("title", "")
    window = window_named(app, title)
    truncated, cpu = [], []

    def snapshot():
        before = ax_bench.cpu_ms(agent.proc.pid), ax_bench.cpu_ms(pid)
        reply = agent.call("ax_snapshot", **params)
        cpu.append((ax_bench.cpu_ms(agent.proc.pid) - before[0], ax_bench.cpu_ms(pid) - before[1]))
        truncated.append(reply["truncated"])
        return len(reply["nodes"])

    def walk():
        window.clearCache()
        return read_walk(window)

    snap, walked = ax_bench.rates([snapshot, walk], rounds)
    print(f"{name} (pid {pid}, window {title!r}):")
    ax_bench.row("ax_snapshot (maxNodes 5000)", *snap)
    ax_bench.row("pyatspi read of the same members", *walked)
    if any(truncated):
        print(f"  (the snapshot was truncated in {sum(truncated)} of {len(truncated)} rounds)")
    ax_bench.cpu_row(cpu)
    ratio = snap[1] / walked[1]
    print(f"  ax_snapshot: x{ratio:.1f} the pyatspi read (medians)")
    per_node = None
    if counter:
        nodes, counts, by_method = counter.count(**params)
        total = sum(c for _, _, c in counts)
        per_node = total / max(nodes, 1)
        top = ", ".join(f"{m} {c / max(nodes, 1):.2f}" for m, c in by_method.most_common(6))
        print(f"  calls per node of the snapshot: {per_node:.2f} ({total} calls, {nodes} nodes): {top}")
    return name, snap, walked, ratio, per_node


def stop(proc):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            break
        try:
            proc.wait(10)
            break
        except subprocess.TimeoutExpired:
            continue


def main():
    p = argparse.ArgumentParser()
    p.add_argument("agent")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--stats", metavar="AGENT", help="an agent built with -DVANTOR_AX_CALL_STATS=ON: calls per node")
    p.add_argument("--only", help="comma-separated names of the applications to measure (GTK 3, Qt 5, ...)")
    args = p.parse_args()
    if not os.environ.get("DISPLAY"):
        desktop = os.path.join(ax_bench.ROOT, "scripts", "desktop")
        os.execv(desktop, [desktop, "--wm", "--", sys.executable, *sys.argv])

    scratch = tempfile.mkdtemp(prefix="vantor-toolkits-bench-")
    agent = ax_bench.AgentProcess(os.path.abspath(args.agent))
    counter = ax_calls.CallCounter(args.stats) if args.stats else None
    summary = []
    try:
        granted = agent.call("request_permission")
        if granted.get("granted") is not True:
            raise RuntimeError(f"request_permission did not turn accessibility on: {granted}")
        only = {n.strip().lower() for n in args.only.split(",")} if args.only else None
        print(f"{args.rounds} rounds each, taken in turn; load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
        for name, argv, env, ready in toolkits(scratch):
            if only and name.lower() not in only:
                continue
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env={**os.environ, **env}, process_group=0)
            try:
                summary.append(measure(name, agent, counter, proc, ready, args.rounds))
            except (RuntimeError, StopIteration) as e:
                print(f"{name}: not measured: {e}")
            finally:
                stop(proc)
        print(f"load average at the end {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
        print("\n| application | ax_snapshot nodes/s (nodes) | pyatspi read nodes/s (nodes) | ratio | calls/node |")
        print("|---|---|---|---|---|")
        for name, snap, walked, ratio, per_node in summary:
            calls = f"{per_node:.2f}" if per_node is not None else "-"
            print(f"| {name} | {snap[1]:.0f} ({snap[2]}) | {walked[1]:.0f} ({walked[2]}) | x{ratio:.1f} | {calls} |")
    finally:
        agent.close()
        if counter:
            counter.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
