"""A host client for vantor-agent's JSON-lines protocol, on the standard library alone.

    with Agent.start() as agent:                 # vantor-agent from PATH
        print(agent.call("cursor"))              # {'x': 640.0, 'y': 400.0}

One reader thread takes every line the agent writes and hands each reply to the call
with its id, so calls may be made from several threads at once and replies may come in
any order. Every wait has a deadline.
"""

from __future__ import annotations

import collections
import io
import json
import logging
import shutil
import subprocess
import threading
import time
from typing import IO, Any, Callable, Mapping, Sequence

__all__ = ["Agent", "Call", "VantorError", "AgentError", "RequestCancelled", "AgentClosed", "AgentTimeout"]

DEFAULT_TIMEOUT = 30.0
READY_TIMEOUT = 15.0
CLOSE_TIMEOUT = 10.0
# After the agent's process has ended, how long its output may stay open (held by a
# process it left behind) before the client stops waiting for replies.
EXIT_GRACE = 2.0

log = logging.getLogger("vantor_client")


class VantorError(Exception):
    """Base of every error this client raises."""


class AgentError(VantorError):
    """The agent answered ok:false; code is one of the protocol's error codes."""

    def __init__(self, code: str, message: str, reply: Mapping[str, Any]):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message
        self.reply = dict(reply)


class RequestCancelled(AgentError):
    """The request was stopped by a later cancel (code "cancelled")."""


class AgentClosed(VantorError):
    """The agent is gone or its pipes are closed: no reply will come."""


class AgentTimeout(VantorError, TimeoutError):
    """No answer within the deadline; the request may still be running in the agent."""


def _error_from(reply: Mapping[str, Any]) -> AgentError:
    code = str(reply.get("code", "failed"))
    message = str(reply.get("error", ""))
    kind = RequestCancelled if code == "cancelled" else AgentError
    return kind(code, message, reply)


class Call:
    """One request in flight: a future for its reply."""

    def __init__(self, request_id: int, cmd: str):
        self.id = request_id
        self.cmd = cmd
        self._done = threading.Event()
        self._reply: dict[str, Any] | None = None
        self._error: VantorError | None = None

    def done(self) -> bool:
        return self._done.is_set()

    def result(self, timeout: float = DEFAULT_TIMEOUT) -> dict[str, Any]:
        """The reply without "ok" and "id"; raises AgentError for ok:false, AgentClosed
        when the agent went away first, AgentTimeout after timeout seconds (the call
        stays in flight and may be waited for again)."""
        if not self._done.wait(timeout):
            raise AgentTimeout(f"no reply to {self.cmd} (id {self.id}) within {timeout} s")
        if self._error is not None:
            raise self._error
        assert self._reply is not None
        if self._reply.get("ok") is not True:
            raise _error_from(self._reply)
        return {k: v for k, v in self._reply.items() if k not in ("ok", "id")}

    def _settle(self, reply: dict[str, Any] | None = None, error: VantorError | None = None) -> None:
        self._reply, self._error = reply, error
        self._done.set()


class Agent:
    """A connection to one vantor-agent in server mode.

    Agent.start() runs a new agent; Agent(stdin, stdout) talks to one already running
    through its pipes (stdin: the agent's standard input, open for writing; stdout: its
    standard output). Pass process= to let close() end that process too.
    """

    def __init__(
        self,
        stdin: IO[Any],
        stdout: IO[Any],
        *,
        process: subprocess.Popen | None = None,
        wait_ready: bool = True,
        ready_timeout: float = READY_TIMEOUT,
        on_event: Callable[[dict[str, Any]], None] | None = None,
    ):
        self._stdin = stdin
        self._stdout = stdout
        self._text_in = isinstance(stdin, io.TextIOBase)
        self.process = process
        self.on_event = on_event
        # Events and lines that answer no call of ours, latest last.
        self.events: collections.deque[dict[str, Any]] = collections.deque(maxlen=100)
        self.ready: dict[str, Any] | None = None
        self._ready_seen = threading.Event()
        self._lock = threading.Lock()  # guards _pending, _next_id, _closed_error, _closing
        self._write_lock = threading.Lock()
        self._pending: dict[int, Call] = {}
        self._next_id = 0
        self._closed_error: AgentClosed | None = None
        self._closing = False
        self._reader = threading.Thread(target=self._read, name="vantor-agent reader", daemon=True)
        self._reader.start()
        if process is not None:
            threading.Thread(target=self._watch, name="vantor-agent watch", daemon=True).start()
        if wait_ready:
            try:
                self._wait_ready(ready_timeout)
            except BaseException:
                self.close(timeout=1.0)
                raise
        else:
            self._ready_seen.set()

    @classmethod
    def start(
        cls,
        path: str | None = None,
        args: Sequence[str] = (),
        *,
        env: Mapping[str, str] | None = None,
        stderr: Any = None,
        ready_timeout: float = READY_TIMEOUT,
        on_event: Callable[[dict[str, Any]], None] | None = None,
    ) -> "Agent":
        """Starts the agent at path (else vantor-agent on PATH) with extra arguments such
        as "--dry-run", and waits for its ready event. stderr goes to Popen (default: this
        process's standard error, where the agent writes diagnostics and dry-run lines)."""
        exe = path or shutil.which("vantor-agent")
        if not exe:
            raise FileNotFoundError("vantor-agent is not on PATH; give its path")
        proc = subprocess.Popen(
            [exe, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=stderr,
            env=dict(env) if env is not None else None,
        )
        return cls(proc.stdin, proc.stdout, process=proc, ready_timeout=ready_timeout, on_event=on_event)

    # -- requests

    def submit(self, cmd: str, /, **params: Any) -> Call:
        """Sends one request with a fresh id and returns at once; Call.result() waits."""
        if "id" in params or "cmd" in params:
            raise ValueError("id and cmd are set by the client, not given as parameters")
        with self._lock:
            if self._closed_error is not None:
                raise self._closed_error
            self._next_id += 1
            call = Call(self._next_id, cmd)
            # No NaN or Infinity: the agent would not read the line, and its reply would
            # carry no id to match.
            line = json.dumps({"id": call.id, "cmd": cmd, **params}, separators=(",", ":"),
                              ensure_ascii=False, allow_nan=False) + "\n"
            # Registered before the write, as the reply may come before write() returns,
            # and under the lock that closing takes, so no call is left out of its failing.
            self._pending[call.id] = call
        try:
            # A lock of its own, so the reader never waits behind a write the pipe holds up.
            with self._write_lock:
                self._stdin.write(line if self._text_in else line.encode())
                self._stdin.flush()
        except (OSError, ValueError) as e:  # a broken pipe, or a closed file
            with self._lock:
                self._pending.pop(call.id, None)
            raise self._mark_closed(f"cannot write to the agent: {e}") from e
        return call

    def call(self, cmd: str, /, *, timeout: float = DEFAULT_TIMEOUT, **params: Any) -> dict[str, Any]:
        """Runs one command and returns its reply without "ok" and "id"."""
        return self.submit(cmd, **params).result(timeout)

    def cancel(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        """Stops every request sent before this one that changes the desktop, queued or
        running (the agent's cancel has no target: it applies to all earlier requests).
        Those calls then raise RequestCancelled; requests that only read still answer."""
        self.call("cancel", timeout=timeout)

    # -- ending

    def close(self, timeout: float = CLOSE_TIMEOUT) -> int | None:
        """Closes the agent's standard input, so it answers what it has queued and exits;
        ends a started agent that has not exited within timeout seconds. Returns its exit
        status when the process is known. Calling it again does nothing more."""
        with self._lock:
            first = not self._closing
            self._closing = True
        if first:
            deadline = time.monotonic() + timeout
            # Not during another thread's write; a write the pipe holds up past the deadline
            # leaves the end to the process's termination.
            if self._write_lock.acquire(timeout=timeout):
                try:
                    self._stdin.close()
                except OSError:
                    pass
                finally:
                    self._write_lock.release()
            self._reader.join(max(0.0, deadline - time.monotonic()))
            if self.process is not None:
                try:
                    self.process.wait(max(0.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    self._end_process()
                self._reader.join(EXIT_GRACE)
            self._mark_closed("the agent was closed")
        return self.process.returncode if self.process is not None else None

    def __enter__(self) -> "Agent":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- internals

    def _wait_ready(self, timeout: float) -> None:
        if not self._ready_seen.wait(timeout):
            raise AgentTimeout(f"no ready event from the agent within {timeout} s")
        if self.ready is None:
            assert self._closed_error is not None
            raise self._closed_error

    def _end_process(self) -> None:
        assert self.process is not None
        self.process.terminate()
        try:
            self.process.wait(CLOSE_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(CLOSE_TIMEOUT)

    def _read(self) -> None:
        reason = "the agent's output ended"
        try:
            while raw := self._stdout.readline():
                self._dispatch(raw)
        except (OSError, ValueError) as e:  # a pipe closed under the reader
            reason = f"cannot read from the agent: {e}"
        # Closed here: from another thread, close() would wait for a readline() in progress.
        try:
            self._stdout.close()
        except OSError:
            pass
        if self.process is not None and self.process.poll() is not None:
            reason += f" (exit status {self.process.returncode})"
        self._mark_closed(reason)

    def _dispatch(self, raw: bytes | str) -> None:
        try:
            obj = json.loads(raw)
        except ValueError:
            obj = None
        if not isinstance(obj, dict):
            log.warning("line from the agent that is not a JSON object: %.200r", raw)
            return
        if self.ready is None and obj.get("event") == "ready":
            self.ready = obj
            self._ready_seen.set()
            return
        request_id = obj.get("id")
        call = None
        if "ok" in obj and isinstance(request_id, int) and not isinstance(request_id, bool):
            with self._lock:
                call = self._pending.pop(request_id, None)
        if call is not None:
            call._settle(reply=obj)
            return
        self.events.append(obj)
        if self.on_event is not None:
            try:
                self.on_event(obj)
            except Exception:
                log.exception("on_event failed")
        elif "event" not in obj:
            log.warning("line from the agent that answers no request: %.200r", obj)

    def _watch(self) -> None:
        assert self.process is not None
        self.process.wait()
        # Whatever the agent wrote before it ended is still read; a pipe kept open by
        # something it left behind no longer keeps callers waiting.
        self._reader.join(EXIT_GRACE)
        if self._reader.is_alive():
            self._mark_closed(f"the agent exited (status {self.process.returncode})")

    def _mark_closed(self, reason: str) -> AgentClosed:
        """Fails every call in flight and every later one with AgentClosed(reason)."""
        with self._lock:
            if self._closed_error is None:
                self._closed_error = AgentClosed(reason)
            error = self._closed_error
            pending, self._pending = self._pending, {}
        for call in pending.values():
            call._settle(error=AgentClosed(f"{error} before replying to {call.cmd} (id {call.id})"))
        self._ready_seen.set()
        return error
