// Definitions behind posix_win32.h.
#include "transport/posix_win32.h"

#include <stdlib.h>
#include <string.h>

extern "C" char* strndup(const char* s, size_t n) {
    size_t len = strnlen(s, n);
    char* copy = static_cast<char*>(malloc(len + 1));
    if (!copy) return nullptr;
    memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}

extern "C" int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable from the runtime's environment.
extern "C" int unsetenv(const char* name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;
}
