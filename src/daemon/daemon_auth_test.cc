/*
 * Exercises the daemon's login checks against real files and fixed digests. Each file test builds
 * its own temporary directory, sets mode or owner explicitly, and then compares both the result
 * and the exact error text, so rewording a message in daemon_auth.cc breaks tests here. The tests
 * share no state and can run in any order; the ownership test runs only as root.
 */
#include "daemon/daemon_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "test_util.h"

namespace {

TEST(daemon_auth, challenges_are_fresh_base64) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string c = make_challenge();
        // 16 bytes are 128 bits; at 6 bits a character that takes 22 characters, and no "="
        // padding is expected.
        ASSERT_EQ(c.size(), 22u);
        EXPECT_EQ(
            c.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(daemon_auth, secrets_lookup) {
    test_util::scoped_temp_dir dir;
    std::string file = dir / "secrets";
    test_util::write_file(file, "# users\nalice:s3cret\r\n\nbob:with:colons\ncarol:\n");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    // The file covers the awkward lines: bob's password keeps its colons because only the first
    // one splits, carol's empty password still counts as found, "alic" must not match as a prefix
    // of alice, and "# users" is skipped as a comment.
    struct {
        const char* user;
        bool found;
        std::string password;
    } cases[] = {
        {"alice", true, "s3cret"}, {"bob", true, "with:colons"}, {"carol", true, ""},
        {"dave", false, ""},       {"alic", false, ""},          {"# users", false, ""},
    };
    for (const auto& c : cases) {
        std::string password, error;
        EXPECT_EQ(lookup_secret(file, c.user, &password, &error), c.found) << c.user;
        if (c.found) {
            EXPECT_EQ(password, c.password) << c.user;
        } else {
            EXPECT_EQ(error, "no secret for this user in " + file);
        }
    }
}

TEST(daemon_auth, unsafe_secrets_files_are_refused) {
    test_util::scoped_temp_dir dir;
    std::string file = dir / "secrets";
    test_util::write_file(file, "alice:s3cret\n");
    const std::string others = " is accessible by others: refused";
    const std::string group = " is accessible by its group: refused";
    // Only read and write bits matter: 0610 and 0601 give others nothing but execute permission
    // and pass.
    struct {
        mode_t mode;
        bool ok;
        std::string why;
    } modes[] = {{0600, true, ""},      {0400, true, ""},     {0700, true, ""},
                 {0610, true, ""},      {0601, true, ""},     {0640, false, group},
                 {0660, false, group},  {0620, false, group}, {0604, false, others},
                 {0644, false, others}, {0602, false, others}};
    for (const auto& m : modes) {
        ASSERT_EQ(chmod(file.c_str(), m.mode), 0);
        std::string password, error;
        EXPECT_EQ(lookup_secret(file, "alice", &password, &error), m.ok) << std::oct << m.mode;
        std::string check_error;
        EXPECT_EQ(check_secrets_file(file, &check_error), m.ok) << std::oct << m.mode;
        // Both functions must give the same verdict and text, so a file accepted by the check is
        // not refused for its mode at login.
        EXPECT_EQ(check_error, error) << std::oct << m.mode;
        if (!m.ok) {
            EXPECT_EQ(error, "secrets file " + file + m.why) << std::oct << m.mode;
            EXPECT_EQ(password, "");
        }
    }
    std::string password, error;
    EXPECT_FALSE(lookup_secret(dir / "missing", "alice", &password, &error));
    EXPECT_EQ(error,
              "cannot open secrets file " + (dir / "missing") + ": No such file or directory");
    // Opening a directory read-only succeeds, so the refusal has to come from the file type check
    // after fstat.
    EXPECT_FALSE(lookup_secret(dir.path(), "alice", &password, &error));
    EXPECT_FALSE(check_secrets_file(dir.path(), &error));
    EXPECT_EQ(error, "secrets file " + dir.path() + " is not a regular file");
}

// A file another user owns could be changed behind the daemon's back.
TEST(daemon_auth, secrets_file_of_another_user_is_refused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    test_util::scoped_temp_dir dir;
    std::string file = dir / "secrets";
    test_util::write_file(file, "alice:s3cret\n");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    std::string error;
    EXPECT_TRUE(check_secrets_file(file, &error)) << error;
    // The mode stays 0600 and root can still open the file, which leaves the owner as the only
    // reason for a refusal.
    ASSERT_EQ(chown(file.c_str(), 4321, 4321), 0);
    EXPECT_FALSE(check_secrets_file(file, &error));
    EXPECT_EQ(error, "secrets file " + file +
                         " is owned by uid 4321, neither root nor the daemon's user: refused");
    std::string password;
    EXPECT_FALSE(lookup_secret(file, "alice", &password, &error));
    EXPECT_EQ(password, "");
}

TEST(daemon_auth, digest_comparison) {
    EXPECT_TRUE(digest_matches("C4+i6lLw1qtuPi3Jo2QOlA", "C4+i6lLw1qtuPi3Jo2QOlA"));
    EXPECT_FALSE(digest_matches("C4+i6lLw1qtuPi3Jo2QOlA", "C4+i6lLw1qtuPi3Jo2QOlB"));
    EXPECT_FALSE(digest_matches("C4+i6lLw1qtuPi3Jo2QOlA", "D4+i6lLw1qtuPi3Jo2QOlA"));
    EXPECT_FALSE(digest_matches("C4+i6lLw1qtuPi3Jo2QOlA", "C4+i6lLw1qtuPi3Jo2QOl"));
    // The loop in digest_matches stops at the expected length, so only the size comparison catches
    // an extra character at the end.
    EXPECT_FALSE(digest_matches("C4+i6lLw1qtuPi3Jo2QOlA", "C4+i6lLw1qtuPi3Jo2QOlAx"));
    EXPECT_FALSE(digest_matches("C4+i6lLw1qtuPi3Jo2QOlA", ""));
}

TEST(daemon_auth, delay_grows_with_recent_failures) {
    // The index is the number of recent failures: 3 gives 1 << 3 = 8, and from 4 on the delay
    // stays at 16.
    const int expected[] = {1, 2, 4, 8, 16, 16, 16};
    for (int n = 0; n < 7; ++n) EXPECT_EQ(auth_failure_delay(n), expected[n]) << n;
}

}  // namespace
