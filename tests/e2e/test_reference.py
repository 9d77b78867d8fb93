"""The protocol reference (docs/protocol.md) against the real agent: every command the
dispatcher serves has a section, every section's tables keep the fixed format, and every
worked example is replayed on a private desktop, its reply checked for each member the
reference shows.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_reference.py --agent build/dev/bin/vantor-agent
    scripts/desktop -- /usr/bin/python3 tests/e2e/test_reference.py --agent ... --print   # the real replies

The desktop: openbox, and our GTK fixture opened as the application com.vantor.Fixture,
its window moved to a fixed place. Placeholders of the reference are replaced as it says:
pid 4242 and window 4194311 by the fixture's, an element reference by the reference the
agent gave the same element in the reply the reference shows it in, and a savePath by a
file in a temporary folder. An example whose reply says "dryRun": true runs on an agent
started with --dry-run.
"""

import json
import os
import re
import shlex
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Agent, WindowManager  # noqa: E402
import test_observe as observe  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REFERENCE = os.path.join(ROOT, "docs", "protocol.md")
DISPATCHER = os.path.join(ROOT, "agent", "core", "dispatcher.cc")
AGENT_MAIN = os.path.join(ROOT, "agent", "main.cc")
MCP_OPTIONS = os.path.join(ROOT, "agent", "mcp", "serve.cc")
OCR_ARGUMENTS = os.path.join(ROOT, "ocr", "core", "arguments.cc")
MAN_PAGES = os.path.join(ROOT, "docs", "man")

PLACEHOLDER_PID = 4242
PLACEHOLDER_WINDOW = 4194311
FIXTURE_ID = "com.vantor.Fixture"
# Where the fixture's window (its frame's top-left corner) is put before the examples run.
FIXTURE_AT = (100, 100)
TYPE_WORDS = {"integer", "number", "string", "boolean", "array", "object"}
TABLE_HEADER = "| parameter | type | default | notes |"
# Screen text and an application's launch take longer than a plain request.
EXAMPLE_TIMEOUT = 60.0

PRINT = "--print" in sys.argv
if PRINT:
    sys.argv.remove("--print")


# -- the reference

class Example:
    def __init__(self, section, line_number, request_text, reply_text):
        self.section = section
        self.line = line_number
        self.request_text = request_text
        self.reply_text = reply_text
        self.request = json.loads(request_text)
        self.reply = json.loads(reply_text)

    def __repr__(self):
        return f"docs/protocol.md:{self.line} {self.request_text}"


class ExampleList(list):
    transcripts = None

    def __init__(self):
        super().__init__()
        self.transcripts = []


class Section:
    def __init__(self, name, line_number):
        self.name = name
        self.line = line_number
        self.examples = []
        self.tables = []  # each: (header line, [row lines])


def parse_reference(text):
    """(sections by command name in order, every example in order, format problems). Blocks
    marked text are kept in examples.transcripts as (line number, lines)."""
    sections, examples, problems = {}, ExampleList(), []
    current = None
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        number = i + 1
        if line.startswith("```"):
            info = line[3:].strip()
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            if info == "text":
                examples.transcripts.append((number, body))
            if info == "json":
                body = [b for b in body if b.strip()]
                if len(body) != 2:
                    problems.append(f"line {number}: a json block holds a request line and a reply line, not {len(body)}")
                else:
                    try:
                        example = Example(current.name if current else None, number, body[0], body[1])
                    except ValueError as e:
                        problems.append(f"line {number}: not JSON: {e}")
                    else:
                        examples.append(example)
                        if current:
                            current.examples.append(example)
            i += 1
            continue
        heading = re.match(r"^(#+) (.*)$", line)
        if heading:
            command = re.fullmatch(r"`([a-z_]+)`", heading.group(2).strip())
            if len(heading.group(1)) == 3 and command:
                current = Section(command.group(1), number)
                if current.name in sections:
                    problems.append(f"line {number}: a second section for {current.name}")
                sections[current.name] = current
            elif len(heading.group(1)) <= 3:
                current = None
        elif line.startswith("|") and current and line.strip().startswith("| parameter"):
            rows = []
            j = i + 2  # past the header's separator row
            while j < len(lines) and lines[j].startswith("|"):
                rows.append((j + 1, lines[j]))
                j += 1
            current.tables.append((number, line.strip(), rows))
            i = j
            continue
        i += 1
    return sections, examples, problems


def dispatcher_commands():
    """The names in kCommands, in order."""
    with open(DISPATCHER) as f:
        source = f.read()
    table = re.search(r"kCommands\[\]\s*=\s*\{(.*?)\n\};", source, re.S)
    if not table:
        raise AssertionError("kCommands not found in agent/core/dispatcher.cc")
    return re.findall(r'\{"([a-z_]+)",', table.group(1))


# -- replies against the reference

def kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    return {str: "string", list: "array", dict: "object"}[type(value)]


def missing_members(shown, real, path="reply"):
    """What the real value lacks of the shown one: members, and the kind of every value."""
    if kind(shown) != kind(real):
        return [f"{path} is {kind(real)} ({json.dumps(real)[:80]}), the reference shows {kind(shown)}"]
    if isinstance(shown, dict):
        out = []
        for key, value in shown.items():
            if key not in real:
                out.append(f"{path} has no member {key}")
            else:
                out.extend(missing_members(value, real[key], f"{path}.{key}"))
        return out
    if isinstance(shown, list):
        out = []
        for n, element in enumerate(shown):
            if not any(not missing_members(element, candidate) for candidate in real):
                out.append(f"{path}[{n}]: no element of the real reply has what the reference shows: "
                           f"{json.dumps(element)[:160]}")
        return out
    return []


def element_key(node):
    return (node.get("role"), node.get("title"), node.get("description"), node.get("subrole"))


def nodes_with_refs(value):
    if isinstance(value, dict):
        if isinstance(value.get("ref"), str) and "role" in value:
            yield value
        for v in value.values():
            yield from nodes_with_refs(v)
    elif isinstance(value, list):
        for v in value:
            yield from nodes_with_refs(v)


class Replay:
    """Turns the reference's requests into ones for this desktop and the agent that runs them.
    A reference is valid only in the agent that gave it: for another agent the request whose
    reply showed the element is replayed there first."""

    def __init__(self, pid, window, folder):
        self.pid, self.window, self.folder = pid, window, folder
        self.shown_refs = {}  # reference's ref -> (element key, the request that showed it)
        self.real_refs = {}   # (agent, element key) -> that agent's newest ref

    def learn(self, agent, request, shown_reply, real_reply):
        for node in nodes_with_refs(shown_reply):
            self.shown_refs[node["ref"]] = (element_key(node), request)
        for node in nodes_with_refs(real_reply):
            self.real_refs[(id(agent), element_key(node))] = node["ref"]

    def real_ref(self, agent, shown_ref):
        if shown_ref not in self.shown_refs:
            return shown_ref
        key, origin = self.shown_refs[shown_ref]
        if (id(agent), key) not in self.real_refs:
            reply = agent.request(origin, timeout=EXAMPLE_TIMEOUT)
            for node in nodes_with_refs(reply):
                self.real_refs[(id(agent), element_key(node))] = node["ref"]
        return self.real_refs.get((id(agent), key), shown_ref)

    def request(self, agent, shown):
        def swap(value, key=None):
            if isinstance(value, dict):
                return {k: swap(v, k) for k, v in value.items()}
            if isinstance(value, list):
                return [swap(v, key) for v in value]
            if value == PLACEHOLDER_PID and key in ("pid", "excludePids"):
                return self.pid
            if value == PLACEHOLDER_WINDOW and key == "ignoreWindowIds":
                return self.window
            if key == "ref" and isinstance(value, str):
                return self.real_ref(agent, value)
            if key == "savePath" and isinstance(value, str):
                return os.path.join(self.folder, os.path.basename(value))
            return value
        return swap(shown)


class Reference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(REFERENCE) as f:
            cls.sections, cls.examples, cls.problems = parse_reference(f.read())

    def test_every_command_has_a_section(self):
        commands = dispatcher_commands()
        self.assertGreater(len(commands), 10, "kCommands not read")
        self.assertEqual([c for c in commands if c not in self.sections], [], "commands without a section")

    def test_sections_keep_the_fixed_format(self):
        self.assertEqual(self.problems, [])
        for name, section in self.sections.items():
            with self.subTest(command=name):
                self.assertTrue(section.examples, f"{name} has no worked example")
                for example in section.examples:
                    self.assertEqual(example.request.get("cmd"), name, example)
                for number, header, rows in section.tables:
                    self.assertEqual(header, TABLE_HEADER, f"line {number}")
                    self.assertTrue(rows, f"line {number}: a table without rows")
                    for row_number, row in rows:
                        cells = [c.strip() for c in row.strip().strip("|").split("|")]
                        self.assertGreaterEqual(len(cells), 4, f"line {row_number}")
                        self.assertRegex(cells[0], r"^`[A-Za-z]+`$", f"line {row_number}: parameter name")
                        words = cells[1].split(" or ")
                        self.assertTrue(set(words) <= TYPE_WORDS, f"line {row_number}: type {cells[1]!r}")
                        if cells[2] not in ("required", "—"):
                            default = json.loads(cells[2].strip("`"))
                            allowed = {"number" if w == "integer" else w for w in words}
                            self.assertIn(kind(default), allowed, f"line {row_number}: default {cells[2]!r}")


def read(path):
    with open(path) as f:
        return f.read()


def options_in_source(path):
    """The "--name" literals a program's argument reader compares against."""
    return set(re.findall(r'"(--[a-z][a-z-]*)"', read(path)))


class CommandLines(unittest.TestCase):
    """Every option the programs read is in their manual page; the OCR tool's options are in
    the reference's table too, and nothing more."""

    def test_agent_options_are_in_its_manual_page(self):
        options = options_in_source(AGENT_MAIN) | options_in_source(MCP_OPTIONS)
        self.assertTrue({"--dry-run", "--mcp"} <= options, options)
        page = read(os.path.join(MAN_PAGES, "vantor-agent.1.scd"))
        self.assertEqual({o for o in options if f"*{o}*" not in page}, set())

    def test_ocr_options_are_in_its_manual_page_and_the_reference(self):
        options = options_in_source(OCR_ARGUMENTS)
        self.assertGreaterEqual(len(options), 5)
        page = read(os.path.join(MAN_PAGES, "vantor-ocr.1.scd"))
        self.assertEqual({o for o in options if f"*{o}*" not in page}, set())
        reference = read(REFERENCE)
        tool = reference[reference.index("\n## vantor-ocr"):]
        table = set(re.findall(r"^\| `(--[a-z-]+)", tool, re.M))
        self.assertEqual(table, options)


def documented_parameters(section):
    """{name: set of JSON Schema type words} of a section's parameter tables."""
    out = {}
    for _, _, rows in section.tables:
        for _, row in rows:
            cells = [c.strip() for c in row.strip().strip("|").split("|")]
            out[cells[0].strip("`")] = set(cells[1].split(" or "))
    return out


def schema_types(schema):
    kinds = schema.get("type")
    if kinds is None and "anyOf" in schema:
        return set().union(*(schema_types(s) for s in schema["anyOf"]))
    return set(kinds if isinstance(kinds, list) else [kinds] if kinds else [])


class McpTools(unittest.TestCase):
    """The MCP server's tools take the parameters the reference documents for their commands,
    with the same types, so neither can drift from the other."""

    def test_each_tool_takes_the_documented_parameters(self):
        with open(REFERENCE) as f:
            sections, _, _ = parse_reference(f.read())
        agent = Agent(args=["--mcp"])
        self.addCleanup(agent.close)
        agent.send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                    "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                               "clientInfo": {"name": "reference", "version": "1"}}})
        self.assertIn("result", agent.read_json())
        agent.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        agent.send({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
        tools = agent.read_json()["result"]["tools"]
        self.assertGreater(len(tools), 10)
        for tool in tools:
            with self.subTest(tool=tool["name"]):
                self.assertIn(tool["name"], sections, "a tool without a section in the reference")
                documented = documented_parameters(sections[tool["name"]])
                properties = tool["inputSchema"].get("properties", {})
                self.assertEqual(sorted(properties), sorted(documented))
                for name, schema in properties.items():
                    self.assertTrue(schema_types(schema) <= documented[name] | {"null"},
                                    (name, schema_types(schema), documented[name]))


class Examples(unittest.TestCase):
    """Every example on one desktop, in the reference's order: an example may act on what an
    earlier one showed."""

    @classmethod
    def setUpClass(cls):
        with open(REFERENCE) as f:
            cls.sections, cls.examples, _ = parse_reference(f.read())
        cls.folder = tempfile.mkdtemp(prefix="vantor-reference-")
        cls.env = observe.install_fixture(os.path.join(cls.folder, "data"))
        cls.manager = WindowManager()
        cls.live = Agent(env=cls.env)
        cls.dry = Agent(args=["--dry-run"], env=cls.env)
        try:
            cls.ready = cls.live.read_ready()
            cls.dry.read_ready()
            cls.start_fixture()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_fixture(cls):
        # Accessibility first: a toolkit decides at start-up whether to join the bus.
        granted = cls.live.request({"id": "setup", "cmd": "request_permission"})
        assert granted.get("granted") is True, granted
        opened = cls.live.request({"id": "setup", "cmd": "open_app", "bundleId": FIXTURE_ID}, timeout=EXAMPLE_TIMEOUT)
        assert opened.get("ok"), opened
        cls.pid = opened["pid"]

        def main_window():
            windows = cls.live.request({"id": "setup", "cmd": "windows"})["windows"]
            return next((w for w in windows if w["pid"] == cls.pid and w["layer"] == 0), None)

        cls.window = observe.wait_for("the fixture's window", main_window)["windowId"]
        observe.xdotool("windowmove", "--sync", cls.window, *FIXTURE_AT)
        observe.wait_for("the fixture's window in place", lambda: (
            lambda w: w and (w["bounds"]["x"], w["bounds"]["y"]) == FIXTURE_AT)(main_window()))
        observe.xdotool("windowactivate", "--sync", cls.window)

    @classmethod
    def tearDownClass(cls):
        for agent in (cls.live, cls.dry):
            agent.close()
        if getattr(cls, "pid", None) and os.path.exists(f"/proc/{cls.pid}"):
            os.killpg(cls.pid, signal.SIGKILL)  # it leads a session of its own
        cls.manager.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_every_command_name_is_one_the_agent_serves(self):
        # The names read from the dispatcher and the sections' names, asked of the agent in dry
        # run: none is an unknown command, while a made-up name is.
        names = sorted(set(dispatcher_commands()) | set(self.sections))
        for name in names:
            with self.subTest(command=name):
                reply = self.dry.request({"id": name, "cmd": name, "ref": "e0", "keyCode": 999})
                self.assertNotEqual(reply.get("code"), "unknown_command", reply)
        self.assertEqual(self.dry.request({"id": 0, "cmd": "no_such_command"}).get("code"), "unknown_command")

    def test_transcripts(self):
        # The ready event as shown; a line that is not a request, sent as it is, and the
        # reply shown after it; each one-shot run ("$ vantor-agent ...") with the reply and
        # the standard error lines shown after it.
        runs = 0
        for number, lines in self.examples.transcripts:
            if len(lines) == 2 and lines[1].startswith("{") and '"ok":' in lines[1]:
                with self.subTest(line=f"docs/protocol.md:{number + 1}"):
                    shown = json.loads(lines[1])
                    self.live.send_raw(lines[0].encode() + b"\n")
                    real = self.live.read_json()
                    self.assertEqual((real.get("ok"), real.get("code"), real.get("error")),
                                     (shown.get("ok"), shown.get("code"), shown.get("error")))
                    self.assertEqual(missing_members(shown, real), [])
                    runs += 1
            for i, line in enumerate(lines):
                with self.subTest(line=f"docs/protocol.md:{number + 1 + i}"):
                    if line.startswith("{") and '"event":"ready"' in line:
                        self.assertEqual(missing_members(json.loads(line), self.ready), [])
                    if not line.startswith("$ vantor-agent"):
                        continue
                    runs += 1
                    shown = []
                    for after in lines[i + 1:]:
                        if after.startswith("$ "):
                            break
                        shown.append(after)
                    status, out, err = harness.run_once(shlex.split(line[2:])[1:], env=self.env)
                    self.assertEqual((status, len(out)), (0, 1), err)
                    replies = [json.loads(s) for s in shown if s.startswith("{")]
                    self.assertEqual(len(replies), 1, shown)
                    real = harness.parse_line(out[0])
                    self.assertEqual((real.get("ok"), real.get("code")), (replies[0].get("ok"), replies[0].get("code")))
                    self.assertEqual(missing_members(replies[0], real), [])
                    self.assertEqual(err.splitlines(), [s for s in shown if s.startswith("vantor-agent: ")])
        self.assertGreater(runs, 0, "no one-shot transcript in the reference")

    def test_examples(self):
        replay = Replay(self.pid, self.window, self.folder)
        self.assertTrue(self.examples)
        for example in self.examples:
            shown = example.reply
            agent = self.dry if shown.get("dryRun") is True else self.live
            request = replay.request(agent, example.request)
            real = agent.request(request, timeout=EXAMPLE_TIMEOUT)
            if PRINT:
                print(f"\n{example.line} {'dry' if agent is self.dry else 'live'}\n{json.dumps(request)}\n"
                      f"{harness.encode(real).decode()}", flush=True)
            replay.learn(agent, request, shown, real)
            with self.subTest(example=example):
                self.assertEqual(real.get("id"), request.get("id"))
                self.assertEqual(real.get("ok"), shown.get("ok"), real)
                if shown.get("ok") is False:
                    self.assertEqual((real.get("code"), real.get("error")), (shown.get("code"), shown.get("error")))
                self.assertEqual(missing_members(shown, real), [])


if __name__ == "__main__":
    harness.agent_path()
    unittest.main(verbosity=2)
