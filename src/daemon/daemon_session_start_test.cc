// The daemon's line exchange over a socketpair: a scripted client whose
// lines are written before the daemon reads, and the real client start
// (daemon_handshake) on a second thread where a challenge needs an answer.
#include "daemon/daemon_session_start.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "driver/daemon_client_start.h"
#include "protocol/compat.h"
#include "protocol/io.h"
#include "test_util.h"
#include "transport/platform.h"

namespace {

using test_util::put_all;
using test_util::take_available;

// Checks the daemon's decision and the exact bytes the client receives, for one connection at a
// time. The fixture parses a five-module configuration and holds a connected socket pair: a test
// writes the client's script into one end, runs daemon_line_exchange on the other, then compares
// the outcome and the text that came back. Tests that loop over cases close the pair and open a
// new one for each, so no unread bytes carry over. The login test instead forks the daemon side,
// because a challenge needs a live answer. The last three tests exercise the path and log helpers
// without a connection.
class daemon_start_test : public testing::Test {
  protected:
    // The order of the modules matters to the tests: it is the order of the module list, and it
    // gives "one" index 4 in the connection counters. "pub" has no "read only" line, so its
    // refusal as read only shows the default. bob has a password in the secrets file but is
    // missing from the "auth users" of "sec", which lets a login fail on the user alone.
    void SetUp() override {
        std::string secrets = dir / "secrets";
        test_util::write_file(secrets, "alice:secret\nbob:other\n");
        // Sets the mode explicitly, so that the umask of whoever runs the tests does not decide
        // it.
        ASSERT_EQ(chmod(secrets.c_str(), 0600), 0);
        std::string text =
            "max connections = 3\n"
            "[pub]\npath = " +
            dir.path() +
            "\ncomment = public files\n"
            "[up]\npath = " +
            dir.path() +
            "\nread only = no\n"
            "[sec]\npath = " +
            dir.path() +
            "\nread only = no\nauth users = alice\n"
            "secrets file = " +
            secrets +
            "\n"
            "[slow]\npath = " +
            dir.path() +
            "\nread only = no\ntimeout = 30\n"
            "[one]\npath = " +
            dir.path() + "\nread only = no\nmax connections = 1\n";
        std::string error;
        ASSERT_TRUE(parse_daemon_config(text, "t.conf", &config, &error)) << error;
        new_pair();
    }
    void TearDown() override { close_pair(); }
    // Overwrites both descriptors without closing them, so a test that needs a second connection
    // calls close_pair first.
    void new_pair() {
        int fds[2];
        ASSERT_EQ(platform_socketpair(fds), 0);
        daemon_fd = fds[0];
        client_fd = fds[1];
    }
    // Resets both descriptors to -1, so calling it again, as TearDown does after a test has closed
    // the pair itself, closes nothing twice.
    void close_pair() {
        if (daemon_fd >= 0) close(daemon_fd);
        if (client_fd >= 0) close(client_fd);
        daemon_fd = client_fd = -1;
    }
    // A client with no host address, no module entry step and no login callbacks, so the exchange
    // uses its built-in behaviour; tests fill in what they need. The address "test" turns up in
    // the access denied message.
    daemon_client client(bool over_capacity = false) {
        daemon_client c;
        c.in_fd = c.out_fd = daemon_fd;
        c.address = "test";
        c.over_capacity = over_capacity;
        // Two seconds keeps the silent client test short, and that test's lower bound of 1900 ms
        // depends on this value.
        c.handshake_seconds = 2;
        return c;
    }

    test_util::scoped_temp_dir dir;
    daemon_config config;
    int daemon_fd = -1;
    int client_fd = -1;
};

// One scripted connection: what the client writes up front and what the daemon must decide and
// send back.
struct exchange_case {
    const char* name;
    std::string client_sends;
    // Ends the client's sending side after the script, so the daemon reads end of file instead of
    // waiting for its deadline.
    bool close_after;
    daemon_start::outcome_kind outcome;
    std::string daemon_sends;
    // Compared only when the outcome is TRANSFER, as is protocol.
    std::vector<std::string> words;
    int protocol;
};

TEST_F(daemon_start_test, scripted_clients) {
    // Serves both as the client's greeting and as the start of each expected answer: the daemon
    // sends its own version, 26, whatever the client says.
    const std::string hello = "@DORVAD: 26\n";
    std::string many_args = hello + "up\n--server\n";
    // With "--server", "." and "up" around them, the 128 options make 131 argument lines, past the
    // bound of DAEMON_MAX_ARGS.
    for (int i = 0; i < DAEMON_MAX_ARGS; ++i) many_args += "-r\n";
    many_args += ".\nup\n\n";
    // The lower version wins: 24 against 26 gives 24, 30 against 26 gives 26, while 14 is refused.
    // Timeouts work alike: in "slow", with a limit of 30, a client's 100 becomes 30 and its 10
    // stays; a module without a limit yields 600. Refusals before "@DORVAD: OK" go out as an
    // "@ERROR" line, whereas bad argument lines come after it and end as REFUSED_LATE. The NUL
    // case passes its length, 13, because a plain C string would end at the NUL; the octal escape
    // stops after three digits, so the 6 is a character of its own.
    const exchange_case cases[] = {
        {"module list",
         hello + "\n",
         false,
         daemon_start::LISTED,
         hello + "pub            \tpublic files\nup             \t\nsec            \t\n"
                 "slow           \t\none            \t\n@DORVAD: EXIT\n",
         {},
         26},
        {"push into a subdirectory",
         hello + "up\n--server\n-r\n.\nup/sub/dir\n\n",
         false,
         daemon_start::TRANSFER,
         hello + "@DORVAD: OK\n",
         {"-r", "--timeout=600", ".", "sub/dir"},  // the default idle limit
         26},
        {"module root, older client",
         "@DORVAD: 24\nup\n--server\n.\nup\n\n",
         false,
         daemon_start::TRANSFER,
         hello + "@DORVAD: OK\n",
         {"--timeout=600", ".", "."},
         24},
        {"no path word",
         hello + "up\n--server\n-v\n.\n\n",
         false,
         daemon_start::TRANSFER,
         hello + "@DORVAD: OK\n",
         {"-v", "--timeout=600", ".", "."},
         26},
        {"newer client speaks ours",
         "@DORVAD: 30\r\nup\r\n--server\r\n.\r\nup/\r\n\r\n",
         false,
         daemon_start::TRANSFER,
         hello + "@DORVAD: OK\n",
         {"--timeout=600", ".", "."},
         26},
        {"module timeout added",
         hello + "slow\n--server\n-r\n.\nslow\n\n",
         false,
         daemon_start::TRANSFER,
         hello + "@DORVAD: OK\n",
         {"-r", "--timeout=30", ".", "."},
         26},
        {"longer client timeout cut",
         hello + "slow\n--server\n-r\n--timeout=100\n.\nslow\n\n",
         false,
         daemon_start::TRANSFER,
         hello + "@DORVAD: OK\n",
         {"-r", "--timeout=30", ".", "."},
         26},
        {"shorter client timeout kept",
         hello + "slow\n--server\n--timeout=10\n.\nslow\n\n",
         false,
         daemon_start::TRANSFER,
         hello + "@DORVAD: OK\n",
         {"--timeout=10", ".", "."},
         26},
        {"unknown module",
         hello + "nope\n",
         false,
         daemon_start::REFUSED,
         hello + "@ERROR: Unknown module 'nope'\n",
         {},
         26},
        {"control characters not echoed",
         hello + "a\x1b[2Jb\n",
         false,
         daemon_start::REFUSED,
         hello + "@ERROR: Unknown module 'a\\033[2Jb'\n",
         {},
         26},
        {"read-only module",
         hello + "pub\n",
         false,
         daemon_start::REFUSED,
         hello + "@ERROR: module pub is read only\n",
         {},
         26},
        {"not a greeting",
         "HELLO\n",
         false,
         daemon_start::REFUSED,
         hello + "@ERROR: protocol startup error\n",
         {},
         0},
        {"too old a client",
         "@DORVAD: 14\n",
         false,
         daemon_start::REFUSED,
         hello + "@ERROR: protocol startup error\n",
         {},
         0},
        {"over-long greeting",
         std::string(5000, 'x') + "\n",
         false,
         daemon_start::BROKEN,
         hello,
         {},
         0},
        {"NUL byte",
         std::string("@DORVAD: 2\0006\n", 13),
         false,
         daemon_start::BROKEN,
         hello,
         {},
         0},
        {"vanishes after the greeting", hello, true, daemon_start::BROKEN, hello, {}, 26},
        {"vanishes in the arguments",
         hello + "up\n--server\n-r\n",
         true,
         daemon_start::BROKEN,
         hello + "@DORVAD: OK\n",
         {},
         26},
        {"path outside the module",
         hello + "up\n--server\n.\npub/x\n\n",
         false,
         daemon_start::REFUSED_LATE,
         hello + "@DORVAD: OK\n",
         {},
         26},
        {"path climbing out",
         hello + "up\n--server\n.\nup/../etc\n\n",
         false,
         daemon_start::REFUSED_LATE,
         hello + "@DORVAD: OK\n",
         {},
         26},
        {"no --server",
         hello + "up\n-r\n.\nup\n\n",
         false,
         daemon_start::REFUSED_LATE,
         hello + "@DORVAD: OK\n",
         {},
         26},
        {"no dot",
         hello + "up\n--server\n-r\nup\n\n",
         false,
         daemon_start::REFUSED_LATE,
         hello + "@DORVAD: OK\n",
         {},
         26},
        {"two paths",
         hello + "up\n--server\n.\nup/a\nup/b\n\n",
         false,
         daemon_start::REFUSED_LATE,
         hello + "@DORVAD: OK\n",
         {},
         26},
        {"too many arguments",
         many_args,
         false,
         daemon_start::REFUSED_LATE,
         hello + "@DORVAD: OK\n",
         {},
         26},
    };
    for (const exchange_case& c : cases) {
        SCOPED_TRACE(c.name);
        close_pair();
        new_pair();
        // The whole script is in the socket before the daemon starts, which is what lets one
        // thread play both ends.
        put_all(client_fd, c.client_sends);
        // Closes only the sending direction, so the daemon's answer can still be read from
        // client_fd below.
        if (c.close_after) shutdown(client_fd, SHUT_WR);
        daemon_start start = daemon_line_exchange(config, client(), nullptr);
        EXPECT_EQ(start.outcome, c.outcome);
        EXPECT_EQ(take_available(client_fd), c.daemon_sends);
        // A reason must be present for REFUSED_LATE and for no other outcome. It is absent from
        // the bytes compared above, since telling the client is left to the session start.
        EXPECT_EQ(start.refusal.empty(), c.outcome != daemon_start::REFUSED_LATE);
        if (c.outcome == daemon_start::TRANSFER) {
            EXPECT_EQ(start.words, c.words);
            EXPECT_EQ(start.protocol, c.protocol);
        }
    }
}

// The reason quotes the path word as the client sent it, before any rewriting. The agreed version
// must be set even though the session is refused.
TEST_F(daemon_start_test, late_refusal_names_the_path_and_the_module) {
    put_all(client_fd, "@DORVAD: 26\nup\n--server\n.\nup/../etc\n\n");
    daemon_start start = daemon_line_exchange(config, client(), nullptr);
    EXPECT_EQ(start.outcome, daemon_start::REFUSED_LATE);
    EXPECT_EQ(start.refusal, "path \"up/../etc\" is outside module up");
    EXPECT_EQ(start.protocol, 26);
}

TEST_F(daemon_start_test, silent_client_times_out) {
    // A monotonic clock, so a change of the system time during the wait cannot upset the
    // measurement.
    auto began = platform_monotonic_ms();
    daemon_start start = daemon_line_exchange(config, client(), nullptr);
    EXPECT_EQ(start.outcome, daemon_start::BROKEN);
    // The limit is 2000 ms; the 100 ms of slack allows for rounding in the timers.
    EXPECT_GE(platform_monotonic_ms() - began, 1900);  // the deadline, not an early give-up
}

// The flag alone causes the refusal, as no counters are passed. The 3 in the message is the global
// "max connections" of the configuration, and the client gets it only after naming a module.
TEST_F(daemon_start_test, full_daemon_refuses_after_reading_the_module) {
    put_all(client_fd, "@DORVAD: 26\nup\n");
    daemon_start start = daemon_line_exchange(config, client(true), nullptr);
    EXPECT_EQ(start.outcome, daemon_start::REFUSED);
    EXPECT_EQ(take_available(client_fd),
              "@DORVAD: 26\n@ERROR: max connections (3) reached -- try again later\n");
}

// The module is entered after the login and before "@DORVAD: OK": a module
// that cannot be entered is refused with the reason, and one that can
// goes on to the argument lines.
TEST_F(daemon_start_test, module_is_entered_before_the_client_is_told_ok) {
    struct entry_case {
        const char* module;
        bool enters;  // what entering the module gives
        std::string daemon_sends;
        daemon_start::outcome_kind outcome;
        bool tried;  // entering was tried
    };
    const entry_case cases[] = {
        {"up", false, "@DORVAD: 26\n@ERROR: module up: cannot run as user x\n",
         daemon_start::REFUSED, true},
        {"up", true, "@DORVAD: 26\n@DORVAD: OK\n", daemon_start::TRANSFER, true},
        // A refusal that comes earlier leaves the module alone.
        {"pub", true, "@DORVAD: 26\n@ERROR: module pub is read only\n", daemon_start::REFUSED,
         false},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + (c.enters ? " enters" : " fails"));
        close_pair();
        new_pair();
        // The argument lines are sent in the refused cases too; the daemon must stop before them,
        // and the expected text shows that no "@DORVAD: OK" went out.
        put_all(client_fd, std::string("@DORVAD: 26\n") + c.module + "\n--server\n-r\n.\n" +
                               c.module + "\n\n");
        // Records each call, so the comparison below catches a module entered twice as well as one
        // not entered at all.
        std::vector<std::string> entered;
        daemon_client cl = client();
        // Sets the reason even when it returns true: the successful case then proves that the
        // reason is ignored unless entering fails.
        cl.enter_module = [&](const daemon_module& m, std::string* reason) {
            entered.push_back(m.name);
            *reason = "module " + m.name + ": cannot run as user x";
            return c.enters;
        };
        daemon_start start = daemon_line_exchange(config, cl, nullptr);
        EXPECT_EQ(start.outcome, c.outcome);
        EXPECT_EQ(take_available(client_fd), c.daemon_sends);
        const std::vector<std::string> expected =
            c.tried ? std::vector<std::string>{c.module} : std::vector<std::string>{};
        EXPECT_EQ(entered, expected);
    }
}

// The host lists are checked before any login, and the module list leaves
// out what the client may not use; a client of unknown address (a remote
// shell) is not subject to them.
TEST_F(daemon_start_test, host_lists_before_the_login) {
    std::vector<host_range> only_192;
    std::string bad;
    ASSERT_TRUE(parse_host_list("192.0.2.0/24", &only_192, &bad));
    // Only "sec" and "pub" get the list; the other modules keep empty lists, which let any address
    // in. The change stays within this test, as each test has a fixture of its own.
    for (daemon_module& m : config.modules)
        if (m.name == "sec" || m.name == "pub") m.hosts_allow = only_192;
    host_address inside, outside;
    ASSERT_TRUE(parse_host_address("192.0.2.9", &inside));
    ASSERT_TRUE(parse_host_address("198.51.100.1", &outside));
    const std::string hello = "@DORVAD: 26\n";
    const std::string full_list =
        "pub            \tpublic files\nup             \t\n"
        "sec            \t\nslow           \t\none            \t\n";
    // The full list without "pub" and "sec", the two modules that carry the list.
    const std::string short_list = "up             \t\nslow           \t\none            \t\n";
    struct {
        const char* name;
        std::optional<host_address> host;
        std::string sends;
        daemon_start::outcome_kind outcome;
        // For a BROKEN outcome only the beginning of the answer, up to the random part of the
        // challenge.
        std::string answer;
    } cases[] = {
        {"denied before the challenge", outside, hello + "sec\n", daemon_start::REFUSED,
         hello + "@ERROR: access denied to sec from test\n"},
        {"allowed gets the challenge", inside, hello + "sec\n", daemon_start::BROKEN,
         hello + "@DORVAD: AUTHREQD "},
        {"unknown address gets the challenge", std::nullopt, hello + "sec\n", daemon_start::BROKEN,
         hello + "@DORVAD: AUTHREQD "},
        {"list without the modules denied", outside, hello + "\n", daemon_start::LISTED,
         hello + short_list + "@DORVAD: EXIT\n"},
        {"whole list", inside, hello + "\n", daemon_start::LISTED,
         hello + full_list + "@DORVAD: EXIT\n"},
        {"module without lists", outside, hello + "up\n--server\n.\nup\n\n", daemon_start::TRANSFER,
         hello + "@DORVAD: OK\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        close_pair();
        new_pair();
        put_all(client_fd, c.sends);
        // Cases that reach the challenge get no answer to it; end of file makes them BROKEN at
        // once instead of after the two seconds.
        shutdown(client_fd, SHUT_WR);
        daemon_client cl = client();
        cl.host = c.host;
        EXPECT_EQ(daemon_line_exchange(config, cl, nullptr).outcome, c.outcome);
        std::string got = take_available(client_fd);
        // A challenge is fresh each time: compare up to it.
        EXPECT_EQ(got.substr(0, c.answer.size()), c.answer);
        // The prefix comparison alone would let extra output pass, so answers without a challenge
        // must match in full.
        if (c.outcome != daemon_start::BROKEN) {
            EXPECT_EQ(got, c.answer);
        }
    }
}

TEST_F(daemon_start_test, module_limit_counts_across_connections) {
    // One count per module of the configuration. Ordinary local arrays take the place of the
    // shared memory here, since both connections run in this process.
    std::atomic<int> counts[5];
    for (auto& n : counts) n = 0;
    module_counters::slot slots[2];
    for (auto& s : slots) {
        s.pid = 0;
        s.module = -1;
        // Both slots start as if their connection already had a place under the global limit, so
        // that release_connection_places has something to give back.
        s.held = 1;
        s.address = -1;
    }
    // The address table stays null: no connections or failed logins are counted per address in
    // this test.
    module_counters counters;
    counters.counts = counts;
    counters.slots = slots;
    counters.module_count = 5;
    counters.slot_count = 2;
    const std::string push = "@DORVAD: 26\none\n--server\n.\none\n\n";
    struct {
        int slot;
        daemon_start::outcome_kind outcome;
        std::string answer;
    } steps[] = {
        {0, daemon_start::TRANSFER, "@DORVAD: 26\n@DORVAD: OK\n"},
        {1, daemon_start::REFUSED,
         "@DORVAD: 26\n@ERROR: max connections (1) reached -- try again later\n"},
    };
    for (const auto& s : steps) {
        close_pair();
        new_pair();
        // Changing the slot is what makes the second exchange count as another connection process;
        // counts and slots carry over from the first.
        counters.my_slot = s.slot;
        put_all(client_fd, push);
        EXPECT_EQ(daemon_line_exchange(config, client(), &counters).outcome, s.outcome);
        EXPECT_EQ(take_available(client_fd), s.answer);
    }
    // Still 1 after two attempts: the refused connection must not leave its own increment behind.
    EXPECT_EQ(counts[4].load(), 1);
    EXPECT_EQ(slots[0].module.load(), 4);   // held until the session ends
    EXPECT_EQ(slots[1].module.load(), -1);  // the refused one holds nothing
    // The process on its way out and the listener when it reaps both give
    // the places back; only the first call counts.
    for (int twice = 0; twice < 2; ++twice) {
        release_connection_places(&counters, 0);
        // On the second pass a repeated decrement would show here as -1.
        EXPECT_EQ(counts[4].load(), 0);
        EXPECT_EQ(slots[0].module.load(), -1);
        EXPECT_EQ(slots[0].held.load(), 0);
    }
    EXPECT_EQ(slots[1].held.load(), 1);       // another process's place is left alone
    release_connection_places(&counters, 7);  // no such slot: nothing happens
    release_connection_places(nullptr, 0);
    EXPECT_EQ(counts[4].load(), 0);
}

// The real client start against the daemon side, each on its own thread.
struct login_case {
    const char* name;
    const char* host_user;  // user the client gives
    // Reaches the client through the DORVA_PASSWORD environment variable, so no terminal is
    // needed.
    const char* password;
    daemon_start::outcome_kind outcome;
    // What daemon_handshake returns: 0 when the session may begin, -1 when the daemon refused.
    int client_result;
    std::string client_err;
};

TEST_F(daemon_start_test, login_with_the_real_client) {
    // bob gives the password that the secrets file holds for him, yet fails because "sec" admits
    // only alice. His message is the same as for a wrong password, so the client cannot tell which
    // check failed.
    const login_case cases[] = {
        {"right password", "alice", "secret", daemon_start::TRANSFER, 0, ""},
        {"wrong password", "alice", "wrong", daemon_start::AUTH_FAILED, -1,
         "@ERROR: auth failed on module sec\n"},
        {"user not allowed", "bob", "other", daemon_start::AUTH_FAILED, -1,
         "@ERROR: auth failed on module sec\n"},
    };
    for (const login_case& c : cases) {
        SCOPED_TRACE(c.name);
        close_pair();
        new_pair();
        // The settings are global and the client start builds its server words from them, so each
        // case begins from the defaults.
        settings = settings_record{};
        settings.recursive = 1;  // the client's server words: "--server", "-r"
        setenv("DORVA_PASSWORD", c.password, 1);
        // The daemon side runs in a child process, as it does in the
        // daemon; it reports what it decided through a pipe.
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(report[0]);
            daemon_start start = daemon_line_exchange(config, client(), nullptr);
            // The report is the outcome's number, the user and the words, separated by spaces: "0
            // alice -r --timeout=600 . dir" for a login that passed. A failed one gives "3 ", with
            // nothing after the space because neither user nor words are set.
            std::string text = std::to_string(start.outcome) + " " + start.user;
            for (const std::string& w : start.words) text += " " + w;
            ssize_t w = write(report[1], text.data(), text.size());
            // _exit leaves without running exit handlers or flushing the stdio buffers copied from
            // the parent, which would otherwise print the test output twice.
            _exit(w == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        // With the parent's copy closed, the child holds the last writing end, and the pipe
        // reaches end of file when the child exits.
        close(report[1]);
        // Started after the fork, so only the client's messages are captured and not what the
        // child writes to stderr.
        testing::internal::CaptureStderr();
        stream io(client_fd, client_fd);
        int rc = daemon_handshake(c.host_user, "sec/dir", io);
        std::string err = testing::internal::GetCapturedStderr();
        std::string decided = take_available(report[0], 5000);
        close(report[0]);
        int status = 0;
        // Reaps the child, so that no zombie is left behind for each case.
        waitpid(pid, &status, 0);
        // Keeps the password from reaching later tests through the environment.
        unsetenv("DORVA_PASSWORD");
        EXPECT_EQ(rc, c.client_result);
        EXPECT_EQ(err, c.client_err);
        if (c.outcome == daemon_start::TRANSFER) {
            EXPECT_EQ(decided,
                      std::to_string(c.outcome) + " " + c.host_user + " -r --timeout=600 . dir");
            EXPECT_EQ(io.peer_protocol, 26);
        } else {
            EXPECT_EQ(decided, std::to_string(c.outcome) + " ");
        }
    }
}

// The module name must be followed by a slash or the end, so "mm/a" does not match "m". A ".."
// component is refused even where the path would stay inside, as in "m/a/..", while "..a" is an
// ordinary name. An empty rest becomes ".", the module's root.
TEST(module_relative_path, cases) {
    struct {
        const char* word;
        bool ok;
        const char* out;
    } cases[] = {
        {"m", true, "."},      {"m/", true, "."},      {"m/a/b", true, "a/b"},
        {"mm/a", false, ""},   {"x", false, ""},       {"m/../x", false, ""},
        {"m/a/..", false, ""}, {"m/..a", true, "..a"}, {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(module_relative_path("m", c.word, &out), c.ok) << c.word;
        // The output is checked only on success; after a refusal its content is left open.
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.word;
        }
    }
}

TEST(daemon_log, lines_are_stamped_and_safe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    set_daemon_log_fd(fds[1]);
    // The newline and the DEL byte become four characters each, so the text is 13 + 1 + 4 + 1 + 4
    // = 23 characters long, the 23 in the size check below.
    daemon_log("connect from %s", log_safe("a\nb\x7f").c_str());
    set_daemon_log_fd(-1);
    // With the descriptor at -1 this line must vanish; if it were written, the size check would
    // fail.
    daemon_log("dropped");
    close(fds[1]);
    std::string got = take_available(fds[0]);
    close(fds[0]);
    // "YYYY/MM/DD HH:MM:SS [pid] text\n", once.
    EXPECT_EQ(got.size(), 19 + 2 + std::to_string(getpid()).size() + 2 + 23 + 1) << got;
    // The text starts two characters past the bracket that closes the process id: the bracket
    // itself and a space.
    EXPECT_EQ(got.substr(got.find(']') + 2), "connect from a\\012b\\177\n");
    EXPECT_EQ(got[4], '/');
    // The stamp fills positions 0 to 18 and a space position 19, so the bracket stands at 20.
    EXPECT_EQ(got.substr(20, 1), "[");
}

// Control bytes become a backslash and three octal digits, while tabs, backslashes and UTF-8 bytes
// pass unchanged. In the long case the first escape byte is the 200th byte and is written out
// whole, giving 203 characters; the 201st is dropped. The cut therefore never splits an escape
// here, and the result may exceed 200 characters.
TEST(log_safe, client_text_is_escaped_on_one_line_and_cut) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"mod\033]0;owned\007", "mod\\033]0;owned\\007"},
        {"a\nb\r", "a\\012b\\015"},
        {"tab\tkept \\033 \xC3\xA9", "tab\tkept \\033 \xC3\xA9"},
        {std::string(199, 'x') + "\033\033", std::string(199, 'x') + "\\033"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(log_safe(c.in), c.want) << c.in;
}

}  // namespace
