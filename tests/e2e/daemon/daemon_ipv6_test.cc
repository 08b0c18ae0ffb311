// Our daemon and dorva-up over IPv6: a daemon on ::1 and one on every
// address of both families, bracketed literals in URLs and HOST::MODULE
// destinations, host lists with IPv6 ranges, an IPv4 client of the
// dual-stack listener seen as plain IPv4, and a proxy tunnel whose
// CONNECT line names an IPv6 target. Every test is skipped where the
// machine has no IPv6 loopback address.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"
#include "tunnel_proxy.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::read_line;
using daemon_fixtures::running_daemon;
using daemon_fixtures::send_all;

class daemon_ipv6_test : public testing::Test {
  protected:
    void SetUp() override {
        std::string missing = test_util::ipv6_loopback_missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        test_util::write_file(dir / "src/a.txt", "over IPv6\n");
        test_util::write_file(dir / "src/sub/b.bin", test_util::random_bytes(100000, 6));
        std::filesystem::create_directories(dir / "module");
    }
    std::string module_config(const std::string& keys = "") {
        return "[files]\npath = " + (dir / "module") + "\nread only = no\n" + keys;
    }
    test_util::run_result push(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv = {DORVA_UP_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        test_util::run_options opts;
        opts.env = env;
        opts.unset_env = {"DORVA_RSH", "DORVA_PASSWORD"};
        if (!env.count("DORVA_PROXY")) opts.unset_env.push_back("DORVA_PROXY");
        opts.timeout_seconds = 60;
        return test_util::run_program(argv, opts);
    }
    void expect_tree(const std::string& at) {
        EXPECT_EQ(test_util::read_file(at + "/a.txt"), "over IPv6\n");
        EXPECT_EQ(test_util::read_file(at + "/sub/b.bin"), test_util::random_bytes(100000, 6));
    }
    test_util::scoped_temp_dir dir;
};

TEST_F(daemon_ipv6_test, push_to_a_bracketed_url_of_a_daemon_on_ipv6_loopback) {
    test_util::scoped_temp_dir d;
    running_daemon daemon(d, module_config(), {}, true, "::1");
    ASSERT_GT(daemon.port(), 0) << daemon.log();
    // Only IPv6: the daemon took the address it was given, not every one.
    // Another test may listen on 127.0.0.1 at the same port number, so a
    // connection that gets through must at least not have reached ours.
    int v4 = test_util::connect_tcp("127.0.0.1", daemon.port());
    if (v4 >= 0) {
        close(v4);
        usleep(200000);
        EXPECT_EQ(daemon.log().find("connect from 127.0.0.1"), std::string::npos) << daemon.log();
    }

    const std::string url = "dorva://[::1]:" + std::to_string(daemon.port()) + "/files/in";
    test_util::run_result r = push({"-a", "-vv", dir / "src/", url});
    ASSERT_EQ(r.exit_code, 0) << r.err << daemon.log();
    expect_tree(dir / "module/in");
    EXPECT_NE(r.out.find("opening tcp connection to ::1 port " + std::to_string(daemon.port())),
              std::string::npos)
        << r.out;
    std::string log =
        daemon_fixtures::wait_for_text(daemon.log_path(), "push from ::1 to module files: ");
    EXPECT_NE(log.find("connect from ::1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("push from ::1 to module files path in\n"), std::string::npos) << log;
}

// One listener for both families: each client is logged and matched by the
// address of its own family, IPv4 ones as a.b.c.d, never as ::ffff:a.b.c.d.
TEST_F(daemon_ipv6_test, dual_stack_listener_serves_and_logs_both_families) {
    test_util::scoped_temp_dir d;
    running_daemon daemon(d, module_config(), {}, true, "");
    ASSERT_GT(daemon.port(), 0) << daemon.log();
    const std::string port = std::to_string(daemon.port());
    test_util::run_result r = push({"-a", dir / "src/", "dorva://127.0.0.1:" + port + "/files/v4"});
    ASSERT_EQ(r.exit_code, 0) << r.err << daemon.log();
    r = push({"-a", dir / "src/", "dorva://[::1]:" + port + "/files/v6"});
    ASSERT_EQ(r.exit_code, 0) << r.err << daemon.log();
    expect_tree(dir / "module/v4");
    expect_tree(dir / "module/v6");
    daemon_fixtures::wait_for_text(daemon.log_path(), "push from ::1 to module files: ");
    std::string log = daemon.log();
    EXPECT_NE(log.find("push from 127.0.0.1 to module files path v4\n"), std::string::npos) << log;
    EXPECT_NE(log.find("push from ::1 to module files path v6\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("::ffff:"), std::string::npos) << log;
}

TEST_F(daemon_ipv6_test, host_lists_with_ipv6_ranges) {
    struct {
        const char* name;
        const char* keys;
        const char* client;
        bool allowed;
    } cases[] = {
        {"IPv6 address allowed", "hosts allow = ::1\n", "::1", true},
        {"IPv6 range allowed", "hosts allow = 2001:db8::/32, ::/96\n", "::1", true},
        {"IPv6 range not matching", "hosts allow = 2001:db8::/32\n", "::1", false},
        {"IPv6 address denied", "hosts deny = ::1/128\n", "::1", false},
        {"IPv6 deny leaves IPv4 in", "hosts deny = ::1\n", "127.0.0.1", true},
        {"IPv4 range on the dual-stack listener", "hosts allow = 127.0.0.0/8\n", "127.0.0.1", true},
        {"IPv4 range never takes IPv6", "hosts allow = 127.0.0.0/8\n", "::1", false},
        {"IPv4 address denied", "hosts allow = ::1\nhosts deny = 127.0.0.1\n", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_util::scoped_temp_dir d;
        running_daemon daemon(d, module_config(c.keys), {}, true, "");
        ASSERT_GT(daemon.port(), 0) << daemon.log();
        int fd = test_util::connect_tcp(c.client, daemon.port());
        ASSERT_GE(fd, 0);
        send_all(fd, "@DORVAD: 26\nfiles\n");
        EXPECT_EQ(read_line(fd), "@DORVAD: 26");
        const std::string denied = std::string("access denied to files from ") + c.client;
        EXPECT_EQ(read_line(fd), c.allowed ? "@DORVAD: OK" : "@ERROR: " + denied);
        close(fd);
        std::string log = daemon_fixtures::wait_for_text(daemon.log_path(),
                                                         "connect from " + std::string(c.client));
        EXPECT_EQ(log.find("::ffff:"), std::string::npos) << log;
    }
}

// [::1]::MODULE through a proxy that itself listens on ::1: the CONNECT
// line names the target in brackets, with the default port.
TEST_F(daemon_ipv6_test, bracketed_host_module_through_an_ipv6_proxy) {
    test_util::scoped_temp_dir d;
    running_daemon daemon(d, module_config(), {}, true, "::1");
    ASSERT_GT(daemon.port(), 0) << daemon.log();
    daemon_fixtures::tunnel_proxy proxy("::1", daemon.port());
    ASSERT_GT(proxy.port(), 0);
    const std::string setting = "[::1]:" + std::to_string(proxy.port());
    test_util::run_result r =
        push({"-a", "-vv", dir / "src/", "[::1]::files/tunnel"}, {{"DORVA_PROXY", setting}});
    ASSERT_EQ(r.exit_code, 0) << r.err << daemon.log();
    expect_tree(dir / "module/tunnel");
    EXPECT_NE(r.out.find("opening tcp connection to ::1 port 873\n"
                         "connection via http proxy ::1 port " +
                         std::to_string(proxy.port()) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(proxy.requests(), "CONNECT [::1]:873 HTTP/1.0\r\n\r\n");
}

// A real HTTP proxy (tinyproxy on 127.0.0.1) opens the tunnel to a daemon on
// ::1 from the bracketed CONNECT target.
TEST_F(daemon_ipv6_test, url_with_an_ipv6_host_through_tinyproxy) {
    test_util::scoped_temp_dir d;
    running_daemon daemon(d, module_config(), {}, true, "::1");
    ASSERT_GT(daemon.port(), 0) << daemon.log();
    daemon_fixtures::running_tinyproxy proxy(d, {daemon.port()});
    if (!proxy.skip_reason().empty()) GTEST_SKIP() << proxy.skip_reason();
    ASSERT_TRUE(proxy.ready());
    const std::string url = "dorva://[::1]:" + std::to_string(daemon.port()) + "/files/tiny";
    test_util::run_result r = push({"-a", dir / "src/", url},
                                   {{"DORVA_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}});
    ASSERT_EQ(r.exit_code, 0) << r.err << proxy.log();
    expect_tree(dir / "module/tiny");
    daemon_fixtures::wait_for_text(daemon.log_path(), "push from ::1 to module files path tiny");
}

// [::1]::MODULE straight to a daemon on the default port of ::1, when that
// port is free here.
TEST_F(daemon_ipv6_test, bracketed_host_module_on_the_default_port) {
    int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    sa.sin6_port = htons(873);
    int one = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool free = bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    int why = errno;
    close(probe);
    if (!free) GTEST_SKIP() << "port 873 of ::1 is not ours to take: " << strerror(why);
    test_util::scoped_temp_dir d;
    running_daemon daemon(d, module_config(), {"--port", "873"}, true, "::1");
    ASSERT_EQ(daemon.port(), 873) << daemon.log();
    test_util::run_result r = push({"-a", dir / "src/", "[::1]::files/direct"});
    ASSERT_EQ(r.exit_code, 0) << r.err << daemon.log();
    expect_tree(dir / "module/direct");
}

}  // namespace

#endif  // DORVA_BIN
