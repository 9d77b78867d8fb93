#pragma once
// How a backend reports that a connection it cannot do without (the X
// server, the session bus) is gone: through the handler its owner gave it
// when opening it, from any thread, its own connection callbacks included.

#include <string>

namespace vantor {

// Never returns: the owner answers what is pending and ends the process.
using ConnectionLostFn = void (*)(const std::string& message);

}  // namespace vantor
