// The Windows C runtime has no fnmatch; the build for it puts this folder on
// the include path so that the pattern code reaches our own matcher, which
// decides every pattern as the GNU C library's fnmatch does.
#pragma once

#include "base/wildmatch.h"

#define FNM_PATHNAME WILD_PATHNAME
#define FNM_NOMATCH WILD_NOMATCH

inline int fnmatch(const char* pattern, const char* name, int flags) {
    return wild_match(pattern, name, flags);
}
