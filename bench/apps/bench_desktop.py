"""What the application benchmarks share: a private desktop under openbox, and the GTK fixture
installed as an application in a temporary XDG data folder."""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")


def on_private_desktop():
    """Without a DISPLAY, runs the calling script again on a private desktop under openbox."""
    if not os.environ.get("DISPLAY"):
        desktop = os.path.join(ROOT, "scripts", "desktop")
        os.execv(desktop, [desktop, "--wm", "--", sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]])


def fixture_home():
    """(data folder, environment): the fixture's program, vantor-gtk-fixture, on PATH and an empty
    applications folder for entries. The caller removes the folder."""
    data_home = tempfile.mkdtemp(prefix="vantor-bench-")
    os.makedirs(os.path.join(data_home, "applications"))
    os.makedirs(os.path.join(data_home, "bin"))
    # An entry counts only while its program is installed.
    os.symlink(os.path.join(FIXTURES, "gtk_fixture.py"), os.path.join(data_home, "bin", "vantor-gtk-fixture"))
    env = dict(os.environ, XDG_DATA_HOME=data_home,
               PATH=os.path.join(data_home, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    return data_home, env


def requester(agent):
    """A function that sends one request to the agent process and returns its reply, which must
    succeed."""
    seq = [0]

    def request(cmd, **params):
        seq[0] += 1
        agent.stdin.write(json.dumps({"id": seq[0], "cmd": cmd, **params}).encode() + b"\n")
        agent.stdin.flush()
        reply = json.loads(agent.stdout.readline())
        assert reply.get("ok"), reply
        return reply

    return request


def close_all(processes):
    """Closes each child's standard input (its cue to end) and makes sure it has ended."""
    for p in processes:
        p.stdin.close()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
