#include "platform/modules/loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "core/errors.h"

namespace vantor::modules {

std::string folder() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // VANTOR_MODULE_FOLDER is relative to the executable's folder: empty for
  // the agent proper, which lives beside its modules.
  return path.substr(0, slash) + VANTOR_MODULE_FOLDER;
}

#ifdef VANTOR_FRONT

void* entryOf(const char* name, const char*) {
  throw HelperError(code::kFailed, std::string("this command cannot load the module ") + name);
}

#else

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
  dlerror();
  void* address = dlsym(module, symbol);
  if (!address) throw HelperError(code::kFailed, "the module " + path + " has no entry " + symbol);
  return address;
}

#endif

}  // namespace vantor::modules
