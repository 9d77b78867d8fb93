// The MCP server on the scripted desktop: JSON-RPC errors, the handshake,
// the tool table against the dispatcher's, results and failures, images,
// cancels and the end of input, through the real request loop.

#include "mcp/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <set>

#include "core/dispatcher.h"
#include "mcp/schema.h"
#include "mcp/tools.h"
#include "scripted/scripted_accessibility.h"
#include "scripted/scripted_platform.h"
#include "support/decode.h"

namespace vantor::mcp {
namespace {

// The agent's output, handed to the server as the pipe would.
class ToServer : public OutputSink {
 public:
  bool writeOut(std::string_view bytes) override {
    server->onAgentOutput(bytes);
    return true;
  }
  void writeErr(std::string_view bytes) override {
    std::lock_guard<std::mutex> hold(lock);
    err.append(bytes);
  }
  Server* server = nullptr;
  std::mutex lock;
  std::string err;
};

class TestHost : public Server::Host {
 public:
  bool send(std::string_view line) override {
    EXPECT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one message per line";
    std::lock_guard<std::mutex> hold(lock_);
    sizes_.push_back(line.size());
    messages_.push_back(Json::parse(line));
    return true;
  }
  void wake() override { woken = true; }
  std::vector<Json> messages() {
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
  }
  std::vector<size_t> sizes() {
    std::lock_guard<std::mutex> hold(lock_);
    return sizes_;
  }
  std::atomic<bool> woken{false};

 private:
  std::mutex lock_;
  std::vector<Json> messages_;
  std::vector<size_t> sizes_;
};

// Random pixels, which no encoder can shrink much.
class NoiseCapture : public CaptureService {
 public:
  CaptureResult captureScreen(const Rect&, uint32_t, int w, int h) override {
    ++calls;
    Image image{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    std::mt19937 random(7);
    for (uint8_t& byte : image.rgba) byte = static_cast<uint8_t>(random());
    return {std::move(image), "", ""};
  }
  CaptureResult captureWindows(const Rect& r, int w, int h, const std::vector<uint32_t>&) override {
    return captureScreen(r, 0, w, h);
  }
  std::atomic<int> calls{0};
};

struct Harness {
  explicit Harness(bool dryRun = false) : agent(platform, output, dryRun) {
    sink.server = &server;
    platform.scriptedDisplays().add(1, Rect::make(0, 0, 1440, 900));
  }

  void line(std::string_view text) { server.onLine(text); }
  void send(const Json& message) { server.onLine(message.dump()); }
  void initialize() {
    send({{"jsonrpc", "2.0"}, {"id", "init"}, {"method", "initialize"},
          {"params", {{"protocolVersion", kProtocolVersion}, {"capabilities", Json::object()},
                      {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}});
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  void callTool(const Json& id, const std::string& name, const Json& arguments) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}});
  }
  // Every queued request answered, retakes included.
  void settle() {
    for (;;) {
      work.sync([this] { output.flush(); });
      if (!host.woken.exchange(false)) return;
      server.runFollowUps();
    }
  }
  // The one message answering id.
  Json answerTo(const Json& id) {
    settle();
    std::vector<Json> found;
    for (const Json& m : host.messages())
      if (m.contains("id") && m["id"] == id) found.push_back(m);
    EXPECT_EQ(found.size(), 1u) << "answers to " << id;
    return found.empty() ? Json() : found[0];
  }
  Json call(const std::string& name, const Json& arguments) {
    const Json id = nextId++;
    callTool(id, name, arguments);
    return answerTo(id);
  }
  // Holds the work queue until the promise is kept.
  void block(std::promise<void>& gate) {
    work.async([f = gate.get_future().share()] { f.wait(); });
  }

  testing::ScriptedPlatform platform;
  ToServer sink;
  Output output{sink};
  Agent agent;
  WorkQueue work;
  TestHost host;
  Server server{agent, work, host};
  int64_t nextId = 100;
};

TEST(McpLines, LinesComeWholeHoweverTheBytesAreCut) {
  // Limit 8: "12345678" fits, with or without its carriage return; the
  // next line is dropped as over-long, and the reader goes on.
  const std::string input = "ab\r\n\n12345678\r\n123456789xyz\nlast";
  const std::vector<std::string> want = {"ab", "", "12345678", "<overlong>", "last"};
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    std::vector<std::string> got;
    LineSplitter lines(8, [&](std::string_view line, bool overlong) {
      got.push_back(overlong ? "<overlong>" : std::string(line));
      return true;
    });
    lines.feed(std::string_view(input).substr(0, cut));
    lines.feed(std::string_view(input).substr(cut));
    lines.finish();
    EXPECT_EQ(got, want) << "cut at " << cut;
  }
}

TEST(McpServer, MalformedMessagesGetJsonRpcErrors) {
  struct Case {
    std::string line;
    int code;
    Json id;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700, nullptr},
      {"\xff{}", -32700, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, nullptr},
      {"[]", -32600, nullptr},
      {"42", -32600, nullptr},
      {R"({"id":2,"method":"ping"})", -32600, 2},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", -32600, "a"},
      {R"({"jsonrpc":"2.0","id":3})", -32600, 3},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", -32600, 4},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})", -32601, 5},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":[1]})", -32602, 6},
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{}})", -32600, 7},
  };
  Harness h;
  h.initialize();
  for (const Case& c : cases) h.line(c.line);
  // Notifications are never answered, whatever they hold.
  h.line(R"({"jsonrpc":"2.0","method":"notifications/whatever"})");
  h.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"never sent"}})");
  h.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})");
  // Nor are responses: the server asks nothing.
  h.line(R"({"jsonrpc":"2.0","id":9,"result":{}})");
  h.line("   ");
  h.settle();
  const auto m = h.host.messages();
  ASSERT_EQ(m.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json& e = m[i + 1];
    EXPECT_EQ(e["jsonrpc"], "2.0");
    EXPECT_EQ(e["error"]["code"], cases[i].code) << cases[i].line << " -> " << e;
    EXPECT_EQ(e["id"], cases[i].id) << cases[i].line;
    EXPECT_TRUE(e["error"]["message"].is_string());
  }
}

TEST(McpServer, ToolCallsWithBadArgumentsAreInvalidParams) {
  struct Case {
    Json params;
    std::string says;
  };
  const Case cases[] = {
      {{{"arguments", Json::object()}}, "params.name"},
      {{{"name", "no_such_tool"}}, "unknown tool no_such_tool"},
      {{{"name", "hello"}}, "unknown tool hello"},
      {{{"name", "click"}, {"arguments", Json::array()}}, "arguments must be an object"},
      {{{"name", "click"}, {"arguments", {{"x", "12"}, {"y", 3}}}}, "x must be a number"},
      {{{"name", "click"}, {"arguments", {{"x", 12}}}}, "y is required"},
      {{{"name", "click"}, {"arguments", {{"x", 1}, {"y", 2}, {"button", "thumb"}}}}, "button must be one of"},
      {{{"name", "click"}, {"arguments", {{"x", 1}, {"y", 2}, {"cmd", "key"}}}}, "unknown argument cmd"},
      {{{"name", "click"}, {"arguments", {{"x", 1}, {"y", 2}, {"count", 1.5}}}}, "count must be an integer"},
      {{{"name", "click"}, {"arguments", {{"x", 1}, {"y", 2}, {"modifiers", {"ctrl", 3}}}}}, "modifiers[1] must be a string"},
      {{{"name", "screenshot"}, {"arguments", {{"region", {{"x", 0}, {"y", 0}, {"width", "w"}, {"height", 5}}}}}},
       "region.width must be a number"},
      {{{"name", "screenshot"}, {"arguments", {{"display", true}}}}, "display must be a string or integer"},
      {{{"name", "drag"}, {"arguments", {{"path", {{1, 2}}}}}}, "path needs at least 2 items"},
      {{{"name", "drag"}, {"arguments", {{"path", {{1, 2}, {3}}}}}}, "path[1]"},
      {{{"name", "type"}, {"arguments", {{"text", 5}}}}, "text must be a string"},
  };
  Harness h;
  h.initialize();
  for (size_t i = 0; i < std::size(cases); ++i)
    h.send({{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"}, {"params", cases[i].params}});
  h.settle();
  const auto m = h.host.messages();
  ASSERT_EQ(m.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(m[i + 1]["id"], i);
    EXPECT_EQ(m[i + 1]["error"]["code"], -32602) << m[i + 1];
    EXPECT_NE(m[i + 1]["error"]["message"].get<std::string>().find(cases[i].says), std::string::npos) << m[i + 1];
  }
  // Nothing reached the desktop.
  EXPECT_TRUE(h.platform.scriptedEvents().posted.empty());
}

TEST(McpServer, OnlyInitializeAndPingComeBeforeInitialize) {
  Harness h;
  h.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  h.callTool(2, "displays", Json::object());
  h.send({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}});
  h.initialize();
  h.send({{"jsonrpc", "2.0"}, {"id", 4}, {"method", "tools/list"}});
  h.settle();
  const auto m = h.host.messages();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0]["error"]["code"], -32002);
  EXPECT_EQ(m[1]["error"]["code"], -32002);
  EXPECT_EQ(m[2], Json({{"jsonrpc", "2.0"}, {"id", 3}, {"result", Json::object()}}));
  const Json& init = m[3]["result"];
  EXPECT_EQ(m[3]["id"], "init");
  EXPECT_EQ(init["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["capabilities"], Json({{"tools", Json::object()}}));
  EXPECT_EQ(init["serverInfo"]["name"], "vantor-agent");
  EXPECT_TRUE(init["serverInfo"]["version"].is_string());
  EXPECT_EQ(m[4]["result"], toolList());
}

TEST(McpTools, EveryCommandIsAToolOrLeftOutOnPurpose) {
  std::set<std::string> commands;
  for (const CommandRow& row : commandTable()) commands.insert(row.name);
  std::set<std::string> excluded;
  for (const Exclusion& e : exclusions()) {
    excluded.insert(e.command);
    EXPECT_TRUE(e.command == std::string("cancel") || commands.count(e.command)) << e.command << " is no command";
    EXPECT_FALSE(findTool(e.command)) << e.command << " is both a tool and left out";
  }
  for (const std::string& name : commands)
    EXPECT_TRUE(findTool(name) || excluded.count(name)) << name << " has neither a tool nor a reason to have none";
  for (const Tool& t : tools()) EXPECT_TRUE(commands.count(t.name)) << t.name << " runs no command";
}

TEST(McpTools, SchemasDescribeEveryArgument) {
  const Json& list = toolList()["tools"];
  ASSERT_EQ(list.size(), tools().size());
  for (const Json& tool : list) {
    const std::string name = tool["name"];
    const Json& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object") << name;
    EXPECT_EQ(schema["additionalProperties"], false) << name;
    EXPECT_GE(tool["description"].get<std::string>().size(), 40u) << name;
    for (const Json& key : schema.value("required", Json::array())) EXPECT_TRUE(schema["properties"].contains(key)) << name;
    for (const auto& [key, property] : schema["properties"].items()) {
      EXPECT_TRUE(property.contains("type")) << name << "." << key;
      EXPECT_TRUE(property.contains("description")) << name << "." << key;
      // A default must pass its own schema.
      if (property.contains("default")) {
        EXPECT_FALSE(schemaError(property["default"], property, key)) << name << "." << key;
      }
    }
    const Json& notes = tool["annotations"];
    EXPECT_EQ(notes["readOnlyHint"], isReadOnlyCommand(name)) << name;
    EXPECT_TRUE(notes["destructiveHint"].is_boolean()) << name;
    if (notes["readOnlyHint"] == true) {
      EXPECT_EQ(notes["destructiveHint"], false) << name;
    }
  }
  for (const char* name : {"click", "type", "key", "drag", "open_app", "ax_act", "mouse_down", "mouse_up"})
    EXPECT_TRUE(findTool(name)->destructive) << name;
}

TEST(McpServer, ResultsCarryTheReplyAsStructuredContentAndText) {
  Harness h;
  h.initialize();
  const Json r = h.call("displays", Json::object());
  ASSERT_TRUE(r.contains("result")) << r;
  const Json& result = r["result"];
  EXPECT_FALSE(result.contains("isError"));
  const Json& structured = result["structuredContent"];
  ASSERT_EQ(structured["displays"].size(), 1u);
  EXPECT_EQ(structured["displays"][0]["width"], 1440);
  EXPECT_FALSE(structured.contains("ok"));
  EXPECT_FALSE(structured.contains("id"));
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>()), structured);
}

TEST(McpServer, CommandFailuresAreErrorResults) {
  Harness h;
  h.initialize();
  struct Case {
    const char* tool;
    Json arguments;
    const char* code;
  };
  const Case cases[] = {
      {"ax_act", {{"ref", "e404"}, {"action", "press"}}, "not_found"},
      {"click", {{"x", 50000}, {"y", 1}}, "bad_request"},
      {"key", {{"keyCode", 500}}, "bad_request"},
  };
  for (const Case& c : cases) {
    const Json r = h.call(c.tool, c.arguments);
    ASSERT_TRUE(r.contains("result")) << c.tool << ": " << r;
    const Json& result = r["result"];
    EXPECT_EQ(result["isError"], true) << c.tool;
    EXPECT_EQ(result["structuredContent"]["code"], c.code) << c.tool;
    EXPECT_TRUE(result["structuredContent"]["error"].is_string()) << c.tool;
    EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]) << c.tool;
  }
}

TEST(McpServer, ResultsPastOneMegabyteFailAskingForLess) {
  Harness h;
  testing::ScriptedAccessibility ax;
  h.platform.accessibilityService = &ax;
  RunningApp app;
  app.pid = 42;
  app.name = "Notes";
  h.platform.scriptedWorkspace().apps = {app};
  h.platform.scriptedWorkspace().frontmostPid = 42;
  auto window = ax.child(ax.app(42), "AXWindow", "Doc");
  ax.app(42)->set("AXFocusedWindow", {AXElementRef(window)});
  for (int g = 0; g < 8; ++g) {
    auto group = ax.child(window, "AXGroup");
    for (int i = 0; i < 400; ++i) ax.child(group, "AXStaticText", std::string(300, static_cast<char>('a' + g)));
  }
  h.initialize();
  const Json big = h.call("ax_snapshot", {{"maxNodes", 3000}});
  EXPECT_EQ(big["result"]["isError"], true);
  EXPECT_EQ(big["result"]["structuredContent"]["code"], "failed");
  EXPECT_NE(big["result"]["structuredContent"]["error"].get<std::string>().find("maxNodes"), std::string::npos);
  EXPECT_LT(h.host.sizes().back(), kMaxResultBytes);
  const Json small = h.call("ax_snapshot", {{"maxNodes", 300}});
  EXPECT_FALSE(small["result"].contains("isError"));
  EXPECT_EQ(small["result"]["structuredContent"]["nodes"].size(), 300u);
}

TEST(McpServer, DryRunClicksPressNothing) {
  Harness h(true);
  h.initialize();
  const Json r = h.call("click", {{"x", 10}, {"y", 20}, {"count", 2}});
  EXPECT_FALSE(r["result"].contains("isError")) << r;
  EXPECT_EQ(r["result"]["structuredContent"]["dryRun"], true);
  EXPECT_TRUE(h.platform.scriptedEvents().posted.empty());
  EXPECT_NE(h.sink.err.find("dry-run click left x2"), std::string::npos);
}

std::vector<Json> imagesOf(const Json& result) {
  std::vector<Json> images;
  for (const Json& block : result["content"])
    if (block["type"] == "image") images.push_back(block);
  return images;
}

TEST(McpServer, ScreenshotsComeAsImageBlocks) {
  Harness h;
  NoiseCapture capture;
  h.platform.captureService = &capture;
  h.initialize();
  struct Case {
    Json arguments;
    const char* mimeType;
    int longSide;
  };
  const Case cases[] = {
      {{{"region", {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}}}}, "image/jpeg", 300},
      {{{"region", {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}}}, {"format", "png"}, {"thumbLongSide", 30}},
       "image/png", 300},
  };
  for (const Case& c : cases) {
    const Json r = h.call("screenshot", c.arguments);
    const Json& result = r["result"];
    const Json& structured = result["structuredContent"];
    EXPECT_FALSE(structured.contains("data"));
    EXPECT_FALSE(structured.contains("thumb"));
    const auto images = imagesOf(result);
    ASSERT_EQ(images.size(), c.arguments.contains("thumbLongSide") ? 2u : 1u) << r;
    EXPECT_EQ(images[0]["mimeType"], c.mimeType);
    const auto decoded = testing::decodeImage(testing::fromBase64(images[0]["data"]));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, structured["width"]);
    EXPECT_EQ(decoded->height, structured["height"]);
    EXPECT_EQ(std::max(decoded->width, decoded->height), c.longSide);
    if (images.size() > 1) {
      EXPECT_EQ(images[1]["mimeType"], "image/jpeg");
      const auto thumb = testing::decodeImage(testing::fromBase64(images[1]["data"]));
      ASSERT_TRUE(thumb);
      EXPECT_EQ(thumb->width, 30);
    }
  }
}

TEST(McpServer, ScreenshotsTooBigForOneMegabyteAreTakenAgainSmaller) {
  Harness h;
  NoiseCapture capture;
  h.platform.captureService = &capture;
  h.initialize();
  for (const char* format : {"jpeg", "png"}) {
    capture.calls = 0;
    const Json r = h.call("screenshot", {{"format", format}, {"quality", 0.9}});
    const Json& result = r["result"];
    ASSERT_FALSE(result.contains("isError")) << format << ": " << result["structuredContent"];
    EXPECT_GT(capture.calls, 1) << format;
    EXPECT_LT(h.host.sizes().back(), kMaxResultBytes) << format;
    const auto images = imagesOf(result);
    ASSERT_EQ(images.size(), 1u);
    const auto decoded = testing::decodeImage(testing::fromBase64(images[0]["data"]));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, result["structuredContent"]["width"]);
    // JPEG fits at the lower quality; PNG has only its size to give.
    if (std::string(format) == "png") {
      EXPECT_LT(decoded->width, 1440);
    }
  }
}

TEST(McpServer, LongTextsAreCutFromRepliesOnlyWhereTheyAreTopLevelAndPlain) {
  const std::string big(kLongText, 'A');
  const std::string escaped = std::string(kLongText, 'B') + "\\\"q";  // ends in an escaped quote
  struct Case {
    Json reply;
    std::vector<std::string> cutKeys;
  };
  const Case cases[] = {
      {{{"data", big}, {"id", 3}, {"ok", true}, {"thumb", big + "C"}}, {"data", "thumb"}},
      {{{"data", big.substr(1)}, {"id", 3}}, {}},
      {{{"value", escaped}, {"id", 3}}, {}},
      {{{"ocr", {{"text", big}}}, {"lines", {big, big}}, {"id", 3}}, {}},
      {{{"k\"ey", big}, {"n", {1, {{"data", big}}}}, {"z", big}}, {"z"}},
  };
  for (const Case& c : cases) {
    const std::string line = c.reply.dump();
    std::vector<std::pair<std::string, std::string>> cut;
    Json rest = Json::parse(cutLongTexts(line, cut));
    std::vector<std::string> keys;
    for (auto& [key, text] : cut) {
      keys.push_back(key);
      EXPECT_EQ(rest[key], "") << key;
      rest[key] = text;
    }
    EXPECT_EQ(keys, c.cutKeys) << line.substr(0, 80);
    EXPECT_TRUE(rest == c.reply) << line.substr(0, 80);
  }
}

TEST(McpServer, CancelledCallStopsAndIsNotAnswered) {
  Harness h;
  h.initialize();
  h.agent.heldButtons.add("left", {5, 5});
  // The cancel arrives while the glide runs, as the host's reader would
  // deliver it.
  std::atomic<bool> sent{false};
  h.platform.scriptedClock().onSleep = [&](int64_t total) {
    if (total > 200000 && !sent.exchange(true))
      h.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"long","reason":"test"}})");
  };
  h.callTool("long", "mouse_move", {{"x", 700}, {"y", 400}, {"durationMs", 60000}});
  h.callTool("after", "cursor", Json::object());
  h.settle();
  EXPECT_TRUE(sent);
  const auto m = h.host.messages();
  for (const Json& message : m) EXPECT_NE(message.value("id", Json()), "long") << message;
  ASSERT_EQ(m.back()["id"], "after");
  EXPECT_FALSE(m.back()["result"].contains("isError"));
  // Stopped within a slice of the cancel: far fewer moves than a minute's.
  EXPECT_LT(h.platform.scriptedEvents().posted.size(), 40u);
  // As a cancel of the plain protocol does: held buttons released.
  EXPECT_FALSE(h.agent.heldButtons.contains("left"));
  EXPECT_EQ(h.platform.scriptedEvents().posted.back().event.type, EventType::LeftMouseUp);
}

TEST(McpServer, CancelReachesQueuedCallsAsThePlainCancelDoes) {
  Harness h;
  h.initialize();
  std::promise<void> gate;
  h.block(gate);
  h.callTool(1, "click", {{"x", 10}, {"y", 10}});
  h.callTool(2, "windows", Json::object());
  h.callTool(3, "key", {{"keyCode", 36}});
  h.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  h.callTool(4, "key", {{"keyCode", 36}});
  gate.set_value();
  h.settle();
  std::map<int, Json> byId;
  for (const Json& message : h.host.messages())
    if (message["id"].is_number()) byId[message["id"].get<int>()] = message["result"];
  ASSERT_EQ(byId.size(), 3u);  // the cancelled call gets no answer
  EXPECT_EQ(byId[1]["structuredContent"], Json({{"code", "cancelled"}, {"error", "stopped"}}));
  EXPECT_EQ(byId[1]["isError"], true);
  EXPECT_FALSE(byId[2].contains("isError"));  // read-only: still runs
  EXPECT_FALSE(byId[4].contains("isError"));  // after the cancel: unaffected
}

TEST(McpServer, EndOfInputStopsTheRunningCallAndReleasesHeldButtons) {
  Harness h;
  h.initialize();
  h.agent.heldButtons.add("right", {1, 1});
  std::promise<void> gate;
  h.block(gate);
  h.callTool(1, "mouse_move", {{"x", 700}, {"y", 400}, {"durationMs", 60000}});
  auto ended = std::async(std::launch::async, [&] { h.server.onEndOfInput(); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate.set_value();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  h.settle();
  const auto m = h.host.messages();
  ASSERT_EQ(m.back()["id"], 1);
  EXPECT_EQ(m.back()["result"]["structuredContent"]["code"], "cancelled");
  EXPECT_FALSE(h.agent.heldButtons.contains("right"));
  ASSERT_FALSE(h.platform.scriptedEvents().posted.empty());
  EXPECT_EQ(h.platform.scriptedEvents().posted.back().event.type, EventType::RightMouseUp);
}

}  // namespace
}  // namespace vantor::mcp
