#include "platform/atspi/java_bridge.h"

#include <unistd.h>

#include <cstring>

#include "platform/modules/loader.h"

namespace vantor::atspi {
namespace {

constexpr const char* kAtkWrapperJar = "/usr/share/java/java-atk-wrapper.jar";
// Beside the agent's modules.
constexpr const char* kBridgeJar = "vantor-atk-bridge.jar";
constexpr const char* kBridgeClass = "com.vantor.agent.AtkBridge";
constexpr const char* kProperty = "javax.accessibility.assistive_technologies";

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
  const std::string folder = modules::folder();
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

}  // namespace vantor::atspi
