#include "scripted/harness.h"

#include "core/dispatcher.h"

namespace vantor::testing {

namespace {
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(s.substr(start, nl - start));
  return lines;
}
}  // namespace

bool CapturingSink::writeOut(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  if (brokenOut) return false;
  ++outWrites;
  out_.append(bytes);
  return true;
}

void CapturingSink::writeErr(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  err_.append(bytes);
}

std::vector<std::string> CapturingSink::outLines() {
  std::lock_guard<std::mutex> lock(lock_);
  return splitLines(out_);
}

std::vector<std::string> CapturingSink::errLines() {
  std::lock_guard<std::mutex> lock(lock_);
  return splitLines(err_);
}

Json AgentHarness::run(const std::string& cmd, Json params, int64_t seq) {
  const size_t before = sink.outLines().size();
  respond(agent, "cli", [&] { return handle(agent, cmd, params, Job{seq, &agent}); });
  const auto lines = sink.outLines();
  if (lines.size() == before) return Json();  // nothing written
  return Json::parse(lines.back());
}

Json AgentHarness::call(const std::string& cmd, Json params, int64_t seq) {
  return handle(agent, cmd, params, Job{seq, &agent});
}

std::vector<Json> AgentHarness::replies() {
  std::vector<Json> out;
  for (const auto& l : sink.outLines()) out.push_back(Json::parse(l));
  return out;
}

}  // namespace vantor::testing
