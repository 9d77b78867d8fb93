#include "core/status_commands.h"

#include <unistd.h>

#include "core/params.h"

namespace vantor {

Json hello(Agent& agent, const Json&, const Job&) {
  return Json{{"version", PROTOCOL_VERSION}, {"pid", agent.pid}, {"dryRun", agent.dryRun}};
}

Json permissions(Agent& agent, const Json&, const Job&) {
  PermissionService& p = agent.platform.permissions();
  return Json{{"accessibility", p.accessibilityTrusted()},
              {"screenRecording", p.screenCaptureAccess()},
              {"postEvents", p.postEventAccess()}};
}

Json requestPermission(Agent& agent, const Json& params, const Job&) {
  PermissionService& p = agent.platform.permissions();
  const auto kind = str(params, "kind");
  const bool granted = kind && *kind == "screenRecording" ? p.requestScreenCaptureAccess() : p.requestAccessibility();
  return Json{{"granted", granted}};
}

}  // namespace vantor
