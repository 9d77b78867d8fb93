#include "platform/session/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vantor::session {
namespace {

// How often the reaper looks for children that have exited.
constexpr std::chrono::milliseconds kReapEvery{500};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "was killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  return "ended";
}

}  // namespace

Spawned spawnApplication(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  Spawned out;
  if (argv.empty() || argv[0].empty()) {
    out.error = "there is no program to run";
    return out;
  }
  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The agent's own descriptors (the X and bus connections, its pipes to
  // the host) are not the application's business.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);

  SpawnAttributes attrs;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attrs.attributes, &none);
  posix_spawnattr_setsigdefault(&attrs.attributes, &all);
  posix_spawnattr_setflags(&attrs.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, args[0], &files.actions, &attrs.attributes, args.data(), env.data());
  if (err != 0) {
    out.error = "cannot run " + argv[0] + ": " + std::strerror(err);
    return out;
  }
  out.pid = pid;
  return out;
}

std::optional<std::string> endOf(pid_t child) {
  int status = 0;
  const pid_t r = waitpid(child, &status, WNOHANG);
  if (r == child) return describe(status);
  if (r < 0 && errno == ECHILD) return std::string("ended");
  return std::nullopt;
}

void endGroup(pid_t child, int graceMillis) {
  kill(-child, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMillis);
  while (std::chrono::steady_clock::now() < deadline) {
    if (endOf(child)) {
      kill(-child, SIGKILL);  // anything it started in its group
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);  // SIGKILL cannot be refused: this returns at once
}

Reaper::~Reaper() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Reaper::adopt(pid_t child) {
  std::lock_guard<std::mutex> guard(lock_);
  children_.insert(child);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Reaper::run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    for (auto it = children_.begin(); it != children_.end();) {
      int status = 0;
      const pid_t r = waitpid(*it, &status, WNOHANG);
      it = (r == *it || (r < 0 && errno == ECHILD)) ? children_.erase(it) : std::next(it);
    }
    wake_.wait_for(guard, kReapEvery, [this] { return stop_; });
  }
}

}  // namespace vantor::session
