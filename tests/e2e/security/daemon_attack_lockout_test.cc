// Clients that try to keep everyone else out of our daemon before any
// login: sockets that never speak, clients that trickle a byte at a time,
// and password guessing. Each runs against the real daemon on loopback,
// the attacker on 127.0.0.1 and the honest client on 127.0.0.2.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixtures.h"
#include "protocol/clientserver.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::connect_from;
using daemon_fixtures::read_line;
using daemon_fixtures::read_until_closed;
using daemon_fixtures::running_daemon;
using daemon_fixtures::send_all;

const char LIST[] = "@DORVAD: 26\nup             \t\nsec            \t\n@DORVAD: EXIT\n";

// Everything the daemon says to one client sending text from source.
std::string exchange_from(int port, const char* source, const std::string& text) {
    int fd = connect_from(port, source);
    if (fd < 0) return "<no connection>";
    send_all(fd, text);
    std::string got = read_until_closed(fd, 20000);
    close(fd);
    return got;
}

std::string per_address_refusal(int limit) {
    return "@ERROR: max connections per address (" + std::to_string(limit) +
           ") reached -- try again later\n";
}

class daemon_attack_lockout : public testing::Test {
  protected:
    std::string config(const std::string& global) {
        const std::string secrets = dir / "secrets";
        test_util::write_file(secrets, "alice:wonderland\n");
        chmod(secrets.c_str(), 0600);
        return global + "[up]\npath = " + dir.path() +
               "\nread only = no\n[sec]\npath = " + dir.path() +
               "\nread only = no\nauth users = alice\nsecrets file = " + secrets + "\n";
    }
    // The daemon's answer after its greeting to a login to "sec" with
    // password from source; after a refusal, with all it sent until it
    // closed the connection.
    std::string login_from(int port, const char* source, const std::string& password) {
        int fd = connect_from(port, source);
        if (fd < 0) return "<no connection>";
        send_all(fd, "@DORVAD: 26\nsec\n");
        std::string answer;
        if (read_line(fd) != "@DORVAD: 26") answer = "<no greeting>";
        std::string line = read_line(fd).value_or("<nothing>");
        const std::string prefix = "@DORVAD: AUTHREQD ";
        if (answer.empty() && line.rfind(prefix, 0) == 0) {
            const std::string challenge = line.substr(prefix.size());
            send_all(fd, "alice " + challenge_digest(password.c_str(), challenge.c_str()) + "\n");
            line = read_line(fd).value_or("<nothing>");
        }
        if (answer.empty()) answer = line + "\n";
        if (line.rfind("@ERROR", 0) == 0) answer += read_until_closed(fd, 20000);
        close(fd);
        return answer;
    }
    test_util::scoped_temp_dir dir;
};

// 24 sockets that never speak and 16 that trickle one byte after the
// greeting, all from one address: that address holds its share (the
// default of four) and no more, a client from another address is served
// while the attack runs, and once the silent sockets reach the login bound
// the attacker's address is served again.
TEST_F(daemon_attack_lockout, silent_and_trickling_sockets_lock_nobody_out) {
    running_daemon d(dir, config("login timeout = 3\n"));
    ASSERT_GT(d.port(), 0);
    const int limit = 4;  // the documented default
    std::vector<int> attack;
    for (int i = 0; i < 24; ++i) attack.push_back(connect_from(d.port(), "127.0.0.1"));
    for (int i = 0; i < 16; ++i) {
        int fd = connect_from(d.port(), "127.0.0.1");
        send_all(fd, "@");
        attack.push_back(fd);
    }
    for (int fd : attack) ASSERT_GE(fd, 0);
    // Every attacking socket hears either the greeting (it holds a place)
    // or the refusal, and the refused are closed.
    int greeted = 0;
    std::vector<int> held;
    for (int fd : attack) {
        std::optional<std::string> first = read_line(fd, 10000);
        ASSERT_TRUE(first.has_value());
        if (*first == "@DORVAD: 26") {
            ++greeted;
            held.push_back(fd);
            continue;
        }
        EXPECT_EQ(*first + "\n" + read_until_closed(fd), per_address_refusal(limit));
        close(fd);
    }
    EXPECT_EQ(greeted, limit);
    // While they hold their places, another address is served in full.
    EXPECT_EQ(exchange_from(d.port(), "127.0.0.2", "@DORVAD: 26\n\n"), LIST);
    EXPECT_EQ(exchange_from(d.port(), "127.0.0.1", "@DORVAD: 26\n\n"), per_address_refusal(limit));
    // The login bound closes the held sockets, trickling or silent, and
    // frees their places.
    for (int fd : held) {
        EXPECT_EQ(read_until_closed(fd, 20000), "");
        close(fd);
    }
    EXPECT_EQ(exchange_from(d.port(), "127.0.0.1", "@DORVAD: 26\n\n"), LIST);
    const std::string log = d.log();
    EXPECT_NE(
        log.find("dropped connection from 127.0.0.1: max connections per address (4) reached"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("broken in the greeting: timed out"), std::string::npos) << log;
}

TEST_F(daemon_attack_lockout, each_address_is_held_to_its_limit) {
    for (int limit : {1, 3}) {
        SCOPED_TRACE(limit);
        test_util::scoped_temp_dir d_dir;
        running_daemon d(d_dir,
                         config("max connections per address = " + std::to_string(limit) + "\n"));
        ASSERT_GT(d.port(), 0);
        std::vector<int> held;
        for (int i = 0; i < limit; ++i) {
            held.push_back(connect_from(d.port(), "127.0.0.1"));
            ASSERT_EQ(read_line(held.back()), "@DORVAD: 26");
        }
        EXPECT_EQ(exchange_from(d.port(), "127.0.0.1", "@DORVAD: 26\n\n"),
                  per_address_refusal(limit));
        EXPECT_EQ(exchange_from(d.port(), "127.0.0.2", "@DORVAD: 26\n\n"), LIST);
        // A connection that ends gives its place back to its address.
        close(held.back());
        held.pop_back();
        std::string got;
        for (int i = 0; i < 50 && got != LIST; ++i) {
            got = exchange_from(d.port(), "127.0.0.1", "@DORVAD: 26\n\n");
            if (got != LIST) usleep(100000);
        }
        EXPECT_EQ(got, LIST);
        for (int fd : held) close(fd);
    }
}

// The login bound counts from the connection to the end of the argument
// lines, whatever the client keeps sending in between.
TEST_F(daemon_attack_lockout, login_bound_ends_slow_clients) {
    running_daemon d(dir, config("login timeout = 2\n"));
    ASSERT_GT(d.port(), 0);
    const struct {
        const char* name;
        std::string before;  // sent at once
        std::string where;   // the log's word for where it was stopped
    } cases[] = {
        {"trickled greeting", "", "in the greeting: timed out"},
        {"trickled module line", "@DORVAD: 26\n", "in the module line: timed out"},
        {"trickled arguments", "@DORVAD: 26\nup\n--server\n", "in the arguments: timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_from(d.port(), "127.0.0.2");
        ASSERT_GE(fd, 0);
        send_all(fd, c.before);
        // One byte every 200 ms, never a line end, until the daemon closes
        // (or a generous 20 s pass).
        bool closed = false;
        std::string got;
        for (int i = 0; i < 100 && !closed; ++i) {
            if (!send_all(fd, "x")) break;
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char buf[256];
                ssize_t k = recv(fd, buf, sizeof buf, 0);
                if (k <= 0) closed = true;
                if (k > 0) got.append(buf, static_cast<size_t>(k));
            }
        }
        EXPECT_TRUE(closed) << got;
        close(fd);
        EXPECT_EQ(got.substr(0, 12), "@DORVAD: 26\n");
        daemon_fixtures::wait_for_text(d.log_path(), std::string("broken ") + c.where);
    }
}

// A failed login ends its connection at once and holds no place; the
// address's next logins, on connections old or new, are told to wait
// without a challenge, while other addresses log in as before.
TEST_F(daemon_attack_lockout, failed_login_closes_and_the_next_waits) {
    running_daemon d(dir, config("max connections per address = 2\n"));
    ASSERT_GT(d.port(), 0);
    // Opened before the failure, asking for the login only after it.
    int early = connect_from(d.port(), "127.0.0.1");
    ASSERT_GE(early, 0);
    ASSERT_EQ(read_line(early), "@DORVAD: 26");
    EXPECT_EQ(login_from(d.port(), "127.0.0.1", "guess"), "@ERROR: auth failed on module sec\n");
    const std::string wait = "@ERROR: too many failed logins from 127.0.0.1; try again in 1 s\n";
    // The failed connection's place is free again: with the early one, a
    // new one fits in the limit of two.
    EXPECT_EQ(login_from(d.port(), "127.0.0.1", "wonderland"), wait);
    send_all(early, "@DORVAD: 26\nsec\n");
    std::string answer = read_line(early).value_or("") + "\n";
    answer += read_until_closed(early);
    EXPECT_EQ(answer, wait);
    close(early);
    EXPECT_EQ(login_from(d.port(), "127.0.0.2", "wonderland"), "@DORVAD: OK\n");
    // Modules without a login are not part of the delay.
    EXPECT_EQ(exchange_from(d.port(), "127.0.0.1", "@DORVAD: 26\n\n"), LIST);
    const std::string log = d.log();
    EXPECT_NE(log.find("refused 127.0.0.1: login to module sec within the delay of failed logins"),
              std::string::npos)
        << log;
}

// The sockets the listener itself holds: its listening socket, and nothing
// of a client once the client is refused or handed to its connection
// process, on every way through the accept.
int listener_sockets(int pid) {
    int n = 0;
    std::error_code ec;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec))
        n += std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0;
    return n;
}

// Waits (bounded) until the listener holds want sockets; the count then.
int settled_listener_sockets(int pid, int want) {
    int n = listener_sockets(pid);
    for (int i = 0; i < 100 && n != want; ++i) {
        usleep(100000);
        n = listener_sockets(pid);
    }
    return n;
}

TEST_F(daemon_attack_lockout, the_listener_keeps_no_client_socket) {
    // Nine places (one beyond which only refusals run, eight of those), at
    // most three per address.
    running_daemon d(dir, config("max connections = 1\nmax connections per address = 3\n"));
    ASSERT_GT(d.port(), 0);
    const int pid = d.process().pid();
    const int alone = listener_sockets(pid);
    ASSERT_GE(alone, 1);
    std::vector<int> held;
    for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 3; ++i) {
            held.push_back(connect_from(d.port(), source));
            ASSERT_EQ(read_line(held.back()), "@DORVAD: 26");
        }
    }
    // Handed to their connection processes: none stays with the listener.
    EXPECT_EQ(settled_listener_sockets(pid, alone), alone);
    // Refused at once, past the address's share and past every place.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exchange_from(d.port(), "127.0.0.1", "@DORVAD: 26\n\n"), per_address_refusal(3));
        EXPECT_EQ(exchange_from(d.port(), "127.0.0.4", "@DORVAD: 26\n\n"),
                  "@ERROR: max connections (1) reached -- try again later\n");
    }
    EXPECT_EQ(settled_listener_sockets(pid, alone), alone);
    for (int fd : held) close(fd);
    // Served after the others went.
    std::string got;
    for (int i = 0; i < 50 && got != LIST; ++i) {
        got = exchange_from(d.port(), "127.0.0.4", "@DORVAD: 26\n\n");
        if (got != LIST) usleep(100000);
    }
    EXPECT_EQ(got, LIST);
    EXPECT_EQ(settled_listener_sockets(pid, alone), alone);
}

}  // namespace

#endif
