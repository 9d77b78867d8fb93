#pragma once
// The agent's private modules: backends that bring large libraries with
// them (Tesseract and libgomp; GLib, GIO and libdbus) are shared objects
// loaded on first use, so that a command that needs none of them starts
// as fast as a small tool.
//
// Modules live in <prefix>/lib/vantor-agent, in the build tree as once
// installed, and are loaded only from there, found from the executable's
// own path (/proc/self/exe), never from the current directory or a folder
// named by the environment. A module stays loaded for the life of the
// process: objects it made may outlive their maker.

#include <string>

namespace vantor::modules {

// The private folder, from the executable's own path; empty when the path
// cannot be read.
std::string folder();

// The address of the entry `symbol` in the module `name`
// ("vantor-tesseract.so") in folder(), loading the module when it is not
// loaded yet. Throws HelperError "failed" naming the module and the reason
// when it cannot be loaded, comes from another build or lacks the entry.
void* entryOf(const char* name, const char* symbol);

}  // namespace vantor::modules
