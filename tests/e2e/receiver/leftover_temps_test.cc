// Temporary files that a killed session left behind are removed by the next
// session that reaches their directory, once their process is known to be
// gone; those of a live process stay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "receiver/paths.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A process id that was ours and has ended (and been waited for).
pid_t ended_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return pid;
}

TEST(leftover_temps, next_session_removes_only_those_of_ended_processes) {
    const std::string tag = temp_owner_tag();
    if (tag.empty()) GTEST_SKIP() << "no boot id or pid namespace under /proc";
    test_util::scoped_temp_dir dir;
    const std::string src = dir / "src";
    test_util::write_file(src + "/a", "alpha\n");
    test_util::write_file(src + "/sub/b", "beta\n");
    std::filesystem::create_directories(dir / "module/d/sub");
    daemon_fixtures::running_daemon daemon(
        dir, "[files]\npath = " + (dir / "module") + "\nread only = no\n");
    ASSERT_GT(daemon.port(), 0);
    const pid_t dead = ended_pid();
    ASSERT_GT(dead, 0);
    const std::string gone = "." + std::to_string(dead) + "-" + tag;
    const std::string alive = "." + std::to_string(getpid()) + "-" + tag;
    const std::vector<std::string> removed = {"d/.a.Qw3rty" + gone, "d/sub/.b.Zx9cVb" + gone};
    const std::vector<std::string> kept = {
        "d/.a.Qw3rty" + alive,  // a live process
        "d/sub/.b.Zx9cVb" + alive,
        "d/.a.Qw3rty." + std::to_string(dead) + "-00000000",  // another boot or namespace
        "d/.a.Qw3rty",                                        // no owner in the name
    };
    for (const auto* names : {&removed, &kept})
        for (const std::string& n : *names) test_util::write_file(dir / ("module/" + n), "old");

    std::vector<std::string> argv = {
        DORVA_UP_BIN, "-r", src + "/",
        "dorva://127.0.0.1:" + std::to_string(daemon.port()) + "/files/d"};
    test_util::run_options o;
    o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
    o.timeout_seconds = 60;
    test_util::run_result r = test_util::run_program(argv, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test_util::read_file(dir / "module/d/sub/b"), "beta\n");
    for (const std::string& n : removed) EXPECT_FALSE(exists(dir / ("module/" + n))) << n;
    for (const std::string& n : kept) EXPECT_TRUE(exists(dir / ("module/" + n))) << n;
}

// In a module every user may write to (1777), a file of another user that
// has our pattern, our tag and an ended process's id is not ours to remove:
// a root session removes only root's. What the client is shown at -vv
// never holds the tag.
TEST(leftover_temps, a_root_session_removes_no_file_of_another_user) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the session runs as root";
    const std::string tag = temp_owner_tag();
    if (tag.empty()) GTEST_SKIP() << "no boot id or pid namespace under /proc";
    test_util::scoped_temp_dir dir;
    const std::string src = dir / "src", module = dir / "module";
    test_util::write_file(src + "/a", "alpha\n");
    std::filesystem::create_directories(module + "/d");
    ASSERT_EQ(chmod(module.c_str(), 01777), 0);
    ASSERT_EQ(chmod((module + "/d").c_str(), 01777), 0);
    const pid_t dead = ended_pid();
    ASSERT_GT(dead, 0);
    const std::string owner = "." + std::to_string(dead) + "-" + tag;
    const std::string roots = module + "/d/.a.Qw3rty" + owner;
    const std::string theirs = module + "/d/.b.Zx9cVb" + owner;
    test_util::write_file(roots, "root's leftover");
    test_util::write_file(theirs, "another user's file");
    ASSERT_EQ(chown(theirs.c_str(), 4321, 4321), 0);
    daemon_fixtures::running_daemon daemon(
        dir, "[files]\npath = " + module + "\nread only = no\nuid = root\nuse chroot = no\n", {},
        false);
    ASSERT_GT(daemon.port(), 0);
    test_util::run_options o;
    o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
    o.timeout_seconds = 60;
    const test_util::run_result r =
        test_util::run_program({DORVA_UP_BIN, "-r", "-vv", src + "/",
                                "dorva://127.0.0.1:" + std::to_string(daemon.port()) + "/files/d"},
                               o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(exists(roots));
    struct stat st;
    ASSERT_EQ(lstat(theirs.c_str(), &st), 0) << "another user's file was removed";
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(test_util::read_file(theirs), "another user's file");
    // The removal is told, without the owner part of the name.
    EXPECT_NE(r.out.find(".a.Qw3rty left by an ended session"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find(tag), std::string::npos) << r.out << r.err;
}

// The real case: a session killed outright while it writes a file leaves
// the file's temporary copy; the next push into the same place removes it.
TEST(leftover_temps, temporary_of_a_killed_session_goes_with_the_next_push) {
    if (temp_owner_tag().empty()) GTEST_SKIP() << "no boot id or pid namespace under /proc";
    test_util::scoped_temp_dir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    const std::string data = test_util::random_bytes(4 << 20, 7);
    test_util::write_file(src + "/big", data);
    std::filesystem::create_directories(dst);
    const std::vector<std::string> argv = {
        DORVA_UP_BIN, "-e",      LOCAL_SHELL,       std::string("--dorva-path=") + DORVA_BIN,
        "-r",         src + "/", "localhost:" + dst};
    std::vector<std::string> slow = argv;
    slow.insert(slow.begin() + 1, "--bwlimit=200");
    daemon_fixtures::background_process client(slow, dir.path());
    // The temporary file appears beside its target and names its process.
    std::string temp;
    pid_t owner = 0;
    for (int waited = 0; waited < 20000 && owner == 0; waited += 10) {
        for (const auto& e : std::filesystem::directory_iterator(dst)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(".big.", 0) != 0) continue;
            temp = name;
            owner = temp_name_owner(name, temp_owner_tag());
        }
        if (owner == 0) usleep(10000);
    }
    ASSERT_GT(owner, 0) << "no temporary file of the session appeared";
    ASSERT_EQ(kill(owner, SIGKILL), 0);
    client.stop();
    ASSERT_TRUE(exists(dst + "/" + temp)) << "the killed session cannot have removed it";

    test_util::run_options o;
    o.timeout_seconds = 60;
    test_util::run_result r = test_util::run_program(argv, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test_util::read_file(dst + "/big"), data);
    EXPECT_FALSE(exists(dst + "/" + temp));
}

}  // namespace

#endif
