"""The screen text corpus: the screens of real GTK windows tests/fixtures/screen_text_fixture.py
shows (its SCREENS: English, Russian, both, small print, light on dark), captured by the
agent on a private desktop.

    scripts/desktop --screen 1280x800 -- /usr/bin/python3 bench/screen_text/corpus.py \\
        --agent <build>/bin/vantor-agent --out DIR

writes DIR/NAME.png (the window, captured at full resolution), DIR/NAME.json:
{"labels": [...], "panel": {"rect": [x, y, w, h], "labels": [...]}} (the panel only where
the screen has one: small light print on a dark strip) and DIR/screens.txt, the names.
"""

import argparse
import base64
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

FIXTURE = os.path.join(ROOT, "tests", "fixtures", "screen_text_fixture.py")
sys.path.insert(0, os.path.dirname(FIXTURE))
from screen_text_fixture import SCREENS  # noqa: E402


def start_fixture(name):
    argv = ["/usr/bin/python3", FIXTURE, "--at", "0,0", "--size", "1280x800", "--screen", name]
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            process_group=0)
    reader = harness.Agent.__new__(harness.Agent)  # the harness's line reader with its deadline
    reader.proc, reader._buf, reader._eof = proc, b"", False
    reader.stderr = lambda: ""
    line = reader.read_line(60)
    if not line or not line.startswith(b"READY "):
        harness.end_process(proc)
        raise SystemExit(f"the fixture did not start: {line!r}")
    return proc, json.loads(line[6:])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--out", required=True)
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    agent = harness.Agent(path=args.agent)
    agent.read_ready()
    try:
        for n, name in enumerate(SCREENS):
            proc, info = start_fixture(name)
            try:
                x, y, w, h = window_rect(info["window"])
                ox, oy = harness.primary_origin()
                x, y = x - ox, y - oy
                shot = agent.request({"id": n + 1, "cmd": "screenshot", "format": "png", "maxLongSide": 100000,
                                      "region": {"x": x, "y": y, "width": w, "height": h}}, timeout=60)
                with open(os.path.join(args.out, name + ".png"), "wb") as f:
                    f.write(base64.b64decode(shot["data"]))
                truth = {"labels": info["labels"]}
                if "panel" in info:
                    truth["panel"] = {"rect": info["panel"], "labels": info["panelLabels"]}
                with open(os.path.join(args.out, name + ".json"), "w") as f:
                    json.dump(truth, f, ensure_ascii=False, indent=1)
            finally:
                harness.end_process(proc)
        with open(os.path.join(args.out, "screens.txt"), "w") as f:
            f.write("".join(name + "\n" for name in SCREENS))
    finally:
        agent.close()


def window_rect(xid):
    out = subprocess.run(["xwininfo", "-id", str(xid)], capture_output=True, text=True, check=True,
                         timeout=10).stdout
    field = {k.strip(): v.strip() for k, _, v in (line.partition(":") for line in out.splitlines())}
    return (int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"]), int(field["Width"]),
            int(field["Height"]))


if __name__ == "__main__":
    main()
