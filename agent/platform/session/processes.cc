#include "platform/session/processes.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vantor::session {
namespace {

// Deeper than any real chain from init to an application.
constexpr int kMaxGenerations = 32;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fields of a stat line, and its command name.
std::optional<ProcessStat> parseStat(const std::string& stat, std::string* comm) {
  // The command name is in parentheses and may itself hold spaces and
  // parentheses: fields resume after the last ')'.
  const size_t close = stat.rfind(')');
  const size_t open = stat.find('(');
  if (close == std::string::npos || open == std::string::npos || open > close) return std::nullopt;
  if (comm) *comm = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  ProcessStat out;
  for (int i = 3; fields >> field; ++i) {
    if (i == 3 && field == "Z") return std::nullopt;  // exited, not yet reaped
    if (i == 4) out.parent = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (i == 6) out.session = static_cast<pid_t>(std::strtol(field.c_str(), nullptr, 10));
    if (i == 22) {
      out.startTime = std::strtoull(field.c_str(), nullptr, 10);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<ProcessStat> processStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return parseStat(readFile("/proc/" + std::to_string(pid) + "/stat"), nullptr);
}

std::optional<ProcessInfo> processInfo(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string comm;
  const auto stat = parseStat(readFile(dir + "/stat"), &comm);
  if (!stat) return std::nullopt;
  ProcessInfo info;
  info.startTime = stat->startTime;
  info.parent = stat->parent;
  info.session = stat->session;
  const std::string cmdline = readFile(dir + "/cmdline");
  info.argv0 = baseName(cmdline.substr(0, cmdline.find('\0')));
  char exe[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string path = exe;
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    info.program = baseName(path);
  }
  if (info.program.empty()) info.program = info.argv0;
  if (info.program.empty()) info.program = comm;
  return info;
}

std::optional<pid_t> nearestAncestor(pid_t pid, const std::function<bool(pid_t, const ProcessStat&)>& wanted) {
  for (int depth = 0; depth < kMaxGenerations && pid > 1; ++depth) {
    const auto stat = processStat(pid);
    if (!stat) return std::nullopt;
    if (wanted(pid, *stat)) return pid;
    pid = stat->parent;
  }
  return std::nullopt;
}

bool descendsFrom(pid_t pid, pid_t ancestor) {
  return nearestAncestor(pid, [ancestor](pid_t p, const ProcessStat&) { return p == ancestor; }).has_value();
}

}  // namespace vantor::session
