#pragma once
// What /proc says about processes.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vantor::session {

// The last component of a path.
std::string baseName(const std::string& path);

struct ProcessStat {
  uint64_t startTime = 0;  // clock ticks after boot: tells a reused pid apart
  pid_t parent = 0;
  pid_t session = 0;
};
// None once the process has exited (a zombie included).
std::optional<ProcessStat> processStat(pid_t pid);

struct ProcessInfo {
  uint64_t startTime = 0;
  std::string program;  // base name of the executable, else of argv[0], else comm
  std::string argv0;    // base name of argv[0]
  pid_t parent = 0;
  pid_t session = 0;
};
std::optional<ProcessInfo> processInfo(pid_t pid);

// The nearest of pid and its ancestors (by parent pids) that `wanted`
// accepts; none when none up to init is.
std::optional<pid_t> nearestAncestor(pid_t pid, const std::function<bool(pid_t, const ProcessStat&)>& wanted);
// pid is ancestor, or one of its descendants.
bool descendsFrom(pid_t pid, pid_t ancestor);

}  // namespace vantor::session
