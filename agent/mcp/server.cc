#include "mcp/server.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/output.h"
#include "mcp/schema.h"
#include "mcp/tools.h"

#ifndef VANTOR_VERSION
#define VANTOR_VERSION ""
#endif

namespace vantor::mcp {
namespace {

std::string version() {
  const std::string v = VANTOR_VERSION;
  return v.empty() ? std::to_string(PROTOCOL_VERSION) : v;
}

std::string instructions(bool dryRun) {
  std::string text =
      "Operates this computer's desktop: observe with displays, windows, screenshot and ax_snapshot, then act "
      "with click, type, key and friends, or on accessibility elements by ref with ax_act. All coordinates are "
      "global desktop coordinates. Prefer ax_snapshot and ax_act over coordinates where an application offers "
      "them.";
  if (dryRun) text += " Dry run: the commands that would change the desktop only report what they would do.";
  return text;
}

// An image of a reply, sent as a content block of its own.
struct Image {
  std::string mimeType;
  std::string data;  // Base64, which JSON carries as it is
};

Image takeImage(Json& reply, const char* key, const std::string& mimeType) {
  Image image{mimeType, {}};
  if (auto it = reply.find(key); it != reply.end() && it->is_string()) {
    image.data = std::move(it->get_ref<std::string&>());
    reply.erase(it);
  }
  return image;
}

// The tools/call response, written by hand around the images so that their
// megabyte of Base64 is copied once rather than escaped byte by byte.
std::string resultLine(const Json& id, const Json& structured, bool isError, const std::vector<Image>& images) {
  const std::string text = toJsonLine(structured);
  std::string line = R"({"jsonrpc":"2.0","id":)" + toJsonLine(id) + R"(,"result":{"content":[)" +
                     toJsonLine(Json{{"type", "text"}, {"text", text}});
  size_t bytes = 0;
  for (const Image& image : images) bytes += image.data.size();
  line.reserve(line.size() + bytes + text.size() + 256 * (images.size() + 1));
  for (const Image& image : images) {
    if (image.data.empty()) continue;
    line += R"(,{"type":"image","mimeType":")" + image.mimeType + R"(","data":")";
    line += image.data;
    line += "\"}";
  }
  line += R"(],"structuredContent":)" + text;
  if (isError) line += R"(,"isError":true)";
  line += "}}\n";
  return line;
}

}  // namespace

std::string cutLongTexts(std::string_view line, std::vector<std::pair<std::string, std::string>>& cut) {
  std::string rest;
  size_t copied = 0;
  int depth = 0;
  std::string_view key;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c != '"') {
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      continue;
    }
    size_t end = line.find('"', i + 1);
    bool escaped = false;
    while (end != std::string_view::npos) {
      size_t slashes = 0;
      while (line[end - 1 - slashes] == '\\') ++slashes;
      if (slashes) escaped = true;
      if (slashes % 2 == 0) break;
      end = line.find('"', end + 1);
    }
    if (end == std::string_view::npos) break;  // not JSON: the parser says so
    const std::string_view text = line.substr(i + 1, end - i - 1);
    const size_t next = line.find_first_not_of(" \t", end + 1);
    if (depth == 1 && next != std::string_view::npos && line[next] == ':') {
      key = escaped ? std::string_view() : text;  // a name with escapes keeps its member
    } else if (depth == 1 && !key.empty() && text.size() >= kLongText && !escaped) {
      rest.append(line.substr(copied, i + 1 - copied));
      copied = end;
      cut.emplace_back(std::string(key), std::string(text));
      key = {};
    }
    i = end + 1;
  }
  rest.append(line.substr(copied));
  return rest;
}

Server::Server(Agent& agent, WorkQueue& work, Host& host)
    : agent_(agent),
      host_(host),
      loop_(agent, work),
      // The agent's own lines: as long as a reply is.
      agentLines_(std::numeric_limits<size_t>::max() / 2, [this](std::string_view line, bool) {
        onAgentLine(line);
        return true;
      }) {}

void Server::onLine(std::string_view raw) {
  const std::string_view text = trimLine(raw);
  if (text.empty()) return;
  Json message = parseObject(text);
  if (message.is_discarded()) {
    // Only parse errors are parse errors; a batch (gone from this revision)
    // or any other JSON value is no request.
    if (!Json::accept(text)) return error(nullptr, rpc::kParseError, "parse error: not JSON");
    const size_t first = text.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
    if (first != std::string_view::npos && text[first] == '[') return error(nullptr, rpc::kInvalidRequest, "batches are not supported");
    return error(nullptr, rpc::kInvalidRequest, "a request is a JSON object");
  }
  const auto idIt = message.find("id");
  const bool hasId = idIt != message.end();
  const Json id = hasId ? *idIt : Json(nullptr);
  if (hasId && !id.is_string() && !id.is_number_integer())
    return error(nullptr, rpc::kInvalidRequest, "id must be a string or an integer");
  const auto methodIt = message.find("method");
  // A response to a request of ours: we make none, so it answers nothing.
  if (methodIt == message.end() && hasId && (message.contains("result") || message.contains("error"))) return;
  if (message.value("jsonrpc", Json()) != "2.0") return error(id, rpc::kInvalidRequest, "jsonrpc must be \"2.0\"");
  if (methodIt == message.end() || !methodIt->is_string())
    return error(id, rpc::kInvalidRequest, "method must be a string");
  const std::string method = methodIt->get<std::string>();
  const auto paramsIt = message.find("params");
  const Json params = paramsIt == message.end() ? Json::object() : *paramsIt;
  if (!hasId) return notification(method, params);
  if (!params.is_object()) return error(id, rpc::kInvalidParams, "params must be an object");
  request(id, method, params);
}

void Server::onOverlongLine() { error(nullptr, rpc::kParseError, "parse error: the line is too long"); }

void Server::request(const Json& id, const std::string& method, const Json& params) {
  if (method == "initialize") {
    if (initialized_) return error(id, rpc::kInvalidRequest, "already initialized");
    if (!params.contains("protocolVersion") || !params["protocolVersion"].is_string())
      return error(id, rpc::kInvalidParams, "params.protocolVersion must be a string");
    initialized_ = true;
    // The one revision spoken here; a host that speaks another ends the
    // session after reading it.
    return reply(id, Json{{"protocolVersion", kProtocolVersion},
                          {"capabilities", {{"tools", Json::object()}}},
                          {"serverInfo", {{"name", "vantor-agent"}, {"title", "Vantor desktop agent"}, {"version", version()}}},
                          {"instructions", instructions(agent_.dryRun)}});
  }
  if (method == "ping") return reply(id, Json::object());
  if (!initialized_) return error(id, rpc::kNotInitialized, "server not initialized: send initialize first");
  if (method == "tools/list") return reply(id, toolList());
  if (method == "tools/call") return callTool(id, params);
  error(id, rpc::kMethodNotFound, "method not found: " + method);
}

void Server::notification(const std::string& method, const Json& params) {
  // Notifications are never answered, not even with an error.
  if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId"))
    cancel(params["requestId"]);
}

void Server::callTool(const Json& id, const Json& params) {
  const auto nameIt = params.find("name");
  if (nameIt == params.end() || !nameIt->is_string()) return error(id, rpc::kInvalidParams, "params.name must be a string");
  const Tool* tool = findTool(nameIt->get<std::string>());
  if (!tool) return error(id, rpc::kInvalidParams, "unknown tool " + nameIt->get<std::string>());
  const auto argsIt = params.find("arguments");
  const Json arguments = argsIt == params.end() || argsIt->is_null() ? Json::object() : *argsIt;
  if (!arguments.is_object()) return error(id, rpc::kInvalidParams, "arguments must be an object");
  if (const auto problem = schemaError(arguments, inputSchema(*tool), ""))
    return error(id, rpc::kInvalidParams, std::string(tool->name) + ": " + *problem);
  loop_.onLine(registerCall(Call{id, tool->name, arguments}));
}

std::string Server::registerCall(Call call) {
  // The arguments are the request: the schemas name neither cmd nor id.
  Json request = call.tool.empty() ? Json::object() : call.arguments;
  request["cmd"] = call.tool.empty() ? "cancel" : call.tool;
  std::lock_guard<std::mutex> hold(lock_);
  request["id"] = ++lastId_;
  calls_.emplace(lastId_, std::move(call));
  return toJsonLine(request);
}

void Server::cancel(const Json& requestId) {
  bool found = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [seq, call] : calls_) {
      if (call.tool.empty() || call.rpcId != requestId) continue;
      call.dropped = true;
      found = true;
    }
  }
  // Unknown or already answered: nothing left to stop.
  if (found) loop_.onLine(registerCall(Call{nullptr, "", {}}));
}

void Server::runFollowUps() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(lock_);
    lines.swap(followUps_);
  }
  for (const std::string& line : lines) loop_.onLine(line);
}

void Server::onEndOfInput() {
  bool running = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [seq, call] : calls_) running = running || !call.tool.empty();
  }
  // Nobody is left to read the answers: what runs stops at once.
  if (running) loop_.onLine(registerCall(Call{nullptr, "", {}}));
  loop_.onEndOfInput();
}

void Server::onAgentOutput(std::string_view bytes) { agentLines_.feed(bytes); }

void Server::onAgentLine(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> cut;
  const std::string rest = line.size() < 16 * kLongText ? std::string() : cutLongTexts(line, cut);
  Json reply = parseObject(cut.empty() ? line : std::string_view(rest));
  for (auto& [key, text] : cut)
    if (reply.is_object()) reply[key] = std::move(text);
  const Json* seq = reply.is_discarded() ? nullptr : &reply["id"];
  Call call;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = seq && seq->is_number_integer() ? calls_.find(seq->get<int64_t>()) : calls_.end();
    if (it == calls_.end()) {
      agent_.logLine("unexpected output line dropped: " + std::string(line.substr(0, 200)));
      return;
    }
    call = std::move(it->second);
    calls_.erase(it);
  }
  if (call.tool.empty() || call.dropped) return;
  answer(std::move(call), std::move(reply));
}

void Server::answer(Call call, Json reply) {
  const bool ok = reply.value("ok", false);
  reply.erase("ok");
  reply.erase("id");
  std::vector<Image> images;
  if (ok && call.tool == "screenshot") {
    images.push_back(takeImage(reply, "data", reply.value("format", "") == "png" ? "image/png" : "image/jpeg"));
    images.push_back(takeImage(reply, "thumb", "image/jpeg"));
  }
  const std::string line = resultLine(call.rpcId, reply, !ok, images);
  if (line.size() < kMaxResultBytes || !ok) {
    host_.send(line);
    return;
  }
  if (call.tool == "screenshot" && retake(call, reply, line.size())) return;
  const std::string ask = call.tool == "screenshot"    ? "a region, a smaller maxLongSide or savePath"
                          : call.tool == "ax_snapshot" ? "a smaller maxNodes"
                                                       : "less";
  const Json failure{{"code", code::kFailed}, {"error", "the result does not fit in 1 MB: ask for " + ask}};
  host_.send(resultLine(call.rpcId, failure, true, {}));
}

bool Server::retake(Call& call, const Json& reply, size_t size) {
  if (call.retakes >= kMaxRetakes) return false;
  Json& args = call.arguments;
  const auto quality = args.find("quality");
  const bool jpeg = reply.value("format", "") == "jpeg";
  if (jpeg && (quality == args.end() || quality->get<double>() > kLowerQuality)) {
    args["quality"] = kLowerQuality;
  } else {
    // Bytes grow with the area: the long side shrinks by the root of the
    // excess, with a margin.
    const double longSide = std::max(reply.value("width", 0.0), reply.value("height", 0.0));
    const double factor = std::sqrt(static_cast<double>(kMaxResultBytes) / static_cast<double>(size)) * 0.9;
    const auto next = static_cast<int64_t>(std::floor(longSide * factor));
    if (next < 16) return false;
    args["maxLongSide"] = next;
  }
  ++call.retakes;
  std::string line = registerCall(std::move(call));
  {
    std::lock_guard<std::mutex> hold(lock_);
    followUps_.push_back(std::move(line));
  }
  host_.wake();
  return true;
}

void Server::reply(const Json& id, Json result) {
  host_.send(toJsonLine(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}) + "\n");
}

void Server::error(const Json& id, rpc::Code code, const std::string& message) {
  host_.send(toJsonLine(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}) + "\n");
}

}  // namespace vantor::mcp
