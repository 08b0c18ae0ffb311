#include "receiver/stdio_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test_util.h"

namespace {

using test_util::scoped_temp_dir;

bool write_all(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        ssize_t done = write(fd, data.data() + at, data.size() - at);
        if (done <= 0) return false;
        at += static_cast<size_t>(done);
    }
    return true;
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
    return out;
}

enum class input_kind { PIPE, FILE };

struct relay_case {
    const char* title;
    input_kind input;
    size_t size;
};

class stdio_relay_cases : public testing::TestWithParam<relay_case> {};

// Whatever standard input is, the session reads exactly its bytes from the
// socket and then the end of the stream; what the session writes reaches
// standard output in full once the relay is drained. The relay keeps
// process-wide state, so each case runs in a child of its own.
TEST_P(stdio_relay_cases, passes_every_byte_both_ways) {
    const relay_case& c = GetParam();
    scoped_temp_dir dir;
    const std::string input = test_util::random_bytes(c.size, 21);
    const std::string output = test_util::random_bytes(c.size / 3 + 5, 22);
    if (c.input == input_kind::FILE) test_util::write_file(dir / "in", input);
    EXPECT_EXIT(
        {
            // A relay that stops moving bytes must fail the case, not hang it.
            alarm(30);
            int in_fd = -1;
            std::thread feeder;
            int in_pipe[2];
            if (c.input == input_kind::FILE) {
                in_fd = open((dir / "in").c_str(), O_RDONLY);
            } else {
                if (pipe(in_pipe) != 0) _exit(2);
                in_fd = in_pipe[0];
                feeder = std::thread([&] {
                    // Uneven pieces, so reads and moves never line up with them.
                    for (size_t at = 0, k = 1; at < input.size(); ++k) {
                        size_t n = std::min(input.size() - at, (k * 7919) % 200000 + 1);
                        if (!write_all(in_pipe[1], input.substr(at, n))) _exit(3);
                        at += n;
                    }
                    close(in_pipe[1]);
                });
            }
            int out_pipe[2];
            if (in_fd < 0 || pipe(out_pipe) != 0) _exit(2);
            stdio_relay_fds fds = start_stdio_relay(in_fd, out_pipe[1]);
            std::string got = read_to_end(fds.in_fd);
            // A short stream ends the child here, feeder and all.
            if (got != input) _exit(4);
            if (feeder.joinable()) feeder.join();
            std::thread reader([&] { got = read_to_end(out_pipe[0]); });
            if (!write_all(fds.out_fd, output)) _exit(5);
            drain_stdio_relay();
            close(out_pipe[1]);
            reader.join();
            _exit(got == output ? 0 : 6);
        },
        testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(inputs, stdio_relay_cases,
                         testing::Values(relay_case{"pipe_empty", input_kind::PIPE, 0},
                                         relay_case{"pipe_small", input_kind::PIPE, 100},
                                         relay_case{"pipe_large", input_kind::PIPE, 5 << 20},
                                         relay_case{"file_large", input_kind::FILE, 3 << 20}),
                         [](const testing::TestParamInfo<relay_case>& param_info) {
                             return param_info.param.title;
                         });

}  // namespace
