// A host of the agent written in C++, so that the client's own cost stays
// small next to the agent's: a Python client spends over a millisecond
// receiving a reply of a few hundred kilobytes, which would be counted as
// the agent's.
//
//   shot_client AGENT REQUEST_LINE
//
// Starts the agent and waits for its ready event, then prints the agent's
// pid. Each line "N" read from standard input runs N requests back to
// back, each sent once the last reply has been read whole, and prints one
// line: the milliseconds of each, from sending the request to holding the
// reply's line feed, and the reply's "width". Any reply that is not ok
// ends the client with status 1.

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

int toAgent = -1, fromAgent = -1;
std::string pending;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "shot_client: " << what << "\n";
  std::exit(1);
}

std::string readLine() {
  static std::vector<char> buf(1 << 21);
  for (;;) {
    const size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    const ssize_t n = read(fromAgent, buf.data(), buf.size());
    if (n <= 0) die("the agent's output ended");
    pending.append(buf.data(), static_cast<size_t>(n));
  }
}

void writeAll(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(toAgent, s.data() + done, s.size() - done);
    if (n <= 0) die("cannot write to the agent");
    done += static_cast<size_t>(n);
  }
}

std::string member(const std::string& line, const char* name) {
  const std::string key = std::string("\"") + name + "\":";
  const size_t at = line.rfind(key);
  if (at == std::string::npos) return "?";
  const size_t end = line.find_first_of(",}", at);
  return line.substr(at + key.size(), end - at - key.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: shot_client AGENT REQUEST_LINE");
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid;
  char* agentArgv[] = {argv[1], nullptr};
  if (posix_spawn(&pid, argv[1], &actions, nullptr, agentArgv, environ)) die("cannot start the agent");
  close(in[0]);
  close(out[1]);
  toAgent = in[1];
  fromAgent = out[0];
  if (readLine().find("\"ready\"") == std::string::npos) die("no ready event");
  std::cout << pid << std::endl;

  const std::string request = std::string(argv[2]) + "\n";
  std::string command;
  while (std::getline(std::cin, command)) {
    const long n = std::atol(command.c_str());
    std::string figures;
    for (long i = 0; i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      writeAll(request);
      const std::string reply = readLine();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (reply.find("\"ok\":true") == std::string::npos) die("reply not ok: " + reply.substr(0, 300));
      figures += std::to_string(ms) + " " + member(reply, "width") + " ";
    }
    std::cout << figures << std::endl;
  }
  close(toAgent);
  return 0;
}
