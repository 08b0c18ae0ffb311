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
