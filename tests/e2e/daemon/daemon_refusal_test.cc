// Refusals of a daemon session reach the person who pushed: whether the
// daemon decides before "@DORVAD: OK" (an "@ERROR" line) or after it, from
// the argument lines (an error frame of the session's start), the client
// shows the reason, and the daemon's log says the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::running_daemon;

TEST(daemon_refusal, reasons_reach_the_client_and_match_the_log) {
    test_util::scoped_temp_dir dir;
    test_util::write_file(dir / "src/a", "alpha\n");
    std::filesystem::create_directories(dir / "module");
    running_daemon daemon(dir, "[files]\npath = " + (dir / "module") +
                                   "\nread only = no\n[pub]\npath = " + (dir / "module") + "\n");
    ASSERT_GT(daemon.port(), 0);
    const std::string base = "dorva://127.0.0.1:" + std::to_string(daemon.port()) + "/";
    struct refusal_case {
        const char* name;
        std::vector<std::string> options;
        std::string path;
        std::string client_line;  // the whole line on the client's standard error
        std::string log_text;     // the same reason in the log
    } cases[] = {
        {"block size 0",
         {"-B0"},
         "files/in",
         "dorva: invalid block size in \"-B0\"",
         "dorva: invalid block size in \"-B0\""},
        {"path outside the module",
         {},
         "files/../outside",
         "dorva: path \"files/../outside\" is outside module files",
         "dorva: path \"files/../outside\" is outside module files"},
        {"read-only module",
         {},
         "pub/in",
         "@ERROR: module pub is read only",
         "module pub is read only"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {DORVA_UP_BIN, "-r"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(dir / "src/");
        argv.push_back(base + c.path);
        test_util::run_options o;
        o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
        o.timeout_seconds = 60;
        test_util::run_result r = test_util::run_program(argv, o);
        ASSERT_FALSE(r.timed_out);
        // The refusal alone, then the exit line of a start that failed.
        EXPECT_EQ(r.exit_code, 5);
        std::string exit_line;
        EXPECT_EQ(daemon_fixtures::split_exit_line(r.err, &exit_line), c.client_line + "\n");
        EXPECT_EQ(exit_line.substr(0, exit_line.find(" at ")),
                  "dorva-up error: error starting client-server protocol (code 5)");
        EXPECT_NE(daemon_fixtures::wait_for_text(daemon.log_path(), c.log_text).find(c.log_text),
                  std::string::npos)
            << daemon.log();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "module/in"));
    EXPECT_FALSE(std::filesystem::exists(dir / "outside"));
}

// The same refusal seen on the wire, for each kind of client: from protocol
// 22 on an error frame (tag 8: MPLEX_BASE + 1) carries the text; before it
// there are no frames, the client only sees the close and the log keeps the
// reason.
TEST(daemon_refusal, late_refusal_on_the_wire_follows_the_protocol) {
    test_util::scoped_temp_dir dir;
    std::filesystem::create_directories(dir / "module");
    running_daemon daemon(dir, "[files]\npath = " + (dir / "module") + "\nread only = no\n");
    ASSERT_GT(daemon.port(), 0);
    const std::string text = "dorva: invalid block size in \"-B0\"\n";
    struct wire_case {
        int protocol;
        bool framed;
    } cases[] = {{26, true}, {23, true}, {22, true}, {20, false}};
    for (const wire_case& c : cases) {
        SCOPED_TRACE(c.protocol);
        int fd = daemon_fixtures::connect_loopback(daemon.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(
            daemon_fixtures::send_all(fd, "@DORVAD: " + std::to_string(c.protocol) + "\nfiles\n"));
        EXPECT_EQ(daemon_fixtures::read_line(fd), "@DORVAD: 26");
        EXPECT_EQ(daemon_fixtures::read_line(fd), "@DORVAD: OK");
        ASSERT_TRUE(daemon_fixtures::send_all(fd, "--server\n-B0\n.\nfiles\n\n"));
        const std::string rest = daemon_fixtures::read_until_closed(fd);
        close(fd);
        const size_t at = rest.find(text);
        if (c.framed) {
            ASSERT_NE(at, std::string::npos);
            ASSERT_GE(at, 4u);
            const uint32_t header = static_cast<uint8_t>(rest[at - 4]) |
                                    static_cast<uint8_t>(rest[at - 3]) << 8 |
                                    static_cast<uint8_t>(rest[at - 2]) << 16 |
                                    static_cast<uint32_t>(static_cast<uint8_t>(rest[at - 1])) << 24;
            EXPECT_EQ(header, (8u << 24) | text.size());
        } else {
            EXPECT_EQ(at, std::string::npos);
            EXPECT_EQ(rest, "");
        }
    }
    // One line per refusal in the log, four in all. A sealed session's
    // lines reach the log through the listener, so the last one may come a
    // moment after its connection closed: it is waited for, within bounds.
    std::string log;
    size_t lines = 0;
    for (int tries = 0; tries < 200 && lines < 4; ++tries) {
        if (tries > 0) usleep(50000);
        log = daemon.log();
        lines = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++lines;
    }
    EXPECT_EQ(lines, 4u) << log;
}

}  // namespace

#endif
