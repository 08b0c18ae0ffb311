// The client through a real HTTP proxy (tinyproxy on loopback, started by the
// test) to our daemon: the CONNECT tunnel, and the proxy's refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::running_daemon;
using daemon_fixtures::running_tinyproxy;

// Starts a daemon and an HTTP proxy on loopback for each test and runs the client between them,
// checking its output, its exit code and the files that land. The daemon comes up first because
// the proxy is given its port as the one port it may tunnel to. Each run names the proxy in the
// environment and the daemon in the URL. A proxy that cannot be had skips the test, while a daemon
// without a port fails it.
class proxy_push_test : public testing::Test {
  protected:
    void SetUp() override {
        test_util::write_file(dir / "src/a.txt", "through the proxy\n");
        test_util::write_file(dir / "module/.keep", "");
        daemon = std::make_unique<running_daemon>(
            dir, "[files]\npath = " + (dir / "module") + "\ncomment = via proxy\nread only = no\n");
        ASSERT_GT(daemon->port(), 0);
        proxy = std::make_unique<running_tinyproxy>(dir, std::vector<int>{daemon->port()});
        if (!proxy->skip_reason().empty()) GTEST_SKIP() << proxy->skip_reason();
        ASSERT_TRUE(proxy->ready());
    }
    test_util::run_result run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {DORVA_UP_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        test_util::run_options opts;
        opts.env = {{"DORVA_PROXY", "127.0.0.1:" + std::to_string(proxy->port())}};
        opts.timeout_seconds = 60;
        return test_util::run_program(argv, opts);
    }
    std::string daemon_url(int port, const std::string& path) {
        return "dorva://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
    // Declared first so that it is destroyed last, after the proxy and the daemon that use its
    // files.
    test_util::scoped_temp_dir dir;
    std::unique_ptr<running_daemon> daemon;
    std::unique_ptr<running_tinyproxy> proxy;
};

TEST_F(proxy_push_test, module_list_through_the_tunnel) {
    // The empty path leaves the URL ending in "/", with no module named, which asks for the module
    // list.
    test_util::run_result r = run({"-vv", daemon_url(daemon->port(), "")});
    EXPECT_EQ(r.exit_code, 0) << r.err << proxy->log();
    EXPECT_EQ(r.out, "opening tcp connection to 127.0.0.1 port " + std::to_string(daemon->port()) +
                         "\nconnection via http proxy 127.0.0.1 port " +
                         std::to_string(proxy->port()) + "\nfiles          \tvia proxy\n");
    EXPECT_EQ(r.err, "");
    // The connection process logs after it answered, maybe after the client left.
    EXPECT_NE(daemon_fixtures::wait_for_text(daemon->log_path(), "module list sent to 127.0.0.1")
                  .find("module list sent to 127.0.0.1"),
              std::string::npos);
}

TEST_F(proxy_push_test, push_through_the_tunnel) {
    test_util::write_file(dir / "src/big.bin", test_util::random_bytes(300000, 11));
    // The URL's first path word is the module and the rest lies below its path, so files/in lands
    // in module/in.
    test_util::run_result r = run({"-a", dir / "src/", daemon_url(daemon->port(), "files/in")});
    ASSERT_EQ(r.exit_code, 0) << r.err << proxy->log();
    EXPECT_EQ(test_util::read_file(dir / "module/in/a.txt"), "through the proxy\n");
    // The same size and seed give the same bytes again, so no copy of the source is kept.
    EXPECT_EQ(test_util::read_file(dir / "module/in/big.bin"), test_util::random_bytes(300000, 11));
}

TEST_F(proxy_push_test, proxy_refuses_other_ports) {
    // This port is not the daemon's, so it is not in the list the proxy was started with.
    int other = daemon_fixtures::free_loopback_port();
    test_util::run_result r = run({dir / "src/a.txt", daemon_url(other, "files")});
    std::string exit_line;
    std::string err = daemon_fixtures::split_exit_line(r.err, &exit_line);
    EXPECT_EQ(r.exit_code, 10);
    // Stops after the status code, leaving the proxy's own wording of the reason open.
    const std::string refusal = "bad response from proxy - HTTP/1.0 403 ";
    EXPECT_EQ(err.substr(0, refusal.size()), refusal) << err;
    const std::string last = "\ndorva-up: failed to connect to 127.0.0.1 port " +
                             std::to_string(proxy->port()) + ": proxy refused the tunnel\n";
    // A shorter text would make the unsigned subtraction below wrap and substr throw, so stop here
    // instead.
    ASSERT_GE(err.size(), last.size());
    EXPECT_EQ(err.substr(err.size() - last.size()), last);
    EXPECT_EQ(exit_line, "dorva-up error: error in socket IO (code 10) at clientserver");
}

}  // namespace

#endif  // DORVA_BIN
