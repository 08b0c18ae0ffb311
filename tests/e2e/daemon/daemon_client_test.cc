// The client's daemon start as a program: dorva-up against a scripted daemon
// (or a scripted proxy) on a loopback port started by the test, checked by
// exit code, standard output, the messages before the exit line, the exit
// line itself and what the client sent.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "protocol/clientserver.h"
#include "test_util.h"

namespace {

using daemon_fixtures::scripted_server;
using step = scripted_server::step;

const char START_FAILED[] =
    "dorva-up error: error starting client-server protocol (code 5) at main";
const char SOCKET_FAILED[] = "dorva-up error: error in socket IO (code 10) at clientserver";
const char MISMATCH[] =
    "protocol version mismatch - is your shell clean?\n"
    "(see the dorva man page for an explanation)\n";

struct client_case {
    const char* name;
    std::vector<step> steps;
    // The destination for the scripted server's port.
    std::function<std::string(int port)> destination;
    std::map<std::string, std::string> env;
    int code;
    std::string out;
    std::string err;        // standard error before the exit line
    std::string exit_line;  // "" when none is printed
    std::string received;   // what the server got from the client
};

std::string url(int port, const std::string& path, const std::string& user = "") {
    return "dorva://" + user + "127.0.0.1:" + std::to_string(port) + "/" + path;
}

class daemon_client_test : public testing::Test {
  protected:
    void SetUp() override { test_util::write_file(dir / "src/a.txt", "hello\n"); }
    void run_case(const client_case& c) {
        SCOPED_TRACE(c.name);
        scripted_server server(c.steps);
        std::vector<std::string> argv = {DORVA_UP_BIN, "-r", dir / "src/",
                                         c.destination(server.port())};
        test_util::run_options opts;
        opts.env = c.env;
        opts.env["USER"] = "tester";
        opts.unset_env = {"DORVA_PROXY", "DORVA_PASSWORD", "DORVA_RSH", "LOGNAME"};
        for (const auto& [k, v] : c.env)
            if (v == "<unset>") {
                opts.env.erase(k);
                opts.unset_env.push_back(k);
            }
        opts.timeout_seconds = 30;
        test_util::run_result r = test_util::run_program(argv, opts);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.out, c.out);
        // Nothing of the daemon's may reach the terminal as a control sequence.
        EXPECT_EQ(r.out.find('\033'), std::string::npos);
        EXPECT_EQ(r.err.find('\033'), std::string::npos);
        std::string exit_line;
        EXPECT_EQ(daemon_fixtures::split_exit_line(r.err, &exit_line), c.err);
        EXPECT_EQ(exit_line, c.exit_line);
        // The server is stopped only once the client has gone, so what it
        // read is complete.
        EXPECT_EQ(server.received(), c.received);
        if (c.received.empty()) {
            EXPECT_EQ(server.connections(), 0);  // refused before connecting
        }
    }
    test_util::scoped_temp_dir dir;
};

TEST_F(daemon_client_test, greeting_and_start_lines) {
    const std::string hello = "@DORVAD: 26\n";
    const std::string x257(257, 'x'), y258(258, 'y');
    auto to_mod = [](int port) { return url(port, "mod/dir"); };
    const client_case cases[] = {
        {"not a greeting",
         {scripted_server::say("HELLO\n")},
         to_mod,
         {},
         5,
         "",
         "dorva: server sent \"HELLO\" rather than greeting\n",
         START_FAILED,
         hello},
        {"control characters in the greeting shown escaped",
         {scripted_server::say("\033[2JHELLO\n")},
         to_mod,
         {},
         5,
         "",
         "dorva: server sent \"\\033[2JHELLO\" rather than greeting\n",
         START_FAILED,
         hello},
        {"control characters in greeting text and @ERROR shown escaped",
         {scripted_server::say(hello + "Welcome \xC3\xA0 tous\033[2J\tC:\\dir\n" +
                               "@ERROR: \033]0;owned\007\n")},
         to_mod,
         {},
         5,
         "Welcome \xC3\xA0 tous\\033[2J\tC:\\dir\n",
         "@ERROR: \\033]0;owned\\007\n",
         START_FAILED,
         hello + "mod\n"},
        {"version with a fraction accepted",
         {scripted_server::say("@DORVAD: 26.0\n@ERROR: closed for maintenance\n")},
         to_mod,
         {},
         5,
         "",
         "@ERROR: closed for maintenance\n",
         START_FAILED,
         hello + "mod\n"},
        {"version above the range",
         {scripted_server::say("@DORVAD: 31\n@DORVAD: OK\n")},
         to_mod,
         {},
         2,
         "",
         MISMATCH,
         "dorva-up error: protocol incompatibility (code 2) at compat",
         hello + "mod\n--server\n-r\n.\nmod/dir\n\n"},
        {"version below the range",
         {scripted_server::say("@DORVAD: 14\n@DORVAD: OK\n")},
         to_mod,
         {},
         2,
         "",
         MISMATCH,
         "dorva-up error: protocol incompatibility (code 2) at compat",
         hello + "mod\n--server\n-r\n.\nmod/dir\n\n"},
        {"257-character line printed",
         {scripted_server::say(hello + x257 + "\n@ERROR: enough\n")},
         to_mod,
         {},
         5,
         x257 + "\n",
         "@ERROR: enough\n",
         START_FAILED,
         hello + "mod\n"},
        {"258-character line ends the start",
         {scripted_server::say(hello + y258 + "\n")},
         to_mod,
         {},
         5,
         "",
         "dorva: didn't get server startup line\n",
         START_FAILED,
         hello + "mod\n"},
        {"OK with trailing text is information",
         {scripted_server::say(hello + "@DORVAD: OK, but\n@ERROR: no\n")},
         to_mod,
         {},
         5,
         "@DORVAD: OK, but\n",
         "@ERROR: no\n",
         START_FAILED,
         hello + "mod\n"},
        {"empty module lists and ends with 0",
         {scripted_server::say(hello +
                               "mod            \tfirst\npub            \t\n@DORVAD: EXIT\n")},
         [](int port) { return url(port, ""); },
         {},
         0,
         "mod            \tfirst\npub            \t\n",
         "",
         "",
         hello + "\n"},
        {"path without module: no connection",
         {scripted_server::say(hello)},
         [](int port) { return url(port, "/x"); },
         {},
         5,
         "",
         "ERROR: The remote path must start with a module name not a /\n",
         START_FAILED,
         ""},
    };
    for (const client_case& c : cases) run_case(c);
}

TEST_F(daemon_client_test, password_challenge) {
    const std::string hello = "@DORVAD: 26\n";
    const std::string challenge = "Zx9Q2mLp0aBcDeFgHiJkLm";
    // The refusal follows the client's greeting, module and login lines.
    std::vector<step> auth = {scripted_server::say(hello + "@DORVAD: AUTHREQD " + challenge + "\n"),
                              scripted_server::hear(), scripted_server::hear(),
                              scripted_server::hear(),
                              scripted_server::say("@ERROR: auth failed on module mod\n")};
    const client_case cases[] = {
        {"user from the address",
         auth,
         [](int port) { return url(port, "mod", "alice@"); },
         {{"DORVA_PASSWORD", "s3cret"}},
         5,
         "",
         "@ERROR: auth failed on module mod\n",
         START_FAILED,
         hello + "mod\nalice " + challenge_digest("s3cret", challenge.c_str()) + "\n"},
        {"user from USER",
         auth,
         [](int port) { return url(port, "mod"); },
         {{"DORVA_PASSWORD", "s3cret"}},
         5,
         "",
         "@ERROR: auth failed on module mod\n"
         "dorva-up: the login was tried as user \"tester\" (from USER); to log in as another, "
         "write USER@ before the host\n",
         START_FAILED,
         hello + "mod\ntester " + challenge_digest("s3cret", challenge.c_str()) + "\n"},
        // No terminal here to ask on: no login is sent for the daemon to refuse.
        {"DORVA_PASSWORD unset",
         {scripted_server::say(hello + "@DORVAD: AUTHREQD " + challenge + "\n")},
         [](int port) { return url(port, "mod", "alice@"); },
         {},
         5,
         "",
         "no password given: set DORVA_PASSWORD or use --password-file\n",
         START_FAILED,
         hello + "mod\n"},
        {"no user name known",
         {scripted_server::say(hello + "@DORVAD: AUTHREQD abc\n")},
         [](int port) { return url(port, "mod"); },
         {{"USER", "<unset>"}},
         5,
         "",
         "dorva: the daemon asks for a password but no user name is known "
         "(use USER@HOST or set USER)\n",
         START_FAILED,
         hello + "mod\n"},
    };
    for (const client_case& c : cases) run_case(c);
}

TEST_F(daemon_client_test, proxy_and_connection_failures) {
    const std::string through = "dorva://daemon.example/mod";  // port 873 by default
    const std::string request = "CONNECT daemon.example:873 HTTP/1.0\r\n\r\n";
    struct proxy_case {
        const char* name;
        std::vector<step> steps;
        std::string err;
    } proxies[] = {
        {"407",
         {scripted_server::say("HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n")},
         "bad response from proxy - HTTP/1.1 407 Proxy Authentication Required\n"},
        {"garbage",
         {scripted_server::say("SSH-2.0-OpenSSH_9.2\r\n")},
         "bad response from proxy - SSH-2.0-OpenSSH_9.2\n"},
        {"control characters in the status line",
         {scripted_server::say("HTTP/1.1 407 \033]0;owned\007\033[2J\r\n\r\n")},
         "bad response from proxy - HTTP/1.1 407 \\033]0;owned\\007\\033[2J\n"},
        {"closing", {scripted_server::hang_up()}, "failed to read from proxy: connection closed\n"},
        {"closing in the headers",
         {scripted_server::say("HTTP/1.0 200 OK\r\nVia: x\r\n"), scripted_server::hang_up()},
         "failed to read from proxy: connection closed\n"},
    };
    for (const proxy_case& p : proxies) {
        SCOPED_TRACE(p.name);
        scripted_server proxy(p.steps);
        test_util::run_options opts;
        opts.env["DORVA_PROXY"] = "127.0.0.1:" + std::to_string(proxy.port());
        opts.timeout_seconds = 30;
        test_util::run_result r =
            test_util::run_program({DORVA_UP_BIN, dir / "src/a.txt", through}, opts);
        std::string exit_line;
        EXPECT_EQ(r.exit_code, 10);
        EXPECT_EQ(daemon_fixtures::split_exit_line(r.err, &exit_line),
                  p.err + "dorva-up: failed to connect to 127.0.0.1 port " +
                      std::to_string(proxy.port()) + ": proxy refused the tunnel\n");
        EXPECT_EQ(r.err.find('\033'), std::string::npos);
        EXPECT_EQ(exit_line, SOCKET_FAILED);
        EXPECT_EQ(proxy.received(), request);
    }

    // Settings refused before any connection is tried.
    for (const char* setting : {"proxyhost", "127.0.0.1:1234567890"}) {
        test_util::run_options opts;
        opts.env["DORVA_PROXY"] = setting;
        test_util::run_result r =
            test_util::run_program({DORVA_UP_BIN, dir / "src/a.txt", through}, opts);
        std::string exit_line;
        EXPECT_EQ(r.exit_code, 10) << setting;
        EXPECT_EQ(daemon_fixtures::split_exit_line(r.err, &exit_line),
                  "invalid proxy specification: should be HOST:PORT\n");
        EXPECT_EQ(exit_line, SOCKET_FAILED);
    }

    // Nothing listens: the system's reason.
    int closed_port = daemon_fixtures::free_loopback_port();
    test_util::run_options opts;
    opts.unset_env = {"DORVA_PROXY"};
    test_util::run_result r =
        test_util::run_program({DORVA_UP_BIN, dir / "src/a.txt", url(closed_port, "mod")}, opts);
    std::string exit_line;
    EXPECT_EQ(r.exit_code, 10);
    EXPECT_EQ(daemon_fixtures::split_exit_line(r.err, &exit_line),
              "dorva-up: failed to connect to 127.0.0.1 port " + std::to_string(closed_port) +
                  ": Connection refused\n");
    EXPECT_EQ(exit_line, SOCKET_FAILED);
}

TEST_F(daemon_client_test, tunnel_to_the_daemon) {
    // The scripted proxy opens the tunnel and then speaks as the daemon.
    scripted_server proxy(
        {scripted_server::say("HTTP/1.0 200 Connection established\r\nProxy-agent: test\r\n\r\n"
                              "@DORVAD: 26\nmod            \tfirst\n@DORVAD: EXIT\n")});
    test_util::run_options opts;
    opts.env["DORVA_PROXY"] = "127.0.0.1:" + std::to_string(proxy.port());
    test_util::run_result r =
        test_util::run_program({DORVA_UP_BIN, "-vv", "dorva://backup.example:8873/"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "opening tcp connection to backup.example port 8873\n"
              "connection via http proxy 127.0.0.1 port " +
                  std::to_string(proxy.port()) +
                  "\n"
                  "mod            \tfirst\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(proxy.received(), "CONNECT backup.example:8873 HTTP/1.0\r\n\r\n@DORVAD: 26\n\n");
}

// A host name with two addresses, the first refusing: the name is given to
// the client only, through a private mount of a hosts file (as root, with
// mount namespaces), never by changing the machine's own.
TEST_F(daemon_client_test, refused_first_address_then_working_one) {
    std::string unshare = daemon_fixtures::find_program({"unshare"});
    if (unshare.empty() || geteuid() != 0) GTEST_SKIP() << "needs unshare and root";
    test_util::run_result probe = test_util::run_program({unshare, "-m", "true"});
    if (probe.exit_code != 0) GTEST_SKIP() << "mount namespaces not permitted: " << probe.err;

    // Two addresses equally far from the loopback source address, so the
    // resolver keeps them in the file's order; nothing listens on the first.
    scripted_server second({scripted_server::say("@DORVAD: 26\nmod\t\n@DORVAD: EXIT\n")},
                           "127.0.0.2");
    test_util::write_file(dir / "hosts", "127.0.0.3 twohomed\n127.0.0.2 twohomed\n");
    test_util::write_file(dir / "host.conf", "multi on\n");
    std::string script =
        "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/host.conf && shift 2 && "
        "getent ahostsv4 twohomed | head -1 >&2 && exec \"$@\"";
    test_util::run_result r = test_util::run_program(
        {unshare, "-m", "sh", "-c", script, "sh", dir / "hosts", dir / "host.conf", DORVA_UP_BIN,
         "dorva://twohomed:" + std::to_string(second.port()) + "/"});
    // The first line on standard error is the resolver's first address.
    std::string first = r.err.substr(0, r.err.find('\n') + 1);
    ASSERT_EQ(first.substr(0, 10), "127.0.0.3 ") << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, first);  // the refused address printed nothing
    EXPECT_EQ(r.out, "mod\t\n");
    EXPECT_EQ(second.connections(), 1);
}

}  // namespace
