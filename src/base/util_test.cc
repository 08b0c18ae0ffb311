/*
 * Checks the shared routines through their visible results: returned texts and numbers, captured
 * output, errno, exit code, and files reached by relative names. The directory tests work on two
 * pieces of process-wide state, the real working directory and current_dir, which push_dir and
 * pop_dir are expected to move together. A fixture puts both back after each of those tests. Where
 * a test moves by hand, it calls chdir and then writes the same path into current_dir, because
 * push_dir appends relative names to that text without asking the system.
 */
#include "base/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/posix_win32.h"
#include "test_util.h"

namespace {

// clean_path edits in place, so the literal is first copied into a writable buffer of the size
// callers use; the result is copied out again before that buffer goes.
std::string cleaned(const char* in) {
    char buf[PATH_BUFFER_SIZE];
    snprintf(buf, sizeof buf, "%s", in);
    clean_path(buf);
    return buf;
}

TEST(clean_path_test, cases) {
    // "./a/./b//c/" becomes "./a/b//c/", "./a/b/c/", "a/b/c/" and "a/b/c" within one pass, while
    // "a///b" needs two, as a pass removes one doubled slash. "a/." stays because "/./" needs its
    // second slash, and "//" stops at "/" because a text of length one keeps its slash.
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"./a/./b//c/", "a/b/c"},
        {"//", "/"},
        {"a/.", "a/."},
        {".", "."},
        {"/", "/"},
        {"./", ""},
        {"a/../b", "a/../b"},
        {"a///b", "a/b"},
        {"/./././x", "/x"},
        {"././a", "a"},
        {"a//", "a"},
        {"", ""},
        {"/home/u/./sub/", "/home/u/sub"},
        {"a/./b", "a/b"},
        {"ab/", "ab"},
        {"/a/b.c/.d", "/a/b.c/.d"},
        {"../x", "../x"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleaned(c.in), c.want) << c.in;
    clean_path(nullptr);  // a null path is accepted and left alone
}

// Runs a push_dir test from a known directory and returns to where the
// test binary started, whatever the test did.
class push_dir_test : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(start_, sizeof start_), nullptr);
        push_dir(nullptr, 0);  // fills current_dir on first use
        snprintf(saved_, sizeof saved_, "%s", current_dir);
    }
    // Goes back with chdir and a plain copy, not pop_dir, so it does not depend on which pushes
    // the test completed.
    void TearDown() override {
        ASSERT_EQ(chdir(start_), 0);
        snprintf(current_dir, PATH_BUFFER_SIZE, "%s", saved_);
    }
    char start_[4096];
    char saved_[PATH_BUFFER_SIZE];
};

TEST_F(push_dir_test, null_only_records_the_start_directory) {
    EXPECT_EQ(push_dir(nullptr, 1), nullptr);
    EXPECT_STREQ(current_dir, saved_);
}

TEST_F(push_dir_test, relative_directories_are_appended_unresolved) {
    test_util::scoped_temp_dir tmp;
    test_util::write_file(tmp / "sub/x/f", "");
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    snprintf(current_dir, PATH_BUFFER_SIZE, "%s", tmp.path().c_str());

    char* prev = push_dir("sub", 1);
    ASSERT_NE(prev, nullptr);
    EXPECT_EQ(std::string(prev), tmp.path());
    EXPECT_EQ(std::string(current_dir), tmp.path() + "/sub");
    // The working directory really changed.
    EXPECT_EQ(access("x/f", F_OK), 0);

    // The join gives "/sub/../sub/./x/" after the temporary path; cleaning drops "/./" and the
    // last slash but keeps "..", since clean_path does not resolve parents.
    char* again = push_dir("../sub/./x/", 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again, current_dir);  // without save the buffer itself comes back
    EXPECT_EQ(std::string(current_dir), tmp.path() + "/sub/../sub/x");

    // The saved copy holds the full path from before the first push, so this one call undoes both
    // changes.
    EXPECT_EQ(pop_dir(prev), 0);
    EXPECT_EQ(std::string(current_dir), tmp.path());
    EXPECT_EQ(access("sub/x/f", F_OK), 0);
}

TEST_F(push_dir_test, absolute_directory_replaces_the_remembered_one) {
    test_util::scoped_temp_dir tmp;
    std::string with_slashes = tmp.path() + "//";
    char* prev = push_dir(with_slashes.c_str(), 1);
    ASSERT_NE(prev, nullptr);
    EXPECT_STREQ(prev, saved_);
    EXPECT_EQ(std::string(current_dir), tmp.path());
    EXPECT_EQ(pop_dir(prev), 0);
    EXPECT_STREQ(current_dir, saved_);
}

// Copies saved by nested pushes stay readable, each at its address, while
// the others are taken back in any order.
TEST_F(push_dir_test, saved_copies_are_taken_back_in_any_order) {
    test_util::scoped_temp_dir tmp;
    test_util::write_file(tmp / "a/b/f", "");
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    snprintf(current_dir, PATH_BUFFER_SIZE, "%s", tmp.path().c_str());

    char* outer = push_dir("a", 1);
    ASSERT_NE(outer, nullptr);
    char* inner = push_dir("b", 1);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(std::string(current_dir), tmp.path() + "/a/b");

    // Taken back out of order on purpose: the copy to drop is found by its address, so inner must
    // still read as the "a" directory afterwards.
    EXPECT_EQ(pop_dir(outer), 0);
    EXPECT_EQ(std::string(current_dir), tmp.path());
    EXPECT_EQ(std::string(inner), tmp.path() + "/a");
    EXPECT_EQ(pop_dir(inner), 0);
    EXPECT_EQ(std::string(current_dir), tmp.path() + "/a");
    EXPECT_EQ(access("b/f", F_OK), 0);
}

TEST_F(push_dir_test, failures_change_nothing) {
    test_util::scoped_temp_dir tmp;
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    snprintf(current_dir, PATH_BUFFER_SIZE, "%s", tmp.path().c_str());

    // The joined name fits, so it is the directory change that fails, before a copy is saved or
    // current_dir is written.
    EXPECT_EQ(push_dir("missing", 1), nullptr);
    EXPECT_EQ(std::string(current_dir), tmp.path());

    // A directory whose remembered name would not fit is refused before the
    // change, so the remembered name never names some other directory.
    const std::string rel = "dddddddddddddddddddddddddddddd";
    // The directory really exists below tmp, so a chdir to it would work and the refusal can come
    // only from the length check.
    test_util::write_file(tmp / (rel + "/f"), "");
    std::string remembered = tmp.path();
    // Each step adds two bytes and the loop ends once the joined length passes 4095, so it ends at
    // 4096 or 4097. The remembered text itself still fits its buffer uncut, and its "/e" parts
    // need not exist because the length is checked before any change.
    while (remembered.size() + 1 + rel.size() <= static_cast<size_t>(MAX_PATH_CHARS))
        remembered += "/e";
    snprintf(current_dir, PATH_BUFFER_SIZE, "%s", remembered.c_str());
    EXPECT_EQ(push_dir(rel.c_str(), 1), nullptr);
    EXPECT_EQ(std::string(current_dir), remembered);
    EXPECT_EQ(access(rel.c_str(), F_OK), 0);  // still in tmp
    snprintf(current_dir, PATH_BUFFER_SIZE, "%s", tmp.path().c_str());

    // pop_dir to a directory that vanished fails and keeps current_dir.
    test_util::write_file(tmp / "gone/f", "");
    char* prev = push_dir("gone", 1);
    ASSERT_NE(prev, nullptr);
    // Moves the process alone; current_dir goes on naming "gone", which is the text the failed
    // pop_dir must leave in place.
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    std::string before = current_dir;
    // A text push_dir did not hand out stays its owner's.
    std::string vanished = tmp.path() + "/gone";
    ASSERT_EQ(unlink((tmp.path() + "/gone/f").c_str()), 0);
    ASSERT_EQ(rmdir((tmp.path() + "/gone").c_str()), 0);
    // This text equals the remembered directory but lies at another address, so no saved copy is
    // released and prev stays valid for the call below.
    EXPECT_NE(pop_dir(vanished.data()), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(vanished, tmp.path() + "/gone");
    EXPECT_EQ(std::string(current_dir), before);
    EXPECT_EQ(pop_dir(prev), 0);
    EXPECT_EQ(std::string(current_dir), tmp.path());
}

TEST(show_command_line_test, quotes_words_with_unsafe_characters) {
    // The empty word counts as safe, since it has no byte outside the allowed set. It is printed
    // unquoted with its own space, hence the two spaces after dir/sub2.
    const char* words[] = {"ssh", "-l",       "bob", "a b",        "host:x",
                           "~u",  "dir/sub2", "",    "--x=y+z,@.", nullptr};
    testing::internal::CaptureStdout();
    show_command_line(words);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "opening connection using ssh -l bob \"a b\" \"host:x\" \"~u\" dir/sub2  "
              "--x=y+z,@. \n");
}

TEST(util_death_test, out_of_memory_exits_with_22) {
    // The function does not return, so it runs in a child process whose exit code and error output
    // are compared; the line number is matched loosely because it shifts with edits to util.cc.
    EXPECT_EXIT(fail_out_of_memory("do_cmd"), testing::ExitedWithCode(22),
                "^ERROR: out of memory in do_cmd\ndorva-up error: error allocating core memory "
                "buffers \\(code 22\\) at util\\([0-9]+\\)\n$");
}

TEST(format_timestamp_test, local_time_text) {
    const char* old = getenv("TZ");
    // Copied because setenv may invalidate the text getenv returned; afterwards old serves only to
    // tell an unset variable from an empty one.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_STREQ(format_timestamp(1053180189), "2003/05/17 14:03:09");
    EXPECT_STREQ(format_timestamp(0), "1970/01/01 00:00:00");
    // POSIX counts the offset as what is added to local time to reach UTC, so minus two puts local
    // time ahead: 14:03:09 becomes 16:03:09.
    setenv("TZ", "UTC-2", 1);  // two hours east of UTC
    tzset();
    EXPECT_STREQ(format_timestamp(1053180189), "2003/05/17 16:03:09");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(unsigned_strcmp_test, bytes_compare_as_unsigned) {
    struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"x\xc8", "x\x64", 1},  // 200 after 100
        {"abc", "abcd", -1},   {"abcd", "abc", 1}, {"same", "same", 0},
        {"", "", 0},           {"\x80", "a", 1},   {"B", "a", -1},
    };
    for (const auto& c : cases) {
        int r = unsigned_strcmp(c.a, c.b);
        // Only the sign is compared here, as the size depends on the bytes: "abc" against "abcd"
        // gives 0 - 100. With signed bytes, 0xc8 would be -56 and sort before 100.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(unsigned_strcmp("x\xc8", "x\x64"), 100);
}

TEST(lowercase_ascii_test, lowers_only_upper_case_letters) {
    // The last byte lies outside ASCII and must come through unchanged.
    char text[] = "MiXeD-09_Z\xc4";
    lowercase_ascii(text);
    EXPECT_STREQ(text, "mixed-09_z\xc4");
}

TEST(open_checked_test, double_leading_slash_and_errors) {
    test_util::scoped_temp_dir tmp;
    test_util::write_file(tmp / "f", "data");
    std::string doubled = "/" + (tmp / "f");
    int fd = open_checked(doubled.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // Zeroed and larger than the four bytes read, so the text is terminated for the comparison.
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "data");
    close(fd);

    errno = 0;
    EXPECT_EQ(open_checked((tmp / "missing").c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);

    // Only the low 16 bits of the mode reach open().
    mode_t old_mask = umask(0);
    fd = open_checked((tmp / "new").c_str(), O_WRONLY | O_CREAT, 0x10000 | 0640);
    umask(old_mask);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(do_fstat(fd, &st), 0);
    close(fd);
    // st_mode also carries the file type, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
