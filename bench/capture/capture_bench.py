"""Screenshot speed: the default screenshot request through a running agent (capture,
scale to 1456, JPEG 0.8, Base64, one reply line) against scrot, maim and ImageMagick's
import writing a JPEG of the same area, and against the floor (a bare MIT-SHM capture and a
TurboJPEG encode of the reply's size, in a loop). Then screen text: ocrFast on a 1280x800
window of labels. Rounds of all tools are interleaved so that load from elsewhere falls on
all of them alike; medians are reported. The agent is timed twice in each round: one
request after the others ran (what a client sees after a pause: caches and idle cores
cold), and a loop of requests back to back, each sent once the last reply is read, as the
floor's loop runs. The floor is timed likewise: in its loop, and each round after a pause
of its own; each agent figure is compared with the floor's of the same kind (and the one
after a pause also with the floor's loop). The agent's host is a small
C++ client (shot_client): the Python harness itself spends over a millisecond receiving a
reply of a few hundred kilobytes, which is the client's cost, not the agent's; the figure
through the harness is printed beside. CPU time, which load from
elsewhere hardly changes, is reported beside: the agent's per request over a run of
requests back to back, the floor's per round (neither counts the X server's share, which
is the same for both).

    scripts/desktop --screen 2560x1600 -- /usr/bin/python3 bench/capture/capture_bench.py \\
        --agent <build>/bin/vantor-agent --floor <build>/bench/capture/capture_floor_bench \\
        --client <build>/bench/capture/shot_client
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

FIXTURE = os.path.join(ROOT, "tests", "fixtures", "screen_text_fixture.py")


def start_fixture(*args):
    proc = subprocess.Popen(["/usr/bin/python3", FIXTURE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, process_group=0)
    reader = harness.Agent.__new__(harness.Agent)
    reader.proc, reader._buf, reader._eof = proc, b"", False
    reader.stderr = lambda: ""
    line = reader.read_line(60)
    if not line or not line.startswith(b"READY "):
        raise SystemExit("the fixture did not start")
    return proc


def timed(argv):
    t0 = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return (time.perf_counter() - t0) * 1000


# The floor's pause before each of its rounds "after a pause": about as long as the other
# tools of a round take before the agent's request.
PAUSE_MS = 500


def round_trip(agent, request):
    """Milliseconds from sending the request to holding the whole reply line through the
    Python harness, and the reply, parsed after the clock stops."""
    t0 = time.perf_counter()
    agent.send(request)
    line = agent.read_line(60)
    ms = (time.perf_counter() - t0) * 1000
    return ms, harness.parse_line(line)


class Client:
    """An agent run by shot_client, for one request: `run(n)` sends it n times back to back
    and gives each one's milliseconds and reply width."""

    def __init__(self, client, agent, request):
        self.proc = subprocess.Popen([client, agent, json.dumps(request)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.pid = int(self.proc.stdout.readline())

    def run(self, n):
        self.proc.stdin.write(f"{n}\n")
        self.proc.stdin.flush()
        fields = self.proc.stdout.readline().split()
        if len(fields) != 2 * n:
            raise SystemExit("shot_client failed")
        return [(float(fields[i]), int(fields[i + 1])) for i in range(0, len(fields), 2)]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def cpu_ms(pid):
    """CPU time the process has used so far, all its threads, in milliseconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def scaled(w, h, limit=1456):
    m = max(w, h)
    if m <= limit:
        return w, h
    return max(1, int(w * limit / m + 0.5)), max(1, int(h * limit / m + 0.5))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--floor", required=True)
    p.add_argument("--client", required=True, help="shot_client, the agent's host")
    p.add_argument("--rounds", type=int, default=15)
    p.add_argument("--cpu-requests", type=int, default=100)
    p.add_argument("--loop", type=int, default=20, help="requests (and floor rounds) back to back per round")
    p.add_argument("--no-ocr", action="store_true", help="leave out screen text")
    args = p.parse_args()

    out = tempfile.mkdtemp(prefix="capture-bench-")
    procs = [
        # A busy desktop: a full screen of labels under a real application.
        start_fixture("--at", "0,0", "--size", "2560x1600", "--labels", "48", "--color", "#dfe6ee"),
        subprocess.Popen(["gtk3-widget-factory"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, process_group=0),
    ]
    time.sleep(3)
    agent = harness.Agent(path=args.agent)
    agent.read_ready()
    try:
        for w, h in ((1280, 800), (2560, 1600)):
            ow, oh = scaled(w, h)
            jpg = os.path.join(out, "shot.jpg")
            tools = {
                "vantor-agent screenshot": None,
                "scrot": ["scrot", "-o", "-a", f"0,0,{w},{h}", "-q", "80", jpg],
                "maim": ["maim", "-g", f"{w}x{h}+0+0", "-f", "jpg", "-m", "8", jpg],
                "import -window root": ["import", "-window", "root", "-crop", f"{w}x{h}+0+0", "-quality", "80", jpg],
            }
            times = {name: [] for name in tools}
            floor, floor_cpu, loop, python, floor_paused = [], [], [], [], []
            request = {"cmd": "screenshot", "region": {"x": 0, "y": 0, "width": w, "height": h}}
            client = Client(args.client, args.agent, {"id": 1, **request})
            try:
                for r in range(args.rounds + 1):
                    for name, argv in tools.items():
                        if argv is None:
                            [(ms, width)] = client.run(1)
                            assert width == ow, width
                        else:
                            ms = timed(argv)
                        if r:  # the first round warms caches and connections
                            times[name].append(ms)
                    burst = [ms for ms, _ in client.run(args.loop)]
                    ms, reply = round_trip(agent, {"id": r, **request})
                    assert reply.get("ok") and reply["width"] == ow, reply
                    if r:
                        loop.append(statistics.median(burst))
                        python.append(ms)
                    run = subprocess.run([args.floor, str(w), str(h), str(ow), str(oh), str(args.loop)],
                                         capture_output=True, text=True, check=True, timeout=120)
                    floor.append(float(run.stdout.split()[0]))
                    floor_cpu.append(float(run.stdout.split()[2]))
                    run = subprocess.run([args.floor, str(w), str(h), str(ow), str(oh), "3", str(PAUSE_MS)],
                                         capture_output=True, text=True, check=True, timeout=120)
                    if r:
                        floor_paused.append(float(run.stdout.split()[0]))
                before = cpu_ms(client.pid)
                client.run(args.cpu_requests)
                agent_cpu = (cpu_ms(client.pid) - before) / args.cpu_requests
            finally:
                client.close()
            agent_ms = statistics.median(times["vantor-agent screenshot"])
            print(f"\n{w}x{h} -> JPEG {ow}x{oh}, median of {args.rounds} rounds")
            print(f"  {'tool':28} {'ms':>8} {'vs agent':>9}")
            for name, values in times.items():
                m = statistics.median(values)
                print(f"  {name:28} {m:8.1f} {m / agent_ms:8.2f}x")
            fm = statistics.median(floor)
            lm = statistics.median(loop)
            pm = statistics.median(python)
            print(f"  {'agent, requests in a loop':28} {lm:8.1f} {lm / agent_ms:8.2f}x")
            print(f"  {'agent, Python harness client':28} {pm:8.1f} {pm / agent_ms:8.2f}x")
            fp = statistics.median(floor_paused)
            print(f"  {'floor (XShm + TurboJPEG)':28} {fm:8.1f} {fm / agent_ms:8.2f}x"
                  f"   agent/floor {lm / fm:.2f} in a loop")
            print(f"  {'floor, each after a pause':28} {fp:8.1f} {fp / agent_ms:8.2f}x"
                  f"   agent/floor {agent_ms / fp:.2f} after a pause (agent after the other tools, "
                  f"floor after {PAUSE_MS} ms idle); agent after a pause / floor in a loop {agent_ms / fm:.2f}")
            fc = statistics.median(floor_cpu)
            print(f"  CPU ms: agent {agent_cpu:.2f} per request ({args.cpu_requests} back to back), "
                  f"floor {fc:.2f} per round, agent/floor {agent_cpu / fc:.2f}")

        if args.no_ocr:
            return
        # Screen text: a 1280x800 window of 40 labels at 11 to 14 px.
        text = start_fixture("--at", "0,0", "--size", "1280x800", "--labels", "40")
        procs.append(text)
        subprocess.run(["xdotool", "search", "--name", "Widget Factory", "windowunmap"], capture_output=True)
        time.sleep(1)
        labels = [line for line in open(FIXTURE).read().split("WORDS = [", 1)[1].split("]", 1)[0]
                  .replace("\n", "").split('"') if line.strip(" ,")][:40]
        for fast in (True, False):
            elapsed, cpu, found = [], [], 0
            for r in range(4):
                before = cpu_ms(agent.pid)
                reply = agent.request({"id": 100 + r, "cmd": "screenshot", "ocr": True, "ocrFast": fast,
                                       "region": {"x": 0, "y": 0, "width": 1280, "height": 800}}, timeout=120)
                assert reply.get("ok"), reply
                texts = [i["text"] for i in reply["ocr"]]
                found = sum(any(label in t for t in texts) for label in labels)
                if r:
                    elapsed.append(reply["elapsedMs"])
                    cpu.append(cpu_ms(agent.pid) - before)
            print(f"\nscreen text, ocrFast={str(fast).lower()}: elapsedMs median {statistics.median(elapsed):.0f} "
                  f"(whole request), CPU {statistics.median(cpu):.0f} ms, "
                  f"{found}/{len(labels)} labels = {100 * found / len(labels):.1f} %")
    finally:
        agent.close()
        for proc in procs:
            harness.end_process(proc)
        subprocess.run(["rm", "-rf", out])


if __name__ == "__main__":
    main()
