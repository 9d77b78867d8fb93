#!/usr/bin/python3
"""Opens an application, types into it, reads the focused element and saves a screenshot.

    python3 type_and_capture.py OUTPUT.png [--agent PATH] [--app mousepad] [--text TEXT]

OUTPUT's extension picks the format (.png, else JPEG). Prints one JSON line: the
application's pid and name, the focused element and the screenshot's size.
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vantor_client import Agent, VantorError  # noqa: E402


def focused_in(agent: Agent, pid: int, timeout: float = 15.0) -> dict:
    """The focused element once it belongs to the application (it may take the focus
    a moment after its window is up)."""
    deadline = time.monotonic() + timeout
    while True:
        element = agent.call("ax_focused")["element"]
        if element and element.get("pid") == pid:
            return element
        if time.monotonic() > deadline:
            raise SystemExit(f"nothing in the application took the focus within {timeout} s")
        time.sleep(0.2)


def shows_text(agent: Agent, text: str, timeout: float = 5.0) -> dict:
    """The focused element once its value ends with text: the application handles the
    typed keys after the agent has sent them. The last one read when time is up."""
    deadline = time.monotonic() + timeout
    while True:
        element = agent.call("ax_focused")["element"] or {}
        if str(element.get("value", "")).endswith(text) or time.monotonic() > deadline:
            return element
        time.sleep(0.1)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("output", help="where the screenshot goes (.png or .jpg)")
    p.add_argument("--agent", help="vantor-agent to run (default: the one on PATH)")
    p.add_argument("--app", default="mousepad", help="desktop entry id or name (default: mousepad)")
    p.add_argument("--text", default="Hello from vantor", help="what to type")
    args = p.parse_args()

    with Agent.start(args.agent) as agent:
        # Toolkits join the accessibility bus only if it is on when they start.
        agent.call("request_permission")
        app = agent.call("open_app", name=args.app, timeout=60)
        before = focused_in(agent, app["pid"])
        typed = agent.call("type", text=args.text, timeout=60)
        after = shows_text(agent, args.text)
        fmt = "png" if args.output.lower().endswith(".png") else "jpeg"
        shot = agent.call("screenshot", format=fmt)
        with open(args.output, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    print(json.dumps({
        "pid": app["pid"],
        "app": app["name"],
        "typed": typed["typed"],
        "focusedBefore": {k: before.get(k) for k in ("role", "title", "value")},
        "focused": after,
        "screenshot": {"path": args.output, "format": shot["format"],
                       "width": shot["width"], "height": shot["height"]},
    }, ensure_ascii=False))


if __name__ == "__main__":
    try:
        main()
    except (VantorError, OSError) as e:  # an agent's refusal, a missing agent, an unwritable file
        sys.exit(f"type_and_capture: {e}")
