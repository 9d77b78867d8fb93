#pragma once
// Java applications reach the accessibility bus only through Debian's ATK
// wrapper, which a Java runtime loads only when told to (README.md, "Java
// applications"). The agent tells the runtimes of the applications it
// launches, through their environment; it never writes a configuration
// file.

#include <optional>
#include <string>
#include <vector>

namespace vantor::atspi {

// JAVA_TOOL_OPTIONS for a launched application: `current` (null when unset)
// with the bridge's class named and its class path appended to the boot
// class path; none when `current` names assistive technologies itself (the
// user's choice stands).
std::optional<std::string> javaToolOptions(const char* current, const std::string& bridgeClassPath);

// The environment launched applications get: `environment` (NAME=value
// words) with JAVA_TOOL_OPTIONS as above when the bridge is installed
// (Debian's ATK wrapper, and the agent's own bridge class beside it).
std::vector<std::string> applicationEnvironment(char** environment);

}  // namespace vantor::atspi
