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

#include "daemon_fixtures.h"
#include "test_util.h"
#include "tunnel_proxy.h"

namespace fs = std::filesystem;
using daemon_fixtures::scripted_server;
using test_util::random_bytes;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

namespace {

class fault_proxy : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(tmp / "src/a", random_bytes(300000, 1));
        write_file(tmp / "src/sub/b", random_bytes(120000, 2));
        write_file(tmp / "src/c", "small\n");
    }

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
        daemon_fixtures::tunnel_proxy whole("127.0.0.1", d.port());
        run_result r = push(d.port(), whole.port());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        total = whole.relayed();
    }
    ASSERT_GT(total, 20);
    const std::map<std::string, std::string> sent = {{"a", *read_file(tmp / "src/a")},
                                                     {"sub/b", *read_file(tmp / "src/sub/b")},
                                                     {"c", "small\n"}};
    for (const int64_t cut : {int64_t{0}, int64_t{5}, int64_t{12}, int64_t{16}, int64_t{20},
                              total / 3, total / 2, total - 1}) {
        SCOPED_TRACE("cut " + std::to_string(cut) + " of " + std::to_string(total));
        fs::remove_all(tmp / "module/in");
        daemon_fixtures::tunnel_proxy proxy("127.0.0.1", d.port(), cut);
        run_result r = push(d.port(), proxy.port());
        ASSERT_FALSE(r.timed_out);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find("dorva-up error:"), std::string::npos) << r.err;
        for (const auto& [name, data] : sent) {
            auto got = read_file(tmp / ("module/in/" + name));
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
            for (size_t i = 0; i < step; ++i) said += pieces[i];
            said += g;
            SCOPED_TRACE("step " + std::to_string(step) + ", garbage of " +
                         std::to_string(g.size()) + " bytes");
            scripted_server proxy({scripted_server::say(said), scripted_server::hang_up()});
            run_result r = push(873, proxy.port());
            ASSERT_FALSE(r.timed_out);
            EXPECT_NE(r.exit_code, 0) << r.out;
            EXPECT_NE(r.err.find("dorva-up error:"), std::string::npos) << r.err;
            ++cases;
        }
    }
    EXPECT_EQ(cases, 35);
}

}  // namespace
