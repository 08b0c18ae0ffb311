// The remote-shell transport with the local stand-in shell and a scripted
// peer as the remote program: real child processes, real pipes, the pump
// layer and the stream layer together.
#include "transport/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "protocol/compat.h"
#include "protocol/io.h"
#include "transport/nbio.h"
#include "transport/platform.h"

namespace {

using testing::HasSubstr;

const std::string SCRIPTED_PEER = std::string(DORVA_SOURCE_DIR) + "/tests/tools/scripted-peer";

// The word list a driver builds: shell, -l user, host, remote program, steps.
class word_list {
  public:
    // The pointers are taken only once words_ holds its last string, because a later insertion
    // could move the strings and leave argv_ dangling. A copy of the object would still point into
    // the original's strings.
    explicit word_list(std::vector<std::string> steps) {
        words_ = {LOCAL_SHELL, "-l", "bob", "example.host", SCRIPTED_PEER};
        words_.insert(words_.end(), steps.begin(), steps.end());
        for (auto& w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
    }
    // The list ends in a null pointer and stays valid only while this object lives.
    char* const* argv() { return argv_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

class shell_test : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        platform_startup();  // as the programs do: a dead shell is a write error
        settings = settings_record{};
    }
    void TearDown() override {
        // The client keeps its pipes to the end; tests give them back.
        if (from_child >= 0) nbio_close(from_child);
        if (to_child >= 0) nbio_close(to_child);
        settings = settings_record{};
    }
    // A stream on the shell's pipes, as the client makes one.
    std::unique_ptr<stream> open_stream(int timeout = 0) {
        auto io = std::make_unique<stream>(from_child, to_child);
        io->pump = true;
        io->timeout = timeout;
        return io;
    }
    int from_child = -1;
    int to_child = -1;
};

TEST_F(shell_test, session_through_the_shell_and_its_exit_status) {
    word_list words(
        {"read:4", "send:1a000000", "send:44332211", "read:4", "send:2a000000", "exit:7"});
    int child = open_shell_transport(words.argv(), &from_child, &to_child, settings.verbose);
    ASSERT_GT(child, 0);
    auto io = open_stream();
    exchange_protocol_version(*io);
    EXPECT_EQ(io->peer_protocol, 26);
    EXPECT_EQ(io->sum_seed, 0x11223344);
    io->write_int32(5);
    EXPECT_EQ(io->read_int32(), 42);
    int status = -1;
    EXPECT_EQ(wait_child(child, &status, 0), child);
    EXPECT_EQ(status, 0x0700);
}

struct trace_case {
    int verbose;
    bool traced;
};

TEST_F(shell_test, word_list_is_traced_from_verbosity_two) {
    const trace_case cases[] = {{0, false}, {1, false}, {2, true}, {4, true}};
    for (const auto& c : cases) {
        word_list words({"exit:255"});
        testing::internal::CaptureStdout();
        int child = open_shell_transport(words.argv(), &from_child, &to_child, c.verbose);
        std::string out = testing::internal::GetCapturedStdout();
        int status = -1;
        ASSERT_EQ(wait_child(child, &status, 0), child);
        EXPECT_EQ(status, 0xFF00);
        if (c.traced)
            EXPECT_EQ(out, std::string("opening connection using ") + LOCAL_SHELL +
                               " -l bob example.host " + SCRIPTED_PEER + " \"exit:255\" \n");
        else
            EXPECT_EQ(out, "") << "verbosity " << c.verbose;
        nbio_close(from_child);
        nbio_close(to_child);
        from_child = to_child = -1;
    }
}

TEST_F(shell_test, missing_shell_cannot_be_started) {
    char shell[] = "/nonexistent/rsh";
    char host[] = "host";
    char* words[] = {shell, host, nullptr};
    EXPECT_EXIT(open_shell_transport(words, &from_child, &to_child, settings.verbose),
                testing::ExitedWithCode(EXIT_IPC),
                testing::MatchesRegex(
                    "unable to start the remote shell \"/nonexistent/rsh\": No such file or "
                    "directory \\(name another with -e COMMAND or DORVA_RSH\\)\n"
                    "dorva-up error: error in IPC code \\(code 14\\) at pipe\\([0-9]+\\)\n"));
}

TEST_F(shell_test, registration_failures_end_with_code_14) {
    // New descriptors take the lowest free numbers, so the transport's pipes
    // get the numbers of two probe pipes just closed: input pipe (a0, a1),
    // output pipe (b0, b1); it keeps a1 (to_child) and b0 (from_child). One
    // of them is registered beforehand, so its registration fails.
    struct registration_case {
        int probe_index;
        const char* message;
    };
    const registration_case cases[] = {{2, "unable to init nbio (from)\n"},
                                       {1, "unable to init nbio (to)\n"}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                int probe[4];
                if (pipe(probe) != 0 || pipe(probe + 2) != 0) _exit(99);
                for (int fd : probe) close(fd);
                if (nbio_register(probe[c.probe_index], 1, 1) != 0) _exit(98);
                word_list words({"drain"});
                open_shell_transport(words.argv(), &from_child, &to_child, settings.verbose);
                _exit(97);
            },
            testing::ExitedWithCode(EXIT_IPC), HasSubstr(c.message));
    }
}

struct ending_case {
    std::vector<std::string> steps;
    int timeout;
    int code;
    std::string message;
};

TEST_F(shell_test, peers_that_leave_or_stay_silent) {
    const ending_case cases[] = {
        {{"exit:0"},
         0,
         EXIT_STREAM_DATA,
         "dorva-up: connection unexpectedly closed (0 bytes read so far)\n"},
        {{"read:4", "send:1a00", "exit:1"},
         0,
         EXIT_STREAM_DATA,
         "dorva-up: connection unexpectedly closed (0 bytes read so far)\n"},
        {{"read:4", "text:abcd", "drain"},
         0,
         EXIT_PROTOCOL_VERSION,
         "protocol version mismatch - is your shell clean?\n"},
        {{"read:4", "send:0e000000", "drain"},
         0,
         EXIT_PROTOCOL_VERSION,
         "protocol version mismatch - is your shell clean?\n"},
        {{"sleep:3"}, 1, EXIT_IO_TIMEOUT, "io timeout after "},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                word_list words(c.steps);
                open_shell_transport(words.argv(), &from_child, &to_child, settings.verbose);
                auto io = open_stream(c.timeout);
                exchange_protocol_version(*io);
                _exit(97);
            },
            testing::ExitedWithCode(c.code), HasSubstr(c.message))
            << c.steps[0];
    }
}

}  // namespace
