/*
 * Checks the strict and the lenient conversions against each other over three tables. Valid texts
 * go through all four functions, which must agree on them exactly. Malformed UTF-16 and malformed
 * UTF-8 then each go through the strict function, which must refuse them, and through its lenient
 * counterpart, whose replacement text is compared. The rows sit on the edges of the encoding
 * ranges, where a wrong bound would show.
 */
#include "base/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Names that convert both ways and come back byte for byte.
TEST(utf16_test, valid_texts_convert_both_ways_exactly) {
    // Some literals are split in two because a hex escape takes every hex digit that follows:
    // without the split, the "b" of "bit" would be read as part of \xA9.
    const struct {
        const char* what;
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"empty", "", u""},
        {"ASCII with separators", "src/sub/a.txt", u"src/sub/a.txt"},
        {"accent",
         "hi\xC3\xA9"
         "bit",
         u"hi\u00E9bit"},
        {"two-byte edge", "\xDF\xBF", u"\u07FF"},
        {"CJK", "\xE6\x8A\xA5\xE5\x91\x8A.txt", u"\u62A5\u544A.txt"},
        {"last unit before the surrogates", "\xED\x9F\xBF", u"\uD7FF"},
        {"first unit after the surrogates", "\xEE\x80\x80", u"\uE000"},
        {"outside the BMP", "x\xF0\x9F\x98\x80y", u"x\U0001F600y"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"first code point outside the BMP", "\xF0\x90\x80\x80", u"\U00010000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::u16string wide;
        ASSERT_TRUE(utf8_to_utf16(c.utf8, &wide));
        EXPECT_EQ(wide, c.utf16);
        std::string narrow;
        // A value no row could produce, so the check below shows that a successful conversion
        // leaves bad_at untouched.
        size_t bad_at = 99;
        ASSERT_TRUE(utf16_to_utf8(c.utf16, &narrow, &bad_at));
        EXPECT_EQ(narrow, c.utf8);
        EXPECT_EQ(bad_at, 99u);
        EXPECT_EQ(utf16_to_utf8_escaped(c.utf16), c.utf8);
        EXPECT_EQ(utf8_to_utf16_lenient(c.utf8), c.utf16);
    }
}

// An unpaired surrogate is refused with its place; the escaped form shows the
// valid parts and the bad unit as \uXXXX.
TEST(utf16_test, unpaired_surrogates_are_refused_and_escaped) {
    const struct {
        const char* what;
        std::u16string in;
        size_t bad_at;
        const char* escaped;
    } cases[] = {
        {"lone high", u"bad\xD800.txt", 3, "bad\\uD800.txt"},
        {"lone low", u"\xDC00x", 0, "\\uDC00x"},
        {"high at the end", u"ab\xDBFF", 2, "ab\\uDBFF"},
        {"two highs", u"\xD83D\xD83D\xDE00", 0, "\\uD83D\xF0\x9F\x98\x80"},
        {"low before high", u"\xDE00\xD83D", 0, "\\uDE00\\uD83D"},
        {"after a valid pair", u"\xD83D\xDE00\xDFFF", 2, "\xF0\x9F\x98\x80\\uDFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        size_t bad_at = 99;
        EXPECT_FALSE(utf16_to_utf8(c.in, &out, &bad_at));
        EXPECT_EQ(bad_at, c.bad_at);
        EXPECT_EQ(utf16_to_utf8_escaped(c.in), c.escaped);
    }
}

// Bytes that are not UTF-8 are refused by the strict form and become one
// U+FFFD each in the lenient one, the valid parts kept.
TEST(utf16_test, invalid_utf8_is_refused) {
    // The lenient column has one U+FFFD per rejected byte, not per sequence: F0 9F 98 before "z"
    // fails at F0, then at 9F and 98 as stray continuation bytes, making three.
    const struct {
        const char* what;
        std::string in;
        std::u16string lenient;
    } cases[] = {
        {"stray continuation byte",
         "a\x80"
         "b",
         u"a\uFFFDb"},
        {"Latin-1 byte",
         "hi\xE9"
         "bit",
         u"hi\uFFFDbit"},
        {"cut two-byte sequence", "a\xC3", u"a\uFFFD"},
        {"cut three-byte sequence", "\xE6\x8A", u"\uFFFD\uFFFD"},
        {"cut four-byte sequence before ASCII", "\xF0\x9F\x98z", u"\uFFFD\uFFFD\uFFFDz"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong NUL", "\xC1\x80", u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"byte FF", "\xFF", u"\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::u16string out;
        // Only the result is checked, since the contents of out are unspecified after a refusal.
        EXPECT_FALSE(utf8_to_utf16(c.in, &out));
        EXPECT_EQ(utf8_to_utf16_lenient(c.in), c.lenient);
    }
}

}  // namespace
