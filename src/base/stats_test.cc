#include "base/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "base/settings.h"

namespace {

// Every test starts from zeroed counters, progress state and settings.
class stats_test : public testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        settings = settings_record{};
        transfer_stats = transfer_stats_record{};
        last_printed_offset = 0;
        file_start_offset = 0;
        last_print_time = {0, 0};
        file_start_time = {0, 0};
    }
    static std::string summary() {
        testing::internal::CaptureStdout();
        print_summary();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(stats_test, summary_depends_on_stats_and_verbosity) {
    transfer_stats = {123456789012LL, 5000, 700, 300, 4000, 1000, 77, 3, 2};
    program_start_time = time(nullptr) - 9;  // 9 s (10 s at a second boundary) + 0.5

    EXPECT_EQ(summary(), "");

    std::string two_lines_a =
        "wrote 700 bytes  read 300 bytes  105.26 bytes/sec\n"
        "total size is 123456789012  speedup is 123456789.01\n";
    std::string two_lines_b =
        "wrote 700 bytes  read 300 bytes  95.24 bytes/sec\n"
        "total size is 123456789012  speedup is 123456789.01\n";
    settings.verbose = 1;
    std::string got = summary();
    EXPECT_TRUE(got == two_lines_a || got == two_lines_b) << got;

    settings.verbose = 0;
    settings.stats = 1;
    got = summary();
    std::string block =
        "\nNumber of files: 3\n"
        "Number of files transferred: 2\n"
        "Total file size: 123456789012 bytes\n"
        "Total transferred file size: 5000 bytes\n"
        "Literal data: 4000 bytes\n"
        "Matched data: 1000 bytes\n"
        "File list size: 77\n"
        "Total bytes written: 700\n"
        "Total bytes read: 300\n\n";
    EXPECT_TRUE(got == block + two_lines_a || got == block + two_lines_b) << got;

    settings.quiet = 1;
    EXPECT_EQ(summary(), "");
}

TEST_F(stats_test, zero_second_run_divides_by_half) {
    transfer_stats.bytes_written = 600;
    transfer_stats.bytes_read = 400;
    transfer_stats.total_file_size = 2500;
    settings.verbose = 1;
    program_start_time = time(nullptr);
    std::string got = summary();
    // 1000 bytes over 0.5 s, or over 1.5 s when the second turned meanwhile.
    EXPECT_TRUE(got ==
                    "wrote 600 bytes  read 400 bytes  2000.00 bytes/sec\n"
                    "total size is 2500  speedup is 2.50\n" ||
                got ==
                    "wrote 600 bytes  read 400 bytes  666.67 bytes/sec\n"
                    "total size is 2500  speedup is 2.50\n")
        << got;
}

std::string progress_line(int64_t start_offset, int64_t offset, int64_t length,
                          int64_t elapsed_millis, bool last) {
    file_start_time = {1000, 0};
    file_start_offset = start_offset;
    progress_time now = {1000 + elapsed_millis / 1000, (elapsed_millis % 1000) * 1000};
    testing::internal::CaptureStdout();
    print_progress_line(offset, length, now, last);
    return testing::internal::GetCapturedStdout();
}

TEST_F(stats_test, progress_line_formatting) {
    struct {
        int64_t start, offset, length, elapsed;
        bool last;
        const char* want;
    } cases[] = {
        // An empty file is complete at once.
        {0, 0, 0, 0, true, "           0 100%    0.00kB/s    0:00:00\n"},
        // 1 kB/s with 3725 s still to go: the estimate 1:02:05.
        {0, 1024, 3726024, 1000, false, "        1024   0%    1.00kB/s    1:02:05\r"},
        // The last line shows the time the file took.
        {0, 800, 800, 65000, true, "         800 100%    0.01kB/s    0:01:05\n"},
        // Units switch just above 1024 kB/s and above 1048576 kB/s.
        {0, 1048576, 4194304, 1000, false, "     1048576  25% 1024.00kB/s    0:00:03\r"},
        {0, 1049600, 4198400, 1000, false, "     1049600  25%    1.00MB/s    0:00:03\r"},
        {0, 1073741824, 1073741824, 1000, true, "  1073741824 100% 1024.00MB/s    0:00:01\n"},
        {0, 1074790400, 2149580800, 1000, false, "  1074790400  50%    1.00GB/s    0:00:01\r"},
        // The rate counts from the offset of the first call; files over 2 GiB.
        {4000000000LL, 4000102400LL, 8000000000LL, 100, false,
         "  4000102400  50% 1000.00kB/s    1:06:39\r"},
        // No time has passed: rate and estimate are 0.
        {0, 5000, 10000, 0, false, "        5000  50%    0.00kB/s    0:00:00\r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progress_line(c.start, c.offset, c.length, c.elapsed, c.last), c.want)
            << c.offset << "/" << c.length;
}

TEST_F(stats_test, elapsed_ms) {
    EXPECT_EQ(elapsed_ms({10, 500000}, {12, 250000}), 1750u);
    EXPECT_EQ(elapsed_ms({10, 0}, {10, 999}), 0u);
    // From a zero stamp on a machine that has been up for decades the
    // difference stays large instead of wrapping to something small.
    EXPECT_EQ(elapsed_ms({0, 0}, {5000000, 0}), UINT32_MAX);
}

TEST_F(stats_test, progress_update_gates_and_finish_resets) {
    settings.progress = 1;
    testing::internal::CaptureStdout();
    progress_update(200, 800);  // start of file: nothing beyond 1000 bytes yet
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(file_start_offset, 200);
    EXPECT_NE(file_start_time.seconds, 0);

    testing::internal::CaptureStdout();
    progress_update(1201, 5000);  // passes 1000 bytes: prints at once
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.size(), 41u) << out;
    EXPECT_EQ(out.back(), '\r');
    EXPECT_EQ(last_printed_offset, 1201);

    testing::internal::CaptureStdout();
    progress_update(4000, 5000);  // far enough, but within 250 ms of the last line
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    last_print_time.seconds -= 1;  // the last line is now a second old
    testing::internal::CaptureStdout();
    progress_update(2100, 5000);  // only 899 bytes beyond the last line
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    progress_finish(5000);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, 17), "        5000 100%") << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(last_printed_offset, 0);
    EXPECT_EQ(file_start_offset, 0);
    EXPECT_EQ(file_start_time.seconds, 0);
    EXPECT_EQ(last_print_time.seconds, 0);
}

TEST_F(stats_test, no_progress_without_option_or_with_quiet) {
    for (int quiet : {0, 1}) {
        settings.progress = quiet;  // progress off, or on but silenced
        settings.quiet = quiet;
        testing::internal::CaptureStdout();
        progress_update(5000, 9000);
        progress_finish(9000);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << quiet;
        EXPECT_EQ(file_start_time.seconds, 0);
    }
}

}  // namespace

// The whole-push line: every state the sender can be in, down to empty
// lists, no time elapsed yet and counters near the 64-bit limit.
TEST(push_progress_line, states_to_text) {
    constexpr int64_t huge = INT64_MAX;
    const struct {
        push_progress_state state;
        const char* text;
    } cases[] = {
        // Nothing listed: done at once, no rate yet.
        {{0, 0, 0, 0, 0}, "files 0/0, 0 to go  0 B of 0 B  -- B/s  0:00:00 left"},
        {{0, 0, 0, 0, 1500}, "files 0/0, 0 to go  0 B of 0 B  0 B/s  0:00:00 left"},
        // The start: nothing done, no time elapsed, time left unknown.
        {{0, 4, 0, 900000, 0}, "files 0/4, 4 to go  0 B of 878.91 kB  -- B/s  --:--:-- left"},
        // Time passed but nothing done: no rate, so no estimate.
        {{0, 4, 0, 900000, 2000}, "files 0/4, 4 to go  0 B of 878.91 kB  0 B/s  --:--:-- left"},
        // A quarter in four seconds: twelve more.
        {{1, 4, 262144, 1048576, 4000},
         "files 1/4, 3 to go  256.00 kB of 1.00 MB  64.00 kB/s  0:00:12 left"},
        // Small sizes stay in bytes.
        {{2, 3, 1023, 2046, 1000}, "files 2/3, 1 to go  1023 B of 2.00 kB  1023 B/s  0:00:01 left"},
        // Hours, minutes and seconds: 3725 s left.
        {{1, 2, 1000, 3726000, 1000},
         "files 1/2, 1 to go  1000 B of 3.55 MB  1000 B/s  1:02:05 left"},
        // Empty files still to go: no bytes left, but not done.
        {{1, 3, 10, 10, 1000}, "files 1/3, 2 to go  10 B of 10 B  10 B/s  0:00:00 left"},
        // A crawl over a huge list: the estimate is past showing.
        {{1, 2, 1, huge, 1000}, "files 1/2, 1 to go  1 B of 8.00 EB  1 B/s  --:--:-- left"},
        // Huge counts and sizes print whole.
        {{huge - 1, huge, huge, huge, 1},
         "files 9223372036854775806/9223372036854775807, 1 to go  8.00 EB of 8.00 EB  "
         "8000.00 EB/s  0:00:00 left"},
        // The longest elapsed time there is.
        {{5, 5, 5000, 5000, UINT32_MAX},
         "files 5/5, 0 to go  4.88 kB of 4.88 kB  0 B/s  0:00:00 left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_push_progress(c.state), c.text)
            << c.state.files_done << "/" << c.state.files_total << " " << c.state.bytes_done << "/"
            << c.state.bytes_total << " " << c.state.elapsed_ms;
}

// Off a terminal: a plain line at the start and one at the end with all
// done; a quick run prints nothing in between; -q and a run without the
// option print nothing.
TEST_F(stats_test, push_progress_plain_lines) {
    const struct {
        int option;
        int quiet;
        const char* expected;
    } cases[] = {
        {1, 0,
         "files 0/3, 3 to go  0 B of 3.00 kB  -- B/s  --:--:-- left\n"
         "files 3/3, 0 to go  3.00 kB of 3.00 kB  "},
        {1, 1, ""},
        {0, 0, ""},
    };
    for (const auto& c : cases) {
        settings = settings_record{};
        settings.progress_total = c.option;
        settings.quiet = c.quiet;
        testing::internal::CaptureStdout();
        push_progress_start(3, 3072);
        push_progress_settled(1, 1024);
        progress_update(512, 1024);
        push_progress_end();
        // A message after the end: the line was closed, nothing is cleared.
        msg_printf(MSG_INFO, "after\n");
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string expected = c.expected;
        if (expected.empty()) {
            EXPECT_EQ(out, c.quiet ? "" : "after\n");
            continue;
        }
        EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
        EXPECT_TRUE(out.ends_with(" 0:00:00 left\nafter\n")) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
        EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    }
}
