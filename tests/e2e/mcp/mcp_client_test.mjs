// vantor-agent --mcp end to end, driven by the official MCP TypeScript SDK
// client over standard input and output, on a private desktop with our GTK
// fixture:
//
//   scripts/desktop -- node build/<dir>/tests/e2e/mcp/mcp_client_test.mjs
//
// VANTOR_AGENT names the agent; the script runs from the folder where
// npm ci installed the pinned SDK (tests/e2e/mcp.cmake sets that up).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ErrorCode, McpError } from "@modelcontextprotocol/sdk/types.js";
import jpeg from "jpeg-js";

const AGENT = process.env.VANTOR_AGENT;
const FIXTURE = process.env.VANTOR_GTK_FIXTURE ??
  path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "fixtures", "gtk_fixture.py");
const START_TIMEOUT_MS = 30000;
const TITLE = "MCP Fixture";

// The agent, with the test's own environment: the SDK passes only a few
// variables by default, and the agent needs the display and the buses.
async function connect(...flags) {
  const env = { ...process.env };
  delete env.VANTOR_AGENT_INPUT_DRY_RUN;
  const transport = new StdioClientTransport({ command: AGENT, args: ["--mcp", ...flags], env, stderr: "pipe" });
  const stderr = [];
  transport.stderr.on("data", (chunk) => stderr.push(chunk));
  const client = new Client({ name: "vantor-e2e", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport, stderr: () => Buffer.concat(stderr).toString() };
}

// Starts the GTK fixture and waits for its READY line.
async function startFixture() {
  const proc = spawn("/usr/bin/python3", [FIXTURE, "--title", TITLE, "--at", "100,100"], {
    stdio: ["pipe", "pipe", "ignore"],
  });
  let buffered = "";
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the fixture never reported READY")), START_TIMEOUT_MS);
    proc.stdout.on("data", (chunk) => {
      buffered += chunk;
      const line = buffered.split("\n").find((l) => l.startsWith("READY "));
      if (line) {
        clearTimeout(timer);
        resolve(JSON.parse(line.slice(6)));
      }
    });
    proc.on("exit", () => reject(new Error("the fixture exited before it was ready")));
  });
  return { proc, info: await ready };
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function waitUntil(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function structuredOf(result) {
  assert.equal(result.isError, undefined, JSON.stringify(result.structuredContent ?? result));
  const text = result.content.find((block) => block.type === "text");
  assert.ok(text, "a text block");
  assert.deepEqual(JSON.parse(text.text), result.structuredContent, "the text block is the structured reply");
  return result.structuredContent;
}

describe("vantor-agent --mcp", () => {
  let agent;
  let fixture;

  before(async () => {
    assert.ok(AGENT, "VANTOR_AGENT names the agent");
    fixture = await startFixture();
    agent = await connect();
  });

  after(async () => {
    await agent?.client.close();
    fixture?.proc.kill("SIGTERM");
  });

  test("initialize names the server and its tools capability", () => {
    assert.equal(agent.client.getServerVersion().name, "vantor-agent");
    assert.ok(agent.client.getServerCapabilities().tools);
  });

  test("tools/list offers the commands with schemas and hints", async () => {
    const { tools } = await agent.client.listTools();
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    for (const name of ["displays", "windows", "screenshot", "ax_snapshot", "ax_act", "click", "mouse_move", "type", "key"])
      assert.ok(byName[name], `${name} is a tool`);
    for (const name of ["hello", "activate", "cancel"]) assert.equal(byName[name], undefined, `${name} is no tool`);
    for (const tool of tools) assert.equal(tool.inputSchema.type, "object", tool.name);
    assert.equal(byName.screenshot.annotations.readOnlyHint, true);
    assert.equal(byName.click.annotations.readOnlyHint, false);
    assert.equal(byName.click.annotations.destructiveHint, true);
    assert.deepEqual(byName.click.inputSchema.required, ["x", "y"]);
  });

  test("displays and windows", async () => {
    const displays = structuredOf(await agent.client.callTool({ name: "displays", arguments: {} })).displays;
    assert.equal(displays.length, 1);
    assert.equal(displays[0].pixelWidth, 1920);
    const windows = structuredOf(await agent.client.callTool({ name: "windows", arguments: {} })).windows;
    const mine = windows.find((w) => w.title === TITLE);
    assert.ok(mine, `the fixture's window among ${JSON.stringify(windows.map((w) => w.title))}`);
    assert.equal(mine.pid, fixture.info.pid);
  });

  test("screenshot: a JPEG image block of the size announced", async () => {
    const result = await agent.client.callTool({ name: "screenshot", arguments: {} });
    const shot = structuredOf(result);
    const images = result.content.filter((block) => block.type === "image");
    assert.equal(images.length, 1);
    assert.equal(images[0].mimeType, "image/jpeg");
    assert.equal(shot.data, undefined, "the image is not repeated in structuredContent");
    const decoded = jpeg.decode(Buffer.from(images[0].data, "base64"), { useTArray: true });
    assert.equal(decoded.width, shot.width);
    assert.equal(decoded.height, shot.height);
    assert.ok(Math.max(decoded.width, decoded.height) <= 1568);
    assert.equal(shot.nativeWidth, 1920);
  });

  test("ax_snapshot of the fixture", async () => {
    const snapshot = structuredOf(
      await agent.client.callTool({ name: "ax_snapshot", arguments: { pid: fixture.info.pid } }),
    );
    const titles = snapshot.nodes.map((n) => n.title).filter(Boolean);
    const button = snapshot.nodes.find((n) => n.title === "Press me");
    assert.ok(button, `the fixture's button among ${JSON.stringify(titles)}`);
    assert.match(button.ref, /\S/);
    assert.ok(button.frame.width > 0);
  });

  test("bad arguments are invalid params, a failing command an error result", async () => {
    await assert.rejects(agent.client.callTool({ name: "click", arguments: { x: "left", y: 5 } }), (e) => {
      assert.ok(e instanceof McpError, String(e));
      assert.equal(e.code, ErrorCode.InvalidParams);
      assert.match(e.message, /x must be a number/);
      return true;
    });
    await assert.rejects(agent.client.callTool({ name: "no_such_tool", arguments: {} }), (e) => e.code === ErrorCode.InvalidParams);
    const failed = await agent.client.callTool({ name: "ax_act", arguments: { ref: "e999999", action: "press" } });
    assert.equal(failed.isError, true);
    assert.equal(failed.structuredContent.code, "not_found");
  });

  test("a long mouse_move stops when its call is aborted", async () => {
    const target = { x: 1800, y: 1000 };
    structuredOf(await agent.client.callTool({ name: "mouse_move", arguments: { x: 10, y: 10, smooth: false } }));
    const abort = new AbortController();
    const moving = agent.client.callTool(
      { name: "mouse_move", arguments: { ...target, durationMs: 30000 } },
      undefined,
      { signal: abort.signal },
    );
    setTimeout(() => abort.abort("changed my mind"), 2000);
    await assert.rejects(moving);
    // The next call runs on the same queue, so it answers only once the
    // move has stopped: far sooner than the 30 s the move would take.
    const started = Date.now();
    const at = structuredOf(await agent.client.callTool({ name: "cursor", arguments: {} }));
    assert.ok(Date.now() - started < 15000, "the move stopped");
    // Half way takes 15 s.
    assert.ok(at.x > 10 && at.x < 900, `the pointer stopped on its way, at ${JSON.stringify(at)}`);
  });

  test("--dry-run: a click presses nothing and says so", async () => {
    const dry = await connect("--dry-run");
    try {
      const before = structuredOf(await dry.client.callTool({ name: "cursor", arguments: {} }));
      const click = structuredOf(await dry.client.callTool({ name: "click", arguments: { x: 600, y: 500 } }));
      assert.equal(click.dryRun, true);
      const after = structuredOf(await dry.client.callTool({ name: "cursor", arguments: {} }));
      assert.deepEqual(after, before, "the pointer did not move");
      assert.match(dry.stderr(), /dry-run click left x1/);
    } finally {
      await dry.client.close();
    }
  });

  test("a host that closes the agent's input mid-call ends it at once, with only JSON-RPC written", async () => {
    // By hand rather than with the SDK, whose close() would end a slow
    // agent with a signal.
    const env = { ...process.env };
    delete env.VANTOR_AGENT_INPUT_DRY_RUN;
    const proc = spawn(AGENT, ["--mcp"], { env, stdio: ["pipe", "pipe", "ignore"] });
    let out = "";
    proc.stdout.on("data", (chunk) => (out += chunk));
    const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
    const send = (message) => proc.stdin.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
    send({ id: 1, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } });
    send({ method: "notifications/initialized" });
    send({ id: 2, method: "tools/call", params: { name: "mouse_down", arguments: { x: 20, y: 20 } } });
    send({ id: 3, method: "tools/call", params: { name: "mouse_move", arguments: { x: 1800, y: 1000, durationMs: 30000 } } });
    await waitUntil(() => out.includes('"id":2'), 10000, "the press");
    await new Promise((r) => setTimeout(r, 500));
    const started = Date.now();
    proc.stdin.end();
    const { code, signal } = await exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.ok(Date.now() - started < 10000, "the move stopped rather than ran its 30 s");
    const lines = out.trimEnd().split("\n").map((line) => JSON.parse(line));
    for (const message of lines) assert.equal(message.jsonrpc, "2.0");
    assert.deepEqual(lines.map((m) => m.id), [1, 2, 3]);
    assert.equal(lines[2].result.structuredContent.code, "cancelled");
  });

  test("closing the client ends the agent", async () => {
    const { client, transport } = await connect();
    const pid = transport.pid;
    assert.ok(pid && alive(pid));
    await client.close();
    await waitUntil(() => !alive(pid), 10000, "the agent to exit");
  });
});
