#pragma once
// Starting application processes: never through a shell, never sharing the
// agent's standard streams, and never left as zombies.

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantor::session {

struct Spawned {
  pid_t pid = 0;      // 0 when it could not be started
  std::string error;  // then the system's reason
};

// Runs argv (argv[0] looked up on PATH, as an Exec line means it) with
// the environment given (NAME=value words), in a session of its own (so it
// outlives the agent's process group, and its own group can be ended as
// one), standard streams on /dev/null, default signal handling and no
// other inherited descriptors.
Spawned spawnApplication(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

// How a child that has ended ended, in words ("exited with status 3",
// "was killed by signal 9 (Killed)"); none while it runs.
std::optional<std::string> endOf(pid_t child);

// Ends a child's process group: SIGTERM, then SIGKILL after the grace,
// then collects the child.
void endGroup(pid_t child, int graceMillis);

// Collects launched applications when they exit, on a thread of its own
// that ends with this object.
class Reaper {
 public:
  ~Reaper();
  void adopt(pid_t child);

 private:
  void run();
  std::mutex lock_;  // guards children_ and stop_
  std::condition_variable wake_;
  std::set<pid_t> children_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vantor::session
