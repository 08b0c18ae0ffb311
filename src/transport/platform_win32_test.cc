#include "transport/platform.h"

// windows.h first: shellapi.h builds on its definitions.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/win32/utf8_calls.h"

namespace {

std::string quoted(std::vector<std::string> words) {
    std::vector<char*> list;
    for (auto& w : words) list.push_back(w.data());
    list.push_back(nullptr);
    return quote_command_line(list.data());
}

// Each word quoted so that the child's runtime gives it back unchanged:
// backslashes stay single unless a quote follows them.
TEST(quote_command_line_test, each_word_comes_back_as_it_was_given) {
    const struct {
        std::vector<std::string> words;
        const char* line;
    } cases[] = {
        {{"a\"b"}, "\"a\\\"b\""},
        {{"a b"}, "\"a b\""},
        {{""}, "\"\""},
        {{"C:\\dir\\"}, "\"C:\\dir\\\\\""},
        {{"C:\\dir"}, "\"C:\\dir\""},
        {{"a\\\"b"}, "\"a\\\\\\\"b\""},
        {{"a\\\\b"}, "\"a\\\\b\""},
        {{"rsh", "host", "dorva"}, "\"rsh\" \"host\" \"dorva\""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.words), c.line);
}

// The system's own splitter gives every word back unchanged, whatever
// backslashes, quotes and characters outside the code page it holds, once
// the line is made wide as the child is started with it.
TEST(quote_command_line_test, system_splitter_gives_the_words_back) {
    const std::vector<std::string> words = {"rsh",
                                            "C:\\dir\\",
                                            "a\\\"b",
                                            "a\\\\b",
                                            "\\\\",
                                            "say \"hi\"",
                                            "",
                                            "x\\\\\"",
                                            "plain",
                                            "hi\xC3\xA9"
                                            "bit",
                                            "\xE6\x8A\xA5\xE5\x91\x8A \"x\"",
                                            "\xF0\x9F\x98\x80\\"};
    std::string line = "prog.exe " + quoted(words);
    std::wstring wide;
    ASSERT_TRUE(to_wide(line, &wide));
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, static_cast<int>(words.size()) + 1) << line;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string got;
        EXPECT_TRUE(to_utf8(argv[i + 1], &got));
        EXPECT_EQ(got, words[i]) << line;
    }
    LocalFree(argv);
}

TEST(platform_win32_test, program_that_does_not_exist_is_reported_at_start) {
    std::string name = "no-such-program-here.exe";
    char* words[] = {name.data(), nullptr};
    int to = -1, from = -1;
    errno = 0;
    EXPECT_EQ(platform_spawn(words, &to, &from), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(to, -1);
    EXPECT_EQ(from, -1);
}

TEST(platform_win32_test, semaphore_releases_at_the_maximum_count_as_one) {
    platform_semaphore sem;
    ASSERT_TRUE(sem.valid());
    EXPECT_FALSE(sem.wait(10));
    sem.release();
    sem.release();
    EXPECT_TRUE(sem.wait(10));
    EXPECT_FALSE(sem.wait(10));
}

TEST(platform_win32_test, socket_errors_are_win_sock_numbers) {
    int fds[2];
    ASSERT_EQ(platform_socketpair(fds), 0);
    ASSERT_EQ(socket_set_nonblocking(fds[0]), 0);
    char c;
    EXPECT_EQ(socket_recv(fds[0], &c, 1), -1);
    EXPECT_TRUE(socket_error_would_block(socket_last_error()));
    EXPECT_EQ(socket_send(fds[1], "x", 1), 1);
    EXPECT_EQ(socket_wait(fds[0], false, 5000), 1);
    EXPECT_EQ(socket_recv(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    int pipe_fds[2];
    ASSERT_EQ(platform_pipe(pipe_fds), 0);
    EXPECT_EQ(socket_wait(pipe_fds[0], false, 10), -1);
    EXPECT_TRUE(socket_error_not_socket(socket_last_error()));
    for (int fd : {fds[0], fds[1], pipe_fds[0], pipe_fds[1]}) EXPECT_EQ(platform_close(fd), 0);
}

}  // namespace
