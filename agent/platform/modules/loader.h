#pragma once
// The agent's private modules: backends that bring large libraries with
// them (Tesseract, GLib and D-Bus) are shared objects loaded on first use,
// so that a command that needs none of them starts as fast as a small tool.
//
// Modules are looked for only beside the running executable, in
// <folder of /proc/self/exe>/<kModuleFolder>, never in the current
// directory or a folder named by the environment. A module stays loaded
// for the life of the process: objects it made may outlive their maker.

#include <string>

namespace vantor::modules {

// The folder of the modules, from the executable's own path; empty when
// the path cannot be read.
std::string folder();

// The address of the entry `symbol` in the module file `path`, loading the
// module when it is not loaded yet. Throws HelperError "failed" naming the
// module and the reason when it cannot be loaded or lacks the entry.
void* entry(const std::string& path, const char* symbol);

// The same for the module `name` ("vantor-tesseract.so") in folder().
void* entryOf(const char* name, const char* symbol);

}  // namespace vantor::modules
