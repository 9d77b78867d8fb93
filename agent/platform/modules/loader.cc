#include "platform/modules/loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "core/errors.h"
#include "platform/modules/entries.h"

namespace vantor::modules {

std::string folder() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash) + VANTOR_MODULE_FOLDER;
}

void* entryOf(const char* name, const char* symbol) {
  const std::string dir = folder();
  if (dir.empty()) throw HelperError(code::kFailed, std::string("cannot find the module ") + name + ": the executable's path is unknown");
  const std::string path = dir + "/" + name;
  // Bound in full now: a symbol missing from a broken install fails here,
  // with a message, rather than killing the process at its first call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    throw HelperError(code::kFailed, "cannot load the module " + path + ": " + (why ? why : "unknown reason"));
  }
  // The entries' types are this build's: a module of another build may
  // disagree on them. A refused module stays mapped: unloading a library
  // whose constructors have run (GLib's among them) is not safe.
  auto identity = reinterpret_cast<decltype(&vantor_module_build_id)>(dlsym(module, "vantor_module_build_id"));
  const char* theirs = identity ? identity() : "none";
  if (strcmp(theirs, VANTOR_BUILD_ID) != 0) {
    throw HelperError(code::kFailed, "the module " + path + " is from another build (" + theirs +
                                         ", this agent is " + VANTOR_BUILD_ID + "): install the agent again");
  }
  dlerror();
  void* address = dlsym(module, symbol);
  if (!address) throw HelperError(code::kFailed, "the module " + path + " has no entry " + symbol);
  return address;
}

}  // namespace vantor::modules
