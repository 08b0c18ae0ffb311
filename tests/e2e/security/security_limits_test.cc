// What one client may make the receiving peer hold: the exclude list sent
// under --delete is cut off at a million patterns. Pushed by the real client,
// over a remote shell and to a daemon: past the limit the session ends with
// status 12 and the message reaches the client (and the daemon's log);
// exactly at the limit the push goes through.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

namespace {

using daemon_fixtures::running_daemon;
using daemon_fixtures::wait_for_text;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

constexpr int PATTERN_LIMIT = 1000000;
const char* const PAST_THE_LIMIT = "exclude list has more than 1000000 patterns";

// A pattern file of n plain patterns that match nothing pushed here.
std::string pattern_file(int n) {
    std::string text;
    text.reserve(static_cast<size_t>(n) * 9);
    for (int i = 0; i < n; ++i) text += "p" + std::to_string(i) + "\n";
    return text;
}

struct route_case {
    const char* title;
    bool daemon;
    int patterns;
    int exit_code;
};

void PrintTo(const route_case& c, std::ostream* os) {
    *os << c.title;
}

// One session per case, so that the cases run side by side.
class security_limits : public ::testing::TestWithParam<route_case> {};

// The peer's refusal is the run's last word: over a remote shell the run ends
// with the peer's code (12), over TCP, where no code comes back, with that of
// a session that did not start (5).
TEST_P(security_limits, exclude_list_past_the_pattern_limit_is_refused) {
    const route_case& c = GetParam();
    {
        scoped_temp_dir tmp;
        write_file(tmp / "src/a.txt", "alpha\n");
        write_file(tmp / "patterns", pattern_file(c.patterns));
        std::filesystem::create_directories(tmp / "module");
        std::unique_ptr<running_daemon> daemon;
        std::vector<std::string> argv = {DORVA_UP_BIN, "-r", "--delete",
                                         "--exclude-from=" + (tmp / "patterns"), tmp / "src/"};
        if (c.daemon) {
            daemon = std::make_unique<running_daemon>(
                tmp, "[files]\npath = " + (tmp / "module") + "\nread only = no\n");
            ASSERT_GT(daemon->port(), 0);
            argv.push_back("dorva://127.0.0.1:" + std::to_string(daemon->port()) + "/files/");
        } else {
            argv.insert(argv.begin() + 1,
                        {"-e", LOCAL_SHELL, "--dorva-path=" + std::string(DORVA_BIN)});
            argv.push_back("localhost:" + (tmp / "module"));
        }
        test_util::run_options o;
        o.timeout_seconds = 120;
        o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
        run_result r = run_program(argv, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.exit_code == 0) {
            EXPECT_EQ(read_file(tmp / "module/a.txt"), "alpha\n");
            return;
        }
        EXPECT_NE(r.err.find(PAST_THE_LIMIT), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("connection unexpectedly closed"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(tmp / "module/a.txt"));
        if (daemon) {
            // The connection's process has ended: its lines are in the log.
            const std::string log = wait_for_text(daemon->log_path(), "ended with status 12");
            EXPECT_NE(log.find(PAST_THE_LIMIT), std::string::npos) << log;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, security_limits,
    ::testing::Values(route_case{"remote_shell_one_past_the_limit", false, PATTERN_LIMIT + 1, 12},
                      route_case{"daemon_one_past_the_limit", true, PATTERN_LIMIT + 1, 5},
                      route_case{"remote_shell_exactly_at_the_limit", false, PATTERN_LIMIT, 0}),
    [](const ::testing::TestParamInfo<route_case>& param) {
        return std::string(param.param.title);
    });

}  // namespace
