// Definitions behind posix_win32.h.
#include "base/posix_win32.h"

#include <stdlib.h>

#include "base/win32/utf8_calls.h"

// The environment is changed and read wide, so that a value outside the
// process code page reaches the program and its children unchanged.
extern "C" int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && utf8_getenv(name)) return 0;
    return utf8_setenv(name, value);
}

// An empty value removes the variable from the environment.
extern "C" int unsetenv(const char* name) {
    return utf8_setenv(name, "");
}
