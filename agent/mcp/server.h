#pragma once
// The Model Context Protocol (revision 2025-06-18) over JSON-RPC 2.0: each
// message from the host becomes an answer of its own or a request of the
// plain protocol, run by the agent's request loop (the same work queue,
// cancels, release of held buttons and dry run), whose replies come back
// here as tool results.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent.h"
#include "core/json.h"
#include "core/request_loop.h"
#include "core/threads.h"

namespace vantor::mcp {

inline constexpr const char* kProtocolVersion = "2025-06-18";
// Every tools/call result, line feed included, stays below this size.
inline constexpr size_t kMaxResultBytes = 1000000;
// A screenshot that does not fit is taken again, first at this JPEG
// quality, then smaller, at most this many times.
inline constexpr double kLowerQuality = 0.55;
inline constexpr int kMaxRetakes = 5;

namespace rpc {
// JSON-RPC error codes. kNotInitialized answers any request but initialize
// and ping before initialize (the code LSP gives the same case).
enum Code : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kNotInitialized = -32002,
};
}  // namespace rpc

class Server {
 public:
  class Host {
   public:
    virtual ~Host() = default;
    // Writes one message, line feed included; false once the host is gone.
    virtual bool send(std::string_view line) = 0;
    // Asks the reading thread to call runFollowUps().
    virtual void wake() = 0;
  };

  Server(Agent& agent, WorkQueue& work, Host& host);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reading thread: one line from the host, its terminator removed.
  void onLine(std::string_view line);
  // Reading thread: a line longer than the reader keeps, already dropped.
  void onOverlongLine();
  // Reading thread: queues the requests answers asked for (a screenshot
  // taken again smaller).
  void runFollowUps();
  // Reading thread: the host closed our input. Cancels what is running or
  // queued, waits until everything has answered and releases held buttons.
  void onEndOfInput();
  // From one thread at a time: bytes the agent's output wrote, its reply
  // lines to the requests made here.
  void onAgentOutput(std::string_view bytes);

 private:
  struct Call {
    Json rpcId;          // the host's request id
    std::string tool;    // empty for a cancel request
    Json arguments;
    int retakes = 0;
    bool dropped = false;  // the host cancelled it: no answer is due
  };

  void request(const Json& id, const std::string& method, const Json& params);
  void notification(const std::string& method, const Json& params);
  void callTool(const Json& id, const Json& params);
  void cancel(const Json& requestId);
  // Registers a call and returns the request line for the loop.
  std::string registerCall(Call call);
  void onAgentLine(std::string_view line);
  void answer(Call call, Json reply);
  bool retake(Call& call, const Json& reply, size_t size);
  void reply(const Json& id, Json result);
  void error(const Json& id, rpc::Code code, const std::string& message);

  Agent& agent_;
  Host& host_;
  RequestLoop loop_;
  LineSplitter agentLines_;
  bool initialized_ = false;  // reading thread only

  std::mutex lock_;  // guards the members below
  int64_t lastId_ = 0;
  std::map<int64_t, Call> calls_;  // by the id of the loop's request
  std::vector<std::string> followUps_;
};

// Top-level members of an agent reply whose text is at least this long are
// cut out before the reply is parsed: the parser reads text a byte at a
// time, which for a screenshot's megabyte of Base64 was most of what the
// server added to the command's time.
inline constexpr size_t kLongText = 4096;
// The line without the long plain texts of its top-level members (each
// left as ""), which go to `cut` by member name. Texts with escapes, and
// those nested deeper, stay in place.
std::string cutLongTexts(std::string_view line, std::vector<std::pair<std::string, std::string>>& cut);

// Whether the command line asks for the MCP server (--mcp).
bool requested(int argc, char** argv);

// The server on standard input and output until the host closes its end.
// Standard output becomes a pipe the agent writes its replies into, so no
// byte on the host's stream is anything but a JSON-RPC message.
void serve(Agent& agent, WorkQueue& work);

}  // namespace vantor::mcp
