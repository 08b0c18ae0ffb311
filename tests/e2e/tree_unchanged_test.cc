// Pushes of a tree of many small files: a new tree arrives whole with its
// modes and times, and pushing the same tree again changes nothing at all on
// the far side: no file is rewritten and no inode's status changes (its
// ctime stays), so an up-to-date tree costs the peer only its lookups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using test_util::random_bytes;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

struct status {
    std::string data;
    unsigned mode;
    int64_t mtime;
    int64_t ctime_ns;
    ino_t inode;
};

std::map<std::string, status> read_tree(const std::string& root) {
    std::map<std::string, status> t;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0) continue;
        status s{"", static_cast<unsigned>(st.st_mode & 07777), st.st_mtime,
                 st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec, st.st_ino};
        if (S_ISREG(st.st_mode)) s.data = read_file(e.path()).value_or("<unreadable>");
        t[fs::relative(e.path(), root).string()] = s;
    }
    return t;
}

run_result push(const std::string& src, const std::string& dst) {
    return run_program({DORVA_UP_BIN, "-a", "-e", LOCAL_SHELL,
                        "--dorva-path=" + std::string(DORVA_BIN), src + "/", "localhost:" + dst});
}

TEST(tree_push, new_tree_arrives_whole_and_a_second_push_changes_nothing) {
    scoped_temp_dir tmp;
    const std::string src = tmp / "src";
    const std::string dst = tmp / "dst";
    // Files of every small size class (empty, tiny, one block, many blocks,
    // around the in-memory limit) over a few levels of directories.
    const size_t sizes[] = {0, 1, 699, 700, 5000, 65536, 262143, 262144, 262145, 300000};
    int n = 0;
    for (int d = 0; d < 6; ++d) {
        for (size_t size : sizes) {
            const std::string name =
                "d" + std::to_string(d) + (d % 2 ? "/sub" : "") + "/f" + std::to_string(n);
            write_file(src + "/" + name, random_bytes(size, static_cast<unsigned>(n)));
            ASSERT_EQ(chmod((src + "/" + name).c_str(), n % 3 ? 0644 : 0600), 0);
            ++n;
        }
        ASSERT_EQ(chmod((src + "/d" + std::to_string(d)).c_str(), d % 2 ? 0755 : 0750), 0);
    }
    // Directory times last, once nothing more is written in them.
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000 + n++, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    run_result first = push(src, dst);
    ASSERT_FALSE(first.timed_out);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto want = read_tree(src);
    const auto got = read_tree(dst);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, s] : want) {
        ASSERT_TRUE(got.count(name)) << name;
        const status& g = got.at(name);
        EXPECT_TRUE(g.data == s.data) << name;
        EXPECT_EQ(g.mode, s.mode) << name;
        EXPECT_EQ(g.mtime, s.mtime) << name;
    }

    run_result second = push(src, dst);
    ASSERT_FALSE(second.timed_out);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const auto again = read_tree(dst);
    ASSERT_EQ(again.size(), got.size());
    for (const auto& [name, s] : got) {
        ASSERT_TRUE(again.count(name)) << name;
        const status& a = again.at(name);
        EXPECT_EQ(a.inode, s.inode) << name << " was replaced";
        EXPECT_EQ(a.ctime_ns, s.ctime_ns) << name << " had its status changed";
        EXPECT_EQ(a.mtime, s.mtime) << name;
    }
}

}  // namespace
