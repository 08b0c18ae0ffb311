// What a whole push prints: file names, the log format, the summary and the
// statistics block, with -v, --stats, -q and a dry run, against the real
// receiving peer started through the stand-in remote shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using test_util::run_result;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

class summary_test : public testing::Test {
  protected:
    void SetUp() override {
        test_util::write_file(tmp_ / "src/a.txt", std::string(1234, 'a'));
        test_util::write_file(tmp_ / "src/sub/b.bin", test_util::random_bytes(5000, 7));
    }
    run_result push(std::vector<std::string> options) {
        std::vector<std::string> argv = {DORVA_UP_BIN, "-e", LOCAL_SHELL,
                                         std::string("--dorva-path=") + DORVA_BIN};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("src/");
        argv.push_back("localhost:" + (tmp_ / "dest"));
        test_util::run_options o;
        o.cwd = tmp_.path();
        o.unset_env = {"DORVA_RSH"};
        o.timeout_seconds = 60;
        return test_util::run_program(argv, o);
    }
    test_util::scoped_temp_dir tmp_;
};

// The two summary lines, checked by their fixed parts; the byte counts are
// the ones --stats reports in the same run when it is given.
void expect_summary_lines(const std::vector<std::string>& lines, size_t at) {
    ASSERT_GE(lines.size(), at + 2);
    EXPECT_TRUE(starts_with(lines[at], "wrote ")) << lines[at];
    EXPECT_NE(lines[at].find(" bytes  read "), std::string::npos) << lines[at];
    EXPECT_TRUE(lines[at].ends_with(" bytes/sec")) << lines[at];
    EXPECT_TRUE(starts_with(lines[at + 1], "total size is 6234  speedup is ")) << lines[at + 1];
}

TEST_F(summary_test, quiet_run_prints_nothing) {
    for (const auto& options : std::vector<std::vector<std::string>>{
             {"-r"}, {"-r", "-q", "-v", "--stats", "--progress"}}) {
        run_result r = push(options);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "") << options.back();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(test_util::read_file(tmp_ / "dest/sub/b.bin"), test_util::random_bytes(5000, 7));
    }
}

TEST_F(summary_test, verbose_names_files_and_ends_with_the_summary) {
    run_result r = push({"-rv"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    std::string names = r.out.substr(0, r.out.find("wrote "));
    EXPECT_NE(names.find("a.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(names.find("sub/b.bin\n"), std::string::npos) << r.out;
    expect_summary_lines(lines, lines.size() - 2);
}

TEST_F(summary_test, stats_block_before_the_summary) {
    run_result r = push({"-r", "--stats"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 13u) << r.out;
    const char* labels[] = {"",
                            "Number of files: ",
                            "Number of files transferred: 2",
                            "Total file size: 6234 bytes",
                            "Total transferred file size: 6234 bytes",
                            "Literal data: 6234 bytes",
                            "Matched data: 0 bytes",
                            "File list size: ",
                            "Total bytes written: ",
                            "Total bytes read: ",
                            ""};
    for (size_t i = 0; i < 11; ++i)
        EXPECT_TRUE(starts_with(lines[i], labels[i])) << i << ": " << lines[i];
    // The summary repeats the two byte counts of the block.
    std::string written = lines[8].substr(strlen("Total bytes written: "));
    std::string read = lines[9].substr(strlen("Total bytes read: "));
    EXPECT_TRUE(starts_with(lines[11], "wrote " + written + " bytes  read " + read + " bytes  "))
        << lines[11];
    expect_summary_lines(lines, 11);
}

TEST_F(summary_test, dry_run_lists_without_writing) {
    test_util::write_file(tmp_ / "dest/old", "");
    run_result r = push({"-rn"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\na.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nsub/b.bin\n"), std::string::npos) << r.out;
    std::vector<std::string> lines = lines_of(r.out);
    expect_summary_lines(lines, lines.size() - 2);
    EXPECT_FALSE(test_util::read_file(tmp_ / "dest/a.txt"));
    EXPECT_FALSE(test_util::read_file(tmp_ / "dest/sub/b.bin"));
}

TEST_F(summary_test, log_format_line_per_sent_file) {
    run_result r = push({"-r", "--log-format=%o %f %l"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // %f is the local name: the source's directory and the entry's path.
    EXPECT_NE(r.out.find("send src/a.txt 1234\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("send src/sub/b.bin 5000\n"), std::string::npos) << r.out;
}

TEST_F(summary_test, progress_ends_each_file_at_full_length) {
    run_result r = push({"-r", "--progress"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("        1234 100% "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("        5000 100% "), std::string::npos) << r.out;
}

// The remote shell's exit status becomes the client's, with its table text.
TEST_F(summary_test, shell_status_is_the_exit_code) {
    struct {
        int status;
        const char* line;  // the exit line, or "" for none
    } cases[] = {
        {0, ""},
        {7, "dorva-up error: unexplained error (code 7) at main("},
        {124, "dorva-up error: remote shell failed (code 124) at main("},
        {255, "dorva-up error: unexplained error (code 255) at main("},
    };
    for (const auto& c : cases) {
        std::string shell = tmp_ / ("shell-" + std::to_string(c.status));
        test_util::write_file(shell, std::string("#!/bin/sh\n\"") + LOCAL_SHELL +
                                         "\" \"$@\"\nexit " + std::to_string(c.status) + "\n");
        ASSERT_EQ(chmod(shell.c_str(), 0755), 0);
        std::vector<std::string> argv = {DORVA_UP_BIN,
                                         "-r",
                                         "-e",
                                         shell,
                                         std::string("--dorva-path=") + DORVA_BIN,
                                         "src/",
                                         "localhost:" + (tmp_ / "dest")};
        test_util::run_options o;
        o.cwd = tmp_.path();
        run_result r = test_util::run_program(argv, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        if (*c.line)
            EXPECT_TRUE(starts_with(r.err, c.line)) << r.err;
        else
            EXPECT_EQ(r.err, "");
        EXPECT_EQ(test_util::read_file(tmp_ / "dest/a.txt"), std::string(1234, 'a'));
    }
}

}  // namespace

#endif  // DORVA_BIN
