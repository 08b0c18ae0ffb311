// The login process of our daemon: the process that talks to a client
// before its login has given up everything (root's daemon: the login user,
// an empty root without a name, no capabilities; any daemon:
// no-new-privileges), and a root daemon refuses to start without a usable
// login user.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "protocol/clientserver.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::logged_pid;
using daemon_fixtures::proc_status_field;

using daemon_fixtures::read_line;
using daemon_fixtures::running_daemon;
using daemon_fixtures::send_all;

// The pids whose parent is pid.
std::vector<int> children_of(int pid) {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        int p = atoi(e->d_name);
        if (p <= 0) continue;
        std::string status =
            test_util::read_file("/proc/" + std::to_string(p) + "/status").value_or("");
        if (proc_status_field(status, "PPid") == std::to_string(pid)) out.push_back(p);
    }
    closedir(d);
    return out;
}

class daemon_login : public testing::Test {
  protected:
    std::string modules() {
        const std::string secrets = dir / "secrets";
        test_util::write_file(secrets, "alice:wonderland\n");
        chmod(secrets.c_str(), 0600);
        return "[sec]\npath = " + dir.path() + "\nread only = no\nauth users = alice\n" +
               "secrets file = " + secrets + "\n";
    }
    test_util::scoped_temp_dir dir;
};

// A client that has only read the greeting faces the login process; what
// it could take over is looked at in /proc, and the login still works.
TEST_F(daemon_login, the_login_process_holds_nothing_worth_taking) {
    running_daemon d(dir, modules());
    ASSERT_GT(d.port(), 0);
    int fd = daemon_fixtures::connect_loopback(d.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read_line(fd), "@DORVAD: 26");
    const int parent = logged_pid(daemon_fixtures::wait_for_text(d.log_path(), "connect from"),
                                  "] connect from 127.0.0.1");
    ASSERT_GT(parent, 0);
    std::vector<int> children = children_of(parent);
    ASSERT_EQ(children.size(), 1u);
    const std::string proc = "/proc/" + std::to_string(children[0]);
    const std::string status = test_util::read_file(proc + "/status").value_or("");
    const std::string own = std::to_string(geteuid());
    const std::string user = geteuid() == 0 ? daemon_fixtures::TEST_LOGIN_USER : own;
    const std::string group =
        geteuid() == 0 ? daemon_fixtures::TEST_LOGIN_USER : std::to_string(getegid());
    EXPECT_EQ(proc_status_field(status, "Uid"), user + "\t" + user + "\t" + user + "\t" + user);
    EXPECT_EQ(proc_status_field(status, "Gid"), group + "\t" + group + "\t" + group + "\t" + group);
    EXPECT_EQ(proc_status_field(status, "NoNewPrivs"), "1");
    EXPECT_EQ(proc_status_field(status, "Seccomp"), "2");
    // Its log lines go through the listener: it holds no descriptor of the
    // log file.
    for (const auto& link : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code ec;
        EXPECT_NE(std::filesystem::read_symlink(link.path(), ec).string(), d.log_path())
            << link.path();
    }
    if (geteuid() == 0) {
        EXPECT_EQ(proc_status_field(status, "Groups"), "");
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
            EXPECT_EQ(proc_status_field(status, set), "0000000000000000") << set;
        std::error_code ec;
        const std::string root = std::filesystem::read_symlink(proc + "/root", ec).string();
        EXPECT_EQ(root.rfind("/tmp/dorva-login.", 0), 0u) << root;
        EXPECT_NE(root.find(" (deleted)"), std::string::npos) << root;
        // Its privileged parent is still root, to check the answer.
        const std::string parent_status =
            test_util::read_file("/proc/" + std::to_string(parent) + "/status").value_or("");
        EXPECT_EQ(proc_status_field(parent_status, "Uid"), "0\t0\t0\t0");
    }
    // The exchange through the two processes is the one clients know.
    send_all(fd, "@DORVAD: 26\nsec\n");
    std::string challenge = read_line(fd).value_or("").substr(18);
    ASSERT_EQ(challenge.size(), 22u);
    send_all(fd, "alice " + challenge_digest("wonderland", challenge.c_str()) + "\n");
    EXPECT_EQ(read_line(fd), "@DORVAD: OK");
    close(fd);
    // Neither side reported a fault of the other.
    EXPECT_EQ(d.log().find("login process:"), std::string::npos) << d.log();
}

// A daemon started as an ordinary user keeps that user for the login,
// which then runs in a child with no-new-privileges; the connection's own
// process sets no such flag. (Run as root, the test starts the daemon as
// another user through setpriv.)
TEST_F(daemon_login, an_ordinary_users_daemon_logs_in_with_no_new_privileges) {
    const std::string setpriv = daemon_fixtures::find_program({"setpriv"});
    if (geteuid() != 0 || setpriv.empty())
        GTEST_SKIP() << "needs root and setpriv to start a daemon as another user";
    const uid_t user = 4321;
    ASSERT_EQ(chown(dir.path().c_str(), user, user), 0);
    const std::string log = dir / "daemon.log";
    const std::string conf = dir / "dorvad.conf";
    test_util::write_file(
        conf, "log file = " + log + "\n[up]\npath = " + dir.path() + "\nread only = no\n");
    daemon_fixtures::background_process daemon(
        {setpriv, "--reuid=4321", "--regid=4321", "--clear-groups", DORVA_BIN, "--daemon",
         "--no-detach", "--address", "127.0.0.1", "--port", "0", "--config", conf},
        dir.path());
    const std::string listening = "listening on 127.0.0.1 port ";
    std::string text = daemon_fixtures::wait_for_text(log, listening);
    ASSERT_NE(text.find(listening), std::string::npos) << daemon.output();
    const int port = atoi(text.c_str() + text.find(listening) + listening.size());
    int fd = daemon_fixtures::connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read_line(fd), "@DORVAD: 26");
    const int parent =
        logged_pid(daemon_fixtures::wait_for_text(log, "connect from"), "] connect from 127.0.0.1");
    ASSERT_GT(parent, 0);
    std::vector<int> children = children_of(parent);
    ASSERT_EQ(children.size(), 1u);
    const std::string status =
        test_util::read_file("/proc/" + std::to_string(children[0]) + "/status").value_or("");
    EXPECT_EQ(proc_status_field(status, "Uid"), "4321\t4321\t4321\t4321");
    EXPECT_EQ(proc_status_field(status, "NoNewPrivs"), "1");
    EXPECT_EQ(proc_status_field(status, "Seccomp"), "2");
    const std::string parent_status =
        test_util::read_file("/proc/" + std::to_string(parent) + "/status").value_or("");
    EXPECT_EQ(proc_status_field(parent_status, "NoNewPrivs"), "0");
    // And the exchange goes on as ever.
    send_all(fd, "@DORVAD: 26\nup\n");
    EXPECT_EQ(read_line(fd), "@DORVAD: OK");
    close(fd);
}

// A root daemon starts only with a login user that can be had and that no
// module's sessions use.
TEST_F(daemon_login, root_daemon_refuses_to_start_without_a_login_user) {
    if (geteuid() != 0) GTEST_SKIP() << "only a root daemon changes user for the login";
    const std::string conf = dir / "dorvad.conf";
    const struct {
        const char* name;
        std::string keys;
        std::string error;  // after "dorva: CONF: "
    } cases[] = {
        {"default user missing", "",
         "the login user \"dorva-login\" (key \"login user\") does not exist; create it as a "
         "system user with no home and no files (\"adduser --system --group --no-create-home "
         "--home /nonexistent dorva-login\") or give an unused number"},
        {"named user missing", "login user = no-such-login-user-x\n",
         "the login user \"no-such-login-user-x\" (key \"login user\") does not exist; create it "
         "as a system user with no home and no files (\"adduser --system --group "
         "--no-create-home --home /nonexistent no-such-login-user-x\") or give an unused number"},
        {"root", "login user = 0\n", "the login user \"0\" (key \"login user\") is root"},
        {"a module's user", "login user = 4321\n[m]\npath = /tmp\nuid = 4321\ngid = 4321\n",
         "module m: its sessions' user 4321 is the login user (key \"login user\"); they must "
         "differ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "default user missing" && getpwnam("dorva-login"))
            continue;  // the package made it on this machine
        test_util::write_file(conf, "port = 0\naddress = 127.0.0.1\n" + c.keys);
        test_util::run_options o;
        o.timeout_seconds = 20;
        test_util::run_result r =
            test_util::run_program({DORVA_BIN, "--daemon", "--no-detach", "--config", conf}, o);
        EXPECT_EQ(r.exit_code, 1);
        std::string exit_line;
        EXPECT_EQ(daemon_fixtures::split_exit_line(r.err, &exit_line),
                  "dorva: " + conf + ": " + c.error + "\n");
    }
}

}  // namespace

#endif
