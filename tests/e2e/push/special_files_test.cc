// Named pipes and device nodes arrive with their mode, owner, group and time
// like regular files, over a remote shell and through the daemon, and a
// later push brings an existing node up to date: other attributes are
// changed in place, another kind or device number replaces it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

struct node {
    const char* name;
    mode_t type;  // S_IFIFO, S_IFCHR or S_IFBLK
    mode_t mode;
    unsigned major, minor;
    uid_t uid;
    gid_t gid;
    time_t mtime;
};

void make_node(const std::string& dir, const node& n) {
    const std::string path = dir + "/" + n.name;
    std::filesystem::remove(path);
    ASSERT_EQ(mknod(path.c_str(), n.type | 0600, makedev(n.major, n.minor)), 0) << strerror(errno);
    ASSERT_EQ(chown(path.c_str(), n.uid, n.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), n.mode), 0);
    const struct timeval times[2] = {{n.mtime, 0}, {n.mtime, 0}};
    ASSERT_EQ(lutimes(path.c_str(), times), 0);
}

void expect_node(const std::string& dir, const node& n) {
    SCOPED_TRACE(n.name);
    struct stat st;
    ASSERT_EQ(lstat((dir + "/" + n.name).c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode & S_IFMT, n.type);
    EXPECT_EQ(st.st_mode & 07777, n.mode);
    EXPECT_EQ(st.st_uid, n.uid);
    EXPECT_EQ(st.st_gid, n.gid);
    EXPECT_EQ(st.st_mtime, n.mtime);
    if (n.type != S_IFIFO) {
        EXPECT_EQ(st.st_rdev, makedev(n.major, n.minor));
    }
}

test_util::run_result push(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DORVA_UP_BIN, "-rDpgot"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_util::run_options o;
    o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
    o.timeout_seconds = 60;
    return test_util::run_program(argv, o);
}

TEST(special_files, nodes_keep_their_attributes_and_are_brought_up_to_date) {
    if (geteuid() != 0) GTEST_SKIP() << "making device nodes and owners needs root";
    test_util::scoped_temp_dir dir;
    const std::string src = dir / "src";
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(dir / "module");
    daemon_fixtures::running_daemon daemon(
        dir, "[files]\npath = " + (dir / "module") +
                 "\nread only = no\nallow devices = yes\nallow fifos = yes\nkeep owners = yes\n");
    ASSERT_GT(daemon.port(), 0);
    struct transport {
        const char* name;
        std::vector<std::string> options;
        std::string dest;  // where the push goes
        std::string at;    // where the files land
    } transports[] = {
        {"remote shell",
         {"-e", LOCAL_SHELL, std::string("--dorva-path=") + DORVA_BIN},
         "localhost:" + (dir / "shell"),
         dir / "shell"},
        {"daemon",
         {},
         "dorva://127.0.0.1:" + std::to_string(daemon.port()) + "/files/d",
         dir / "module/d"},
    };
    const std::vector<node> first = {
        {"fifo", S_IFIFO, 0666, 0, 0, 1, 2, 978307200},
        {"null", S_IFCHR, 0620, 1, 3, 3, 4, 1000000000},
        {"loop", S_IFBLK, 0640, 7, 0, 5, 6, 1100000000},
    };
    // The same names later: other mode, owner and time; another device
    // number; another kind.
    const std::vector<node> second = {
        {"fifo", S_IFIFO, 0604, 0, 0, 7, 8, 1200000000},
        {"null", S_IFCHR, 0620, 1, 5, 3, 4, 1000000000},
        {"loop", S_IFIFO, 0600, 0, 0, 9, 9, 1300000000},
    };
    for (const transport& t : transports) {
        SCOPED_TRACE(t.name);
        for (const auto* round : {&first, &second}) {
            for (const node& n : *round) make_node(src, n);
            std::vector<std::string> args = t.options;
            args.push_back(src + "/");
            args.push_back(t.dest);
            test_util::run_result r = push(args);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            for (const node& n : *round) expect_node(t.at, n);
        }
    }
}

}  // namespace

#endif
