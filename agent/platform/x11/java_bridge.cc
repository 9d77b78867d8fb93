#include "platform/x11/java_bridge.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace vantor::x11 {
namespace {

constexpr const char* kAtkWrapperJar = "/usr/share/java/java-atk-wrapper.jar";
// Beside the agent proper, which is the one that launches applications.
constexpr const char* kBridgeJar = "vantor-atk-bridge.jar";
constexpr const char* kBridgeClass = "com.vantor.agent.AtkBridge";
constexpr const char* kProperty = "javax.accessibility.assistive_technologies";

std::string ownFolder() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string path(exe, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

std::optional<std::string> javaToolOptions(const char* current, const std::string& bridgeClassPath) {
  const std::string user = current ? current : "";
  if (user.find(kProperty) != std::string::npos) return std::nullopt;
  // The boot class path, not the class path: an application's own -cp or
  // -jar replaces the class path, and the toolkit looks the class up from
  // the system class loader, which asks the boot loader first.
  std::string out = user;
  if (!out.empty()) out += ' ';
  out += std::string("-D") + kProperty + "=" + kBridgeClass + " -Xbootclasspath/a:" + bridgeClassPath;
  return out;
}

std::vector<std::string> applicationEnvironment(char** environment) {
  std::vector<std::string> out;
  const char* current = nullptr;
  for (char** e = environment; e && *e; ++e) {
    if (std::strncmp(*e, "JAVA_TOOL_OPTIONS=", 18) == 0) {
      current = *e + 18;
      continue;
    }
    out.push_back(*e);
  }
  const std::string folder = ownFolder();
  const std::string bridge = folder + "/" + kBridgeJar;
  // The options are split at white space and the class path at colons: a
  // folder holding either cannot be named there.
  const bool nameable = !folder.empty() && folder.find_first_of(" \t\n\r:'\"") == std::string::npos;
  std::optional<std::string> options;
  if (nameable && readable(bridge) && readable(kAtkWrapperJar))
    options = javaToolOptions(current, bridge + ":" + kAtkWrapperJar);
  if (options)
    out.push_back("JAVA_TOOL_OPTIONS=" + *options);
  else if (current)
    out.push_back(std::string("JAVA_TOOL_OPTIONS=") + current);
  return out;
}

}  // namespace vantor::x11
