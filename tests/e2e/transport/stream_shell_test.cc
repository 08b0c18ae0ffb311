// The client binary started on a scripted peer through the stand-in remote
// shell: the version and seed exchange as bytes on the wire, refusals of bad
// versions and frames, and peers that close or fall silent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using test_util::run_options;
using test_util::run_program;
using test_util::run_result;
using testing::HasSubstr;

const std::string SCRIPTED_PEER = std::string(DORVA_SOURCE_DIR) + "/tests/tools/scripted-peer";

// The peer's opening: it checks that our version arrived as 1A 00 00 00,
// answers with version `version_hex` and a seed.
std::string opening(const std::string& version_hex) {
    return "expect:1a000000 send:" + version_hex + " send:01020304 ";
}

struct session_case {
    const char* name;
    std::string steps;
    std::vector<std::string> options;
    int exit_code;
    std::string err;  // expected part of standard error ("" : none at all)
    std::string out;  // expected part of standard output
};

void PrintTo(const session_case& c, std::ostream* os) {
    *os << c.name;
}

run_result run_client(const test_util::scoped_temp_dir& dir, const session_case& c) {
    std::vector<std::string> argv = {DORVA_UP_BIN, "-e", LOCAL_SHELL, "--dorva-path",
                                     SCRIPTED_PEER};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(dir / "source");
    argv.push_back("somehost:/dest");
    run_options options;
    options.env["SCRIPTED_PEER_STEPS"] = c.steps;
    options.timeout_seconds = 20;
    return run_program(argv, options);
}

std::vector<session_case> session_cases() {
    const std::string frame_hello = "send:05000009 text:hello ";
    // The end markers of both request phases, then the closing integer.
    const std::string closing_int =
        "send:04000007 send:ffffffff send:04000007 send:ffffffff send:04000007 send:00000000 ";
    return {
        {"clean session with an information frame",
         opening("1a000000") + frame_hello + "send:00000007 " + closing_int + "sleep:1 exit:0",
         {},
         0,
         "",
         "hello"},
        // "bad \033]0;" and "owned\a\033[2J\n" as two error frames, then
        // "50%\r" as information: every control byte shows as its code.
        {"message frames with control characters",
         opening("1a000000") +
             "send:08000008 send:626164201b5d303b "
             "send:0b000008 send:6f776e6564071b5b324a0a "
             "send:04000009 send:3530250d send:00000007 " +
             closing_int + "sleep:1 exit:0",
         {},
         23,
         "bad \\033]0;owned\\007\\033[2J\n",
         "50%\\015"},
        {"remote status becomes our exit code",
         opening("1e000000") + closing_int + "sleep:1 exit:5",
         {},
         5,
         "(code 5)",
         ""},
        {"version 14 refused",
         opening("0e000000") + "sleep:1",
         {},
         2,
         "protocol version mismatch - is your shell clean?\n"
         "(see the dorva man page for an explanation)\n",
         ""},
        {"version 31 refused",
         opening("1f000000") + "sleep:1",
         {},
         2,
         "protocol version mismatch - is your shell clean?\n",
         ""},
        {"shell noise read as a version",
         "expect:1a000000 text:abcd sleep:1",
         {},
         2,
         "protocol version mismatch - is your shell clean?\n",
         ""},
        {"frame with tag 10",
         opening("1a000000") + "send:0000000a sleep:1",
         {},
         12,
         "unexpected tag 3\n",
         ""},
        {"frame with tag 0xFF",
         opening("1a000000") + "send:000000ff sleep:1",
         {},
         12,
         "unexpected tag -8\n",
         ""},
        {"error frame too long",
         opening("1a000000") + "send:00040008 sleep:1",
         {},
         12,
         "multiplexing overflow 1024\n\n",
         ""},
        {"peer closes after the seed",
         opening("1a000000") + "sleep:1 exit:0",
         {},
         12,
         "dorva-up: connection unexpectedly closed (8 bytes read so far)\n",
         ""},
        {"peer killed after the seed",
         opening("1a000000") + "sleep:1 kill",
         {},
         12,
         "dorva-up: connection unexpectedly closed (8 bytes read so far)\n",
         ""},
        {"silent peer and --timeout",
         opening("1a000000") + "sleep:3",
         {"--timeout=1"},
         30,
         "io timeout after ",
         ""},
        {"peer that never answers and --timeout",
         "sleep:3",
         {"--timeout=1"},
         30,
         "io timeout after ",
         ""},
    };
}

class stream_shell_test : public testing::TestWithParam<session_case> {};

TEST_P(stream_shell_test, session_with_a_scripted_peer) {
    const session_case& c = GetParam();
    test_util::scoped_temp_dir dir;
    test_util::write_file(dir / "source", "some data\n");
    run_result r = run_client(dir, c);
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
    if (c.err.empty())
        EXPECT_EQ(r.err, "") << c.name;
    else
        EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
    EXPECT_THAT(r.out, HasSubstr(c.out)) << c.name;
    // The peer's frames never reach the terminal as control sequences.
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find_first_of("\033\r"), std::string::npos) << c.name;
    EXPECT_THAT(r.err, testing::Not(HasSubstr("scripted-peer: expected"))) << c.name;
}

// A remote program that goes away while the client still has much to send:
// the write fails with its message and code instead of waiting for space.
TEST(stream_shell_dead_peer_test, writes_to_a_vanished_peer_fail) {
    test_util::scoped_temp_dir dir;
    std::string name_tail(80, 'n');
    for (int i = 0; i < 3000; ++i)
        test_util::write_file(dir / ("tree/" + std::to_string(i) + name_tail), "x");
    std::vector<std::string> argv = {DORVA_UP_BIN,  "-e", LOCAL_SHELL,  "--dorva-path",
                                     SCRIPTED_PEER, "-r", dir / "tree", "somehost:/dest"};
    run_options options;
    options.env["SCRIPTED_PEER_STEPS"] = opening("1a000000") + "exit:0";
    options.timeout_seconds = 20;
    run_result r = run_program(argv, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 12) << r.err;
    EXPECT_THAT(r.err, testing::MatchesRegex(
                           "dorva-up: writefd_unbuffered failed to write [0-9]+ bytes: phase "
                           "\"[a-z_]+\": Broken pipe\n"
                           "dorva-up error: error in dorva protocol data stream \\(code 12\\) "
                           "at io\\([0-9]+\\)\n"));
}

INSTANTIATE_TEST_SUITE_P(cases, stream_shell_test, testing::ValuesIn(session_cases()),
                         [](const testing::TestParamInfo<session_case>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
