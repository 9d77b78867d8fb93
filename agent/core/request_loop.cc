#include "core/request_loop.h"

#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <exception>

#include "core/dispatcher.h"
#include "text/text.h"

namespace vantor {

Json envelope(const Json& id, const std::function<Json()>& body) {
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
  return reply;
}

void respond(Agent& agent, const Json& id, const std::function<Json()>& body, bool soon) {
  const Json reply = envelope(id, body);
  if (soon)
    agent.output.writeLineSoon(reply);
  else
    agent.output.writeLine(reply);
}

namespace {

// Builds the value as the parser reads it, and stops the parse at the
// level past the limit: deep text is turned away without a second scan.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit DepthLimitedBuilder(Json& result) : json_sax_dom_parser(result, false) {}
  bool start_object(size_t n) { return ++depth_ <= kMaxJsonDepth && json_sax_dom_parser::start_object(n); }
  bool start_array(size_t n) { return ++depth_ <= kMaxJsonDepth && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

 private:
  size_t depth_ = 0;
};

// The reply to every line that is not a request; built once, as garbage
// may come by the thousand.
void replyNotAnObject(Output& output) {
  static const std::string line =
      toJsonLine(Json{{"ok", false}, {"code", code::kBadRequest}, {"error", "not a JSON object"}, {"id", nullptr}}) + "\n";
  output.writeSerializedLine(line);
}

// Returns freed memory to the system once this many requests, or request
// bytes, ran between two idle moments: a burst of pipelined requests, or
// one long line, leaves a heap far larger than the agent needs at rest.
constexpr size_t kTrimAfterRequests = 4096;
constexpr size_t kTrimAfterBytes = 1 << 20;

}  // namespace

Json parseObject(std::string_view text) {
  // Most malformed lines are told by their first character, before the
  // parser builds an error message for them. The parser skips a byte order
  // mark at the very start, and so does this.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const size_t first = text.find_first_not_of(" \t\r\n", text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
  if (first == std::string_view::npos || text[first] != '{') return Json(Json::value_t::discarded);
  // Invalid UTF-8 fails to parse and is answered like any other bad line.
  Json parsed;
  DepthLimitedBuilder builder(parsed);
  if (!Json::sax_parse(text.begin(), text.end(), &builder) || !parsed.is_object()) return Json(Json::value_t::discarded);
  return parsed;
}

std::string_view trimLine(std::string_view line) { return text::trimHorizontalSpace(line); }

RequestLoop::RequestLoop(Agent& agent, WorkQueue& work) : agent_(agent), work_(work) {
  // Replies held back while more requests were queued leave once the
  // queue runs dry.
  work_.setIdleHook([this] {
    agent_.output.flush();
    if (runSinceTrim_ >= kTrimAfterRequests || bytesSinceTrim_ >= kTrimAfterBytes) {
      runSinceTrim_ = 0;
      bytesSinceTrim_ = 0;
      malloc_trim(0);
    }
  });
}

RequestLoop::~RequestLoop() {
  work_.setIdleHook(nullptr);
  work_.drain();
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

  Json request = parseObject(text);
  if (request.is_discarded()) {
    replyNotAnObject(agent_.output);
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
  agent_.pending.add(seq, id);
  work_.async([this, seq, size = text.size(), id = std::move(id), cmd = std::move(cmd),
               request = std::move(request)] {
    ++runSinceTrim_;
    bytesSinceTrim_ += size;
    // A pipelined run of replies answered from memory leaves in one write;
    // any other command first lets held-back replies go, so no reply ever
    // waits behind real work.
    const bool quick = cmd == "hello";
    if (!quick) agent_.output.flush();
    const Json reply = envelope(id, [&]() -> Json {
      if (!isReadOnlyCommand(cmd) && agent_.cancellation.isCancelled(seq))
        throw HelperError(code::kCancelled, "stopped");
      return handle(agent_, cmd, request, Job{seq, &agent_});
    });
    const bool soon = quick && work_.hasQueued();
    agent_.pending.answer(seq, [&] {
      if (soon)
        agent_.output.writeLineSoon(reply);
      else
        agent_.output.writeLine(reply);
    });
    if (agent_.cancellation.isCancelled(seq)) {
      try {
        agent_.releaseHeld();
      } catch (...) {
        // Nothing to answer any more; the next cancel tries again.
      }
    }
  });
  return true;
}

bool RequestLoop::onOverlongLine() {
  if (sequence_ == INT64_MAX) return false;
  ++sequence_;
  replyNotAnObject(agent_.output);
  return true;
}

void RequestLoop::onOutputGone() { agent_.output.reportBroken(); }

void RequestLoop::onEndOfInput() {
  work_.sync([this] {
    agent_.output.flush();
    agent_.releaseHeld();
  });
}

LineSplitter::LineSplitter(RequestLoop& loop, size_t maxLine)
    : LineSplitter(maxLine, [&loop](std::string_view line, bool overlong) {
        return overlong ? loop.onOverlongLine() : loop.onLine(line);
      }) {}

bool LineSplitter::lineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (overlong_ || line.size() > maxLine_) {
    overlong_ = false;
    return onLine_({}, true);
  }
  return onLine_(line, false);
}

bool LineSplitter::feed(const char* chunk, size_t left) {
  // Only the new bytes are searched for a line end.
  while (const void* found = std::memchr(chunk, '\n', left)) {
    const size_t len = static_cast<size_t>(static_cast<const char*>(found) - chunk);
    bool more;
    if (pending_.empty()) {
      more = lineEnd(std::string_view(chunk, len));
    } else {
      pending_.append(chunk, len);
      more = lineEnd(pending_);
      pending_.clear();
    }
    if (!more) return false;
    chunk += len + 1;
    left -= len + 1;
  }
  if (overlong_) return true;
  // One byte more may still be the carriage return of a line at the limit.
  if (pending_.size() + left > maxLine_ + 1) {
    overlong_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
    return true;
  }
  pending_.append(chunk, left);
  if (pending_.empty() && pending_.capacity() > kKeptCapacity) pending_.shrink_to_fit();
  return true;
}

void LineSplitter::finish() {
  // A last line without a line feed is still a line.
  if (!pending_.empty() || overlong_) lineEnd(pending_);
  pending_.clear();
  overlong_ = false;
}

void readLines(int fd, RequestLoop& loop, int outFd, size_t maxLine) {
  LineSplitter lines(loop, maxLine);
  char buf[65536];
  pollfd watch[2] = {{fd, POLLIN, 0}, {outFd, 0, 0}};
  for (;;) {
    if (watch[1].fd >= 0) {
      // Only errors are asked of the output: a pipe whose reader is gone
      // reports one.
      if (::poll(watch, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watch[1].revents & (POLLERR | POLLHUP)) {
        watch[1].fd = -1;
        loop.onOutputGone();
      }
      if (watch[0].revents == 0) continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!lines.feed(buf, static_cast<size_t>(n))) return;
  }
  lines.finish();
}

Json oneShotParams(const std::string* text) {
  if (!text) return Json::object();
  Json parsed = parseObject(*text);
  if (parsed.is_discarded()) return Json::object();
  return parsed;
}

}  // namespace vantor
