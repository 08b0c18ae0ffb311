// Definitions behind posix_win32.h.
#include "transport/posix_win32.h"

#include <stdlib.h>
#include <string.h>

#include "base/win32/utf8_calls.h"

// strndup's callers release the copy with free, so it comes from malloc.
extern "C" char* strndup(const char* s, size_t n) {
    size_t len = strnlen(s, n);
    char* copy = static_cast<char*>(malloc(len + 1));
    if (!copy) return nullptr;
    memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}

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
