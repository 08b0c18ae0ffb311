// The client binary against a scripted daemon on a loopback socket: after
// the line-based start, the stream layer's socket branch meets frames, a
// peer that closes and a peer that falls silent under --timeout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "transport/platform.h"

namespace {

using test_util::run_options;
using test_util::run_program;
using test_util::run_result;
using testing::HasSubstr;

const std::string GREETING = "@DORVAD: 26\n";
const std::string START_OK = "@DORVAD: OK\n";

// One line from the client, at most 1000 bytes; "" on end of input.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (line.size() < 1000 && platform_read(fd, {&c, 1}) == 1) {
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

void send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t k = socket_send(fd, {data.data() + done, data.size() - done});
        if (k <= 0) return;
        done += static_cast<size_t>(k);
    }
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// The daemon: greeting, module, OK, then the argument lines up to the empty
// one; then `after_start` and, for `silent_ms`, nothing but reading what the
// client sends; then it closes.
class scripted_daemon {
  public:
    scripted_daemon(std::string after_start, int silent_ms)
        : after_start_(std::move(after_start)), silent_ms_(silent_ms) {
        listen_fd_ = platform_listen_tcp4("127.0.0.1", 0, 4, &port_);
        if (listen_fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~scripted_daemon() {
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) platform_close(listen_fd_);
    }
    int port() const { return port_; }
    bool listening() const { return listen_fd_ >= 0; }
    // Waits for the daemon's thread, then returns the first line it read.
    const std::string& greeting_seen() {
        if (thread_.joinable()) thread_.join();
        return greeting_seen_;
    }

  private:
    void serve() {
        struct pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 15000) <= 0) return;
        char address[64];
        int peer_port = 0;
        int fd = platform_accept(listen_fd_, address, sizeof address, &peer_port);
        if (fd < 0) return;
        greeting_seen_ = read_line(fd);
        send_all(fd, GREETING);
        read_line(fd);  // module
        send_all(fd, START_OK);
        for (int i = 0; i < 200 && !read_line(fd).empty();) ++i;
        send_all(fd, after_start_);
        int64_t until = platform_monotonic_ms() + silent_ms_;
        for (int64_t left; (left = until - platform_monotonic_ms()) > 0;) {
            struct pollfd q = {fd, POLLIN, 0};
            if (poll(&q, 1, static_cast<int>(left)) <= 0) continue;
            char sink[4096];
            if (socket_recv(fd, sink) <= 0) break;  // the client has gone
        }
        // Close our side only after the client has seen the end and gone:
        // closing with its data unread would reset the connection, and the
        // client would report a read error instead of the closed connection.
        shutdown(fd, SHUT_WR);
        for (int64_t end = platform_monotonic_ms() + 10000;;) {
            int64_t left = end - platform_monotonic_ms();
            struct pollfd q = {fd, POLLIN, 0};
            if (left <= 0 || poll(&q, 1, static_cast<int>(left)) <= 0) break;
            char sink[4096];
            if (socket_recv(fd, sink) <= 0) break;
        }
        platform_close(fd);
    }

    std::string after_start_;
    int silent_ms_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::string greeting_seen_;
    std::thread thread_;
};

struct socket_case {
    const char* name;
    std::string after_start;
    int silent_ms;
    std::vector<std::string> options;
    int exit_code;
    std::string err;  // expected part of standard error ("" : none at all)
    std::string out;  // expected part of standard output
};

void PrintTo(const socket_case& c, std::ostream* os) {
    *os << c.name;
}

// Bytes the client has read when the daemon stops after the seed: both
// start lines and the seed.
const std::string BYTES_READ = std::to_string(GREETING.size() + START_OK.size() + 4);

std::vector<socket_case> socket_cases() {
    const std::string seed = bytes({1, 2, 3, 4});
    const std::string hello = bytes({5, 0, 0, 9}) + "hello";
    // The end markers of both request phases, then the closing integer.
    const std::string closing = bytes({4, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF}) +
                                bytes({4, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF}) +
                                bytes({4, 0, 0, 7, 0, 0, 0, 0});
    return {
        {"clean session with an information frame",
         seed + hello + closing,
         2000,
         {},
         0,
         "",
         "hello"},
        {"frame with tag 10",
         seed + bytes({0, 0, 0, 0x0A}),
         2000,
         {},
         12,
         "unexpected tag 3\n",
         ""},
        {"error frame too long",
         seed + bytes({0, 4, 0, 8}),
         2000,
         {},
         12,
         "multiplexing overflow 1024\n\n",
         ""},
        {"daemon closes after the seed",
         seed,
         0,
         {},
         12,
         "dorva-up: connection unexpectedly closed (" + BYTES_READ + " bytes read so far)\n",
         ""},
        {"silent daemon and --timeout", seed, 6000, {"--timeout=1"}, 30, "io timeout after ", ""},
        {"daemon silent before the seed and --timeout",
         "",
         6000,
         {"--timeout=1"},
         30,
         "io timeout after ",
         ""},
    };
}

class stream_socket_test : public testing::TestWithParam<socket_case> {};

TEST_P(stream_socket_test, session_with_a_scripted_daemon) {
    const socket_case& c = GetParam();
    scripted_daemon daemon(c.after_start, c.silent_ms);
    ASSERT_TRUE(daemon.listening());
    test_util::scoped_temp_dir dir;
    test_util::write_file(dir / "source", "some data\n");
    std::vector<std::string> argv = {DORVA_UP_BIN};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(dir / "source");
    argv.push_back("dorva://127.0.0.1:" + std::to_string(daemon.port()) + "/module/path");
    run_options options;
    options.timeout_seconds = 20;
    options.unset_env = {"DORVA_PROXY", "DORVA_PASSWORD"};
    run_result r = run_program(argv, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.err.empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_EQ(daemon.greeting_seen(), "@DORVAD: 26");
}

INSTANTIATE_TEST_SUITE_P(cases, stream_socket_test, testing::ValuesIn(socket_cases()),
                         [](const testing::TestParamInfo<socket_case>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
