// Our daemon as a system service runs it: stopped by a signal (sessions let
// finish, the pid file removed), told to reopen its log and re-read its
// configuration by SIGHUP, logging to syslog, listening on a host name, and
// its help text.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon_fixtures.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::background_process;
using daemon_fixtures::connect_loopback;
using daemon_fixtures::read_line;
using daemon_fixtures::read_until_closed;
using daemon_fixtures::running_daemon;
using daemon_fixtures::send_all;
using daemon_fixtures::wait_for_text;

// Waits (bounded) until the process has ended; its wait status.
std::optional<int> wait_for_exit(background_process& p, int timeout_ms = 30000) {
    int64_t end = daemon_fixtures::now_ms() + timeout_ms;
    while (p.running() && daemon_fixtures::now_ms() < end) usleep(20000);
    return p.running() ? std::nullopt : p.exit_status();
}

// The module list, as a client asking for it gets it.
std::string module_list(int port) {
    int fd = connect_loopback(port);
    if (fd < 0) return "<no connection>";
    send_all(fd, "@DORVAD: 26\n\n");
    std::string got = read_until_closed(fd);
    close(fd);
    return got;
}

class daemon_service_test : public testing::Test {
  protected:
    std::string module(const std::string& name) {
        return "[" + name + "]\npath = " + dir.path() + "\ncomment = " + name + " files\n";
    }
    // Rewrites the daemon's configuration as running_daemon wrote it.
    void rewrite_config(const running_daemon& d, const std::string& body) {
        test_util::write_file(d.config_path(), "log file = " + d.log_path() + "\n" +
                                                   daemon_fixtures::own_identity_keys() + body);
    }
    test_util::scoped_temp_dir dir;
};

// A stop signal ends the listening at once; a session already running is
// let finish, then the daemon removes its pid file and ends with status 0.
TEST_F(daemon_service_test, stop_signal_lets_sessions_finish_and_removes_the_pid_file) {
    const struct {
        int sig;
        const char* line;
    } cases[] = {{SIGTERM, "exiting on signal 15"}, {SIGINT, "exiting on signal 2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test_util::scoped_temp_dir run;
        const std::string pid_file = run / "dorvad.pid";
        running_daemon d(run, "pid file = " + pid_file + "\n" + module("m"));
        ASSERT_GT(d.port(), 0);
        std::string pid_text = wait_for_text(pid_file, "\n");
        EXPECT_EQ(pid_text, std::to_string(d.process().pid()) + "\n");

        int fd = connect_loopback(d.port());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_line(fd), "@DORVAD: 26");
        send_all(fd, "@DORVAD: 26\n");
        // The connection process has the client before the signal comes.
        wait_for_text(d.log_path(), "connect from 127.0.0.1");
        ASSERT_EQ(kill(d.process().pid(), c.sig), 0);
        wait_for_text(d.log_path(), c.line);
        EXPECT_EQ(connect_loopback(d.port()), -1) << "still listening";
        send_all(fd, "\n");
        EXPECT_EQ(read_until_closed(fd), "m              \tm files\n@DORVAD: EXIT\n");
        close(fd);

        std::optional<int> status = wait_for_exit(d.process());
        ASSERT_TRUE(status) << "the daemon did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_FALSE(test_util::read_file(pid_file)) << "pid file left behind";
        EXPECT_EQ(d.log().find("ending"), std::string::npos) << d.log();
    }
}

// A session that does not end by itself is ended once the grace time is up.
TEST_F(daemon_service_test, stop_signal_ends_sessions_past_the_grace_time) {
    running_daemon d(dir, module("m"));
    ASSERT_GT(d.port(), 0);
    int fd = connect_loopback(d.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_line(fd), "@DORVAD: 26");  // and then says nothing
    wait_for_text(d.log_path(), "connect from 127.0.0.1");
    ASSERT_EQ(kill(d.process().pid(), SIGTERM), 0);
    std::string log = wait_for_text(d.log_path(), "ending 1 connections still running",
                                    (SHUTDOWN_GRACE_SECONDS + 20) * 1000);
    EXPECT_NE(log.find("waiting up to " + std::to_string(SHUTDOWN_GRACE_SECONDS) +
                       " s for 1 running connections"),
              std::string::npos)
        << log;
    std::optional<int> status = wait_for_exit(d.process());
    ASSERT_TRUE(status) << "the daemon did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(d.log().find("for 127.0.0.1 ended by signal 15"), std::string::npos) << d.log();
    EXPECT_EQ(read_until_closed(fd, 5000), "");  // the connection is closed
    close(fd);
}

// After the log file was renamed away, SIGHUP makes new lines go to a new
// file under the old name; the old one gets nothing more.
TEST_F(daemon_service_test, hangup_reopens_the_log_file) {
    running_daemon d(dir, module("m"));
    ASSERT_GT(d.port(), 0);
    const std::string rotated = d.log_path() + ".1";
    ASSERT_EQ(rename(d.log_path().c_str(), rotated.c_str()), 0);
    ASSERT_EQ(kill(d.process().pid(), SIGHUP), 0);
    wait_for_text(d.log_path(), "configuration reloaded from " + d.config_path());
    EXPECT_NE(module_list(d.port()).find("m              \tm files\n"), std::string::npos);
    wait_for_text(d.log_path(), "module list sent to 127.0.0.1");
    std::string old_log = test_util::read_file(rotated).value_or("");
    EXPECT_NE(old_log.find("listening on 127.0.0.1"), std::string::npos) << old_log;
    EXPECT_EQ(old_log.find("reloaded"), std::string::npos) << old_log;
    EXPECT_EQ(old_log.find("module list sent"), std::string::npos) << old_log;
    EXPECT_TRUE(d.process().running());
}

// SIGHUP reads the configuration again for the next connections; a file
// with a fault is not taken, the log says why, and the one in force stays.
TEST_F(daemon_service_test, hangup_rereads_the_configuration_or_keeps_it) {
    running_daemon d(dir, module("m"));
    ASSERT_GT(d.port(), 0);
    const std::string both = "m              \tm files\nextra          \textra files\n";
    rewrite_config(d, module("m") + module("extra"));
    ASSERT_EQ(kill(d.process().pid(), SIGHUP), 0);
    wait_for_text(d.log_path(), "configuration reloaded from ");
    EXPECT_EQ(module_list(d.port()), "@DORVAD: 26\n" + both + "@DORVAD: EXIT\n");

    const std::string secrets = dir / "secrets";
    test_util::write_file(secrets, "alice:x\n");
    chmod(secrets.c_str(), 0644);
    const struct {
        const char* name;
        std::string body;
        std::string reason;  // after "reload refused: CONFIG:"
    } faults[] = {
        {"unknown key", module("m") + "colour = red\n", "8: unknown module key \"colour\""},
        {"unsafe secrets file",
         module("m") + "auth users = alice\nsecrets file = " + secrets + "\n",
         "5: module m: secrets file " + secrets + " is accessible by others: refused"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        rewrite_config(d, f.body);
        ASSERT_EQ(kill(d.process().pid(), SIGHUP), 0);
        wait_for_text(d.log_path(), "reload refused: " + d.config_path() + ":" + f.reason +
                                        "; the configuration in force stays");
        EXPECT_EQ(module_list(d.port()), "@DORVAD: 26\n" + both + "@DORVAD: EXIT\n");
        ASSERT_EQ(truncate(d.log_path().c_str(), 0), 0);
    }
    EXPECT_TRUE(d.process().running());
}

// --address takes a host name as well as a dotted address.
TEST_F(daemon_service_test, address_may_be_a_host_name) {
    std::string missing = test_util::host_name_missing("localhost");
    if (!missing.empty()) GTEST_SKIP() << missing;
    running_daemon d(dir, module("m"), {"--address", "localhost"});
    ASSERT_GT(d.port(), 0) << d.log();
    EXPECT_NE(module_list(d.port()).find("m              \tm files\n"), std::string::npos);
}

// With a syslog facility the lines go to syslog under the ident "dorva".
// The daemon runs in a mount namespace of its own whose /dev/log is a socket
// of the test's, so that the machine's syslog is never involved.
TEST_F(daemon_service_test, syslog_facility_sends_lines_to_syslog) {
    std::string unshare = daemon_fixtures::find_program({"unshare"});
    if (geteuid() != 0 || unshare.empty() ||
        test_util::run_program({unshare, "-m", "true"}).exit_code != 0)
        GTEST_SKIP() << "needs a private mount namespace (root and unshare)";
    const std::string sock_path = dir / "log.sock";
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(sock_path.size(), sizeof sa.sun_path);
    memcpy(sa.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    chmod(sock_path.c_str(), 0666);
    const std::string conf = dir / "dorvad.conf";
    test_util::write_file(
        conf, "syslog facility = local3\n" + daemon_fixtures::own_identity_keys() + module("m"));
    background_process p(
        {unshare, "-m", "sh", "-c",
         "mount -t tmpfs tmpfs /dev && ln -s \"$0\" /dev/log && exec \"$@\"", sock_path, DORVA_BIN,
         "--daemon", "--no-detach", "--address", "127.0.0.1", "--port", "0", "--config", conf},
        dir.path());
    // Collects messages until one matches.
    std::string received;
    auto wait_for_message = [&](const std::regex& re, std::smatch* m) {
        int64_t end = daemon_fixtures::now_ms() + 10000;
        while (daemon_fixtures::now_ms() < end) {
            if (std::regex_search(received, *m, re)) return true;
            pollfd pf = {sock, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0) continue;
            char buf[2048];
            ssize_t n = recv(sock, buf, sizeof buf, 0);
            if (n > 0) received.append(buf, static_cast<size_t>(n)).append("\n");
        }
        return std::regex_search(received, *m, re);
    };
    // local3 is facility 19: priority 19 * 8 + 6 (info).
    std::smatch m;
    ASSERT_TRUE(wait_for_message(
        std::regex("<158>[^\n]*dorva\\[[0-9]+\\]: dorva daemon listening on 127\\.0\\.0\\.1 "
                   "port ([0-9]+)\n"),
        &m))
        << received << p.output();
    const int port = std::stoi(m[1].str());
    EXPECT_NE(module_list(port).find("m              \tm files\n"), std::string::npos);
    EXPECT_TRUE(wait_for_message(
        std::regex("<158>[^\n]*dorva\\[[0-9]+\\]: module list sent to 127\\.0\\.0\\.1\n"), &m))
        << received;
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    EXPECT_TRUE(wait_for_message(std::regex("dorva\\[[0-9]+\\]: exiting on signal 15\n"), &m))
        << received;
    // The daemon's own lines carry no second time stamp.
    EXPECT_FALSE(std::regex_search(received, std::regex("\\]: [0-9]{4}/[0-9]{2}/"))) << received;
    close(sock);
}

// --help is asked for: the usage and option text on standard output, exit 0;
// a wrong word is an error: a line naming it, then the usage on standard
// error, exit 1.
TEST(daemon_help, help_on_standard_output_and_usage_errors_on_standard_error) {
    const std::string golden =
        test_util::read_file(std::string(GOLDEN_DIR) + "/dorva/help.txt").value_or("<none>");
    const struct {
        std::vector<std::string> args;
        int code;
        bool help;
        const char* first_line;  // of standard error, for an error
    } cases[] = {
        {{"--help"}, 0, true, ""},
        {{"--daemon", "--help"}, 0, true, ""},
        {{}, 1, false, "dorva: neither --server nor --daemon given"},
        {{"--bogus"}, 1, false, "dorva: unknown option \"--bogus\""},
        {{"--protocol=26", "-x"}, 1, false, "dorva: unknown option \"-x\""},
        {{"--protocol=26"}, 1, false, "dorva: neither --server nor --daemon given"},
        {{"--daemon", "--bogus"}, 1, false, "dorva: unknown daemon option \"--bogus\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {DORVA_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.size() > 1 ? argv[1] + (argv.size() > 2 ? " " + argv[2] : "") : "");
        test_util::run_result r = test_util::run_program(argv);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        if (c.help) {
            EXPECT_EQ(r.out, golden);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << r.err;
            EXPECT_NE(r.err.find("(code 1)"), std::string::npos) << r.err;
        }
    }
}

}  // namespace

#endif
