// Our daemon as a program: started on a loopback port by the test, talked
// to by raw clients that send what the line protocol expects, garbage,
// over-long lines or nothing at all; and its start-up refusals.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "daemon_fixtures.h"
#include "protocol/clientserver.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::connect_loopback;
using daemon_fixtures::read_line;
using daemon_fixtures::read_until_closed;
using daemon_fixtures::running_daemon;
using daemon_fixtures::send_all;

const char LIST[] =
    "@DORVAD: 26\n"
    "pub            \tpublic files\n"
    "up             \t\n"
    "sec            \tsecret\n"
    "@DORVAD: EXIT\n";

class daemon_listener_test : public testing::Test {
  protected:
    std::string config(const std::string& global = "") {
        std::string secrets = dir / "secrets";
        test_util::write_file(secrets, "alice:wonderland\n");
        chmod(secrets.c_str(), 0600);
        return global + "[pub]\npath = " + dir.path() + "\ncomment = public files\n" +
               "[up]\npath = " + dir.path() + "\nread only = no\n" + "[sec]\npath = " + dir.path() +
               "\ncomment = secret\nread only = no\nauth users = alice\n" +
               "secrets file = " + secrets + "\n";
    }
    // One whole exchange: sends the text, returns all the daemon said.
    std::string exchange(int port, const std::string& text) {
        int fd = connect_loopback(port);
        if (fd < 0) return "<no connection>";
        send_all(fd, text);
        std::string got = read_until_closed(fd);
        close(fd);
        return got;
    }
    test_util::scoped_temp_dir dir;
};

TEST_F(daemon_listener_test, serves_lists_and_refusals) {
    running_daemon d(dir, config());
    ASSERT_GT(d.port(), 0);
    struct {
        const char* name;
        std::string sends;
        std::string answer;
    } cases[] = {
        {"module list", "@DORVAD: 26\n\n", LIST},
        {"unknown module", "@DORVAD: 26\nnone\n", "@DORVAD: 26\n@ERROR: Unknown module 'none'\n"},
        {"module name with control characters", "@DORVAD: 26\nx\033]0;owned\007\n",
         "@DORVAD: 26\n@ERROR: Unknown module 'x\\033]0;owned\\007'\n"},
        {"read-only module", "@DORVAD: 26\npub\n",
         "@DORVAD: 26\n@ERROR: module pub is read only\n"},
        {"not a greeting", "GET / HTTP/1.0\r\n\r\n",
         "@DORVAD: 26\n@ERROR: protocol startup error\n"},
        {"garbage without line end", test_util::random_bytes(3000, 7), "@DORVAD: 26\n"},
        {"over-long module line", "@DORVAD: 26\n" + std::string(100000, 'm') + "\n",
         "@DORVAD: 26\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(d.port(), c.sends), c.answer);
    }
    // Clients that vanish at once or half-way leave the daemon serving.
    for (const char* part : {"", "@DORVAD: 26\n", "@DORVAD: 26\nup\n--server\n"}) {
        int fd = connect_loopback(d.port());
        ASSERT_GE(fd, 0);
        send_all(fd, part);
        close(fd);
    }
    EXPECT_EQ(exchange(d.port(), "@DORVAD: 26\n\n"), LIST);
    EXPECT_TRUE(d.process().running());
    std::string log = d.log();
    EXPECT_NE(log.find("connect from 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("refused 127.0.0.1: unknown module \"none\""), std::string::npos) << log;
    EXPECT_NE(log.find("unknown module \"x\\033]0;owned\\007\""), std::string::npos) << log;
    EXPECT_EQ(log.find('\033'), std::string::npos) << log;
    EXPECT_NE(log.find("broken in the module line: line too long"), std::string::npos) << log;
}

TEST_F(daemon_listener_test, many_clients_at_once) {
    running_daemon d(dir, config("max connections per address = 16\n"));
    std::vector<std::string> answers(12);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < answers.size(); ++i)
        clients.emplace_back([&, i] { answers[i] = exchange(d.port(), "@DORVAD: 26\n\n"); });
    for (auto& t : clients) t.join();
    for (const std::string& a : answers) EXPECT_EQ(a, LIST);
}

TEST_F(daemon_listener_test, bounded_connections_refuse_politely) {
    running_daemon d(dir, config("max connections = 2\n"));
    // Two clients that stay in the line exchange hold both places.
    int idle[2];
    for (int& fd : idle) {
        fd = connect_loopback(d.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(read_line(fd), "@DORVAD: 26");
    }
    EXPECT_EQ(exchange(d.port(), "@DORVAD: 26\nup\n"),
              "@DORVAD: 26\n@ERROR: max connections (2) reached -- try again later\n");
    for (int fd : idle) close(fd);
    // Once the listener has reaped them, a client is served again.
    std::string got;
    for (int i = 0; i < 50 && got != LIST; ++i) {
        usleep(100000);
        got = exchange(d.port(), "@DORVAD: 26\n\n");
    }
    EXPECT_EQ(got, LIST);
}

TEST_F(daemon_listener_test, login_and_failed_logins_wait) {
    running_daemon d(dir, config());
    // The daemon's whole answer to one login; the challenge it sent, if any.
    auto login = [&](const std::string& password) {
        int fd = connect_loopback(d.port());
        send_all(fd, "@DORVAD: 26\nsec\n");
        std::string result = read_line(fd).value_or("") + "\n";
        std::string challenge_line = read_line(fd).value_or("");
        const std::string prefix = "@DORVAD: AUTHREQD ";
        std::string challenge;
        if (challenge_line.substr(0, prefix.size()) == prefix) {
            challenge = challenge_line.substr(prefix.size());
            EXPECT_EQ(challenge.size(), 22u);
            send_all(fd, "alice " + challenge_digest(password.c_str(), challenge.c_str()) + "\n");
            challenge_line = read_line(fd).value_or("<none>");
        }
        result += challenge_line + "\n";
        // After a refusal nothing more comes, and the daemon closes.
        if (challenge_line.rfind("@ERROR", 0) == 0) result += read_until_closed(fd);
        close(fd);
        return std::make_pair(result, challenge);
    };
    const std::string failed = "@DORVAD: 26\n@ERROR: auth failed on module sec\n";
    auto ok = login("wonderland");
    EXPECT_EQ(ok.first, "@DORVAD: 26\n@DORVAD: OK\n");
    auto bad1 = login("wrong");
    EXPECT_EQ(bad1.first, failed);
    EXPECT_NE(ok.second, bad1.second);  // every challenge is fresh
    // Inside the delay even the right password gets no challenge.
    EXPECT_EQ(login("wonderland").first,
              "@DORVAD: 26\n@ERROR: too many failed logins from 127.0.0.1; try again in 1 s\n");
    // Past it, the next failure doubles the delay.
    std::pair<std::string, std::string> bad2;
    for (int i = 0; i < 50 && bad2.second.empty(); ++i) {
        usleep(100000);
        bad2 = login("wrong again");
    }
    EXPECT_EQ(bad2.first, failed);
    EXPECT_EQ(login("wonderland").first,
              "@DORVAD: 26\n@ERROR: too many failed logins from 127.0.0.1; try again in 2 s\n");
    std::string log = d.log();
    for (const char* delay : {"1 s", "2 s"})
        EXPECT_NE(log.find("auth failed on module sec from 127.0.0.1 for user \"alice\"; next "
                           "login from there in " +
                           std::string(delay)),
                  std::string::npos)
            << log;
    for (const char* secret : {"wonderland", "wrong"})
        EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(daemon_listener_test, secrets_readable_by_others_are_refused) {
    running_daemon d(dir, config());
    chmod((dir / "secrets").c_str(), 0644);
    int fd = connect_loopback(d.port());
    send_all(fd, "@DORVAD: 26\nsec\n");
    read_line(fd);
    std::string challenge = read_line(fd).value_or("").substr(18);
    send_all(fd, "alice " + challenge_digest("wonderland", challenge.c_str()) + "\n");
    EXPECT_EQ(read_line(fd), "@ERROR: module sec: the server cannot check passwords (see its log)");
    close(fd);
    EXPECT_NE(
        d.log().find("secrets file " + (dir / "secrets") + " is accessible by others: refused"),
        std::string::npos)
        << d.log();
}

// A module whose path is missing or is no directory is named in the log at
// start and again at a reload; the modules that are there are not.
TEST_F(daemon_listener_test, warns_of_module_paths_that_are_not_there) {
    test_util::write_file(dir / "plain", "not a directory\n");
    std::string body = "[here]\npath = " + dir.path() + "\n[gone]\npath = " + (dir / "gone") +
                       "\nread only = no\n[flat]\npath = " + (dir / "plain") + "\n";
    test_util::scoped_temp_dir run;
    running_daemon d(run, body);
    ASSERT_GT(d.port(), 0);
    const std::string gone =
        "warning: module gone: path " + (dir / "gone") + ": No such file or directory";
    const std::string flat =
        "warning: module flat: path " + (dir / "plain") + " is not a directory";
    std::string log = d.log();
    EXPECT_NE(log.find(gone), std::string::npos) << log;
    EXPECT_NE(log.find(flat), std::string::npos) << log;
    EXPECT_EQ(log.find("module here: path"), std::string::npos) << log;
    // Made since: the reload no longer warns of it.
    ASSERT_EQ(mkdir((dir / "gone").c_str(), 0755), 0);
    ASSERT_EQ(kill(d.process().pid(), SIGHUP), 0);
    // The flat module's warning is the reload's last line.
    size_t reloaded = std::string::npos;
    for (int i = 0; i < 500; ++i) {
        log = d.log();
        reloaded = log.find("configuration reloaded");
        if (reloaded != std::string::npos && log.find(flat, reloaded) != std::string::npos) break;
        usleep(20000);
    }
    ASSERT_NE(reloaded, std::string::npos) << log;
    EXPECT_NE(log.find(flat, reloaded), std::string::npos) << log;
    EXPECT_EQ(log.find(gone, reloaded), std::string::npos) << log;
}

TEST_F(daemon_listener_test, detaches_and_writes_its_pid_file) {
    std::string pid_file = dir / "dorvad.pid";
    std::string conf = dir / "detach.conf";
    test_util::write_file(conf, "log file = " + (dir / "detach.log") + "\npid file = " + pid_file +
                                    "\n" + daemon_fixtures::login_user_key() + config());
    test_util::run_options opts;
    opts.timeout_seconds = 10;
    test_util::run_result r = test_util::run_program(
        {DORVA_BIN, "--daemon", "--address", "127.0.0.1", "--port", "0", "--config", conf}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);  // the daemon keeps none of the starter's descriptors
    EXPECT_EQ(r.err, "");
    std::string log =
        daemon_fixtures::wait_for_text(dir / "detach.log", "listening on 127.0.0.1 port ");
    std::string pid_text = daemon_fixtures::wait_for_text(pid_file, "\n");
    int pid = atoi(pid_text.c_str());
    ASSERT_GT(pid, 1);
    struct stopper {
        int pid;
        ~stopper() { kill(pid, SIGTERM); }
    } stop_daemon{pid};
    int port = atoi(log.c_str() + log.find(" port ") + 6);
    EXPECT_EQ(exchange(port, "@DORVAD: 26\n\n"), LIST);
    EXPECT_EQ(kill(pid, 0), 0);  // still running after its starter ended
}

TEST_F(daemon_listener_test, start_up_refusals) {
    struct {
        std::string conf;  // empty: no file at all
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"port = 1\nfrobnicate = yes\n", {}, "dorva: CONF:2: unknown global key \"frobnicate\"\n"},
        {"[m]\ncomment = nothing\n", {}, "dorva: CONF:1: module \"m\" has no path\n"},
        {"[m]\npath = /tmp\nreadonly = no\n",
         {},
         "dorva: CONF:3: unknown module key \"readonly\"\n"},
        {"", {}, "dorva: cannot read config file CONF: No such file or directory\n"},
        {"[m]\npath = /tmp\n", {"--port", "70000"}, "dorva: invalid port \"70000\"\n"},
        {"[m]\npath = /tmp\n", {"--bogus"}, "dorva: unknown daemon option \"--bogus\"\n"},
        {"[m]\npath = /tmp\n", {"--config"}, "dorva: option --config needs a value\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string conf = dir / ("bad" + std::to_string(n++) + ".conf");
        if (!c.conf.empty()) test_util::write_file(conf, c.conf);
        std::vector<std::string> argv = {DORVA_BIN, "--daemon", "--no-detach", "--config", conf};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test_util::run_options opts;
        opts.timeout_seconds = 10;
        test_util::run_result r = test_util::run_program(argv, opts);
        std::string want = daemon_fixtures::replace_all(c.err, "CONF", conf);
        std::string exit_line;
        EXPECT_EQ(r.exit_code, 1) << want;
        EXPECT_EQ(daemon_fixtures::split_exit_line(r.err, &exit_line), want);
        EXPECT_EQ(exit_line, "dorva error: syntax or usage error (code 1) at daemon");
    }
}

TEST_F(daemon_listener_test, line_protocol_over_standard_streams) {
    std::string conf = dir / "stdio.conf";
    test_util::write_file(conf, config());
    struct {
        std::string input;
        int code;
        std::string out;
    } cases[] = {
        {"@DORVAD: 26\n\n", 0, LIST},
        {"@DORVAD: 26\nnone\n", 5, "@DORVAD: 26\n@ERROR: Unknown module 'none'\n"},
        {"@DORVAD: 26\npub\n", 5, "@DORVAD: 26\n@ERROR: module pub is read only\n"},
    };
    for (const auto& c : cases) {
        test_util::run_options opts;
        opts.input = c.input;
        opts.timeout_seconds = 20;
        test_util::run_result r = test_util::run_program(
            {DORVA_BIN, "--config", conf, "--server", "--daemon", "."}, opts);
        EXPECT_EQ(r.exit_code, c.code) << c.input;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");  // the shell's user sees only what the client prints
    }
}

}  // namespace

#endif  // DORVA_BIN
