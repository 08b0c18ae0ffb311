// The whole-push line of --progress-total, through the stand-in remote
// shell to the real receiving peer: plain lines to a pipe, one line
// rewritten in place on a pseudo-terminal. --bwlimit stretches the push
// over more than a second so that lines between the first and the last
// are due; nothing here measures the speed.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using test_util::read_file;
using test_util::write_file;

constexpr int FILE_SIZE = 204800;  // three of them: 600.00 kB
const char* const TOTAL_TEXT = "600.00 kB";

struct parsed_line {
    long files_done;
    long files_total;
    long to_go;
    std::string bytes_done;
    std::string bytes_total;
    std::string left;
};

bool parse(const std::string& line, parsed_line* out) {
    static const std::regex pattern(
        "files ([0-9]+)/([0-9]+), ([0-9]+) to go  ([0-9.]+ [kMGTPE]?B) of ([0-9.]+ [kMGTPE]?B)  "
        "(-- B/s|[0-9.]+ [kMGTPE]?B/s)  ([0-9]+:[0-9]{2}:[0-9]{2}|--:--:--) left *");
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) return false;
    *out = {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), m[4], m[5], m[7]};
    return true;
}

// Three files of data, an empty one and a directory (which is no file).
void make_tree(const test_util::scoped_temp_dir& dir) {
    write_file(dir / "src/a", test_util::random_bytes(FILE_SIZE, 31));
    write_file(dir / "src/sub/b", test_util::random_bytes(FILE_SIZE, 32));
    write_file(dir / "src/sub/c", test_util::random_bytes(FILE_SIZE, 33));
    write_file(dir / "src/empty", "");
    write_file(dir / "dst/.keep", "");
}

std::vector<std::string> push_argv(const test_util::scoped_temp_dir& dir) {
    return {DORVA_UP_BIN,
            "-e",
            LOCAL_SHELL,
            "--dorva-path",
            DORVA_BIN,
            "-r",
            "--progress-total",
            "--bwlimit",
            "400",
            dir / "src/",
            "somehost:" + dir.path() + "/dst/"};
}

void expect_arrived(const test_util::scoped_temp_dir& dir) {
    for (const char* name : {"a", "sub/b", "sub/c", "empty"})
        EXPECT_EQ(read_file(dir / (std::string("dst/") + name)),
                  read_file(dir / (std::string("src/") + name)))
            << name;
}

// Checks a run's lines: all well formed, the totals the same throughout,
// the counts never going back, the first line at nothing done and the last
// at everything.
void expect_sane_lines(const std::vector<std::string>& lines) {
    ASSERT_GE(lines.size(), 3u) << "the first, at least one between, the last";
    long last_done = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        parsed_line p;
        ASSERT_TRUE(parse(lines[i], &p)) << "line " << i << ": " << lines[i];
        EXPECT_EQ(p.files_total, 4) << lines[i];
        EXPECT_EQ(p.bytes_total, TOTAL_TEXT) << lines[i];
        EXPECT_EQ(p.files_done + p.to_go, 4) << lines[i];
        EXPECT_GE(p.files_done, last_done) << lines[i];
        last_done = p.files_done;
    }
    parsed_line first;
    parsed_line last;
    ASSERT_TRUE(parse(lines.front(), &first));
    ASSERT_TRUE(parse(lines.back(), &last));
    EXPECT_EQ(first.files_done, 0);
    EXPECT_EQ(first.bytes_done, "0 B");
    EXPECT_EQ(first.left, "--:--:--");
    EXPECT_EQ(last.files_done, 4);
    EXPECT_EQ(last.bytes_done, TOTAL_TEXT);
    EXPECT_EQ(last.left, "0:00:00");
}

TEST(push_progress, plain_lines_to_a_pipe) {
    test_util::scoped_temp_dir dir;
    make_tree(dir);
    const auto result = test_util::run_program(push_argv(dir));
    ASSERT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.find('\r'), std::string::npos) << result.out;
    ASSERT_TRUE(result.out.ends_with("\n")) << result.out;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(result.out.substr(start, end - start));
    expect_sane_lines(lines);
    expect_arrived(dir);
}

// Runs argv on a new pseudo-terminal; everything it printed there, and its
// exit status.
std::string run_on_terminal(const std::vector<std::string>& argv, int* status) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0) << "forkpty: " << std::strerror(errno);
    if (pid <= 0) return "";
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) {
            ADD_FAILURE() << "no end of output within 60 s";
            kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child's side is closed
        out.append(buf, static_cast<size_t>(n));
    }
    waitpid(pid, status, 0);
    close(master);
    return out;
}

TEST(push_progress, one_line_rewritten_on_a_terminal) {
    test_util::scoped_temp_dir dir;
    make_tree(dir);
    int status = -1;
    const std::string out = run_on_terminal(push_argv(dir), &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;
    // The terminal turns the one line end into "\r\n"; every draw before it
    // begins with a carriage return and none ends the line.
    ASSERT_TRUE(out.ends_with("\r\n")) << out;
    const std::string body = out.substr(0, out.size() - 2);
    EXPECT_EQ(body.find('\n'), std::string::npos) << out;
    ASSERT_TRUE(body.starts_with("\r")) << out;
    std::vector<std::string> draws;
    for (size_t start = 1, end; start <= body.size(); start = end + 1) {
        end = body.find('\r', start);
        if (end == std::string::npos) end = body.size();
        draws.push_back(body.substr(start, end - start));
    }
    expect_sane_lines(draws);
    // A shorter line covers what is left of a longer one with spaces.
    for (size_t i = 1; i < draws.size(); ++i)
        EXPECT_GE(draws[i].size(), draws[i - 1].size()) << draws[i - 1] << " / " << draws[i];
    expect_arrived(dir);
}

}  // namespace

namespace {

// With -v the file names share the terminal with the line: each name
// blanks the line first, so that it stands alone where the line was and
// is never appended to it.
TEST(push_progress, names_on_a_terminal_stand_alone) {
    test_util::scoped_temp_dir dir;
    make_tree(dir);
    std::vector<std::string> argv = push_argv(dir);
    argv.insert(argv.begin() + 5, "-v");
    int status = -1;
    const std::string out = run_on_terminal(argv, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;
    std::vector<std::string> shown;  // what each line shows at its end
    for (size_t start = 0, end; (end = out.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        const std::string line = out.substr(start, end - start);
        const size_t cr = line.rfind('\r');
        shown.push_back(cr == std::string::npos ? line : line.substr(cr + 1));
    }
    for (const char* name : {"a", "empty", "sub/b", "sub/c"})
        EXPECT_NE(std::find(shown.begin(), shown.end(), name), shown.end()) << name << "\n" << out;
    // The last draw of the line stays, ended by the one line end.
    bool final_line = false;
    for (const auto& s : shown) {
        parsed_line p;
        if (parse(s, &p) && p.files_done == 4) final_line = true;
    }
    EXPECT_TRUE(final_line) << out;
}

}  // namespace
