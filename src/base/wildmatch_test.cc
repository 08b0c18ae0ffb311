/*
 * Checks the matcher against a table of fixed cases, on both meanings of "^", and against the C
 * library's fnmatch on patterns put together at random. Table rows go to wild_match_with with the
 * "^" rule given, so their outcome does not depend on the environment, and the same rows are put
 * to fnmatch where <fnmatch.h> is found. Both comparisons with fnmatch stand aside when
 * POSIXLY_CORRECT is set, because the library would then read "^" differently. The numeric results
 * are checked apart, through wild_match itself.
 */
#include "base/wildmatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#if __has_include(<fnmatch.h>)
#include <fnmatch.h>
#define DORVA_HAVE_LIBC_FNMATCH 1
#endif

namespace {

struct wild_case {
    const char* pattern;
    const char* name;
    // Handed unchanged to both matchers, so the value must mean the same to each; result_values
    // checks that WILD_PATHNAME equals FNM_PATHNAME.
    int flags;
    // A yes or no: the tests compare a matcher's result with 0 first, so the exact non-zero value
    // plays no part in the rows.
    bool matches;
};

constexpr int P = WILD_PATHNAME;

// One table for both builds: on systems with a C library fnmatch every row is
// also checked against it, so the expectations are the library's own.
const wild_case cases[] = {
    // Plain text and the two simple wild cards.
    {"abc", "abc", 0, true},
    {"abc", "abd", 0, false},
    {"abc", "ab", 0, false},
    {"", "", 0, true},
    {"", "a", 0, false},
    {"a?c", "abc", 0, true},
    {"a?c", "ac", 0, false},
    {"a?c", "a/c", 0, true},
    {"a?c", "a/c", P, false},
    {"*", "", 0, true},
    {"*", ".profile", P, true},
    {"*.o", "x.o", P, true},
    {"*.o", "dir/x.o", P, false},
    {"*.o", "dir/x.o", 0, true},
    {"a/b/*", "a/b/c/d", P, false},
    {"a/b/*", "a/b/c/d", 0, true},
    {"a/*/d", "a/b/c/d", P, false},
    {"a/*/d", "a/bc/d", P, true},
    {"sub/*.o", "sub/x.o", P, true},
    {"sub/*.o", "dir/sub/x.o", P, false},
    {"dir/**/x", "dir/a/b/x", 0, true},
    {"*a*b", "xaybzb", 0, true},
    {"*?", "", 0, false},
    {"*??", "a", 0, false},
    {"*??", "ab", 0, true},
    {"*/", "a/", P, true},
    {"*/b", "a/b", P, true},
    {"*/b", "a/c/b", P, false},
    {"a*", "a/b", P, false},
    {"a*", "a/b", 0, true},
    // Bracket expressions.
    {"[abc]", "b", 0, true},
    {"[abc]", "d", 0, false},
    {"[a-c]x", "bx", 0, true},
    {"[a-c]x", "dx", 0, false},
    {"[c-a]", "b", 0, false},
    {"[!a-c]", "d", 0, true},
    {"[!a-c]", "b", 0, false},
    {"[^a-c]", "d", 0, true},
    {"[^a-c]", "a", 0, false},
    {"[]]", "]", 0, true},
    {"[]a]", "a", 0, true},
    {"[!]]", "]", 0, false},
    {"[!]]", "x", 0, true},
    {"[a-]", "-", 0, true},
    {"[-a]", "-", 0, true},
    {"[a-c-e]", "d", 0, false},
    {"[/]", "/", 0, true},
    {"[/]", "/", P, false},
    {"a[/]b", "a/b", P, false},
    {"[!a]", "/", P, false},
    {"*[/]", "a/", P, false},
    {"*[b]", "ab", P, true},
    {"[\\]]", "]", 0, true},
    {"[\\-]", "-", 0, true},
    {"[a\\-c]", "b", 0, false},
    {"[a-\\c]", "b", 0, true},
    // Unterminated brackets and their corner cases.
    {"[", "[", 0, true},
    {"[a", "[a", 0, true},
    {"[a", "a", 0, false},
    {"[ab", "[ab", 0, true},
    {"x[", "x[", 0, true},
    {"[!", "[!", 0, true},
    {"[[", "[[", 0, true},
    {"[\\", "[\\", 0, false},
    // Classes.
    {"[[:alpha:]]", "q", 0, true},
    {"[[:alpha:]]", "1", 0, false},
    {"[[:digit:]]x", "7x", 0, true},
    {"[[:alnum:]_]", "_", 0, true},
    {"[[:upper:]]", "a", 0, false},
    {"[[:lower:]]", "a", 0, true},
    {"[[:space:]]", "\t", 0, true},
    {"[[:blank:]]", "\n", 0, false},
    {"[[:punct:]]", "!", 0, true},
    {"[[:punct:]]", "a", 0, false},
    {"[[:xdigit:]]", "F", 0, true},
    {"[[:xdigit:]]", "g", 0, false},
    {"[[:cntrl:]]", "\x01", 0, true},
    {"[[:print:]]", " ", 0, true},
    {"[[:graph:]]", " ", 0, false},
    {"[![:digit:]]", "a", 0, true},
    {"[![:digit:]]", "5", 0, false},
    {"[[:bogus:]]", "a", 0, false},
    {"[[:alpha:]", "[:alpha:", 0, false},
    {"[[:alpha]", "a", 0, true},
    {"[[:Alpha:]]", "A", 0, false},
    {"[[:alpha:]]", "\xe9", 0, false},
    {"[\x80-\xff]", "\xe9", 0, true},
    // Backslash escapes.
    {"\\*", "*", 0, true},
    {"\\*", "a", 0, false},
    {"a\\?", "a?", 0, true},
    {"\\[a]", "[a]", 0, true},
    {"\\a", "a", 0, true},
    {"a\\", "a\\", 0, false},
    {"*\\*", "ab*", 0, true},
    {"*\\", "a\\", 0, false},
};

TEST(wild_match_test, table_of_cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "pattern '" << c.pattern << "' name '" << c.name << "' flags " << c.flags);
        // The true makes "^" negate. With false, the row "[^a-c]" on "a" would match, since "a"
        // lies in the range.
        EXPECT_EQ(wild_match_with(c.pattern, c.name, c.flags, true) == 0, c.matches);
#ifdef DORVA_HAVE_LIBC_FNMATCH
        if (!getenv("POSIXLY_CORRECT")) {
            EXPECT_EQ(fnmatch(c.pattern, c.name, c.flags) == 0, c.matches);
        }
#endif
    }
}

TEST(wild_match_test, caret_is_a_member_when_posixly_correct) {
    // Here "[^a]" is a set of two members, "^" and "a", so "a" matches and "b" does not, the
    // reverse of negation. "!" still negates: "[!^]" refuses "^" and takes "b".
    const wild_case strict[] = {
        {"[^a]", "^", 0, true},  {"[^a]", "a", 0, true}, {"[^a]", "b", 0, false},
        {"[!^]", "^", 0, false}, {"[!^]", "b", 0, true},
    };
    for (const auto& c : strict) {
        SCOPED_TRACE(testing::Message() << c.pattern << " " << c.name);
        EXPECT_EQ(wild_match_with(c.pattern, c.name, c.flags, false) == 0, c.matches);
    }
}

TEST(wild_match_test, result_values) {
    // These patterns hold no bracket expression, so the "^" rule that wild_match takes from the
    // environment cannot change either result.
    EXPECT_EQ(wild_match("a*", "abc", 0), 0);
    EXPECT_EQ(wild_match("a*", "b", 0), WILD_NOMATCH);
#ifdef DORVA_HAVE_LIBC_FNMATCH
    EXPECT_EQ(WILD_PATHNAME, FNM_PATHNAME);
    EXPECT_EQ(WILD_NOMATCH, FNM_NOMATCH);
#endif
}

#ifdef DORVA_HAVE_LIBC_FNMATCH
// Random patterns built from the pieces where matchers tend to differ,
// decided by ours and by the C library alike.
TEST(wild_match_test, agrees_with_the_c_library_on_random_patterns) {
    if (getenv("POSIXLY_CORRECT")) GTEST_SKIP() << "the table assumes \"^\" negates";
    // A class piece counts as a class only inside an outer bracket: "[", "[:alpha:]" and "]" in a
    // row give "[[:alpha:]]", while "[:alpha:]" alone is a plain set holding ":", "a", "l", "p"
    // and "h".
    const char* pieces[] = {"a",         "b",         "/",  "*",     "?",  "[",
                            "]",         "!",         "^",  "-",     "\\", "[:alpha:]",
                            "[:digit:]", "[:bogus:]", "**", "[a-b]", ":"};
    const char name_chars[] = "ab/-^][1\\!*:";
    // The fixed seed and the plain remainders below give the same cases on every run, so a failure
    // can be repeated. An added or moved call of rng changes the cases that follow it.
    std::mt19937 rng(20261222);
    for (int i = 0; i < 200000; ++i) {
        std::string pattern, name;
        // From 0 to 6 pieces, and below from 0 to 5 name characters, so empty patterns and empty
        // names come up too.
        int np = static_cast<int>(rng() % 7);
        for (int k = 0; k < np; ++k) pattern += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        int nn = static_cast<int>(rng() % 6);
        // The 1 taken off keeps the array's closing NUL out of the names; c_str() would otherwise
        // cut a name short there.
        for (int k = 0; k < nn; ++k) name += name_chars[rng() % (sizeof name_chars - 1)];
        int flags = (rng() & 1) ? WILD_PATHNAME : 0;
        bool ours = wild_match_with(pattern.c_str(), name.c_str(), flags, true) == 0;
        bool theirs = fnmatch(pattern.c_str(), name.c_str(), flags) == 0;
        // Stops at the first disagreement, so one difference in a rule is not reported over and
        // over.
        ASSERT_EQ(ours, theirs) << "pattern '" << pattern << "' name '" << name << "' flags "
                                << flags;
    }
}
#endif

}  // namespace
