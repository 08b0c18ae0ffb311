// TCP connection and proxy tunnel against real loopback sockets and a
// scripted proxy: the proxy's answer is written into the other end before
// the client reads, and what the client leaves unread is checked afterwards.
#include "transport/socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "base/settings.h"
#include "test_util.h"
#include "transport/platform.h"

namespace {

using test_util::put_all;
using test_util::take_available;

using test_util::scoped_env;

// One scripted exchange with the proxy. The result and the text on standard error are compared in
// every case, but left only where result is 0; the failing cases leave it empty and nothing is
// checked against it.
struct proxy_case {
    const char* name;
    std::string answer;  // what the proxy sends
    bool close_after;    // the proxy closes after its answer
    int result;
    std::string err;
    std::string left;  // what must still be unread on the client's side
};

TEST(proxy_connect, answers_of_the_proxy) {
    const std::string greeting = "@DORVAD: 26\n";
    std::string long_status = "HTTP/1.0 200 " + std::string(1487, 'x');  // 1500 bytes
    std::string long_407 = "HTTP/1.0 407 " + std::string(1487, 'x');
    const proxy_case cases[] = {
        {"established with headers",
         "HTTP/1.0 200 Connection established\r\nProxy-agent: t/1\r\nVia: 1.0 p\r\n\r\n" + greeting,
         false, 0, "", greeting},
        {"bare line feeds", "HTTP/1.1 200 OK\nX: y\n\n" + greeting, false, 0, "", greeting},
        {"no header lines", "HTTP/1.0 200 OK\r\n\r\n" + greeting, false, 0, "", greeting},
        {"blanks before the code", "HTTP/1.1 \t 204 none\n\n" + greeting, false, 0, "", greeting},
        {"only the first digit counts", "HTTP/1.0 299x\n\n" + greeting, false, 0, "", greeting},
        {"1500-byte status line", long_status + "\r\n\r\n" + greeting, false, 0, "", greeting},
        {"407 quoted without CR LF",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false,
         -1, "bad response from proxy - HTTP/1.1 407 Proxy Authentication Required\n", ""},
        // The message quotes 1023 bytes of the line and is itself cut to
        // 1023 characters by the message layer, in its middle.
        {"long refusal", long_407 + "\n\n", false, -1,
         ("bad response from proxy - " + long_407).substr(0, 510) + "..." +
             long_407.substr(1023 - 509, 509) + "\n",
         ""},
        {"garbage", "SSH-2.0-OpenSSH\r\n", false, -1, "bad response from proxy - SSH-2.0-OpenSSH\n",
         ""},
        {"no HTTP prefix", "http/1.0 200 OK\n\n", false, -1,
         "bad response from proxy - http/1.0 200 OK\n", ""},
        {"closed in the status line", "HTTP/1.0 20", true, -1,
         "failed to read from proxy: connection closed\n", ""},
        {"closed in the headers", "HTTP/1.0 200 OK\r\nVia: x\r\n", true, -1,
         "failed to read from proxy: connection closed\n", ""},
        {"closed at once", "", true, -1, "failed to read from proxy: connection closed\n", ""},
    };
    for (const proxy_case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(platform_socketpair(fds), 0);
        put_all(fds[1], c.answer);
        if (c.close_after) shutdown(fds[1], SHUT_WR);
        testing::internal::CaptureStderr();
        int rc = proxy_connect(fds[0], "daemon.example", 873);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(take_available(fds[1]), "CONNECT daemon.example:873 HTTP/1.0\r\n\r\n");
        if (c.result == 0) {
            EXPECT_EQ(take_available(fds[0]), c.left);  // nothing past the empty line was read
        }
        close(fds[0]);
        close(fds[1]);
    }
}

// An IPv6 target is written in brackets; every other one exactly as given.
TEST(proxy_connect, request_line_of_each_target) {
    struct {
        const char* host;
        int port;
        const char* request;
    } cases[] = {
        {"daemon.example", 873, "CONNECT daemon.example:873 HTTP/1.0\r\n\r\n"},
        {"192.0.2.1", 8730, "CONNECT 192.0.2.1:8730 HTTP/1.0\r\n\r\n"},
        {"::1", 873, "CONNECT [::1]:873 HTTP/1.0\r\n\r\n"},
        {"2001:db8::1", 8730, "CONNECT [2001:db8::1]:8730 HTTP/1.0\r\n\r\n"},
    };
    // The answer is queued before the call here too. Brackets matter for the IPv6 targets because
    // "::1:873" would not show where the address ends and the port begins.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        int fds[2];
        ASSERT_EQ(platform_socketpair(fds), 0);
        put_all(fds[1], "HTTP/1.0 200 OK\r\n\r\n");
        EXPECT_EQ(proxy_connect(fds[0], c.host, c.port), 0);
        EXPECT_EQ(take_available(fds[1]), c.request);
        close(fds[0]);
        close(fds[1]);
    }
}

// Positions count from 0 and include the brackets: in "[2001:db8::1]:80" the closing bracket is at
// 12, so the colon is at 13. "px:8080:9" gives 2, the first colon, which leaves "8080:9" as the
// port text. Empty brackets and text between "]" and the colon give npos.
TEST(proxy_host_colon, settings_of_either_family) {
    constexpr size_t none = std::string_view::npos;
    struct {
        const char* setting;
        size_t colon;
    } cases[] = {
        {"proxy:3128", 5}, {"[::1]:3128", 5},   {"[2001:db8::1]:80", 13}, {"px:8080:9", 2},
        {"[::1]", none},   {"[::1]3128", none}, {"[::1", none},           {"[]:3128", none},
        {"proxy", none},   {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_host_colon(c.setting), c.colon) << c.setting;
}

// A loopback listener for one test: a port that accepts, and one that refuses.
class tcp_test : public testing::Test {
  protected:
    // The settings are global and some tests raise verbose, so they are reset both here and in
    // TearDown to keep one test from affecting the next.
    void SetUp() override {
        settings = settings_record{};
        // Port 0 lets the system pick a free port, and the number chosen comes back in port.
        listen_fd = platform_listen_tcp4("127.0.0.1", 0, 8, &port);
        ASSERT_GE(listen_fd, 0);
        // The first listener is still open at this point, so the second gets a different port.
        // Closing it leaves a number that was valid a moment ago and now refuses connections.
        int other = platform_listen_tcp4("127.0.0.1", 0, 8, &closed_port);
        ASSERT_GE(other, 0);
        close(other);  // nothing listens there any more
    }
    void TearDown() override {
        close(listen_fd);
        settings = settings_record{};
    }
    // A listening socket polls as readable while a connection waits to be accepted. The check
    // accepts nothing, and with ms at 0 it looks once without waiting.
    bool connection_pending(int ms = 50) {
        pollfd p = {listen_fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    int listen_fd = -1;
    int port = 0;
    int closed_port = 0;
};

TEST_F(tcp_test, direct_connection_reaches_the_listener) {
    for (const char* proxy : {static_cast<const char*>(nullptr), ""}) {
        scoped_env env("DORVA_PROXY", proxy);
        settings.verbose = 2;
        testing::internal::CaptureStdout();
        int fd = connect_tcp("127.0.0.1", port, nullptr, ADDRESS_FAMILY_IPV4, settings.verbose);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no proxy line
        ASSERT_GE(fd, 0);
        char addr[64];
        int peer_port = 0;
        int s = platform_accept(listen_fd, addr, sizeof addr, &peer_port);
        ASSERT_GE(s, 0);
        EXPECT_STREQ(addr, "127.0.0.1");
        put_all(s, "hi");
        EXPECT_EQ(take_available(fd), "hi");
        close(s);
        close(fd);
    }
}

TEST_F(tcp_test, failures_print_their_messages) {
    struct {
        const char* proxy;
        std::string host;
        int port;
        std::string err;
    } cases[] = {
        {nullptr, "127.0.0.1", closed_port,
         "dorva-up: failed to connect to 127.0.0.1 port " + std::to_string(closed_port) +
             ": Connection refused\n"},
        {"127.0.0.1", "127.0.0.1", port, "invalid proxy specification: should be HOST:PORT\n"},
        {"127.0.0.1:1234567890", "127.0.0.1", port,
         "invalid proxy specification: should be HOST:PORT\n"},
        {"127.0.0.1:8080:9", "127.0.0.1", port,
         "dorva-up: getaddrinfo: 127.0.0.1 8080:9: Servname not supported for ai_socktype\n"},
        {nullptr, "no such host.invalid", port,
         "dorva-up: getaddrinfo: no such host.invalid " + std::to_string(port) + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        scoped_env env("DORVA_PROXY", c.proxy);
        testing::internal::CaptureStderr();
        int fd =
            connect_tcp(c.host.c_str(), c.port, nullptr, ADDRESS_FAMILY_IPV4, settings.verbose);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(err.substr(0, c.err.size()), c.err);
        EXPECT_FALSE(connection_pending(0));  // no connection was made to the listener
    }
}

TEST_F(tcp_test, tunnel_through_a_proxy) {
    // The listener plays the proxy: it checks the request and opens the tunnel.
    std::string request;
    std::thread proxy([&] {
        char addr[64];
        int peer_port;
        int s = platform_accept(listen_fd, addr, sizeof addr, &peer_port);
        if (s < 0) return;
        char buf[256];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t k = read(s, buf, sizeof buf);
            if (k <= 0) break;
            request.append(buf, static_cast<size_t>(k));
        }
        std::string answer = "HTTP/1.0 200 Connection established\r\n\r\n@DORVAD: 26\n";
        ssize_t w = write(s, answer.data(), answer.size());
        (void)w;
        close(s);
    });
    std::string setting = "127.0.0.1:" + std::to_string(port);
    scoped_env env("DORVA_PROXY", setting.c_str());
    settings.verbose = 2;
    testing::internal::CaptureStdout();
    int fd = connect_tcp("backup.example", 8873, nullptr, ADDRESS_FAMILY_IPV4, settings.verbose);
    std::string out = testing::internal::GetCapturedStdout();
    proxy.join();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(out, "connection via http proxy 127.0.0.1 port " + std::to_string(port) + "\n");
    EXPECT_EQ(request, "CONNECT backup.example:8873 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(take_available(fd), "@DORVAD: 26\n");
    close(fd);
}

TEST_F(tcp_test, refusing_proxy_fails_the_connection) {
    std::thread proxy([&] {
        char addr[64];
        int peer_port;
        int s = platform_accept(listen_fd, addr, sizeof addr, &peer_port);
        if (s < 0) return;
        std::string answer = "HTTP/1.1 403 Forbidden\r\n\r\n";
        ssize_t w = write(s, answer.data(), answer.size());
        (void)w;
        close(s);
    });
    std::string setting = "127.0.0.1:" + std::to_string(port);
    scoped_env env("DORVA_PROXY", setting.c_str());
    testing::internal::CaptureStderr();
    int fd = connect_tcp("backup.example", 873, nullptr, ADDRESS_FAMILY_IPV4, settings.verbose);
    std::string err = testing::internal::GetCapturedStderr();
    proxy.join();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err,
              "bad response from proxy - HTTP/1.1 403 Forbidden\n"
              "dorva-up: failed to connect to 127.0.0.1 port " +
                  std::to_string(port) + ": proxy refused the tunnel\n");
}

// The client on the IPv6 loopback address: direct, and through a proxy that
// itself listens on ::1 ("[::1]:PORT" in DORVA_PROXY).
class tcp6_test : public testing::Test {
  protected:
    void SetUp() override {
        std::string missing = test_util::ipv6_loopback_missing();
        // The skip leaves SetUp before a listener exists. The test body is then not run, but
        // TearDown is, hence its check for a descriptor of at least 0.
        if (!missing.empty()) GTEST_SKIP() << missing;
        settings = settings_record{};
        listen_fd = test_util::listen_tcp("::1", &port);
        ASSERT_GE(listen_fd, 0);
    }
    void TearDown() override {
        if (listen_fd >= 0) close(listen_fd);
        settings = settings_record{};
    }
    int listen_fd = -1;
    int port = 0;
};

TEST_F(tcp6_test, direct_connection_to_an_ipv6_literal) {
    scoped_env env("DORVA_PROXY", nullptr);
    int fd = connect_tcp("::1", port, nullptr, ADDRESS_FAMILY_IPV4, settings.verbose);
    ASSERT_GE(fd, 0);
    int s = accept(listen_fd, nullptr, nullptr);
    ASSERT_GE(s, 0);
    put_all(s, "hi");
    EXPECT_EQ(take_available(fd), "hi");
    close(s);
    close(fd);
}

TEST_F(tcp6_test, tunnel_through_an_ipv6_proxy_to_an_ipv6_target) {
    std::string request;
    std::thread proxy([&] {
        int s = accept(listen_fd, nullptr, nullptr);
        if (s < 0) return;
        char buf[256];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t k = read(s, buf, sizeof buf);
            if (k <= 0) break;
            request.append(buf, static_cast<size_t>(k));
        }
        put_all(s, "HTTP/1.0 200 Connection established\r\n\r\n@DORVAD: 26\n");
        close(s);
    });
    std::string setting = "[::1]:" + std::to_string(port);
    scoped_env env("DORVA_PROXY", setting.c_str());
    settings.verbose = 2;
    testing::internal::CaptureStdout();
    int fd = connect_tcp("2001:db8::7", 873, nullptr, ADDRESS_FAMILY_IPV4, settings.verbose);
    std::string out = testing::internal::GetCapturedStdout();
    proxy.join();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(out, "connection via http proxy ::1 port " + std::to_string(port) + "\n");
    EXPECT_EQ(request, "CONNECT [2001:db8::7]:873 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(take_available(fd), "@DORVAD: 26\n");
    close(fd);
}

// A refused name names the address tried last; a refused literal is named once.
TEST_F(tcp6_test, failure_names_the_address_tried) {
    close(listen_fd);  // nothing listens on the port any more
    listen_fd = -1;
    scoped_env env("DORVA_PROXY", nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(connect_tcp("::1", port, nullptr, ADDRESS_FAMILY_IPV4, settings.verbose), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "dorva-up: failed to connect to ::1 port " +
                                                          std::to_string(port) +
                                                          ": Connection refused\n");
    std::string missing = test_util::host_name_missing("localhost");
    if (!missing.empty()) GTEST_SKIP() << missing;
    platform_address_list* list = nullptr;
    ASSERT_EQ(platform_resolve_tcp("localhost", std::to_string(port).c_str(), &list), 0);
    char last[PLATFORM_ADDRESS_TEXT_SIZE];
    platform_address_text(list, platform_address_count(list) - 1, last, sizeof last);
    platform_free_addresses(list);
    testing::internal::CaptureStderr();
    EXPECT_EQ(connect_tcp("localhost", port, nullptr, ADDRESS_FAMILY_IPV4, settings.verbose), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("dorva-up: failed to connect to localhost (") + last + ") port " +
                  std::to_string(port) + ": Connection refused\n");
}

}  // namespace
