// Real pushes: the client started as users start it, through the local
// stand-in for the remote shell, with our peer on the far side. Each case
// builds a tree, pushes it, and compares the destination byte for byte (and
// with modes and times where the options ask for them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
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

// One node of a tree: its type, contents, permission bits and mtime.
struct node {
    char type;  // 'f' file, 'd' directory
    std::string data;
    unsigned mode;
    int64_t mtime;
    bool operator==(const node&) const = default;
};
using tree = std::map<std::string, node>;

tree read_tree(const std::string& root) {
    tree t;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0) continue;
        node n{S_ISDIR(st.st_mode) ? 'd' : 'f', "", static_cast<unsigned>(st.st_mode & 07777),
               st.st_mtime};
        if (S_ISREG(st.st_mode)) n.data = read_file(it->path()).value_or("<unreadable>");
        t[rel] = n;
    }
    return t;
}

// Contents and types only (what every push must reproduce).
tree without_attributes(tree t) {
    for (auto& [name, n] : t) {
        n.mode = 0;
        n.mtime = 0;
    }
    return t;
}

std::string blocks_of(char c, size_t block, size_t count) {
    return std::string(block * count, c);
}

// The generated tree of the issue: nested directories, empty files, the
// sizes around the block length and the literal piece size, 1 MiB random,
// identical blocks, names with spaces and bytes above 0x7F.
void make_sample_tree(const std::string& root) {
    write_file(root + "/empty", "");
    write_file(root + "/one", "x");
    write_file(root + "/b700", random_bytes(700, 1));
    write_file(root + "/b701", random_bytes(701, 2));
    write_file(root + "/deep/er/still/b32767", random_bytes(32767, 3));
    write_file(root + "/deep/b32768", random_bytes(32768, 4));
    write_file(root + "/deep/er/b32769", random_bytes(32769, 5));
    write_file(root + "/random 1MiB", random_bytes(1 << 20, 6));
    write_file(root + "/same blocks", blocks_of('z', 700, 40));
    write_file(root + "/caf\xc3\xa9 \xe9t\xe9/na\xefve file", "bytes above 0x7f\n");
    write_file(root + "/deep/er/empty too", "");
    fs::create_directories(root + "/empty dir");
}

class push : public ::testing::Test {
  protected:
    void SetUp() override {
        src = tmp / "src";
        dst = tmp / "dst";
        fs::create_directories(src);
    }

    // A peer that speaks an older protocol: a wrapper program that the client
    // starts by its --dorva-path.
    std::string peer_for(int protocol) {
        if (protocol == 0) return DORVA_BIN;
        std::string path = tmp / ("dorva-" + std::to_string(protocol));
        write_file(path, "#!/bin/sh\nexec '" + std::string(DORVA_BIN) +
                             "' --protocol=" + std::to_string(protocol) + " \"$@\"\n");
        chmod(path.c_str(), 0755);
        return path;
    }

    run_result run_push(const std::vector<std::string>& options, int protocol = 0,
                        const std::string& source = "") {
        std::vector<std::string> argv = {DORVA_UP_BIN, "-e", LOCAL_SHELL,
                                         "--dorva-path=" + peer_for(protocol)};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(source.empty() ? src + "/" : source);
        argv.push_back("localhost:" + dst);
        test_util::run_options o;
        o.timeout_seconds = 120;
        return run_program(argv, o);
    }

    scoped_temp_dir tmp;
    std::string src, dst;
};

// "Literal data: N bytes" from --stats, or -1.
int64_t literal_bytes(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Literal data: ([0-9]+) bytes"))) return -1;
    return std::stoll(m[1]);
}
int64_t matched_bytes(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Matched data: ([0-9]+) bytes"))) return -1;
    return std::stoll(m[1]);
}

TEST_F(push, archive_copies_the_sample_tree_with_modes_and_times) {
    make_sample_tree(src);
    chmod((src + "/one").c_str(), 0600);
    chmod((src + "/deep").c_str(), 0750);
    run_result r = run_push({"-a", "--stats"});
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_tree(dst), read_tree(src));
    EXPECT_EQ(literal_bytes(r.out),
              32767 + 32768 + 32769 + (1 << 20) + 700 * 40 + 700 + 701 + 1 + 17)
        << r.out;
}

TEST_F(push, unchanged_second_run_sends_no_file_data) {
    make_sample_tree(src);
    ASSERT_EQ(run_push({"-a"}).exit_code, 0);
    run_result again = run_push({"-a", "--stats"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(literal_bytes(again.out), 0) << again.out;
    EXPECT_NE(again.out.find("Number of files transferred: 0"), std::string::npos) << again.out;
    // -I asks for every file again, and every file comes back as matched blocks.
    run_result ignore_times = run_push({"-a", "-I", "--stats"});
    ASSERT_EQ(ignore_times.exit_code, 0) << ignore_times.err;
    EXPECT_EQ(literal_bytes(ignore_times.out), 0) << ignore_times.out;
    EXPECT_GT(matched_bytes(ignore_times.out), 1 << 20) << ignore_times.out;
    EXPECT_EQ(read_tree(dst), read_tree(src));
}

TEST_F(push, a_few_changes_send_little_literal_data) {
    std::string big = random_bytes(2 << 20, 9);
    write_file(src + "/big", big);
    ASSERT_EQ(run_push({"-a"}).exit_code, 0);
    // Change 3 places of a few bytes each, and insert 10 bytes in the middle.
    big[1000] ^= 1;
    big[1 << 20] ^= 1;
    big.insert(big.size() / 2 + 12345, "0123456789");
    big[big.size() - 5] ^= 1;
    write_file(src + "/big", big);
    run_result r = run_push({"-a", "--stats"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dst + "/big").value_or(""), big);
    int64_t literal = literal_bytes(r.out);
    EXPECT_GT(literal, 0) << r.out;
    EXPECT_LT(literal, 5 * 2048 + 100) << r.out;  // a handful of blocks at most
}

// The same trees whatever the transfer options and the protocol version.
TEST_F(push, options_and_protocols_give_the_same_trees) {
    struct variant {
        std::vector<std::string> options;
        int protocol;
    };
    std::vector<variant> variants = {
        {{"-r"}, 0},
        {{"-rz"}, 0},
        {{"-rW"}, 0},
        {{"-rc"}, 0},
        {{"-r", "-B", "1024"}, 0},
        {{"-rz", "-B", "333"}, 0},
        {{"-r", "--timeout=60"}, 0},
    };
    for (int p = 15; p <= 30; ++p) variants.push_back({{"-rt"}, p});
    variants.push_back({{"-rtz"}, 20});
    variants.push_back({{"-rtz"}, 23});
    make_sample_tree(src);
    for (const variant& v : variants) {
        std::string label = "protocol " + std::to_string(v.protocol) + ":";
        for (const auto& o : v.options) label += " " + o;
        SCOPED_TRACE(label);
        fs::remove_all(dst);
        // A stale copy first, so that the delta path has something to match.
        write_file(dst + "/random 1MiB", random_bytes(1 << 20, 6).substr(4096));
        run_result r = run_push(v.options, v.protocol);
        ASSERT_FALSE(r.timed_out);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(without_attributes(read_tree(dst)), without_attributes(read_tree(src)));
    }
}

TEST_F(push, dry_run_changes_nothing) {
    make_sample_tree(src);
    write_file(dst + "/one", "old");
    tree before = read_tree(dst);
    run_result r = run_push({"-an"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_tree(dst), before);
    EXPECT_NE(r.out.find("random 1MiB"), std::string::npos) << r.out;
    // Into a destination that does not exist yet: every file would be new.
    fs::remove_all(dst);
    r = run_push({"-an"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_NE(r.out.find("deep/er/b32769"), std::string::npos) << r.out;
}

// Without -p a new file gets the source mode under the umask and an existing
// file keeps its own; -p copies the mode.
TEST_F(push, permissions_follow_the_options) {
    write_file(src + "/new", "n");
    write_file(src + "/old", "o2");
    chmod((src + "/new").c_str(), 0777);
    chmod((src + "/old").c_str(), 0640);
    write_file(dst + "/old", "o1");
    chmod((dst + "/old").c_str(), 0604);
    struct timespec long_ago[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, (dst + "/old").c_str(), long_ago, 0);
    mode_t mask = umask(022);
    umask(mask);
    ASSERT_EQ(run_push({"-r"}).exit_code, 0);
    auto t = read_tree(dst);
    EXPECT_EQ(t["new"].mode, 0777u & ~mask);
    EXPECT_EQ(t["old"].mode, 0604u);
    EXPECT_EQ(t["old"].data, "o2");
    ASSERT_EQ(run_push({"-rp", "-I"}).exit_code, 0);
    t = read_tree(dst);
    EXPECT_EQ(t["new"].mode, 0777u);
    EXPECT_EQ(t["old"].mode, 0640u);
}

// -R recreates the source path, with its implied directories.
TEST_F(push, relative_names_make_their_directories) {
    write_file(src + "/a/b/c.txt", "relative");
    std::string cwd = fs::current_path();
    std::vector<std::string> argv = {
        DORVA_UP_BIN, "-e",        LOCAL_SHELL,       "--dorva-path=" + peer_for(0),
        "-R",         "a/b/c.txt", "localhost:" + dst};
    test_util::run_options o;
    o.cwd = src;
    run_result r = run_program(argv, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dst + "/a/b/c.txt").value_or(""), "relative");
}

// A single file pushed to a name that is not a directory takes that name.
TEST_F(push, single_file_takes_the_destination_name) {
    write_file(src + "/f", "single");
    std::vector<std::string> argv = {DORVA_UP_BIN, "-e",
                                     LOCAL_SHELL,  "--dorva-path=" + peer_for(0),
                                     src + "/f",   "localhost:" + tmp / "renamed"};
    run_result r = run_program(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(tmp / "renamed").value_or(""), "single");
    // With a trailing slash the destination is a directory, made for it.
    argv.back() = "localhost:" + tmp / "made/";
    r = run_program(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(tmp / "made/f").value_or(""), "single");
    // An existing directory, named without the slash, takes the file inside.
    fs::create_directories(tmp / "existing");
    argv.back() = "localhost:" + tmp / "existing";
    r = run_program(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(tmp / "existing/f").value_or(""), "single");
}

// The client's exit code follows the peer's: a file the peer cannot write
// (a directory is in its way) is reported in an error frame, the rest is
// written, and both end with 23.
TEST_F(push, exit_code_follows_the_peer) {
    write_file(src + "/clash", "data");
    write_file(src + "/fine", "ok");
    write_file(dst + "/clash/inside", "keep");
    run_result r = run_push({"-r"});
    EXPECT_EQ(r.exit_code, 23) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot write clash: a directory is in the way"), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dst + "/fine").value_or(""), "ok");
    EXPECT_EQ(read_file(dst + "/clash/inside").value_or(""), "keep");
    // --force lets the file replace the directory.
    r = run_push({"-r", "--force"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dst + "/clash").value_or(""), "data");
}

// -o and -g carry owner and group (by number here, with --numeric-ids).
TEST_F(push, owner_and_group_follow_the_source) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    write_file(src + "/owned", "o");
    fs::create_directories(src + "/owned dir");
    ASSERT_EQ(chown((src + "/owned").c_str(), 1234, 4321), 0);
    ASSERT_EQ(chown((src + "/owned dir").c_str(), 2345, 5432), 0);
    run_result r = run_push({"-rog", "--numeric-ids"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((dst + "/owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    ASSERT_EQ(stat((dst + "/owned dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 2345u);
    EXPECT_EQ(st.st_gid, 5432u);
}

// Deleting after the transfer still leaves the directories with the
// sender's times: they are set once nothing more changes in them.
TEST_F(push, delete_after_keeps_directory_times) {
    write_file(src + "/d/kept", "k");
    struct timespec t[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src + "/d").c_str(), t, 0), 0);
    write_file(dst + "/d/extra", "x");
    run_result r = run_push({"-rt", "--delete-after"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto t_dst = read_tree(dst);
    EXPECT_EQ(t_dst.count("d/extra"), 0u);
    EXPECT_EQ(t_dst["d"].mtime, 1000000);
}

// -b keeps the replaced copy under the backup suffix.
TEST_F(push, backup_keeps_the_old_copy) {
    struct backup_case {
        std::vector<std::string> options;
        const char* backup_name;
    };
    const backup_case cases[] = {
        {{"-rb"}, "f~"},
        {{"-rb", "--suffix=.old"}, "f.old"},
    };
    for (const backup_case& c : cases) {
        SCOPED_TRACE(c.backup_name);
        fs::remove_all(dst);
        write_file(src + "/f", "first");
        ASSERT_EQ(run_push({"-r"}).exit_code, 0);
        write_file(src + "/f", "second version");
        run_result r = run_push(c.options);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(dst + "/f").value_or(""), "second version");
        EXPECT_EQ(read_file(dst + "/" + c.backup_name).value_or("<missing>"), "first");
    }
}

// -D makes FIFOs and (as root) device nodes; a second run leaves them be.
TEST_F(push, devices_make_special_files) {
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(mknod((src + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    }
    for (int run = 0; run < 2; ++run) {
        run_result r = run_push({"-rD"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        struct stat st;
        ASSERT_EQ(lstat((dst + "/fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        if (root) {
            ASSERT_EQ(lstat((dst + "/null").c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            EXPECT_EQ(st.st_rdev, makedev(1, 3));
        }
    }
}

// --delete removes what the client did not list, but not what its exclude
// patterns protect (unless --delete-excluded), never in a dry run, and no
// more than --max-delete.
TEST_F(push, delete_removes_extraneous_names) {
    struct delete_case {
        const char* title;
        std::vector<std::string> options;
        std::vector<std::string> remaining;  // of the extraneous names
        std::string out_contains;
    };
    const delete_case cases[] = {
        {"delete", {"--delete"}, {"keep.tmp"}, ""},
        {"delete after", {"--delete-after"}, {"keep.tmp"}, ""},
        {"delete excluded", {"--delete-excluded"}, {}, ""},
        {"dry run",
         {"--delete", "-n"},
         {"gone", "gone dir", "gone dir/inner", "keep.tmp", "sub/gone"},
         "deleting sub/gone"},
        {"max delete",
         {"--delete", "--max-delete=1", "-v"},
         {"gone", "gone dir", "keep.tmp", "sub/gone"},
         "Deletions stopped due to --max-delete limit (1)"},
    };
    for (const delete_case& c : cases) {
        SCOPED_TRACE(c.title);
        fs::remove_all(src);
        fs::remove_all(dst);
        write_file(src + "/sub/kept", "k");
        write_file(src + "/top", "t");
        for (const char* extra : {"gone", "gone dir/inner", "sub/gone", "keep.tmp"})
            write_file(dst + "/" + extra, "x");
        std::vector<std::string> options = {"-r", "--exclude=*.tmp"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        run_result r = run_push(options);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        std::vector<std::string> remaining;
        for (const auto& [name, n] : read_tree(dst))
            if (name != "sub" && name != "sub/kept" && name != "top") remaining.push_back(name);
        EXPECT_EQ(remaining, c.remaining);
        if (!c.out_contains.empty()) {
            EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << r.out;
        }
    }
}

}  // namespace
