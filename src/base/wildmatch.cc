// The matcher walks pattern and name together and recurses only at a star,
// trying the rest of the pattern at each place the star may stop. It keeps
// the GNU library's decisions in the corners where POSIX leaves room, because
// the two builds of the program must exclude the same files: a "[" without
// its "]" is an ordinary character; an unknown class name loses; a trailing
// backslash loses; "]" right after "[" (or its negation) is a member; a
// class name in a member list that already matched is skipped whole. Classes and ranges are
// those of the C locale: bytes compare unsigned, classes hold ASCII only.
#include "base/wildmatch.h"

#include <fnmatch.h>

#include <cstdlib>
#include <cstring>

namespace {

// Longest class name the matcher accepts before it gives up on the pattern.
constexpr int CLASS_NAME_MAX = 256;

enum class char_class {
    NONE,
    ALNUM,
    ALPHA,
    BLANK,
    CNTRL,
    DIGIT,
    GRAPH,
    LOWER,
    PRINT,
    PUNCT,
    SPACE,
    UPPER,
    XDIGIT
};

char_class class_by_name(const char* name) {
    static const struct {
        const char* name;
        char_class cls;
    } table[] = {
        {"alnum", char_class::ALNUM}, {"alpha", char_class::ALPHA}, {"blank", char_class::BLANK},
        {"cntrl", char_class::CNTRL}, {"digit", char_class::DIGIT}, {"graph", char_class::GRAPH},
        {"lower", char_class::LOWER}, {"print", char_class::PRINT}, {"punct", char_class::PUNCT},
        {"space", char_class::SPACE}, {"upper", char_class::UPPER}, {"xdigit", char_class::XDIGIT},
    };
    for (const auto& entry : table)
        if (std::strcmp(entry.name, name) == 0) return entry.cls;
    return char_class::NONE;
}

bool in_class(char_class cls, unsigned char c) {
    bool upper = c >= 'A' && c <= 'Z';
    bool lower = c >= 'a' && c <= 'z';
    bool digit = c >= '0' && c <= '9';
    bool graph = c > 0x20 && c < 0x7F;
    switch (cls) {
        case char_class::ALNUM:
            return upper || lower || digit;
        case char_class::ALPHA:
            return upper || lower;
        case char_class::BLANK:
            return c == ' ' || c == '\t';
        case char_class::CNTRL:
            return c < 0x20 || c == 0x7F;
        case char_class::DIGIT:
            return digit;
        case char_class::GRAPH:
            return graph;
        case char_class::LOWER:
            return lower;
        case char_class::PRINT:
            return graph || c == ' ';
        case char_class::PUNCT:
            return graph && !upper && !lower && !digit;
        case char_class::SPACE:
            return c == ' ' || (c >= '\t' && c <= '\r');
        case char_class::UPPER:
            return upper;
        case char_class::XDIGIT:
            return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        case char_class::NONE:
            return false;
    }
    return false;
}

struct matcher {
    int flags;
    bool caret_negates;

    bool pathname() const { return (flags & WILD_PATHNAME) != 0; }

    // Outcome of one bracket expression at *p (just after its "[").
    enum class bracket { MATCH, NO_MATCH, LOSE, LITERAL };

    // Decides the bracket expression starting after "[" at p against the
    // byte c; on MATCH or NO_MATCH *end is just past its "]".
    bracket match_bracket(const unsigned char* p, unsigned char c,
                          const unsigned char** end) const {
        bool negated = *p == '!' || (caret_negates && *p == '^');
        if (negated) ++p;
        unsigned int k = *p++;
        for (;;) {
            if (k == '\\') {
                if (*p == '\0') return bracket::LOSE;
                k = *p++;
            } else if (k == '[' && *p == ':') {
                const unsigned char* start = p;
                char name[CLASS_NAME_MAX + 1];
                int len = 0;
                bool is_class = true;
                for (;;) {
                    if (len == CLASS_NAME_MAX) return bracket::LOSE;
                    unsigned int n = *++p;
                    if (n == ':' && p[1] == ']') {
                        p += 2;
                        break;
                    }
                    if (n < 'a' || n >= 'z') {
                        // Not a class name: the "[" is an ordinary member.
                        p = start;
                        is_class = false;
                        break;
                    }
                    name[len++] = static_cast<char>(n);
                }
                if (is_class) {
                    name[len] = '\0';
                    char_class cls = class_by_name(name);
                    if (cls == char_class::NONE) return bracket::LOSE;
                    if (in_class(cls, c)) return finish(p, negated, end);
                    k = *p++;
                    if (k == ']') break;
                    continue;
                }
                // Otherwise the "[" is taken as a plain member below.
            } else if (k == '\0') {
                return bracket::LITERAL;
            }
            // A plain member, possibly the start of a range.
            bool is_range = *p == '-' && p[1] != '\0' && p[1] != ']';
            if (!is_range && k == c) return finish(p, negated, end);
            unsigned int low = k;
            k = *p++;
            if (k == '-' && *p != ']') {
                unsigned int high = *p++;
                if (high == '\\') high = *p++;
                if (high == '\0') return bracket::LOSE;
                if (low <= c && c <= high) return finish(p, negated, end);
                k = *p++;
            }
            if (k == ']') break;
        }
        if (!negated) return bracket::NO_MATCH;
        *end = p;
        return bracket::MATCH;
    }

    // Skips what is left of a bracket expression whose member matched.
    static bracket finish(const unsigned char* p, bool negated, const unsigned char** end) {
        for (;;) {
            unsigned int k = *p++;
            if (k == '\0') return bracket::LITERAL;
            if (k == ']') break;
            if (k == '\\') {
                if (*p == '\0') return bracket::LOSE;
                ++p;
            } else if (k == '[' && *p == ':') {
                const unsigned char* start = p;
                int len = 0;
                bool is_class = true;
                for (;;) {
                    unsigned int n = *++p;
                    if (++len == CLASS_NAME_MAX) return bracket::LOSE;
                    if (*p == ':' && p[1] == ']') break;
                    if (n < 'a' || n >= 'z') {
                        is_class = false;
                        break;
                    }
                }
                p = is_class ? p + 2 : start;
            }
        }
        if (negated) return bracket::NO_MATCH;
        *end = p;
        return bracket::MATCH;
    }

    bool match(const unsigned char* p, const unsigned char* n) const {
        unsigned int c;
        while ((c = *p++) != '\0') {
            switch (c) {
                case '?':
                    if (*n == '\0' || (*n == '/' && pathname())) return false;
                    break;
                case '\\':
                    c = *p++;
                    if (c == '\0') return false;  // a trailing backslash loses
                    if (*n != c) return false;
                    break;
                case '*':
                    return match_star(p, n);
                case '[': {
                    if (*n == '\0') return false;
                    if (*n == '/' && pathname()) return false;
                    const unsigned char* end = nullptr;
                    switch (match_bracket(p, *n, &end)) {
                        case bracket::MATCH:
                            p = end;
                            break;
                        case bracket::NO_MATCH:
                        case bracket::LOSE:
                            return false;
                        case bracket::LITERAL:
                            if (*n != '[') return false;
                            break;
                    }
                    break;
                }
                default:
                    if (*n != c) return false;
                    break;
            }
            ++n;
        }
        return *n == '\0';
    }

    // p is just after a '*'.
    bool match_star(const unsigned char* p, const unsigned char* n) const {
        unsigned int c;
        // Further stars add nothing; each '?' among them takes one byte.
        for (c = *p++; c == '?' || c == '*'; c = *p++) {
            if (c == '?') {
                if (*n == '\0' || (*n == '/' && pathname())) return false;
                ++n;
            }
        }
        if (c == '\0')
            return !pathname() || std::strchr(reinterpret_cast<const char*>(n), '/') == nullptr;
        const unsigned char* stop = n + std::strlen(reinterpret_cast<const char*>(n));
        if (pathname()) {
            const void* slash = std::memchr(n, '/', static_cast<size_t>(stop - n));
            if (slash) stop = static_cast<const unsigned char*>(slash);
        }
        --p;  // back to the byte after the stars
        if (c == '[') {
            for (; n < stop; ++n)
                if (match(p, n)) return true;
            return false;
        }
        if (c == '/' && pathname()) {
            // The stars end at the next slash of the name.
            while (*n != '\0' && *n != '/') ++n;
            return *n == '/' && match(p + 1, n + 1);
        }
        unsigned int want = c;
        if (c == '\\') want = p[1];
        for (; n < stop; ++n)
            if (*n == want && match(p, n)) return true;
        return false;
    }
};

bool caret_negates_by_environment() {
    static const bool value = std::getenv("POSIXLY_CORRECT") == nullptr;
    return value;
}

}  // namespace

int wild_match_with(const char* pattern, const char* name, int flags, bool caret_negates) {
    matcher m{flags, caret_negates};
    return m.match(reinterpret_cast<const unsigned char*>(pattern),
                   reinterpret_cast<const unsigned char*>(name))
               ? 0
               : WILD_NOMATCH;
}

int wild_match(const char* pattern, const char* name, int flags) {
    return wild_match_with(pattern, name, flags, caret_negates_by_environment());
}

int wildcard_match(const char* pattern, const char* text, int flags) {
    return fnmatch(pattern, text, flags) == 0 ? 1 : 0;
}
