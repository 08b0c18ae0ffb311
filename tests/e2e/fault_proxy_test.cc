// Daemon connections broken on the way: an HTTP proxy that cuts the tunnel
// after N bytes, and a proxy or daemon that answers garbage at each step of
// the start. The client ends with an error, never with success, never hangs,
// and the module holds complete copies only.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_fixtures.h"
#include "test_util.h"

namespace fs = std::filesystem;
using daemon_fixtures::scripted_server;
using test_util::random_bytes;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

namespace {

// A CONNECT proxy on loopback that tunnels to one port and closes both ends
// once cut bytes went from the daemon to the client (-1: never).
class cutting_proxy {
  public:
    // All setup happens before the constructor returns: the socket is already listening, so a
    // client may connect at once even if the thread has not yet reached its first poll.
    cutting_proxy(int target_port, int64_t cut) : target_(target_port), cut_(cut) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // sin_port is still zero here, so bind lets the kernel pick a free port and getsockname
        // reads it back for port().
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listen_fd_, 8) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            ADD_FAILURE() << "proxy cannot listen";
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: stop_ lets the loops in serve and relay end, join waits for that, and
    // only then is the listening socket closed, so the thread never polls a closed descriptor.
    ~cutting_proxy() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    // Bytes passed from daemon to client in the latest tunnel that carried any; the proxy's own
    // reply is not counted, and relay counts from zero again for each connection.
    int64_t relayed() const { return relayed_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p = {listen_fd_, POLLIN, 0};
            // The 50 ms timeout brings the loop back to stop_; a blocking accept with no client
            // would leave the destructor stuck in join.
            if (poll(&p, 1, 50) <= 0) continue;
            int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // The request and its headers end with an empty line.
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto line = daemon_fixtures::read_line(client, 5000);
                if (!line) break;
                request += *line + "\n";
                // Lines keep their "\r" but not the "\n", so the empty line that ends the headers
                // arrives as "\r", or as "" from a client that sends bare newlines.
                if (*line == "\r" || line->empty()) break;
            }
            int daemon = daemon_fixtures::connect_loopback(target_);
            // Sent outside relay, so it does not use up cut_: even with a cut of 0 the client sees
            // the tunnel accepted and then loses it.
            daemon_fixtures::send_all(client, "HTTP/1.0 200 Connection established\r\n\r\n");
            relay(client, daemon);
            close(daemon);
            close(client);
        }
    }
    // Copies both ways until either end closes, a send fails, the cut is reached, the proxy stops
    // or 30 seconds pass. Returning is what breaks the tunnel, as serve then closes both sockets.
    void relay(int client, int daemon) {
        int64_t to_client = 0;
        const int64_t end = daemon_fixtures::now_ms() + 30000;
        while (!stop_ && daemon_fixtures::now_ms() < end) {
            pollfd p[2] = {{client, POLLIN, 0}, {daemon, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // POLLHUP counts as readable so that recv gets to report the end of the stream.
                if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[16384];
                ssize_t k = recv(p[i].fd, buf, sizeof buf, 0);
                if (k <= 0) return;
                // Trims the piece to what is left of the limit, so the client gets exactly cut_
                // bytes. With a cut of 20 and 12 already passed, a read of 100 becomes 8 and the
                // tunnel ends at 20. With a cut of 0 the daemon's first bytes become 0, the send
                // is skipped and the check below returns.
                if (i == 1 && cut_ >= 0) k = std::min<int64_t>(k, cut_ - to_client);
                if (k > 0 && !daemon_fixtures::send_all(i == 0 ? daemon : client,
                                                        std::string(buf, static_cast<size_t>(k))))
                    return;
                if (i == 1) to_client += k, relayed_ = to_client;
                if (i == 1 && cut_ >= 0 && to_client >= cut_) return;
            }
        }
    }

    int target_;
    int64_t cut_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> relayed_{0};
};

class fault_proxy : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(tmp / "src/a", random_bytes(300000, 1));
        write_file(tmp / "src/sub/b", random_bytes(120000, 2));
        write_file(tmp / "src/c", "small\n");
    }

    // DORVA_PROXY sends the daemon connection through the given port, and the unset variables keep
    // the caller's own settings out of the run.
    run_result push(int daemon_port, int proxy_port) {
        std::vector<std::string> argv = {
            DORVA_UP_BIN, "-r", tmp / "src/",
            "dorva://127.0.0.1:" + std::to_string(daemon_port) + "/m/in"};
        test_util::run_options o;
        o.timeout_seconds = 60;
        o.unset_env = {"DORVA_PASSWORD", "DORVA_RSH"};
        o.env["DORVA_PROXY"] = "127.0.0.1:" + std::to_string(proxy_port);
        return run_program(argv, o);
    }

    // googletest builds a new fixture for each test, so the tests share neither source tree nor
    // module.
    scoped_temp_dir tmp;
};

TEST_F(fault_proxy, tunnel_cut_after_n_bytes_is_an_error_and_loses_nothing) {
    fs::create_directories(tmp / "module");
    daemon_fixtures::running_daemon d(tmp,
                                      "[m]\npath = " + (tmp / "module") + "\nread only = no\n");
    ASSERT_GT(d.port(), 0);
    // The whole session first, to know how much the daemon says.
    int64_t total = 0;
    {
        cutting_proxy whole(d.port(), -1);
        run_result r = push(d.port(), whole.port());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        total = whole.relayed();
    }
    // Keeps the fixed cuts of up to 20 bytes below the full length, so that each one really loses
    // something.
    ASSERT_GT(total, 20);
    const std::map<std::string, std::string> sent = {{"a", *read_file(tmp / "src/a")},
                                                     {"sub/b", *read_file(tmp / "src/sub/b")},
                                                     {"c", "small\n"}};
    // Going by the daemon lines in the next test, 5 falls inside the 12-byte greeting, 12 right
    // after it, and 16 and 20 inside the line that follows. The last cut withholds a single byte.
    for (const int64_t cut : {int64_t{0}, int64_t{5}, int64_t{12}, int64_t{16}, int64_t{20},
                              total / 3, total / 2, total - 1}) {
        SCOPED_TRACE("cut " + std::to_string(cut) + " of " + std::to_string(total));
        // Complete files left by an earlier run would pass the comparison below without having
        // been sent.
        fs::remove_all(tmp / "module/in");
        cutting_proxy proxy(d.port(), cut);
        run_result r = push(d.port(), proxy.port());
        ASSERT_FALSE(r.timed_out);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find("dorva-up error:"), std::string::npos) << r.err;
        for (const auto& [name, data] : sent) {
            auto got = read_file(tmp / ("module/in/" + name));
            // A missing file is accepted, as the cut may come before it was stored; a file under
            // its final name must be complete.
            if (got) {
                EXPECT_EQ(*got, data) << name;
            }
        }
    }
}

TEST_F(fault_proxy, garbage_at_each_step_of_the_start_ends_with_an_error) {
    // What a proxy and a daemon say, in order, up to the first request of
    // the session; each case replaces one piece and everything after it.
    const std::vector<std::string> pieces = {"HTTP/1.0 200 Connection established\r\n",
                                             "Proxy-agent: test\r\n",
                                             "\r\n",
                                             "@DORVAD: 26\n",
                                             "@DORVAD: OK\n",
                                             std::string("\x2a\0\0\0", 4),
                                             std::string("\x04\0\0\x07\0\0\0\0", 8)};
    const std::vector<std::string> garbage = {random_bytes(64, 7), "HELLO\n",
                                              std::string(5000, 'x'),
                                              std::string("\xff\xff\xff\xff", 4), ""};
    int cases = 0;
    for (size_t step = 0; step < pieces.size(); ++step) {
        for (const std::string& g : garbage) {
            std::string said;
            // At step 3, for example, the client gets the whole proxy answer and then garbage
            // where the daemon's greeting belongs.
            for (size_t i = 0; i < step; ++i) said += pieces[i];
            said += g;
            SCOPED_TRACE("step " + std::to_string(step) + ", garbage of " +
                         std::to_string(g.size()) + " bytes");
            scripted_server proxy({scripted_server::say(said), scripted_server::hang_up()});
            // The scripted server plays both proxy and daemon, so 873 only appears in the URL and
            // nothing has to listen there.
            run_result r = push(873, proxy.port());
            ASSERT_FALSE(r.timed_out);
            EXPECT_NE(r.exit_code, 0) << r.out;
            EXPECT_NE(r.err.find("dorva-up error:"), std::string::npos) << r.err;
            ++cases;
        }
    }
    // 7 pieces times 5 kinds of garbage; a change to either list has to be matched here.
    EXPECT_EQ(cases, 35);
}

}  // namespace
