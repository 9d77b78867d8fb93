#include "core/request_loop.h"

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <exception>

#include "core/dispatcher.h"
#include "text/text.h"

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

std::string_view trimLine(std::string_view line) { return text::trimHorizontalSpace(line); }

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
