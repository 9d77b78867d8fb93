// Every module's identity, which the loader compares with its own.
#include "platform/modules/entries.h"

const char* vantor_module_build_id() { return VANTOR_BUILD_ID; }
