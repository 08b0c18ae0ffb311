/*
 * Checks, on real temporary directories, that names from a client are resolved only below the
 * destination root. A table covers the name check alone; the fixture then opens "dest" inside a
 * temporary directory, which leaves room beside it for targets that must stay untouched. Several
 * tests read errno straight after a failed call, because the invalid descriptor carries no cause.
 */
#include "peer/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "test_util.h"

namespace {

using test_util::scoped_temp_dir;

TEST(check_relative_name, accepts_and_refuses) {
    struct row {
        // A std::string, since a C string would end "a\0b" at its NUL and test the accepted name
        // "a" instead.
        std::string name;
        bool ok;
    };
    // "..a/b.." passes because only a component equal to ".." is refused, while "a/" fails on the
    // empty component after its slash.
    const row rows[] = {
        {"a", true},
        {".", true},
        {"a/b/c.txt", true},
        {"with space/\xe9t\xe9", true},
        {"..a/b..", true},
        {".hidden", true},
        {"", false},
        {"/etc/passwd", false},
        {"/", false},
        {"..", false},
        {"a/../b", false},
        {"a/..", false},
        {"../a", false},
        {"a//b", false},
        {"a/", false},
        {"./a", false},
        {"a/./b", false},
        {std::string("a\0b", 3), false},
    };
    for (const row& r : rows)
        EXPECT_EQ(check_relative_name(r.name) == nullptr, r.ok) << "name: " << r.name;
}

class dest_root_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((tmp / "dest").c_str(), 0755), 0);
        int err = 0;
        ASSERT_TRUE(dest_root::open(tmp / "dest", &root, &err)) << strerror(err);
    }
    scoped_temp_dir tmp;
    dest_root root;
};

TEST_F(dest_root_test, creates_missing_directories_when_asked) {
    std::string leaf;
    EXPECT_FALSE(root.open_parent("x/y/file", &leaf, false).valid());
    EXPECT_EQ(errno, ENOENT);
    unique_fd dir = root.open_parent("x/y/file", &leaf, true);
    ASSERT_TRUE(dir.valid());
    EXPECT_EQ(leaf, "file");
    struct stat st;
    ASSERT_EQ(stat((tmp / "dest/x/y").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // With create false this succeeds only because the earlier call made y as well as x; it did
    // not create "file" itself.
    EXPECT_TRUE(root.open_dir("x/y", false).valid());
}

TEST_F(dest_root_test, dot_is_the_root_itself) {
    std::string leaf;
    unique_fd dir = root.open_parent(".", &leaf, false);
    ASSERT_TRUE(dir.valid());
    EXPECT_EQ(leaf, ".");
    struct stat a, b;
    ASSERT_EQ(fstat(dir.get(), &a), 0);
    ASSERT_EQ(fstat(root.fd(), &b), 0);
    // The descriptor is a duplicate with its own number, so the inodes are compared instead.
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(dest_root_test, refuses_bad_names_without_touching_anything) {
    std::string leaf;
    // create is true below so that a name slipping past the check would leave a trace, such as
    // "escape" beside dest.
    for (const char* name : {"../escape/f", "/abs/f", "a//f", ""}) {
        EXPECT_FALSE(root.open_parent(name, &leaf, true).valid()) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    struct stat st;
    EXPECT_NE(stat((tmp / "escape").c_str(), &st), 0);
}

// A symbolic link in the destination that points outside must never be
// followed, neither as a directory on the way nor as the leaf.
TEST_F(dest_root_test, never_follows_links_out_of_the_destination) {
    ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0755), 0);
    test_util::write_file(tmp / "outside/secret", "keep");
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "dest/link").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "outside/secret").c_str(), (tmp / "dest/leaflink").c_str()), 0);

    std::string leaf;
    EXPECT_FALSE(root.open_parent("link/secret", &leaf, true).valid());
    // Here the link is the last component. O_NOFOLLOW makes step_into fail on it, and as the error
    // is not ENOENT, nothing is created.
    EXPECT_FALSE(root.open_dir("link", true).valid());
    EXPECT_FALSE(open_leaf_for_reading(root.fd(), "leaflink").valid());
    EXPECT_EQ(errno, ELOOP);
    struct stat st;
    ASSERT_EQ(stat_leaf(root.fd(), "leaflink", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(test_util::read_file(tmp / "outside/secret").value_or(""), "keep");
}

TEST_F(dest_root_test, temp_files_are_fresh_private_and_beside_the_target) {
    std::string a, b;
    unique_fd fa = create_temp_file(root.fd(), "name", &a);
    unique_fd fb = create_temp_file(root.fd(), "name", &b);
    ASSERT_TRUE(fa.valid());
    ASSERT_TRUE(fb.valid());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(".name.", 0), 0u) << a;
    struct stat st;
    ASSERT_EQ(fstat(fa.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((tmp / ("dest/" + a)).c_str(), &st), 0);
    // A long leaf still gives a name the file system accepts.
    std::string c;
    // The 250 characters are cut to 200, giving a name of 1 + 200 + 1 + 6 = 208; uncut it would be
    // 258, above the usual limit of 255.
    EXPECT_TRUE(create_temp_file(root.fd(), std::string(250, 'x'), &c).valid());
}

TEST(dest_root, without_a_root_every_name_is_missing) {
    dest_root none;
    std::string leaf;
    EXPECT_FALSE(none.open_parent("a/b", &leaf, true).valid());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(none.open_dir(".", false).valid());
    EXPECT_EQ(errno, ENOENT);
}

TEST(unique_fd, closes_and_moves) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        unique_fd r(fds[0]);
        unique_fd moved(std::move(r));
        EXPECT_FALSE(r.valid());
        EXPECT_EQ(moved.get(), fds[0]);
    }
    // A result of -1 shows that moved closed the descriptor on leaving the block. The write end
    // never had an owner, so it is closed by hand.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    close(fds[1]);
}

}  // namespace
