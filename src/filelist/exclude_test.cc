/*
 * Checks exclude patterns from text to decision: how a pattern compiles, which pattern settles a
 * name, and how lists fill from arguments, words, files, standard input, CVS settings and the
 * wire. Most tests fill the fixture's session list through add_exclude_to or a loader, then
 * question it through is_excluded_by or compare it through texts. Messages are captured by a
 * message_catcher, and protocol bytes pass through filelist_test::wire. Code that ends the process
 * runs in death tests outside the fixture, so those that use the wire call reset_state themselves.
 */
#include "filelist/exclude.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/posix_win32.h"
#include "filelist_test_support.h"
#include "test_util.h"

using filelist_test::le32;
using filelist_test::message_catcher;

namespace {

// A pattern with the include flag it is added with. A "+ " or "- " prefix in text wins over the
// flag: {"- +x", 1} ends up as an exclude of "+x".
struct pattern_text {
    const char* text;
    int include;
};

// Renders the patterns in list order for comparison. The slash of a directory-only pattern is put
// back because compiling strips it: "foo/" is held as "foo" plus a flag and comes out as "- foo/".
std::vector<std::string> texts(const exclude_list& list) {
    std::vector<std::string> out;
    for (const exclude_pattern& p : list) {
        std::string t = p.include ? "+ " : "- ";
        t += p.pattern;
        if (p.directory_only) t += "/";
        out.push_back(t);
    }
    return out;
}

// GoogleTest builds a new fixture object for each test, so session starts empty. The state outside
// the object is reset on both sides, because the death tests in this program do not go through
// this class.
class exclude_test : public ::testing::Test {
  protected:
    void SetUp() override { filelist_test::reset_state(); }
    void TearDown() override { filelist_test::reset_state(); }

    // Whether name is excluded by the session's list, then by dir_list.
    int is_excluded_by(const char* name, const exclude_list& dir_list, mode_t mode,
                       int verbose = 0) const {
        return is_excluded(name, session, dir_list, mode, verbose);
    }

    exclude_list session;  // the list a session decides by first
};

// One pattern text and the fields it must compile to. include_arg is what the caller passes and
// include is what results; they differ when the text has its own prefix.
struct compile_case {
    const char* text;
    int include_arg;
    const char* pattern;
    // match_flags is FNM_PATHNAME for a wildcard pattern without "**" and 0 otherwise, so "**" can
    // cross a '/'. name_only is 1 when no slash is left once a trailing one is stripped: "foo/"
    // gives 1, "a/b/" gives 0.
    int has_wildcards, match_flags, include, directory_only, name_only;
};

TEST_F(exclude_test, make_exclude_compiles_every_field) {
    // The edge cases are the prefixes and the lone slash. A prefix needs its space, so "-x" is a
    // plain name, and only one is taken, so "- +x" leaves "+x". "/" keeps its slash and is not
    // directory-only, while "- " compiles to an empty pattern.
    const compile_case cases[] = {
        {"*.o", 0, "*.o", 1, FNM_PATHNAME, 0, 0, 1},
        {"x?", 1, "x?", 1, FNM_PATHNAME, 1, 0, 1},
        {"[ab]/c", 0, "[ab]/c", 1, FNM_PATHNAME, 0, 0, 0},
        {"- +x", 1, "+x", 0, 0, 0, 0, 1},
        {"+ -x", 0, "-x", 0, 0, 1, 0, 1},
        {"foo/", 0, "foo", 0, 0, 0, 1, 1},
        {"a/b/", 0, "a/b", 0, 0, 0, 1, 0},
        {"+ a*/", 0, "a*", 1, FNM_PATHNAME, 1, 1, 1},
        {"/", 0, "/", 0, 0, 0, 0, 0},
        {"/x.o", 0, "/x.o", 0, 0, 0, 0, 0},
        {"dir/**/x", 0, "dir/**/x", 1, 0, 0, 0, 0},
        {"**", 0, "**", 1, 0, 0, 0, 1},
        {"- ", 1, "", 0, 0, 0, 0, 1},
        {"-x", 1, "-x", 0, 0, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const exclude_pattern p = make_exclude(c.text, c.include_arg);
        EXPECT_EQ(p.pattern, c.pattern);
        EXPECT_EQ(p.has_wildcards, c.has_wildcards);
        EXPECT_EQ(p.match_flags, c.match_flags);
        EXPECT_EQ(p.include, c.include);
        EXPECT_EQ(p.directory_only, c.directory_only);
        EXPECT_EQ(p.name_only, c.name_only);
    }
}

TEST_F(exclude_test, double_star_runs_the_matcher_check_without_warning) {
    // Has to exist before the first pattern is compiled, or a warning printed while compiling
    // would be missed and the empty-text check would prove nothing.
    message_catcher catcher;
    make_exclude("*.c", 0);
    EXPECT_EQ(make_exclude("a/**", 0).match_flags, 0);
    EXPECT_EQ(make_exclude("b/**", 0).match_flags, 0);
    // This C library keeps '*' from crossing '/' under FNM_PATHNAME.
    EXPECT_EQ(message_catcher::text(MSG_ERROR), "");
}

// One decision. patterns stays empty where a test has already filled the session, and excluded is
// 0 both for a name that an include matches and for one that nothing matches.
struct decide_case {
    std::vector<pattern_text> patterns;  // added in order to session
    const char* name;
    bool is_dir;
    int excluded;
};

TEST_F(exclude_test, is_excluded_decides_by_the_first_match) {
    const decide_case cases[] = {
        {{{"*.c", 1}, {"*", 0}}, "x.c", false, 0},
        {{{"*.c", 1}, {"*", 0}}, "x.h", false, 1},
        {{{"foo/", 0}}, "foo", true, 1},
        {{{"foo/", 0}}, "foo", false, 0},
        {{{"foo/", 0}}, "a/foo", true, 1},
        {{{"*.o", 0}}, "dir/sub/x.o", false, 1},
        {{{"sub/*.o", 0}}, "sub/x.o", false, 1},
        {{{"sub/*.o", 0}}, "dir/sub/x.o", false, 0},
        {{{"sub/x.o", 0}}, "sub/x.o", false, 1},
        {{{"sub/x.o", 0}}, "dir/sub/x.o", false, 1},
        {{{"sub/x.o", 0}}, "dirsub/x.o", false, 0},
        {{{"/x.o", 0}}, "x.o", false, 1},
        {{{"/x.o", 0}}, "dir/x.o", false, 0},
        {{{"/dir/*.o", 0}}, "dir/x.o", false, 1},
        {{{"dir/**/x", 0}}, "dir/a/b/x", false, 1},
        {{{"dir/*/x", 0}}, "dir/a/b/x", false, 0},
        {{{"dir/**/x*", 0}}, "dir/a/xy/z", false, 1},
        {{{"x/a?b", 0}}, "x/a/b", false, 0},
        {{{"x/a?b", 0}}, "x/acb", false, 1},
        {{{"x/[/]b", 0}}, "x//b", false, 0},
        {{{"- +x", 1}}, "+x", false, 1},
        {{{"+ -x", 0}, {"*", 0}}, "-x", false, 0},
        {{{"+ -x", 0}, {"*", 0}}, "y", false, 1},
        {{{"/", 0}}, "a", false, 0},
        {{{"/", 0}}, "a/b", true, 0},
        {{{"*", 0}}, ".", true, 0},
        {{{"*", 0}}, ".profile", false, 1},
        {{{"*.C", 0}}, "x.c", false, 0},
        {{{"[[:digit:]]*", 0}}, "1x", false, 1},
        {{{"[[:digit:]]*", 0}}, "x1", false, 0},
        {{{"[!a]", 0}}, "a", false, 0},
        {{{"[!a]", 0}}, "b", false, 1},
        {{{"\\*", 0}}, "*", false, 1},
        {{{"\\*", 0}}, "x", false, 0},
        {{{"core", 0}}, "core", false, 1},
        {{{"core", 0}}, "score", false, 0},
        {{{"", 0}}, "x", false, 0},
        {{}, "anything", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " +
                     (c.patterns.empty() ? "" : c.patterns[0].text));
        // All cases share one session, and the first match decides, so patterns left from the
        // previous case would answer ahead of the new ones.
        add_exclude_to("!", &session, 0);
        for (const auto& p : c.patterns) add_exclude_to(p.text, &session, p.include);
        // The mode holds just the file type, which is what separates "foo/" on a directory (1)
        // from "foo/" on a regular file (0). The null directory list leaves the answer to session
        // alone.
        EXPECT_EQ(is_excluded_by(c.name, nullptr, c.is_dir ? S_IFDIR : S_IFREG), c.excluded);
    }
}

// Patterns of every kind, numbered and cycled through to fill large lists.
const pattern_text PATTERN_KINDS[] = {
    {"*.o%d", 0}, {"+ keep%d*", 0}, {"dir%d/", 0}, {"/top%d", 0}, {"a/b/c%d", 0}, {"x?[yz]%d", 1},
};

// Picks the kind by i % 6 and puts i in its text: 8 gives kind 2, "dir8/". The kind's text is used
// as the format, so each one must hold exactly one %d and no other percent sign.
std::string numbered_pattern(int i) {
    char text[64];
    snprintf(text, sizeof text, PATTERN_KINDS[i % 6].text, i);
    return text;
}

// Must pick the kind exactly as numbered_pattern does. It returns the flag passed in, not the
// outcome: kind 1 returns 0 here yet compiles to an include through its "+ ".
int numbered_include(int i) {
    return PATTERN_KINDS[i % 6].include;
}

// Patterns of list, sampled across every kind, compared with a fresh compile
// of their text (with the include flag of a pattern file, when it is 0 or 1).
void expect_numbered(const exclude_list& list, int n, int file_include = -1) {
    // A failed ASSERT leaves only this helper, not the test that called it; it keeps the loop
    // below from indexing past the end of a short list.
    ASSERT_EQ(exclude_count(list), n);
    // 9973 leaves a remainder of 1 when divided by 6, so successive samples step through the kinds
    // in turn: 0, 9973 and 19946 are kinds 0, 1 and 2. With 200000 patterns that makes 21 samples,
    // the last at 199460.
    for (int i = 0; i < n; i += 9973) {
        SCOPED_TRACE(i);
        // A pattern file has one flag for all its lines, so kind 5, an include when added singly,
        // is an exclude when read with flag 0. Kind 1 stays an include in both cases.
        const int include = file_include >= 0 ? file_include : numbered_include(i);
        const exclude_pattern want = make_exclude(numbered_pattern(i).c_str(), include);
        EXPECT_EQ(list[i].pattern, want.pattern);
        EXPECT_EQ(list[i].include, want.include);
        EXPECT_EQ(list[i].directory_only, want.directory_only);
    }
}

// A large list keeps every pattern in order and decides as the first match
// says, wherever in the list that match is; building it costs a number of
// slots linear in its patterns (the list was once walked and copied on
// every addition: some 2 * 10^10 steps for this one).
TEST_F(exclude_test, large_lists_are_built_in_linear_steps_and_decide_alike) {
    constexpr int n = 200000;
    for (int i = 0; i < n; ++i)
        add_exclude_to(numbered_pattern(i).c_str(), &session, numbered_include(i));
    // A count of zero would pass the upper bound without having measured anything.
    EXPECT_GT(session.steps(), uint64_t{0});
    // The bound is 800000 slots for 200000 patterns. It is read before "xa*" is added and before
    // any decision, so that it covers the building alone.
    EXPECT_LT(session.steps(), uint64_t{4} * n);
    expect_numbered(session, n);
    // Goes in last and overlaps the includes of kind 5. "xay199997" meets "x?[yz]199997" first and
    // stays in, while "xayz" gets past all the numbered patterns and is excluded here.
    add_exclude_to("xa*", &session, 0);
    // "xa/b/c199996" shows both limits of tail matching: "a/b/c199996" is preceded by 'x' and not
    // by a slash, and "xa*" is held against "c199996" only, so nothing excludes it.
    const decide_case cases[] = {
        {{}, "sub/x.o0", false, 1},       // the first pattern
        {{}, "keep1.o199998", false, 0},  // an early include before a late exclude
        {{}, "sub/x.o199998", false, 1},  // that late exclude
        {{}, "dir2", true, 1},            // directories only
        {{}, "dir2", false, 0},          {{}, "top3", false, 1},           // anchored
        {{}, "sub/top3", false, 0},      {{}, "x/a/b/c199996", false, 1},  // a tail at a slash
        {{}, "xa/b/c199996", false, 0},  {{}, "xay199997", false, 0},  // an include near the end
        {{}, "xayz", false, 1},  // the pattern after all of them
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.is_dir ? " (directory)" : ""));
        EXPECT_EQ(is_excluded_by(c.name, nullptr, c.is_dir ? S_IFDIR : S_IFREG), c.excluded);
    }
}

// The same from a pattern file, with lists growing side by side: each keeps
// its own patterns and order, and a "!" in the file still clears what came
// before it.
TEST_F(exclude_test, pattern_files_and_lists_built_side_by_side_stay_apart) {
    test_util::scoped_temp_dir tmp;
    const std::string path = tmp / "many";
    constexpr int n = 200000;
    {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The "!" has to remove "dropped" from this file as well as "before", which is in the list
        // already. If either survived, the count would be above n and every index would be
        // shifted.
        fputs("dropped\n!\n", f);
        for (int i = 0; i < n; ++i) fprintf(f, "%s\n", numbered_pattern(i).c_str());
        // Closing flushes the buffered lines; the loader opens the file by name and would
        // otherwise find it cut short.
        fclose(f);
    }
    add_exclude_to("before", &session, 0);
    // The third argument makes an unreadable file end the process, and the last is the include
    // flag for lines without a prefix.
    load_exclude_file(path.c_str(), &session, 1, 0);
    // The "!" in the file emptied the list and its count with it.
    EXPECT_GT(session.steps(), uint64_t{0});
    EXPECT_LT(session.steps(), uint64_t{4} * n);
    expect_numbered(session, n, 0);

    exclude_list local = nullptr;
    // The additions alternate between the two lists so that any storage or end position they
    // shared would put a pattern in the wrong one.
    for (int i = 0; i < 1000; ++i) {
        add_exclude_to(("local" + std::to_string(i)).c_str(), &local, 0);
        add_exclude_to(("global" + std::to_string(i)).c_str(), &session, 1);
    }
    ASSERT_EQ(exclude_count(local), 1000);
    ASSERT_EQ(exclude_count(session), n + 1000);
    // Steps of 111 run from 0 to exactly 999, so the first and the last addition are both among
    // the ten samples.
    for (int i = 0; i < 1000; i += 111) {
        EXPECT_EQ(local[i].pattern, "local" + std::to_string(i));
        EXPECT_EQ(session[n + i].pattern, "global" + std::to_string(i));
    }
    // No pattern in session matches "local999", so the 1 can only come from local; the next line
    // asks again without local and gets 0.
    EXPECT_EQ(is_excluded_by("local999", local, S_IFREG), 1);
    EXPECT_EQ(is_excluded_by("local999", nullptr, S_IFREG), 0);
    add_exclude_to("!", &local, 0);
    EXPECT_EQ(local, nullptr);
}

TEST_F(exclude_test, caret_negates_brackets_unless_posixly_correct) {
    add_exclude_to("[^a]", &session, 0);
    // With the variable set, "[^a]" is a set holding '^' and 'a', and both answers below would be
    // reversed. Unsetting it here is no remedy if the C library has read it already.
    if (getenv("POSIXLY_CORRECT")) GTEST_SKIP() << "POSIXLY_CORRECT is set for the whole run";
    EXPECT_EQ(is_excluded_by("b", nullptr, S_IFREG), 1);
    EXPECT_EQ(is_excluded_by("a", nullptr, S_IFREG), 0);
}

TEST(exclude_death_test, posixly_correct_turns_caret_into_a_plain_character) {
    // The C library reads the variable once per process: run in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test binary again for the child, so setenv comes before that
    // process first matches anything and leaves this one's environment alone. As a plain set,
    // "[^a]" takes "a" and refuses "b"; the child exits with 0 only if both hold.
    EXPECT_EXIT(
        {
            setenv("POSIXLY_CORRECT", "1", 1);
            int a = wildcard_match("[^a]", "a", 0);
            int b = wildcard_match("[^a]", "b", 0);
            _exit(a == 1 && b == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(exclude_test, dir_list_is_asked_after_the_global_list) {
    exclude_list local = nullptr;
    add_exclude_to("tmp", &local, 0);
    add_exclude_to("keep*", &local, 0);
    EXPECT_EQ(is_excluded_by("a/tmp", local, S_IFREG), 1);
    EXPECT_EQ(is_excluded_by("a/other", local, S_IFREG), 0);
    // An include in session settles the name before local is asked, so "keep.me" stays in although
    // "keep*" in local would exclude it. "keep.you" matches nothing in session and falls through
    // to local.
    add_exclude_to("+ keep.me", &session, 0);
    EXPECT_EQ(is_excluded_by("keep.me", local, S_IFREG), 0);
    EXPECT_EQ(is_excluded_by("keep.you", local, S_IFREG), 1);
    add_exclude_to("!", &local, 0);
    EXPECT_EQ(local, nullptr);
}

// The walk saves the list of a directory, empties it for a subdirectory,
// fills and clears it there, and restores the saved one: the copy keeps its
// own patterns through all of that.
TEST_F(exclude_test, a_saved_list_outlives_the_changes_to_the_original) {
    exclude_list list = nullptr;
    EXPECT_FALSE(list);
    add_exclude_to("outer*", &list, 0);
    add_exclude_to("+ outer.keep", &list, 0);
    ASSERT_TRUE(list);
    // The copy has to stay at these two patterns whatever is done to list afterwards, whether it
    // is emptied, refilled, cleared with "!" or extended.
    const exclude_list saved = list;

    list = nullptr;
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(is_excluded_by("outer.c", list, S_IFREG), 0);
    add_exclude_to("inner", &list, 0);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"- inner"}));
    add_exclude_to("!", &list, 0);
    EXPECT_EQ(list, nullptr);

    list = saved;
    EXPECT_EQ(texts(list), (std::vector<std::string>{"- outer*", "+ outer.keep"}));
    EXPECT_EQ(is_excluded_by("outer.c", list, S_IFREG), 1);
    EXPECT_EQ(is_excluded_by("inner", list, S_IFREG), 0);
    // After the restore both variables hold the same patterns, which is where a shared list would
    // show: adding to one must leave the other at 2.
    add_exclude_to("more", &list, 0);
    EXPECT_EQ(exclude_count(saved), 2);
}

TEST_F(exclude_test, decisions_are_reported_at_verbosity_two) {
    message_catcher catcher;
    add_exclude_to("*.c", &session, 1);
    add_exclude_to("foo/", &session, 0);
    is_excluded_by("x.c", nullptr, S_IFREG, 1);
    // Checked before the calls at level 2, whose lines go to the same captured text.
    EXPECT_EQ(message_catcher::text(MSG_INFO), "");
    is_excluded_by("x.c", nullptr, S_IFREG, 2);
    is_excluded_by("a/foo", nullptr, S_IFDIR, 2);
    // Matches no pattern, so it must add no line: a decision is reported only when a pattern made
    // it.
    is_excluded_by("plain", nullptr, S_IFREG, 2);
    EXPECT_EQ(message_catcher::text(MSG_INFO),
              "including file x.c because of pattern *.c\n"
              "excluding directory a/foo because of pattern foo/\n");
}

TEST_F(exclude_test, adding_and_clearing_are_traced_at_verbosity_three) {
    message_catcher catcher;
    // At verbosity 2 the addition is silent, which is why the expected text starts with the second
    // pattern.
    add_exclude_to("a", &session, 0, 2);
    // The trace shows the arguments as given, not the compiled result: "+ a" passed with flag 0 is
    // reported as "+ a,exclude" although it becomes an include.
    add_exclude_to("+ a", &session, 0, 3);
    add_exclude_to("b", &session, 1, 3);
    add_exclude_to("!", &session, 0, 3);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(message_catcher::text(MSG_INFO),
              "add_exclude(+ a,exclude)\nadd_exclude(b,include)\nclearing exclude list\n");
}

TEST_F(exclude_test, bang_on_the_command_line_clears_what_came_before) {
    add_exclude_to("a", &session, 0);
    add_exclude_to("b", &session, 1);
    // Drops includes and excludes alike and is not stored itself, so "c" is the only pattern left.
    add_exclude_to("!", &session, 0);
    add_exclude_to("c", &session, 0);
    EXPECT_EQ(texts(session), (std::vector<std::string>{"- c"}));
}

TEST_F(exclude_test, pattern_file_lines_are_whole_patterns) {
    test_util::scoped_temp_dir dir;
    // A line longer than MAX_PATH_CHARS is not dropped but read in pieces: this one comes back as
    // a pattern of MAX_PATH_CHARS characters and a second one of the remaining 42.
    std::string long_line(MAX_PATH_CHARS + 42, 'x');
    test_util::write_file(
        dir / "pats",
        "a\n# comment\n;other comment\n\nfoo bar\n+ inc\n- exc\r\nwin\r\n" + long_line + "\n");
    add_exclude_to("before", &session, 0);
    // Empty lines and lines starting with '#' or ';' add nothing, a space inside a line belongs to
    // the pattern, and the '\r' of a CRLF ending is removed.
    load_exclude_file((dir / "pats").c_str(), &session, 1, 0);
    EXPECT_EQ(texts(session),
              (std::vector<std::string>{"- before", "- a", "- foo bar", "+ inc", "- exc", "- win",
                                        "- " + std::string(MAX_PATH_CHARS, 'x'),
                                        "- " + std::string(42, 'x')}));
}

// Pattern files are UTF-8: their names are taken byte for byte, and a
// byte-order mark before the first line is dropped (only there).
TEST_F(exclude_test, pattern_files_are_utf8_with_an_optional_byte_order_mark) {
    const std::string bom = "\xEF\xBB\xBF";
    // Some literals below are split in two because a hex escape takes every hex digit that
    // follows: "\xA9" directly before "bit" would swallow the 'b'.
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> patterns;
    } cases[] = {
        {"mark before a pattern",
         bom + "h\xC3\xA9"
               "bit\n*.txt\n",
         {"- h\xC3\xA9"
          "bit",
          "- *.txt"}},
        {"mark before a comment", bom + "# note\n\xE6\x8A\xA5*\n", {"- \xE6\x8A\xA5*"}},
        {"mark alone on the first line", bom + "\r\nx\n", {"- x"}},
        {"mark before an include", bom + "+ keep\n", {"+ keep"}},
        {"mark on a later line is a name", "a\n" + bom + "b\n", {"- a", "- " + bom + "b"}},
        {"no mark", "\xF0\x9F\x98\x80\n", {"- \xF0\x9F\x98\x80"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The loader adds to the list it is given, so each case has to start from an empty one.
        session = nullptr;
        test_util::scoped_temp_dir dir;
        test_util::write_file(dir / "pats", c.text);
        load_exclude_file((dir / "pats").c_str(), &session, 1, 0);
        EXPECT_EQ(texts(session), c.patterns);
    }
}

TEST_F(exclude_test, bang_in_a_pattern_file_drops_the_earlier_patterns_too) {
    test_util::scoped_temp_dir dir;
    test_util::write_file(dir / "pats", "a\n!\nb\n");
    add_exclude_to("before", &session, 0);
    // The file is read with include flag 1, so the bare line "b" becomes "+ b". "before" and "a"
    // both stand ahead of the "!" and are gone.
    load_exclude_file((dir / "pats").c_str(), &session, 1, 1);
    EXPECT_EQ(texts(session), (std::vector<std::string>{"+ b"}));
}

TEST_F(exclude_test, missing_pattern_file_without_fatal_flag_changes_nothing) {
    message_catcher catcher;
    add_exclude_to("keep", &session, 0);
    // Without the fatal flag an unreadable file hands back the patterns of the list passed in, and
    // no message is printed.
    exclude_list list = read_exclude_file("/nonexistent/dir/pats", session, 0, 0);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"- keep"}));
    // A null or empty name counts as no file at all, so even with the fatal flag set nothing is
    // opened and the process goes on.
    load_exclude_file(nullptr, &session, 1, 0);
    load_exclude_file("", &session, 1, 0);
    EXPECT_EQ(exclude_count(session), 1);
    EXPECT_TRUE(message_catcher::messages().empty());
}

TEST(exclude_death_test, missing_pattern_file_with_fatal_flag_ends_with_code_11) {
    exclude_list session;
    // The wording follows the include flag: 1 reports an "include file", and 0 in the second check
    // an "exclude file". Both end with the same code.
    EXPECT_EXIT(load_exclude_file("/nonexistent/dir/pats", &session, 1, 1),
                ::testing::ExitedWithCode(11),
                "failed to open include file /nonexistent/dir/pats: No such file or directory\n"
                ".*error in file IO \\(code 11\\) at exclude\\(");
    EXPECT_EXIT(load_exclude_file("/nonexistent/dir/pats", &session, 1, 0),
                ::testing::ExitedWithCode(11), "failed to open exclude file /nonexistent/dir/pats");
}

TEST_F(exclude_test, dash_reads_patterns_from_standard_input) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const std::string data = "one\n+ two\n";
    // The few bytes fit in the pipe's buffer, so the write returns although nobody is reading yet.
    ASSERT_EQ(write(pipe_fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // With the write end still open the reader would never see end of file, and the load below
    // would hang.
    close(pipe_fds[1]);
    // Keeps the real standard input so that it can be put back for the tests that follow.
    int saved = dup(0);
    dup2(pipe_fds[0], 0);
    close(pipe_fds[0]);
    // The end-of-file mark stays on the stdin stream when the descriptor beneath it changes. It is
    // cleared here so the pipe gets read, and again after the restore so that the pipe's end is
    // not left behind.
    clearerr(stdin);
    load_exclude_file("-", &session, 1, 0);
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    EXPECT_EQ(texts(session), (std::vector<std::string>{"- one", "+ two"}));
}

TEST_F(exclude_test, next_pattern_word_splits_on_white_space) {
    struct word_case {
        const char* text;
        std::vector<std::string> words;
    };
    // A "+ " or "- " at the start of a word stays joined to the word after it, so "+ a.c b" is two
    // words and not three. Without the space, "-x" is an ordinary word.
    const word_case cases[] = {
        {"  a  b\tc\n", {"a", "b", "c"}},
        {"+ a.c b", {"+ a.c", "b"}},
        {"- x\vy\fz\r", {"- x", "y", "z"}},
        {"-x +y", {"-x", "+y"}},
        {"", {}},
        {" \t ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The splitter works through a char* cursor, so each case runs on a writable copy and not
        // on the literal.
        std::string copy = c.text;
        char* cursor = copy.data();
        std::vector<std::string> got;
        while (char* w = next_pattern_word(&cursor)) got.emplace_back(w);
        EXPECT_EQ(got, c.words);
    }
}

TEST_F(exclude_test, add_exclude_line_adds_words_as_excludes) {
    add_exclude_line("foo bar", &session);
    // The flag is always exclude here, so a word becomes an include only through its own "+ ".
    // Null and empty lines add nothing.
    add_exclude_line("+ a.c b", &session);
    add_exclude_line(nullptr, &session);
    add_exclude_line("", &session);
    EXPECT_EQ(texts(session), (std::vector<std::string>{"- foo", "- bar", "+ a.c", "- b"}));
}

TEST_F(exclude_test, cvs_defaults_then_home_file_then_cvsignore) {
    test_util::scoped_temp_dir home;
    test_util::write_file(home / ".cvsignore", "foo bar\n#c\n");
    // Copied into a string because the setenv below may invalidate the pointer getenv returns. An
    // unset HOME is kept as an empty string, which the end of the test turns back into unset.
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    setenv("CVSIGNORE", "p q", 1);
    add_cvs_defaults(&session);
    std::vector<std::string> got = texts(session);
    // 29 built-in patterns, one from the home file and two from CVSIGNORE. The file is read by
    // lines, so "foo bar" is one pattern, while the variable is split into words, so "p q" is two.
    // The assertion also guards the indexing below.
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[0], "- RCS/");
    EXPECT_EQ(got[3], "- .svn/");
    EXPECT_EQ(got[14], "- , *");
    EXPECT_EQ(got[28], "- core");
    EXPECT_EQ(got[29], "- foo bar");
    EXPECT_EQ(got[30], "- p");
    EXPECT_EQ(got[31], "- q");
    EXPECT_EQ(is_excluded_by("src/x.o", nullptr, S_IFREG), 1);
    EXPECT_EQ(is_excluded_by("CVS", nullptr, S_IFDIR), 1);
    EXPECT_EQ(is_excluded_by("CVS", nullptr, S_IFREG), 0);

    // A HOME too long for the path buffer is not read; an unset CVSIGNORE adds nothing.
    add_exclude_to("!", &session, 0);
    setenv("HOME", (std::string(247, 'h')).c_str(), 1);
    unsetenv("CVSIGNORE");
    add_cvs_defaults(&session);
    // Just the built-in patterns, the same 29 that filled places 0 to 28 above.
    EXPECT_EQ(exclude_count(session), 29);
    if (old_home.empty())
        unsetenv("HOME");
    else
        setenv("HOME", old_home.c_str(), 1);
}

TEST_F(exclude_test, send_excludes_wire_form) {
    filelist_test::wire w;
    add_exclude_to("x/", &session, 1);
    add_exclude_to("*.tmp", &session, 0);
    // An empty pattern must not be sent: its length of 0 is the mark that ends the list, and the
    // peer would stop reading there.
    add_exclude_to("", &session, 0);
    add_exclude_to(std::string(MAX_PATH_CHARS + 42, 'L').c_str(), &session, 0);
    send_excludes(w.io(), session);
    // Each pattern travels as a 32-bit length and its bytes. An include carries "+ " inside the
    // counted bytes, so "x/" goes as 4 bytes; an exclude goes bare, and the long one is cut to
    // MAX_PATH_CHARS.
    EXPECT_EQ(w.take(), le32(4) + "+ x/" + le32(5) + "*.tmp" + le32(MAX_PATH_CHARS) +
                            std::string(MAX_PATH_CHARS, 'L') + le32(0));
    add_exclude_to("!", &session, 0);
    send_excludes(w.io(), session);
    EXPECT_EQ(w.take(), le32(0));
}

TEST(exclude_death_test, include_pattern_to_a_peer_before_19_ends_with_code_4) {
    filelist_test::reset_state();
    exclude_list session;
    add_exclude_to("*.c", &session, 1);
    // The argument is the peer's protocol version, one below the first that takes include
    // patterns.
    filelist_test::wire w(18);
    EXPECT_EXIT(send_excludes(w.io(), session), ::testing::ExitedWithCode(4),
                "remote dorva does not support include syntax - aborting\n"
                ".*requested action not supported \\(code 4\\) at exclude\\(");
    filelist_test::reset_state();
}

TEST_F(exclude_test, receive_excludes_reads_back_what_was_sent) {
    filelist_test::wire w;
    add_exclude_to("keep/", &session, 1);
    add_exclude_to("*.tmp", &session, 0);
    add_exclude_to("/top", &session, 0);
    send_excludes(w.io(), session);
    std::string bytes = w.take();
    std::vector<std::string> sent = texts(session);
    // Emptied so that the comparison at the end can only succeed with patterns that came back over
    // the wire.
    add_exclude_to("!", &session, 0);
    w.feed(bytes);
    receive_excludes(w.io(), &session);
    EXPECT_EQ(texts(session), sent);
}

// The peer takes at most so many patterns and so many bytes of them; one
// more ends the session with code 12 and a message naming the limit.
TEST(exclude_death_test, receive_excludes_stops_past_its_limits) {
    struct limit_case {
        const char* title;
        std::vector<std::string> patterns;
        // The number of patterns, then their total bytes. A "+ " prefix counts as bytes: "abcde"
        // and "+ fgh" make exactly 10, and "i" is the eleventh. The number is of patterns
        // received, not held, so "!" uses up one of the three although it empties the list.
        exclude_limits limits;
        const char* refusal;  // null: accepted
    };
    const limit_case cases[] = {
        {"as many patterns as allowed", {"a", "b", "c"}, {3, 100}, nullptr},
        {"one pattern more",
         {"a", "b", "c", "d"},
         {3, 100},
         "exclude list has more than 3 patterns\n"},
        {"a clear counts as a pattern", {"a", "!", "c", "d"}, {3, 100}, "more than 3 patterns"},
        {"exactly the bytes allowed", {"abcde", "+ fgh"}, {10, 10}, nullptr},
        {"one byte more",
         {"abcde", "+ fgh", "i"},
         {10, 10},
         "exclude list has more than 10 bytes of patterns\n"},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.title);
        filelist_test::reset_state();
        exclude_list session;
        std::string bytes;
        for (const std::string& p : c.patterns) bytes += le32(static_cast<int32_t>(p.size())) + p;
        bytes += le32(0);
        filelist_test::wire w;
        w.feed(bytes);
        // A refusal ends the process, so it runs in a child; an accepted list is read here, where
        // its count can be checked. No accepted case contains "!", so the count equals the number
        // sent.
        if (c.refusal) {
            EXPECT_EXIT(receive_excludes(w.io(), &session, c.limits), ::testing::ExitedWithCode(12),
                        c.refusal);
        } else {
            receive_excludes(w.io(), &session, c.limits);
            EXPECT_EQ(exclude_count(session), static_cast<int>(c.patterns.size()));
        }
    }
    filelist_test::reset_state();
}

TEST(exclude_death_test, receive_excludes_refuses_bad_lengths) {
    // A negative length, one just past a full MAX_PATH_CHARS pattern with a two-character prefix,
    // and the largest 32-bit value.
    for (int32_t bad : {-1, MAX_PATH_CHARS + 3, 0x7FFFFFFF}) {
        SCOPED_TRACE(bad);
        filelist_test::reset_state();
        exclude_list session;
        filelist_test::wire w;
        // Only the length is fed, with no bytes after it, so the refusal has to come from the
        // number itself before any pattern is read.
        w.feed(le32(bad));
        EXPECT_EXIT(receive_excludes(w.io(), &session), ::testing::ExitedWithCode(12),
                    "invalid exclude pattern length");
    }
}

}  // namespace
