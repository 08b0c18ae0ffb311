// Who gets into our daemon and for how long: the host lists, checked by
// clients connecting from two loopback addresses; and places among "max
// connections" that come back as soon as a session ends, however it ends
// (idle limit, broken stream, killed process).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::connect_from;
using daemon_fixtures::read_line;
using daemon_fixtures::running_daemon;
using daemon_fixtures::send_all;

// The daemon's answer to a module request: the line after its greeting.
std::string answer_to(int fd, const std::string& module) {
    send_all(fd, "@DORVAD: 26\n" + module + "\n");
    if (read_line(fd) != "@DORVAD: 26") return "<no greeting>";
    return read_line(fd).value_or("<nothing>");
}

// True when the daemon closes the connection within timeout_ms; what it
// sent on the way is added to *got.
bool closed_within(int fd, int timeout_ms, std::string* got) {
    int64_t end = daemon_fixtures::now_ms() + timeout_ms;
    for (;;) {
        int64_t left = end - daemon_fixtures::now_ms();
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[4096];
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k == 0) return true;
        if (k < 0) return errno == ECONNRESET;
        got->append(buf, static_cast<size_t>(k));
    }
}

// The pid in the first log line "DATE TIME [PID] TEXT..." holding text.
int pid_of_log_line(const std::string& log, const std::string& text) {
    size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    size_t open = log.rfind('[', at);
    return open == std::string::npos ? -1 : atoi(log.c_str() + open + 1);
}

class daemon_access_test : public testing::Test {
  protected:
    test_util::scoped_temp_dir dir;
};

TEST_F(daemon_access_test, host_lists_decide_who_gets_in) {
    struct {
        const char* name;
        std::string global;  // keys before the module
        std::string module;  // keys of module "up"
        const char* client;
        bool allowed;
    } cases[] = {
        {"allowed address", "", "hosts allow = 127.0.0.1\n", "127.0.0.1", true},
        {"address not in allow", "", "hosts allow = 127.0.0.1\n", "127.0.0.2", false},
        {"denied address", "", "hosts deny = 127.0.0.1\n", "127.0.0.1", false},
        {"address not in deny", "", "hosts deny = 127.0.0.1\n", "127.0.0.2", true},
        {"range allowed", "", "hosts allow = 127.0.0.0/8\n", "127.0.0.2", true},
        {"range not matching", "", "hosts allow = 10.0.0.0/8, 192.0.2.0/24\n", "127.0.0.1", false},
        {"allow overrides deny", "", "hosts allow = 127.0.0.2\nhosts deny = 127.0.0.0/8\n",
         "127.0.0.2", true},
        {"deny where allow does not", "", "hosts allow = 127.0.0.2\nhosts deny = 127.0.0.0/8\n",
         "127.0.0.1", false},
        {"global deny inherited", "hosts deny = 127.0.0.0/8\n", "", "127.0.0.1", false},
        {"module allow replaces global", "hosts allow = 10.0.0.0/8\n", "hosts allow = 127.0.0.1\n",
         "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_util::scoped_temp_dir d;
        running_daemon daemon(
            d, c.global + "[up]\npath = " + dir.path() + "\nread only = no\n" + c.module);
        ASSERT_GT(daemon.port(), 0);
        int fd = connect_from(daemon.port(), c.client);
        ASSERT_GE(fd, 0);
        std::string denied = std::string("access denied to up from ") + c.client;
        EXPECT_EQ(answer_to(fd, "up"), c.allowed ? "@DORVAD: OK" : "@ERROR: " + denied);
        close(fd);
        // The module list names only the modules the client may use.
        fd = connect_from(daemon.port(), c.client);
        ASSERT_GE(fd, 0);
        send_all(fd, "@DORVAD: 26\n\n");
        std::string list = daemon_fixtures::read_until_closed(fd);
        close(fd);
        EXPECT_EQ(list.find("\nup "), c.allowed ? list.find("\nup ") : std::string::npos) << list;
        EXPECT_NE(list.find("@DORVAD: EXIT\n"), std::string::npos) << list;
        std::string log = daemon.log();
        EXPECT_EQ(log.find("refused " + std::string(c.client) + ": " + denied) != std::string::npos,
                  !c.allowed)
            << log;
    }
}

TEST_F(daemon_access_test, open_writable_modules_are_warned_of_at_start) {
    std::string modules =
        "[open]\npath = " + dir.path() + "\nread only = no\n" + "[ranged]\npath = " + dir.path() +
        "\nread only = no\nhosts allow = 127.0.0.1\n" + "[mirror]\npath = " + dir.path() + "\n";
    running_daemon daemon(dir, modules);
    ASSERT_GT(daemon.port(), 0);
    std::string log = daemon.log();
    EXPECT_NE(log.find("warning: module open is writable with neither auth users nor hosts "
                       "allow: anyone who reaches the daemon may push to it"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("module ranged is writable"), std::string::npos) << log;
    EXPECT_EQ(log.find("module mirror is writable"), std::string::npos) << log;
}

TEST_F(daemon_access_test, invalid_host_entries_stop_the_start) {
    struct {
        std::string conf;
        std::string err;
    } cases[] = {
        {"hosts allow = 127.0.0.1 example.org\n[m]\npath = /tmp\n",
         "dorva: CONF:1: invalid address or range \"example.org\" in \"hosts allow\"\n"},
        {"[m]\npath = /tmp\nhosts deny = 10.0.0.0/40\n",
         "dorva: CONF:3: invalid address or range \"10.0.0.0/40\" in \"hosts deny\"\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string conf = dir / ("bad" + std::to_string(n++) + ".conf");
        test_util::write_file(conf, c.conf);
        test_util::run_options opts;
        opts.timeout_seconds = 10;
        test_util::run_result r =
            test_util::run_program({DORVA_BIN, "--daemon", "--no-detach", "--config", conf}, opts);
        std::string exit_line;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(daemon_fixtures::split_exit_line(r.err, &exit_line),
                  daemon_fixtures::replace_all(c.err, "CONF", conf));
    }
}

// Over a remote shell the client's address is not known: the lists do not
// apply, whatever SSH_CONNECTION claims.
TEST_F(daemon_access_test, host_lists_do_not_apply_over_a_remote_shell) {
    std::string conf = dir / "stdio.conf";
    test_util::write_file(conf, "[up]\npath = " + dir.path() +
                                    "\nread only = no\nuid = root\nhosts allow = 10.0.0.0/8\n");
    test_util::run_options opts;
    opts.input = "@DORVAD: 26\nup\n";
    opts.env["SSH_CONNECTION"] = "192.0.2.1 50000 192.0.2.2 22";
    opts.timeout_seconds = 20;
    test_util::run_result r =
        test_util::run_program({DORVA_BIN, "--config", conf, "--server", "--daemon", "."}, opts);
    EXPECT_EQ(r.out, "@DORVAD: 26\n@DORVAD: OK\n");
}

const char PUSH_START[] = "@DORVAD: 26\nup\n--server\n-r\n.\nup\n\n";

// Two clients that finish the line exchange and then say nothing hold both
// places; each way their sessions end gives the place back at once, so the
// next client gets in without retrying.
TEST_F(daemon_access_test, places_come_back_however_a_session_ends) {
    enum ending { IDLE_LIMIT, BROKEN_STREAM, KILLED };
    struct {
        const char* name;
        std::string global;
        std::string module;
        ending how;
    } cases[] = {
        {"global bound, idle limit", "max connections = 2\n", "timeout = 2\n", IDLE_LIMIT},
        {"module bound, idle limit", "", "max connections = 2\ntimeout = 2\n", IDLE_LIMIT},
        {"global bound, broken stream", "max connections = 2\n", "", BROKEN_STREAM},
        {"module bound, broken stream", "", "max connections = 2\n", BROKEN_STREAM},
        {"global bound, killed", "max connections = 2\n", "", KILLED},
        {"module bound, killed", "", "max connections = 2\n", KILLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_util::scoped_temp_dir d;
        running_daemon daemon(
            d, c.global + "[up]\npath = " + dir.path() + "\nread only = no\n" + c.module);
        ASSERT_GT(daemon.port(), 0);
        int holders[2];
        for (int& fd : holders) {
            fd = connect_from(daemon.port(), "127.0.0.1");
            ASSERT_GE(fd, 0);
            send_all(fd, PUSH_START);
            ASSERT_EQ(read_line(fd), "@DORVAD: 26");
            ASSERT_EQ(read_line(fd), "@DORVAD: OK");
            // So that the first session's log lines come first.
            if (fd == holders[0])
                daemon_fixtures::wait_for_text(daemon.log_path(), "push from 127.0.0.1");
        }
        int third = connect_from(daemon.port(), "127.0.0.1");
        EXPECT_EQ(answer_to(third, "up"), "@ERROR: max connections (2) reached -- try again later");
        close(third);

        std::string got;
        if (c.how == IDLE_LIMIT) {
            for (int fd : holders) EXPECT_TRUE(closed_within(fd, 30000, &got));
            EXPECT_NE(got.find("io timeout after "), std::string::npos);
        } else if (c.how == BROKEN_STREAM) {
            shutdown(holders[0], SHUT_WR);
            EXPECT_TRUE(closed_within(holders[0], 30000, &got));
        } else {
            int pid = pid_of_log_line(daemon.log(), "push from 127.0.0.1 to module up");
            ASSERT_GT(pid, 1);
            ASSERT_EQ(kill(pid, SIGKILL), 0);
            EXPECT_TRUE(closed_within(holders[0], 30000, &got));
            // The listener frees what a killed process held when it reaps it.
            daemon_fixtures::wait_for_text(daemon.log_path(), "ended by signal 9");
        }
        int next = connect_from(daemon.port(), "127.0.0.1");
        EXPECT_EQ(answer_to(next, "up"), "@DORVAD: OK") << daemon.log();
        close(next);
        for (int fd : holders) close(fd);
        if (c.how == IDLE_LIMIT) {
            // The places came back before the processes ended; their ends
            // are logged once the listener reaps them.
            EXPECT_NE(daemon_fixtures::wait_for_text(daemon.log_path(), "ended with status 30")
                          .find("ended with status 30"),
                      std::string::npos)
                << daemon.log();
        }
    }
}

}  // namespace

#endif  // DORVA_BIN
