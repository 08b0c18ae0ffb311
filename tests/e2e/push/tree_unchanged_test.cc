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

// A list long enough that the peer looks at the destination ahead of its
// decisions on helper threads, with every kind of difference spread over
// it, and a directory and a file each in the other's way part way down:
// afterwards the copy is the source, and what was up to date was not
// touched.
TEST(tree_push, a_long_list_with_differences_everywhere_comes_out_as_the_source) {
    scoped_temp_dir tmp;
    const std::string src = tmp / "src";
    const std::string dst = tmp / "dst";
    const int folders = 40, per_folder = 150;
    auto name_of = [](int i) {
        return "d" + std::to_string(i / per_folder) + "/f" + std::to_string(i % per_folder);
    };
    for (int i = 0; i < folders * per_folder; ++i)
        write_file(src + "/" + name_of(i),
                   random_bytes(static_cast<size_t>(i % 300 + 1), static_cast<unsigned>(i)));
    run_result first = push(src, dst);
    ASSERT_FALSE(first.timed_out);
    ASSERT_EQ(first.exit_code, 0) << first.err;

    enum kind { same, rewritten, truncated, removed, other_mode, other_time, newer_source };
    auto kind_of = [](int i) { return i % 13 < 6 ? static_cast<kind>(i % 13 + 1) : same; };
    for (int i = 0; i < folders * per_folder; ++i) {
        const std::string d = dst + "/" + name_of(i), s = src + "/" + name_of(i);
        struct timespec old_time[2] = {{0, UTIME_OMIT}, {1400000000, 0}};
        switch (kind_of(i)) {
            case rewritten:  // same size, other bytes, older
                write_file(d, std::string(static_cast<size_t>(i % 300 + 1), '#'));
                ASSERT_EQ(utimensat(AT_FDCWD, d.c_str(), old_time, 0), 0);
                break;
            case truncated:
                ASSERT_EQ(truncate(d.c_str(), 0), 0);
                break;
            case removed:
                ASSERT_EQ(unlink(d.c_str()), 0);
                break;
            case other_mode:
                ASSERT_EQ(chmod(d.c_str(), 0600), 0);
                break;
            case other_time:
                ASSERT_EQ(utimensat(AT_FDCWD, d.c_str(), old_time, 0), 0);
                break;
            case newer_source: {  // same size, other bytes, another time
                write_file(s, random_bytes(static_cast<size_t>(i % 300 + 1), 99u + i));
                struct timespec new_time[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
                ASSERT_EQ(utimensat(AT_FDCWD, s.c_str(), new_time, 0), 0);
                break;
            }
            case same:
                break;
        }
    }
    // A full directory where the source has a file, and a file where it
    // has a directory.
    const std::string in_the_way = name_of(20 * per_folder + 7);
    fs::remove(dst + "/" + in_the_way);
    write_file(dst + "/" + in_the_way + "/deep/x", "in the way");
    fs::remove_all(dst + "/d31");
    write_file(dst + "/d31", "a file where a directory goes");
    const auto before = read_tree(dst);

    run_result second =
        run_program({DORVA_UP_BIN, "-a", "--force", "-e", LOCAL_SHELL,
                     "--dorva-path=" + std::string(DORVA_BIN), src + "/", "localhost:" + dst});
    ASSERT_FALSE(second.timed_out);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const auto want = read_tree(src);
    const auto got = read_tree(dst);
    EXPECT_EQ(got.size(), want.size());
    int untouched = 0;
    for (int i = 0; i < folders * per_folder; ++i) {
        const std::string name = name_of(i);
        ASSERT_TRUE(got.count(name)) << name;
        const status& g = got.at(name);
        const status& w = want.at(name);
        EXPECT_TRUE(g.data == w.data) << name;
        EXPECT_EQ(g.mode, w.mode) << name;
        EXPECT_EQ(g.mtime, w.mtime) << name;
        if (kind_of(i) != same || name.rfind("d31/", 0) == 0 || name == in_the_way) continue;
        EXPECT_EQ(g.ctime_ns, before.at(name).ctime_ns) << name << " was touched";
        ++untouched;
    }
    EXPECT_GT(untouched, folders * per_folder / 2);
}

// Under -b a file in the way of a directory becomes its backup, over a
// later name of the list: that name is judged by what it holds now, not by
// what it held when the peer first looked (the list is long enough for the
// peer to look ahead).
TEST(tree_push, a_backup_made_on_the_way_is_seen_by_the_name_it_replaced) {
    scoped_temp_dir tmp;
    const std::string src = tmp / "src";
    const std::string dst = tmp / "dst";
    for (int i = 0; i < 5000; ++i)
        write_file(src + "/d" + std::to_string(i / 125) + "/f" + std::to_string(i % 125),
                   random_bytes(static_cast<size_t>(i % 200), static_cast<unsigned>(i)));
    write_file(src + "/d20/g/a", "under g");
    const std::string wanted = random_bytes(500, 7);
    write_file(src + "/d20/g~", wanted);
    run_result first = push(src, dst);
    ASSERT_FALSE(first.timed_out);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(read_file(dst + "/d20/g~"), wanted);
    // The copy's g is a file of g~'s size with other bytes and time.
    fs::remove_all(dst + "/d20/g");
    write_file(dst + "/d20/g", random_bytes(500, 8));
    struct timespec other_time[2] = {{0, UTIME_OMIT}, {1400000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dst + "/d20/g").c_str(), other_time, 0), 0);

    run_result second =
        run_program({DORVA_UP_BIN, "-a", "-b", "-e", LOCAL_SHELL,
                     "--dorva-path=" + std::string(DORVA_BIN), src + "/", "localhost:" + dst});
    ASSERT_FALSE(second.timed_out);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(read_file(dst + "/d20/g/a"), "under g");
    EXPECT_EQ(read_file(dst + "/d20/g~"), wanted);
}

}  // namespace
