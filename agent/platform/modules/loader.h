#pragma once
// The agent's private modules: backends that bring large libraries with
// them (Tesseract, GLib and D-Bus, ICU, the image codecs) are shared
// objects loaded on first use, so that a command that needs none of them
// starts as fast as a small tool.
//
// The agent proper lives in the private folder with its modules
// (<prefix>/lib/vantor-agent) and loads them only from the folder of its
// own executable (/proc/self/exe), never from the current directory or a
// folder named by the environment. A module stays loaded for the life of
// the process: objects it made may outlive their maker.
//
// The program users call (<prefix>/bin/vantor-agent) is the front: it
// serves the one-shot commands that need no module with a private copy of
// the C++ runtime, and hands everything else to the agent proper. It loads
// no module: they use the shared C++ runtime, and one process must not
// carry two.

#include <string>

namespace vantor::modules {

// The private folder, from the executable's own path; empty when the path
// cannot be read.
std::string folder();

// The address of the entry `symbol` in the module `name`
// ("vantor-tesseract.so") in folder(), loading the module when it is not
// loaded yet. Throws HelperError "failed" naming the module and the reason
// when it cannot be loaded or lacks the entry; the front always throws.
void* entryOf(const char* name, const char* symbol);

}  // namespace vantor::modules
