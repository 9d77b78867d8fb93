#include "core/request_loop.h"

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <exception>

#include "core/dispatcher.h"

namespace vantor {

void respond(Agent& agent, const Json& id, const std::function<Json()>& body, bool soon) {
  Json reply;
  try {
    reply = body();
    if (!reply.is_object()) reply = Json::object();
    reply["ok"] = true;
  } catch (const HelperError& e) {
    reply = Json{{"ok", false}, {"code", e.code}, {"error", e.message}};
  } catch (const std::exception& e) {
    reply = Json{{"ok", false}, {"code", code::kFailed}, {"error", e.what()}};
  } catch (...) {
    reply = Json{{"ok", false}, {"code", code::kFailed}, {"error", "unknown failure"}};
  }
  reply["id"] = id;
  if (soon)
    agent.output.writeLineSoon(reply);
  else
    agent.output.writeLine(reply);
}

namespace {

// Length of a horizontal space character at the start or end of s, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s[0] == ' ' || s[0] == '\t') return 1;
  if (s.size() >= 2 && u(0) == 0xC2 && u(1) == 0xA0) return 2;  // U+00A0
  if (s.size() >= 3) {
    const unsigned a = u(0), b = u(1), c = u(2);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                 // U+1680
    if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xAF)) return 3;  // U+2000..200A, U+202F
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                 // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                 // U+3000
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  for (size_t n : {1, 2, 3}) {
    if (s.size() < n) break;
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimLine(std::string_view line) {
  while (size_t n = leadingSpace(line)) line.remove_prefix(n);
  while (size_t n = trailingSpace(line)) line.remove_suffix(n);
  return line;
}

RequestLoop::RequestLoop(Agent& agent, WorkQueue& work) : agent_(agent), work_(work) {
  // Replies held back while more requests were queued leave once the
  // queue runs dry.
  work_.setIdleHook([&agent] { agent.output.flush(); });
}

void RequestLoop::writeReady() {
  agent_.output.writeLine(Json{{"event", "ready"},
                               {"version", PROTOCOL_VERSION},
                               {"pid", agent_.pid},
                               {"dryRun", agent_.dryRun}});
}

bool RequestLoop::onLine(std::string_view raw) {
  // A wrapped sequence number would un-cancel requests; stop reading first.
  if (sequence_ == INT64_MAX) return false;
  const int64_t seq = ++sequence_;

  const std::string_view text = trimLine(raw);
  if (text.empty()) return true;

  // Invalid UTF-8 fails to parse and is answered like any other bad line.
  Json request = Json::parse(text.begin(), text.end(), nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    agent_.output.writeLine(
        Json{{"ok", false}, {"code", code::kBadRequest}, {"error", "not a JSON object"}, {"id", nullptr}});
    return true;
  }
  Json id = nullptr;
  if (auto it = request.find("id"); it != request.end()) id = *it;
  auto cmdIt = request.find("cmd");
  if (cmdIt == request.end() || !cmdIt->is_string()) {
    agent_.output.writeLine(
        Json{{"ok", false}, {"code", code::kBadRequest}, {"error", "cmd is required"}, {"id", id}});
    return true;
  }
  std::string cmd = cmdIt->get<std::string>();
  if (cmd == "cancel") {
    agent_.cancellation.cancel(seq);
    agent_.output.writeLine(Json{{"ok", true}, {"id", id}});
    return true;
  }
  Agent* agent = &agent_;
  WorkQueue* work = &work_;
  work_.async([agent, work, seq, id = std::move(id), cmd = std::move(cmd), request = std::move(request)] {
    // A pipelined run of replies answered from memory leaves in one write;
    // any other command first lets held-back replies go, so no reply ever
    // waits behind real work.
    const bool quick = cmd == "hello";
    if (!quick) agent->output.flush();
    respond(
        *agent, id,
        [&]() -> Json {
          if (!isReadOnlyCommand(cmd) && agent->cancellation.isCancelled(seq))
            throw HelperError(code::kCancelled, "stopped");
          return handle(*agent, cmd, request, Job{seq, agent});
        },
        quick && work->hasQueued());
    if (agent->cancellation.isCancelled(seq)) agent->releaseHeld();
  });
  return true;
}

void RequestLoop::onEndOfInput() {
  work_.sync([this] {
    agent_.output.flush();
    agent_.releaseHeld();
  });
}

void readLines(int fd, RequestLoop& loop) {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!loop.onLine(line)) return;
    }
    pending.erase(0, start);
  }
  // A last line without a line feed is still a line.
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    loop.onLine(line);
  }
}

Json oneShotParams(const std::string* text) {
  if (!text) return Json::object();
  Json parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

}  // namespace vantor
