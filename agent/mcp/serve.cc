// The server's plumbing: standard input to the server, the agent's replies
// through a pipe of our own to the server, and its messages to the host.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "mcp/server.h"

namespace vantor::mcp {
namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A descriptor closed however the server ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

class FdHost : public Server::Host {
 public:
  FdHost(Agent& agent, int out, int wake) : agent_(agent), out_(out), wake_(wake) {}

  bool send(std::string_view line) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (gone_) return false;
      if (writeAll(out_, line)) return true;
      gone_ = true;
    }
    // The agent ends as when the plain protocol's output is closed: held
    // input released, then exit. Not on this thread, which must go on
    // draining the agent's replies so that nothing blocks writing them.
    std::thread([&agent = agent_] { agent.output.reportBroken(); }).detach();
    return false;
  }

  void wake() override {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  Agent& agent_;
  const int out_;
  const int wake_;
  std::mutex lock_;  // one message at a time on the host's stream
  bool gone_ = false;
};

}  // namespace

bool requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--mcp") return true;
  return false;
}

void serve(Agent& agent, WorkQueue& work) {
  // The host's stream is kept for the server; the agent's standard output
  // becomes a pipe the server reads, and stray bytes any library writes
  // there never reach the host.
  Fd toHost{::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)};
  int ends[2];
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (toHost.fd < 0 || wake.fd < 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
    agent.logLine("cannot set up the MCP server's streams");
    return;
  }
  Fd replies{ends[0]};
  // Room for a screenshot's reply in one write, as on the host's stream.
  ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);

  FdHost host(agent, toHost.fd, wake.fd);
  Server server(agent, work, host);
  std::thread translator([&server, fd = replies.fd] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      server.onAgentOutput(std::string_view(buf, static_cast<size_t>(n)));
    }
  });

  LineSplitter lines(kMaxLineBytes, [&server](std::string_view line, bool overlong) {
    if (overlong)
      server.onOverlongLine();
    else
      server.onLine(line);
    return true;
  });
  pollfd watch[3] = {{STDIN_FILENO, POLLIN, 0}, {wake.fd, POLLIN, 0}, {toHost.fd, 0, 0}};
  char buf[65536];
  for (;;) {
    if (::poll(watch, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Only errors are asked of the host's stream: a pipe whose reader is
    // gone reports one.
    if (watch[2].revents & (POLLERR | POLLHUP)) {
      watch[2].fd = -1;
      agent.output.reportBroken();
    }
    if (watch[1].revents & POLLIN) {
      uint64_t count;
      (void)!::read(wake.fd, &count, sizeof count);
      server.runFollowUps();
    }
    if (watch[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  lines.finish();
  server.onEndOfInput();
  // Every request has answered: closing the pipe's last writer lets the
  // translator forward what is left and end.
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  translator.join();
}

}  // namespace vantor::mcp
