// A POSIX wild-card matcher of our own, for C libraries without fnmatch. It
// decides every pattern as the GNU C library's fnmatch does in the C locale
// with the flags the pattern code uses: '*', '?', bracket expressions with
// ranges, the twelve class names, "!" (and "^" unless POSIXLY_CORRECT is set)
// for negation, and backslash escapes.
#pragma once

// With it, '*', '?' and bracket expressions never match "/" (FNM_PATHNAME).
constexpr int WILD_PATHNAME = 1;
// The result for a name that does not match (FNM_NOMATCH).
constexpr int WILD_NOMATCH = 1;

// 0 when name matches pattern as a whole under flags (0 or WILD_PATHNAME),
// else WILD_NOMATCH. "^" negates a bracket expression unless the environment
// held POSIXLY_CORRECT at the first call.
int wild_match(const char* pattern, const char* name, int flags);

// The same with the "^" rule given by the caller.
int wild_match_with(const char* pattern, const char* name, int flags, bool caret_negates);

// The one wild-card matcher of the program (the C library's fnmatch, which
// on a C library without one is the matcher above): 1 when text matches
// pattern as a whole under flags (0 or FNM_PATHNAME), else 0.
int wildcard_match(const char* pattern, const char* text, int flags);
