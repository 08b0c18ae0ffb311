/*
 * Checks the text that the sender's per-file log lines put on standard output. A fixture builds
 * one file entry in its own string area, and a helper captures what a single expansion prints, so
 * most tests compare whole lines including the line end. The tests also write to the global
 * counters and settings that the expansion reads, and put them back before they end. Overflow ends
 * the program, so those cases run in a child process.
 */
#include "sender/log_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "base/stats.h"
#include "filelist/entry.h"

namespace {

// An entry dir/name (or another base name) of 1234 bytes with an optional
// root directory.
struct entry_fixture {
    // Must stay declared before entry: members are initialized in declaration order, and make
    // already uses this area while entry is being bound.
    std::unique_ptr<string_area> strings = string_area_new(0);
    file_entry& entry;
    explicit entry_fixture(bool with_root, bool with_dir = true, const char* base = "name")
        : entry(make(with_root, with_dir, base)) {}

  private:
    file_entry& make(bool with_root, bool with_dir, const char* base) {
        file_entry fields;
        // With neither a root nor a directory, dir is left unset, which gives the bare "name"
        // case.
        if (with_root || with_dir)
            fields.dir = new_entry_dir(strings.get(), with_dir ? "dir" : std::string_view(),
                                       with_root ? "/" : nullptr);
        fields.size = 1234;
        entry_strings more;
        more.base_name = base;
        return *new_file_entry(strings.get(), fields, more);
    }
};

std::string expanded(const char* format, const file_entry& entry,
                     const transfer_stats_record& before = {}) {
    testing::internal::CaptureStdout();
    expand_log_format(MSG_INFO, format, "send", &entry, before);
    return testing::internal::GetCapturedStdout();
}

TEST(log_format_test, escapes) {
    entry_fixture plain(false);
    entry_fixture rooted(true);
    entry_fixture top(false, false);
    top.entry.size = 5000000000LL;  // sizes past 4 GiB print whole
    std::string pid = std::to_string(getpid());
    struct {
        const char* format;
        const file_entry* entry;
        std::string want;
    } cases[] = {
        {"%f %l", &plain.entry, "dir/name 1234\n"},
        {"%f", &rooted.entry, "dir/name\n"},
        {"%f %l", &top.entry, "name 5000000000\n"},
        {"%o:%p", &plain.entry, "send:" + pid + "\n"},
        {"[%m][%P]", &plain.entry, "[][]\n"},
        {"%x %a %h %u %%", &plain.entry, "%x %a %h %u %%\n"},
        {"%%f", &plain.entry, "%dir/name\n"},
        {"100%", &plain.entry, "100%\n"},
        {"", &plain.entry, "\n"},
        {"no escapes", &plain.entry, "no escapes\n"},
    };
    // In "%%f" the first "%" has no replacement, so the search resumes at the second one, which
    // then starts "%f". In "100%" the escape is the terminating null, which stays as it is and
    // ends the search.
    for (const auto& c : cases) EXPECT_EQ(expanded(c.format, *c.entry), c.want) << c.format;

    // A "%" inside a replacement is never expanded.
    entry_fixture odd(false, true, "a%lb");
    // The search resumes behind the inserted "dir/a%lb", so only the format's own "%l" becomes
    // 1234.
    EXPECT_EQ(expanded("%f%l", odd.entry), "dir/a%lb1234\n");
}

TEST(log_format_test, byte_counts_since_the_file_began) {
    entry_fixture e(false);
    transfer_stats_record before = transfer_stats;
    // 3000000000 is past the signed 32-bit range, so a narrowed difference would show up here.
    transfer_stats.bytes_written += 3000000000LL;
    transfer_stats.bytes_read += 17;
    EXPECT_EQ(expanded("%b %c", e.entry, before), "3000000000 17\n");
    transfer_stats = before;
}

TEST(log_format_test, time_escape_has_the_timestamp_shape) {
    entry_fixture e(false);
    std::string got = expanded("%t", e.entry);
    // 19 characters such as "2001/02/03 04:05:06", plus the line end.
    ASSERT_EQ(got.size(), 20u) << got;
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        got, testing::internal::RE("[0-9]+/[0-9]+/[0-9]+ [0-9]+:[0-9]+:[0-9]+\n")))
        << got;
}

TEST(log_format_test, long_format_is_cut_to_1023) {
    entry_fixture e(false);
    std::string format(1500, 'y');
    std::string got = expanded(format.c_str(), e.entry);
    // 1023 characters and the line end do not fit one message: its middle
    // is cut.
    EXPECT_EQ(got, std::string(510, 'y') + "..." + std::string(509, 'y') + "\n");
}

TEST(log_format_death_test, overflow_ends_with_13) {
    entry_fixture e(false);
    std::string near_end = std::string(1015, 'z') + "%f";  // 1015 + 8 fits exactly
    EXPECT_EQ(expanded(near_end.c_str(), e.entry),
              std::string(510, 'z') + "..." + std::string(501, 'z') + "dir/name\n");
    // 1017 characters before the escape and 8 of replacement make 1025, past the limit of 1023.
    std::string over = std::string(1017, 'z') + "%f";
    EXPECT_EXIT(expanded(over.c_str(), e.entry), testing::ExitedWithCode(13),
                "^buffer overflow expanding %f - exiting\ndorva-up error: errors with program "
                "diagnostics \\(code 13\\) at log\\([0-9]+\\)\n$");
    // An escape early in a long line must not push its tail past the buffer.
    std::string early = "%f" + std::string(1020, 'z');
    // Nothing precedes the escape, so the sum is 0 + 8 + 1020 = 1028; without the tail it would
    // seem to fit.
    EXPECT_EXIT(expanded(early.c_str(), e.entry), testing::ExitedWithCode(13),
                "^buffer overflow expanding %f - exiting\n");
}

TEST(log_file_test, name_at_verbosity_and_line_with_format) {
    entry_fixture e(false);
    settings = settings_record{};
    testing::internal::CaptureStdout();
    log_file_name(&e.entry, "dir/name");
    log_sent_file(&e.entry, transfer_stats);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    settings.verbose = 1;
    settings.log_format = "%o %f";
    testing::internal::CaptureStdout();
    log_file_name(&e.entry, "dir/name");
    log_sent_file(&e.entry, transfer_stats);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dir/name\nsend dir/name\n");

    // Neither function looks at quiet itself; the message layer drops the lines, even with verbose
    // and a format still set.
    settings.quiet = 1;
    testing::internal::CaptureStdout();
    log_file_name(&e.entry, "dir/name");
    log_sent_file(&e.entry, transfer_stats);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    settings = settings_record{};
}

}  // namespace
