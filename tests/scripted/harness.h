#pragma once
// Runs requests through the real request loop and dispatcher on the
// scripted platform, capturing every line written.

#include <mutex>
#include <string>
#include <vector>

#include "core/agent.h"
#include "core/json.h"
#include "core/output.h"
#include "core/request_loop.h"
#include "scripted/scripted_platform.h"

namespace vantor::testing {

class CapturingSink : public OutputSink {
 public:
  bool writeOut(std::string_view bytes) override;
  void writeErr(std::string_view bytes) override;
  std::vector<std::string> outLines();
  std::vector<std::string> errLines();
  bool brokenOut = false;
  int outWrites = 0;

 private:
  std::mutex lock_;
  std::string out_, err_;
};

class AgentHarness {
 public:
  explicit AgentHarness(bool dryRun = false) : output(sink), agent(platform, output, dryRun) {}

  // Runs one command through the dispatcher as one-shot mode would, and
  // returns the envelope written (parsed).
  Json run(const std::string& cmd, Json params = Json::object(), int64_t seq = 0);
  // Runs a command directly and returns its result, or throws HelperError.
  Json call(const std::string& cmd, Json params = Json::object(), int64_t seq = 0);
  // Every stdout line written so far, parsed.
  std::vector<Json> replies();

  ScriptedPlatform platform;
  CapturingSink sink;
  Output output;
  Agent agent;
};

}  // namespace vantor::testing
