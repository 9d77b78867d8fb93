// The request loop, envelopes, cancellation and held buttons, driven line
// by line on the scripted desktop.

#include "core/request_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "core/dispatcher.h"
#include "scripted/harness.h"

namespace vantor {
namespace {

using testing::AgentHarness;

class RequestLoopTest : public ::testing::Test {
 protected:
  // Holds the work queue until release(), so lines can overtake requests.
  void block() {
    work.async([this] { gate.get_future().wait(); });
  }
  void release() {
    gate.set_value();
    drain();
  }
  // Every queued request answered and its reply written.
  void drain() {
    work.sync([&] { h.output.flush(); });
  }
  void feed(std::initializer_list<std::string_view> lines) {
    for (auto l : lines) loop.onLine(l);
  }
  std::vector<Json> replies() { return h.replies(); }

  AgentHarness h;
  WorkQueue work;
  RequestLoop loop{h.agent, work};
  std::promise<void> gate;
};

TEST_F(RequestLoopTest, ReadyEventCarriesVersionPidAndDryRun) {
  loop.writeReady();
  const auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["event"], "ready");
  EXPECT_EQ(r[0]["version"], 1);
  EXPECT_EQ(r[0]["pid"], static_cast<int64_t>(getpid()));
  EXPECT_EQ(r[0]["dryRun"], false);
  EXPECT_FALSE(r[0].contains("ok"));
  EXPECT_FALSE(r[0].contains("id"));
}

TEST_F(RequestLoopTest, MalformedLinesGetTheReaderReplies) {
  struct Case {
    std::string_view line;
    const char* error;
    Json id;
  };
  const Case cases[] = {
      {"[1,2]", "not a JSON object", nullptr},
      {"5", "not a JSON object", nullptr},
      {"\"hello\"", "not a JSON object", nullptr},
      {R"({"cmd":"hello","id":)", "not a JSON object", nullptr},
      {"\xff\xfe{}", "not a JSON object", nullptr},
      {R"({"cmd":"he\xffllo"})", "not a JSON object", nullptr},
      {R"({"id":7})", "cmd is required", 7},
      {R"({"id":7,"cmd":5})", "cmd is required", 7},
      {R"({"id":"x","cmd":null})", "cmd is required", "x"},
      {R"({"cmd":["hello"]})", "cmd is required", nullptr},
  };
  for (const auto& c : cases) feed({c.line});
  const auto r = replies();
  ASSERT_EQ(r.size(), std::size(cases));
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i], Json({{"ok", false}, {"code", "bad_request"}, {"error", cases[i].error}, {"id", cases[i].id}}))
        << cases[i].line;
  }
}

TEST(ParseObject, OnlyAWholeObjectWithinTheDepthLimitIsKept) {
  auto nested = [](size_t depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  auto objects = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += R"({"k":)";
    return s + "0" + std::string(depth, '}');
  };
  struct Case {
    std::string text;
    bool kept;
  } cases[] = {
      {"{}", true},
      // JSON's own white space around the object, carriage return included.
      {" \r\n\t{\"a\":1} \r", true},
      {"\r", false},
      {"", false},
      {"{", false},
      {"{} x", false},
      {"{}{}", false},
      {"[{}]", false},
      {"x{}", false},
      {"\"{}\"", false},
      // A byte order mark only at the very start, as the parser reads it.
      {"\xef\xbb\xbf {}", true},
      {" \xef\xbb\xbf{}", false},
      {"\xef\xbb\xbf", false},
      {"\xef\xbb{}", false},
      {objects(kMaxJsonDepth), true},
      {objects(kMaxJsonDepth + 1), false},
      {"{\"a\":" + nested(kMaxJsonDepth - 1, '[', ']') + "}", true},
      {"{\"a\":" + nested(kMaxJsonDepth, '[', ']') + "}", false},
      // Past the limit, however the rest of the text goes on.
      {"{\"a\":" + std::string(kMaxJsonDepth, '[') + "x", false},
      {"{\"a\":[{\"b\":" + nested(kMaxJsonDepth - 3, '[', ']') + "}]}", true},
      // Closed levels no longer count.
      {"{\"a\":" + nested(kMaxJsonDepth - 1, '[', ']') + ",\"b\":" + nested(kMaxJsonDepth - 1, '[', ']') + "}", true},
  };
  for (const auto& c : cases) {
    const Json parsed = parseObject(c.text);
    EXPECT_EQ(!parsed.is_discarded(), c.kept) << c.text.substr(0, 40);
    if (c.kept) {
      EXPECT_EQ(parsed, Json::parse(c.text)) << c.text.substr(0, 40);
    }
  }
}

TEST_F(RequestLoopTest, IdsComeBackUnchangedWhateverTheirType) {
  const char* ids[] = {"1", "-7", "2.5", "1234567890123456789", "18446744073709551615", "\"a/b\"", "{\"k\":[1,{}]}",
                       "[]", "null", "true", "\"\""};
  for (const char* id : ids) loop.onLine(std::string(R"({"cmd":"hello","id":)") + id + "}");
  loop.onLine(R"({"cmd":"hello"})");
  drain();
  const auto lines = h.sink.outLines();
  ASSERT_EQ(lines.size(), std::size(ids) + 1);
  for (size_t i = 0; i < std::size(ids); ++i) {
    // Digit for digit, not merely the same value.
    EXPECT_NE(lines[i].find(std::string("\"id\":") + ids[i]), std::string::npos) << lines[i];
  }
  EXPECT_EQ(Json::parse(lines.back())["id"], nullptr);
}

TEST_F(RequestLoopTest, EmptyCommandNameIsUnknown) {
  feed({R"({"cmd":"","id":1})"});
  drain();
  EXPECT_EQ(replies().at(0), Json({{"ok", false}, {"code", "unknown_command"}, {"error", "unknown command "}, {"id", 1}}));
}

TEST_F(RequestLoopTest, BlankLinesUseUpSequenceNumbers) {
  feed({"   ", "", "\t", R"({"cmd":"hello"})"});
  EXPECT_EQ(loop.sequence(), 4);
  drain();
  EXPECT_EQ(replies().size(), 1u);
}

TEST_F(RequestLoopTest, CancelOvertakesQueuedRequestsAndSparesReadOnlyOnes) {
  h.agent.heldButtons.add("left", {5, 5});
  h.platform.scriptedEvents().pointer = Point{40, 50};
  block();
  feed({R"({"cmd":"request_permission","id":1})", R"({"cmd":"hello","id":2})", R"({"cmd":"permissions","id":3})",
        R"({"cmd":"cancel","id":"c"})", R"({"cmd":"request_permission","id":5})"});
  // The cancel reply is written at once, before the queued requests.
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0], Json({{"ok", true}, {"id", "c"}}));
  release();
  const auto r = replies();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1], Json({{"ok", false}, {"code", "cancelled"}, {"error", "stopped"}, {"id", 1}}));
  EXPECT_EQ(r[2]["ok"], true);
  EXPECT_EQ(r[2]["id"], 2);
  EXPECT_EQ(r[3]["ok"], true);
  EXPECT_EQ(r[3]["id"], 3);
  EXPECT_EQ(r[4]["ok"], true);  // after the cancel: unaffected
  EXPECT_EQ(r[4]["id"], 5);
  EXPECT_EQ(h.platform.scriptedPermissions().accessibilityRequests, 1);

  // Released once, after the first cancelled response, where the pointer is.
  const auto& posted = h.platform.scriptedEvents().posted;
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].event.type, EventType::LeftMouseUp);
  EXPECT_EQ(posted[0].event.location, (Point{40, 50}));
  EXPECT_FALSE(h.agent.heldButtons.contains("left"));
}

TEST_F(RequestLoopTest, WhatACancelDoesToEachCommand) {
  // Every command queued behind a running request, then a cancel: those
  // that change the desktop answer "stopped" without running; those that
  // only read still run.
  const std::pair<const char*, bool> cases[] = {
      {"hello", false},       {"permissions", false}, {"request_permission", true}, {"displays", false},
      {"cursor", false},      {"frontmost", false},   {"apps", false},              {"windows", false},
      {"window_at", false},   {"resolve_app", false}, {"open_app", true},           {"activate", true},
      {"mouse_move", true},   {"click", true},        {"mouse_down", true},         {"mouse_up", true},
      {"drag", true},         {"scroll", true},       {"key", true},                {"type", true},
      {"screenshot", false},  {"ax_snapshot", false}, {"ax_focused", false},        {"ax_at", false},
      {"ax_act", true},
  };
  h.platform.scriptedDisplays().add(1, Rect::make(0, 0, 1440, 900));
  block();
  std::vector<std::string> lines;
  for (size_t i = 0; i < std::size(cases); ++i)
    lines.push_back(Json{{"cmd", cases[i].first}, {"id", static_cast<int64_t>(i)}}.dump());
  lines.push_back(R"({"cmd":"cancel","id":"c"})");
  for (const std::string& l : lines) loop.onLine(l);
  release();
  std::map<int64_t, Json> byId;
  for (const Json& r : replies())
    if (r["id"].is_number()) byId[r["id"].get<int64_t>()] = r;
  ASSERT_EQ(byId.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json& r = byId[static_cast<int64_t>(i)];
    EXPECT_EQ(r.value("code", "") == "cancelled", cases[i].second) << cases[i].first << ": " << r;
  }
  EXPECT_EQ(h.platform.scriptedPermissions().accessibilityRequests, 0);
  EXPECT_TRUE(h.platform.scriptedEvents().posted.empty());
}

TEST_F(RequestLoopTest, WatermarkOnlyGrows) {
  feed({R"({"cmd":"hello"})", R"({"cmd":"hello"})", R"({"cmd":"cancel"})"});
  EXPECT_EQ(h.agent.cancellation.watermark(), 3);
  h.agent.cancellation.cancel(2);
  EXPECT_EQ(h.agent.cancellation.watermark(), 3);
  feed({R"({"cmd":"cancel"})"});
  EXPECT_EQ(h.agent.cancellation.watermark(), 4);
  EXPECT_TRUE(h.agent.cancellation.isCancelled(3));
  EXPECT_FALSE(h.agent.cancellation.isCancelled(4));
  drain();
}

TEST_F(RequestLoopTest, CancelWithNothingWaitingReleasesNothing) {
  h.agent.heldButtons.add("left", {1, 1});
  feed({R"({"cmd":"cancel","id":1})"});
  drain();
  EXPECT_TRUE(h.platform.scriptedEvents().posted.empty());
  EXPECT_TRUE(h.agent.heldButtons.contains("left"));
}

TEST_F(RequestLoopTest, EndOfInputAnswersEverythingThenReleasesHeldButtons) {
  h.agent.heldButtons.add("right", {1, 1});
  block();
  feed({R"({"cmd":"hello","id":1})", R"({"cmd":"hello","id":2})"});
  auto ended = std::async(std::launch::async, [&] { loop.onEndOfInput(); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate.set_value();
  ended.get();
  EXPECT_EQ(replies().size(), 2u);
  ASSERT_EQ(h.platform.scriptedEvents().posted.size(), 1u);
  EXPECT_EQ(h.platform.scriptedEvents().posted[0].event.type, EventType::RightMouseUp);
}

TEST_F(RequestLoopTest, PipelinedRepliesShareWritesButNeverWaitBehindWork) {
  std::vector<std::string> writtenBeforeWork;
  h.platform.scriptedPermissions().onRequest = [&] { writtenBeforeWork = h.sink.outLines(); };
  block();
  for (int i = 1; i <= 5; ++i) loop.onLine(R"({"cmd":"hello","id":)" + std::to_string(i) + "}");
  feed({R"({"cmd":"request_permission","id":6})", R"({"cmd":"hello","id":7})"});
  gate.set_value();
  // No flush from the test: the queue running dry must write the rest.
  for (int i = 0; i < 200 && h.sink.outLines().size() < 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto r = replies();
  ASSERT_EQ(r.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r[i]["id"], i + 1);
  // The five replies before the slow command were out before it started.
  EXPECT_EQ(writtenBeforeWork.size(), 5u);
  EXPECT_LT(h.sink.outWrites, 7);
}

TEST(Respond, ResultKeysOkAndIdAreOverwritten) {
  AgentHarness h;
  respond(h.agent, 9, [] { return Json{{"ok", "mine"}, {"id", "mine"}, {"v", 1}}; });
  EXPECT_EQ(h.replies().at(0), Json({{"ok", true}, {"id", 9}, {"v", 1}}));
}

TEST(Respond, FailuresCarryNothingButCodeErrorAndId) {
  AgentHarness h;
  respond(h.agent, 1, []() -> Json { throw HelperError("not_found", "no display 7"); });
  respond(h.agent, 2, []() -> Json { throw std::runtime_error("the server went away"); });
  const auto r = h.replies();
  EXPECT_EQ(r[0], Json({{"ok", false}, {"code", "not_found"}, {"error", "no display 7"}, {"id", 1}}));
  EXPECT_EQ(r[1], Json({{"ok", false}, {"code", "failed"}, {"error", "the server went away"}, {"id", 2}}));
}

TEST(Respond, UnserializableResultWritesNoLine) {
  AgentHarness h;
  respond(h.agent, 1, [] { return Json{{"x", std::nan("")}}; });
  respond(h.agent, 2, [] { return Json{{"x", 1}}; });
  const auto r = h.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["id"], 2);
  EXPECT_EQ(h.sink.errLines(), std::vector<std::string>{"vantor-agent: unserializable response"});
}

TEST_F(RequestLoopTest, NestingBeyondTheLimitIsNotAJsonObject) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string line;
    bool accepted;
  } cases[] = {
      {R"({"cmd":"hello","id":)" + nested(kMaxJsonDepth - 1) + "}", true},
      {R"({"cmd":"hello","id":)" + nested(kMaxJsonDepth) + "}", false},
      {R"({"cmd":"hello","id":)" + nested(25000) + "}", false},
      {R"({"id":)" + nested(12343) + "}", false},
      // Brackets inside text are not nesting, escaped quotes included.
      {R"({"cmd":"hello","id":"\"[[[[)" + std::string(5000, '[') + R"("})", true},
      {R"({"cmd":"hello","id":)" + std::string(30000, '{') + "}", false},
  };
  for (const auto& c : cases) {
    loop.onLine(c.line);
    drain();
    const Json last = replies().back();
    if (c.accepted)
      EXPECT_EQ(last["ok"], true) << c.line.substr(0, 40);
    else
      EXPECT_EQ(last, Json({{"ok", false}, {"code", "bad_request"}, {"error", "not a JSON object"}, {"id", nullptr}}))
          << c.line.substr(0, 40);
  }
  // One-shot parameters follow the same bound.
  const std::string deep = R"({"x":)" + nested(100000) + "}";
  EXPECT_EQ(oneShotParams(&deep), Json::object());
}

// Lines through a real pipe, with a small limit: bytes are written in
// pieces from another thread so lines straddle reads.
class ReadLinesTest : public ::testing::Test {
 protected:
  std::vector<Json> readAll(const std::vector<std::string>& pieces, size_t maxLine) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&] {
      for (const auto& p : pieces) {
        EXPECT_EQ(write(fds[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      close(fds[1]);
    });
    readLines(fds[0], loop, -1, maxLine);
    writer.join();
    close(fds[0]);
    work.sync([&] { h.output.flush(); });
    return h.replies();
  }
  AgentHarness h;
  WorkQueue work;
  RequestLoop loop{h.agent, work};
};

TEST_F(ReadLinesTest, LinesOverTheLimitAreMalformedAndReadingGoesOn) {
  const Json bad = {{"ok", false}, {"code", "bad_request"}, {"error", "not a JSON object"}, {"id", nullptr}};
  // A hello whose id pads the line to exactly n bytes.
  auto hello = [](size_t n) {
    const std::string head = R"({"cmd":"hello","id":")", tail = R"("})";
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
  };
  const auto r = readAll({hello(100) + "\r\n", hello(101) + "\n", std::string(70, 'x'), std::string(70, 'y'),
                          "\n" + hello(30) + "\n" + std::string(60, 'z'), std::string(60, 'z') + "\r"},
                         100);
  // The reader answers malformed lines itself, so they may overtake the
  // queued hellos: 101 bytes, 140 over two reads, 120 with no line feed.
  std::vector<size_t> idSizes;
  int malformed = 0;
  for (const auto& reply : r) {
    if (reply == bad)
      ++malformed;
    else
      idSizes.push_back(reply["id"].get<std::string>().size());
  }
  EXPECT_EQ(malformed, 3);
  EXPECT_EQ(idSizes, (std::vector<size_t>{100 - 23, 30 - 23}));  // the CR is not counted
  EXPECT_EQ(loop.sequence(), 5);
}

TEST_F(ReadLinesTest, ClosedOutputIsNoticedWhileWaitingForInput) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::promise<void> noticed;
  h.output.setOnBrokenOutput([&] {
    noticed.set_value();
    close(in[1]);  // lets the reader finish
  });
  std::thread reader([&] { readLines(in[0], loop, out[1]); });
  close(out[0]);  // the host stops reading, and sends nothing more
  EXPECT_EQ(noticed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  reader.join();
  close(in[0]);
  close(out[1]);
}

TEST(ReadLines, SplitsOnLineFeedStripsCarriageReturnAndKeepsTheLastLine) {
  AgentHarness h;
  WorkQueue work;
  RequestLoop loop(h.agent, work);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "{\"cmd\":\"hello\",\"id\":1}\r\n\n{\"cmd\":\"hello\",\"id\":2}";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  readLines(fds[0], loop);
  close(fds[0]);
  work.sync([&] { h.output.flush(); });
  EXPECT_EQ(loop.sequence(), 3);
  const auto r = h.replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["id"], 1);
  EXPECT_EQ(r[1]["id"], 2);
}

// On the inline queue each request is answered as it is read, so the
// replies come in line order, and they must not depend on how the bytes
// were cut: a CR or LF at a cut, or a line crossing the limit at one.
TEST(LineSplitter, TheSameRepliesHoweverTheBytesAreCut) {
  // A hello whose id pads the line to exactly n bytes.
  auto hello = [](size_t n) { return R"({"cmd":"hello","id":")" + std::string(n - 23, 'a') + R"("})"; };
  const std::string input = hello(99) + "\r\n" + hello(100) + "\r\n" + hello(101) + "\n\r\n" + std::string(250, 'x') +
                            "\n{\"cmd\":\"hello\",\"id\":2}\r";
  auto replies = [&](size_t chunk) {
    AgentHarness h;
    WorkQueue work(WorkQueue::kInline);
    RequestLoop loop(h.agent, work);
    LineSplitter lines(loop, 100);
    for (size_t at = 0; at < input.size(); at += chunk)
      EXPECT_TRUE(lines.feed(input.data() + at, std::min(chunk, input.size() - at)));
    lines.finish();
    h.output.flush();
    EXPECT_EQ(loop.sequence(), 6) << chunk;
    return h.replies();
  };
  const Json bad = {{"ok", false}, {"code", "bad_request"}, {"error", "not a JSON object"}, {"id", nullptr}};
  const auto whole = replies(input.size());
  ASSERT_EQ(whole.size(), 5u);  // the blank line is numbered, not answered
  EXPECT_EQ(whole[0]["id"].get<std::string>().size(), 76u);
  EXPECT_EQ(whole[1]["id"].get<std::string>().size(), 77u);  // 100 bytes and a CR: within the limit
  EXPECT_EQ(whole[2], bad);
  EXPECT_EQ(whole[3], bad);
  EXPECT_EQ(whole[4]["id"], 2);
  for (size_t chunk : {1, 2, 3, 7, 64, 99, 100, 101, 102, 250})
    EXPECT_EQ(replies(chunk), whole) << "cut every " << chunk << " bytes";
}

}  // namespace
}  // namespace vantor
