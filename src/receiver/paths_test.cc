#include "receiver/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using test_util::scoped_temp_dir;

TEST(check_relative_name, accepts_and_refuses) {
    struct row {
        std::string name;
        bool ok;
    };
    const row rows[] = {
        {"a", true},         {".", true},
        {"a/b/c.txt", true}, {"with space/\xe9t\xe9", true},
        {"..a/b..", true},   {".hidden", true},
        {"", false},         {"/etc/passwd", false},
        {"/", false},        {"..", false},
        {"a/../b", false},   {"a/..", false},
        {"../a", false},     {"a//b", false},
        {"a/", false},       {"./a", false},
        {"a/./b", false},    {std::string("a\0b", 3), false},
    };
    for (const row& r : rows)
        EXPECT_EQ(check_relative_name(r.name) == nullptr, r.ok) << "name: " << r.name;
}

TEST(check_name_component, one_plain_component_only) {
    struct row {
        std::string name;
        bool ok;
    };
    const row rows[] = {
        {"a", true},
        {".a.Qw3rty", true},
        {"v2~", true},
        {"...", true},
        {"..x", true},
        {"", false},
        {".", false},
        {"..", false},
        {"v2~/../../x", false},
        {"a/b", false},
        {"/", false},
        {"a/", false},
        {std::string("a\0b", 3), false},
    };
    for (const row& r : rows)
        EXPECT_EQ(check_name_component(r.name) == nullptr, r.ok) << "name: " << r.name;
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
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(dest_root_test, refuses_bad_names_without_touching_anything) {
    std::string leaf;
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
    EXPECT_TRUE(create_temp_file(root.fd(), std::string(250, 'x'), &c).valid());
    EXPECT_LE(c.size(), 255u);
    // The name is one component of dir, whatever leaf is asked for.
    for (const char* bad : {"../x", "a/b", "", ".", ".."}) {
        std::string d;
        EXPECT_FALSE(create_temp_file(root.fd(), bad, &d).valid()) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    // Each name says whose it is.
    ASSERT_FALSE(temp_owner_tag().empty());
    for (const std::string& name : {a, c})
        EXPECT_EQ(temp_name_owner(name, temp_owner_tag()), getpid()) << name;
}

TEST(temp_name_owner, reads_only_names_of_the_exact_form) {
    const std::string tag = "0123abcd";
    struct owner_case {
        const char* name;
        pid_t owner;
    } cases[] = {
        {".f.aB3xYz.4242-0123abcd", 4242},
        {".a.b.c.aB3xYz.1-0123abcd", 1},
        {".f.aB3xYz.4242-0123abce", 0},         // another tag
        {".f.aB3xYz", 0},                       // no owner at all
        {".f.aB3xYz.-0123abcd", 0},             // no pid
        {".f.aB3xYz.042-0123abcd", 0},          // not as we write numbers
        {".f.aB3xYz.99999999999-0123abcd", 0},  // too long
        {".f.aB3x.4242-0123abcd", 0},           // five letters
        {".f.aB-xYz.4242-0123abcd", 0},         // not a letter
        {"..aB3xYz.4242-0123abcd", 0},          // no leaf
        {"f.aB3xYz.4242-0123abcd", 0},          // not hidden
        {".f.aB3xYz.4a42-0123abcd", 0},
    };
    for (const owner_case& c : cases) EXPECT_EQ(temp_name_owner(c.name, tag), c.owner) << c.name;
    EXPECT_EQ(temp_name_owner(".f.aB3xYz.4242-", ""), 0);
}

TEST_F(dest_root_test, only_temporaries_of_ended_processes_are_removed) {
    const std::string tag = temp_owner_tag();
    ASSERT_FALSE(tag.empty());
    const pid_t dead = test_util::ended_process_id();
    ASSERT_GT(dead, 0);
    const std::string gone = ".f.aB3xYz." + std::to_string(dead) + "-" + tag;
    const std::string mine = ".f.aB3xYz." + std::to_string(getpid()) + "-" + tag;
    const std::string init = ".f.aB3xYz.1-" + tag;  // alive, whoever may signal it
    const std::string foreign = ".f.aB3xYz." + std::to_string(dead) + "-ffffffff";
    const std::string plain = ".f.aB3xYz";
    const std::string dir_of_dead = ".d.aB3xYz." + std::to_string(dead) + "-" + tag;
    for (const std::string& n : {gone, mine, init, foreign, plain})
        test_util::write_file(tmp / ("dest/" + n), "x");
    ASSERT_EQ(mkdir((tmp / ("dest/" + dir_of_dead)).c_str(), 0700), 0);
    std::vector<std::string> removed;
    EXPECT_EQ(remove_abandoned_temps(root.fd(), &removed), 1);
    EXPECT_EQ(removed, std::vector<std::string>{gone});
    struct stat st;
    EXPECT_NE(stat((tmp / ("dest/" + gone)).c_str(), &st), 0);
    for (const std::string& n : {mine, init, foreign, plain, dir_of_dead})
        EXPECT_EQ(stat((tmp / ("dest/" + n)).c_str(), &st), 0) << n;
}

// In a directory others may write to, a name of our pattern, tag and an
// ended process may still be another user's file: it stays.
TEST_F(dest_root_test, a_temporary_of_another_owner_stays) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    const std::string tag = temp_owner_tag();
    ASSERT_FALSE(tag.empty());
    const pid_t dead = test_util::ended_process_id();
    ASSERT_GT(dead, 0);
    const std::string ours = ".f.aB3xYz." + std::to_string(dead) + "-" + tag;
    const std::string theirs = ".g.aB3xYz." + std::to_string(dead) + "-" + tag;
    for (const std::string& n : {ours, theirs}) test_util::write_file(tmp / ("dest/" + n), "x");
    ASSERT_EQ(chown((tmp / ("dest/" + theirs)).c_str(), 4321, 4321), 0);
    std::vector<std::string> removed;
    EXPECT_EQ(remove_abandoned_temps(root.fd(), &removed), 1);
    EXPECT_EQ(removed, std::vector<std::string>{ours});
    struct stat st;
    ASSERT_EQ(stat((tmp / ("dest/" + theirs)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
}

// What may be shown of a temporary name: never the owner part.
TEST(shown_temp_name, drops_the_process_and_tag) {
    const std::string tag = temp_owner_tag();
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(shown_temp_name(".f.aB3xYz.4242-" + tag), ".f.aB3xYz");
    EXPECT_EQ(shown_temp_name(".a.b.aB3xYz.1-" + tag), ".a.b.aB3xYz");
    EXPECT_EQ(shown_temp_name(".f.aB3xYz"), ".f.aB3xYz");
    EXPECT_EQ(shown_temp_name("plain"), "plain");
}

// A FIFO or a link where a regular file was is neither opened as a basis
// nor waited on; attributes are opened without following links.
TEST_F(dest_root_test, leaf_opens_never_follow_or_wait) {
    test_util::write_file(tmp / "dest/file", "x");
    test_util::write_file(tmp / "outside", "secret");
    ASSERT_EQ(mkfifo((tmp / "dest/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "dest/link").c_str()), 0);
    EXPECT_TRUE(open_leaf_for_reading(root.fd(), "file").valid());
    EXPECT_FALSE(open_leaf_for_reading(root.fd(), "fifo").valid());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(open_leaf_for_reading(root.fd(), "link").valid());
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(open_leaf_for_attributes(root.fd(), "fifo").valid());
    EXPECT_FALSE(open_leaf_for_attributes(root.fd(), "link").valid());
    EXPECT_EQ(errno, ELOOP);
}

// A directory of more names than one read takes, scanned through a
// descriptor held for other uses: every leftover is found, wherever an
// earlier read left the descriptor.
TEST_F(dest_root_test, a_large_directory_is_scanned_whole_through_a_held_descriptor) {
    const std::string tag = temp_owner_tag();
    ASSERT_FALSE(tag.empty());
    const pid_t dead = test_util::ended_process_id();
    ASSERT_GT(dead, 0);
    const std::string owner = "." + std::to_string(dead) + "-" + tag;
    std::vector<std::string> gone;
    for (int i = 0; i < 6000; ++i) {
        const std::string name = ".file-with-a-longer-name-" + std::to_string(i);
        if (i % 1000 == 999) {
            gone.push_back(name + ".aB3xYz" + owner);
            test_util::write_file(tmp / ("dest/big/" + gone.back()), "x");
        }
        test_util::write_file(tmp / ("dest/big/" + name), "x");
    }
    dir_walker walker(root);
    const int dir = walker.dir("big", false);
    ASSERT_GE(dir, 0);
#ifdef __linux__
    // Part of the directory read already by someone else.
    char buf[256];
    ASSERT_GT(getdents64(dir, buf, sizeof buf), 0);
#endif
    std::vector<std::string> removed;
    EXPECT_EQ(remove_abandoned_temps(dir, &removed), 6);
#ifdef __linux__
    // Left at its start for those who read it through a duplicate.
    EXPECT_GT(getdents64(dir, buf, sizeof buf), 0);
#endif
    std::sort(removed.begin(), removed.end());
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(removed, gone);
    struct stat st;
    for (const std::string& n : gone) EXPECT_NE(stat((tmp / ("dest/big/" + n)).c_str(), &st), 0);
    EXPECT_EQ(stat((tmp / "dest/big/.file-with-a-longer-name-5999").c_str(), &st), 0);
    // The first scan left the descriptor at the end: a later one still
    // reads the whole directory.
    const std::string late = ".late.aB3xYz" + owner;
    test_util::write_file(tmp / ("dest/big/" + late), "x");
    removed.clear();
    EXPECT_EQ(remove_abandoned_temps(dir, &removed), 1);
    EXPECT_EQ(removed, std::vector<std::string>{late});
}

// The inode of a directory descriptor, to tell which directory it is.
ino_t inode_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inode_at(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// How many of this process's descriptors name something under prefix.
size_t open_descriptors_under(const std::string& prefix) {
    size_t count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0) ++count;
    }
    closedir(d);
    return count;
}

using dir_walker_test = dest_root_test;

// Names in an order that moves up, down and across the tree: each answer
// must be the directory the name really lies in, whatever was held before.
TEST_F(dir_walker_test, finds_the_holding_directory_whatever_came_before) {
    struct row {
        const char* name;
        const char* dir;  // under dest, "" for dest itself
        const char* leaf;
    };
    const row rows[] = {
        {"f", "", "f"},        {"a/f", "a", "f"},     {"a/b/f", "a/b", "f"},
        {"a/b/g", "a/b", "g"}, {"a/c/f", "a/c", "f"}, {"a/b/c/f", "a/b/c", "f"},
        {"a/f2", "a", "f2"},   {"b/b/f", "b/b", "f"}, {"a/b/f3", "a/b", "f3"},
        {".", "", "."},        {"b/f", "b", "f"},     {"g", "", "g"},
    };
    dir_walker walker(root);
    for (const row& r : rows) {
        std::string leaf;
        int dir = walker.parent(r.name, &leaf, true);
        ASSERT_GE(dir, 0) << r.name << ": " << strerror(errno);
        EXPECT_EQ(leaf, r.leaf) << r.name;
        EXPECT_EQ(inode_of(dir), inode_at(tmp / (std::string("dest/") + r.dir))) << r.name;
    }
    unique_fd d = walker.open_dir("a/b/c", false);
    ASSERT_TRUE(d.valid());
    EXPECT_EQ(inode_of(d.get()), inode_at(tmp / "dest/a/b/c"));
    // The directories themselves, held: the names in them reuse them.
    for (const char* dir : {"a/b", "b", "a/b/c", ".", "a"}) {
        int held = walker.dir(dir, false);
        ASSERT_GE(held, 0) << dir << ": " << strerror(errno);
        EXPECT_EQ(inode_of(held), inode_at(tmp / (std::string("dest/") + dir))) << dir;
        std::string leaf;
        if (std::string_view(dir) != ".") {
            EXPECT_EQ(walker.parent(std::string(dir) + "/f", &leaf, false), held) << dir;
        }
    }
    EXPECT_LT(walker.dir("a/none", false), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(walker.dir("a/../b", false), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(dir_walker_test, missing_directories_fail_without_create_and_are_made_with_it) {
    dir_walker walker(root);
    std::string leaf;
    EXPECT_LT(walker.parent("x/y/f", &leaf, false), 0);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_GE(walker.parent("x/y/f", &leaf, true), 0);
    EXPECT_NE(inode_at(tmp / "dest/x/y"), 0u);
    // A failure part way down leaves the levels above usable.
    EXPECT_LT(walker.parent("x/nothing/f", &leaf, false), 0);
    int dir = walker.parent("x/y/g", &leaf, false);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(inode_of(dir), inode_at(tmp / "dest/x/y"));
}

TEST_F(dir_walker_test, refuses_bad_names_and_a_missing_root) {
    dir_walker walker(root);
    std::string leaf;
    for (const char* name : {"../escape/f", "/abs/f", "a//f", "", "a/./f"}) {
        EXPECT_LT(walker.parent(name, &leaf, true), 0) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_EQ(inode_at(tmp / "escape"), 0u);
    dest_root none;
    dir_walker nowhere(none);
    EXPECT_LT(nowhere.parent("a/b", &leaf, true), 0);
    EXPECT_EQ(errno, ENOENT);
}

// A directory swapped for a link to the outside while the walker holds it:
// the held descriptor still names the real directory (inside), and once the
// walker lets go, the link is refused like any other.
TEST_F(dir_walker_test, a_planted_link_never_leads_outside) {
    ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0755), 0);
    dir_walker walker(root);
    std::string leaf;
    ASSERT_GE(walker.parent("d/f", &leaf, true), 0);
    ASSERT_EQ(rename((tmp / "dest/d").c_str(), (tmp / "dest/d.old").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "dest/d").c_str()), 0);
    int dir = walker.parent("d/f", &leaf, true);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(inode_of(dir), inode_at(tmp / "dest/d.old"));
    EXPECT_NE(inode_of(dir), inode_at(tmp / "outside"));
    walker.forget();
    EXPECT_LT(walker.parent("d/f", &leaf, true), 0);
    EXPECT_LT(walker.parent("d/e/f", &leaf, true), 0);
    EXPECT_EQ(inode_at(tmp / "outside/e"), 0u);
}

TEST_F(dir_walker_test, forget_lets_a_recreated_directory_be_found) {
    dir_walker walker(root);
    std::string leaf;
    ASSERT_GE(walker.parent("a/b/f", &leaf, true), 0);
    ASSERT_EQ(rmdir((tmp / "dest/a/b").c_str()), 0);
    ASSERT_EQ(mkdir((tmp / "dest/a/b").c_str(), 0755), 0);
    walker.forget();
    int dir = walker.parent("a/b/f", &leaf, false);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(inode_of(dir), inode_at(tmp / "dest/a/b"));
}

// Deeper than the directories held open: still every answer right, and the
// walker holds no more descriptors than its bound.
TEST_F(dir_walker_test, paths_deeper_than_the_held_directories) {
    const size_t depth = dir_walker::CACHED_DIRS + 8;
    std::string path;
    for (size_t i = 0; i < depth; ++i) path += (i ? "/d" : "d") + std::to_string(i);
    dir_walker walker(root);
    std::string leaf;
    for (const char* last : {"f", "g"}) {
        int dir = walker.parent(path + "/" + last, &leaf, true);
        ASSERT_GE(dir, 0) << strerror(errno);
        EXPECT_EQ(leaf, last);
        EXPECT_EQ(inode_of(dir), inode_at(tmp / ("dest/" + path)));
    }
    int dir = walker.parent(path + "/sub/f", &leaf, true);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(inode_of(dir), inode_at(tmp / ("dest/" + path + "/sub")));
    // Back up to a directory that gave way on the way down.
    dir = walker.parent("d0/d1/f", &leaf, false);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(inode_of(dir), inode_at(tmp / "dest/d0/d1"));
    const std::string inside = tmp / "dest/";
    EXPECT_EQ(open_descriptors_under(inside), dir_walker::CACHED_DIRS);
    walker.forget();
    EXPECT_EQ(open_descriptors_under(inside), 0u);
}

// Many directories side by side, each visited twice in turn: the answers
// stay right while the walker holds at most its bound.
TEST_F(dir_walker_test, a_wide_tree_is_walked_within_the_bound) {
    const int wide = static_cast<int>(dir_walker::CACHED_DIRS) * 3;
    dir_walker walker(root);
    const std::string inside = tmp / "dest/";
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < wide; ++i) {
            const std::string dir_name = "w" + std::to_string(i) + "/x";
            std::string leaf;
            int dir = walker.parent(dir_name + "/f", &leaf, round == 0);
            ASSERT_GE(dir, 0) << dir_name << ": " << strerror(errno);
            EXPECT_EQ(inode_of(dir), inode_at(tmp / ("dest/" + dir_name))) << dir_name;
            EXPECT_LE(walker.held(), dir_walker::CACHED_DIRS);
        }
    }
    EXPECT_EQ(open_descriptors_under(inside), walker.held());
}

// Lowers this process's descriptor limit to what is open now plus spare,
// for the life of the object.
class descriptor_limit {
  public:
    explicit descriptor_limit(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest_open() + 1 + spare);
        setrlimit(RLIMIT_NOFILE, &low);
    }
    ~descriptor_limit() { setrlimit(RLIMIT_NOFILE, &saved_); }

    // Opens descriptors until the limit is reached; they are closed with us.
    void use_up() {
        while (true) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            taken_.emplace_back(fd);
        }
    }
    // Gives back n of those taken.
    void give_back(size_t n) {
        while (n-- > 0 && !taken_.empty()) taken_.pop_back();
    }

  private:
    static int highest_open() {
        int highest = 2;
        DIR* d = opendir("/proc/self/fd");
        if (!d) return 1024;
        while (dirent* e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
        closedir(d);
        return highest + 1;  // the listing's own descriptor
    }
    struct rlimit saved_;
    std::vector<unique_fd> taken_;
};

// At the descriptor limit the walker lets go of a directory it holds to
// reach the next one, instead of failing the name.
TEST_F(dir_walker_test, at_the_descriptor_limit_a_held_directory_gives_way) {
    dir_walker walker(root);
    std::string leaf;
    for (int i = 0; i < 4; ++i)
        ASSERT_GE(walker.parent("h" + std::to_string(i) + "/f", &leaf, true), 0);
    ASSERT_EQ(walker.held(), 4u);
    descriptor_limit limit(8);
    limit.use_up();
    int dir = walker.parent("new/deeper/f", &leaf, true);
    ASSERT_GE(dir, 0) << strerror(errno);
    EXPECT_EQ(inode_of(dir), inode_at(tmp / "dest/new/deeper"));
    EXPECT_LT(walker.held(), 4u + 2u);
}

// With nothing to let go of, an open at the limit waits until another
// thread gives a descriptor back, and then succeeds.
TEST_F(dir_walker_test, at_the_descriptor_limit_an_open_waits_for_a_free_one) {
    ASSERT_EQ(mkdir((tmp / "dest/later").c_str(), 0755), 0);
    dir_walker walker(root);
    descriptor_limit limit(8);
    std::atomic<bool> full{false};
    std::atomic<bool> given{false};
    // Started before the limit is reached: a thread may need a descriptor
    // to start (the sanitizers' runtime does).
    std::thread closer([&] {
        while (!full) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        given = true;
        // More than the walker takes: the sanitizers' runtime checks memory
        // through a pipe as the thread ends.
        limit.give_back(4);
    });
    limit.use_up();
    full = true;
    std::string leaf;
    int dir = walker.parent("later/f", &leaf, false);
    const int saved = errno;
    closer.join();
    ASSERT_GE(dir, 0) << strerror(saved);
    EXPECT_TRUE(given.load());
    EXPECT_EQ(inode_of(dir), inode_at(tmp / "dest/later"));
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
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    close(fds[1]);
}

}  // namespace
