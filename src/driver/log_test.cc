/*
 * Runs the message, exit and log-format routines for real and checks what comes out. Calls that
 * end the process run inside EXPECT_EXIT, whose child is matched by exit code and standard error;
 * the rest run in the test process, mostly with the standard streams captured. settings and
 * transfer_stats are globals shared by the tests of one process, so a test that changes them there
 * puts them back, while a change made inside EXPECT_EXIT dies with the child. The log-format tests
 * take an entry from entry_fixture and read the printed line through expanded.
 */
#include "driver/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <string_view>

#include "driver/settings.h"
#include "driver/stats.h"
#include "filelist/entry.h"

namespace {

TEST(LogDeathTest, ExitLineForTableCodeAndUnknownCode) {
    EXPECT_EXIT(fatal(EXIT_STREAM_DATA, "io", 42), testing::ExitedWithCode(12),
                "^dorva-up error: error in dorva protocol data stream \\(code 12\\) at io\\(42\\)\n$");
    EXPECT_EXIT(fatal(255, "main", 7), testing::ExitedWithCode(255),
                "^dorva-up error: unexplained error \\(code 255\\) at main\\(7\\)\n$");
}

// Each EXPECT_EXIT has its own child, so the error printed in the first cannot turn the 0 of the
// second into 23. The pattern of the second demands empty output.
TEST(LogDeathTest, CleanExitBecomesPartialAfterAnError) {
    EXPECT_EXIT(
        {
            msg_printf(MSG_ERROR, "boom\n");
            _exit_cleanup(0, "main", 1);
        },
        testing::ExitedWithCode(23), "boom\ndorva-up error: some files could not be transferred");
    EXPECT_EXIT(_exit_cleanup(0, "main", 1), testing::ExitedWithCode(0), "^$");
}

// A flush that fails enters the exit routine again; a flush that keeps
// failing is stopped by the re-entry counter, and the innermost entry that
// still runs prints its line and exits with its code.
void failing_flush() { _exit_cleanup(EXIT_SOCKET_IO, "io", 9); }

TEST(LogDeathTest, ReentryCounterStopsRunawayNesting) {
    EXPECT_EXIT(
        {
            set_exit_flush_hook(failing_flush);
            _exit_cleanup(0, "main", 1);
        },
        testing::ExitedWithCode(10), "^dorva-up error: error in socket IO \\(code 10\\) at io\\(9\\)\n$");
}

// A harness that survives the program's ends: every kind of end reaches the
// intercept hook with its final code, and many ends in a row never run into
// the re-entry limit (which would end the process for real).
struct intercepted_end {
    int code;
};
// Throwing keeps the [[noreturn]] promise, since the call never returns normally; the exception
// carries control back to the loop in run_intercepted_ends.
[[noreturn]] void throw_end(int code) { throw intercepted_end{code}; }

// The code is the one expected at the hook, which can differ from the one passed in: the last case
// passes 0 after an error message and expects EXIT_PARTIAL_TRANSFER.
struct end_case {
    void (*end)();
    int code;
};

// Ends the process with 77 when every end of 30 rounds reached the hook
// with its code, else with 78.
void run_intercepted_ends() {
    set_exit_intercept_hook(throw_end);
    const end_case cases[] = {
        {[] { fatal(EXIT_STREAM_DATA, "io", 1); }, EXIT_STREAM_DATA},
        {[] { _exit_cleanup(EXIT_IO_TIMEOUT, "io", 2); }, EXIT_IO_TIMEOUT},
        {[] { exit_without_cleanup(0); }, 0},
        {[] {
             msg_printf(MSG_ERROR, "one error\n");
             _exit_cleanup(0, "main", 3);
         },
         EXIT_PARTIAL_TRANSFER},
    };
    int seen = 0;
    // 30 rounds of 4 cases make 120 ends. An end that returns without throwing, or reports another
    // code, leaves seen below 120 and leads to 78.
    for (int round = 0; round < 30; ++round) {
        for (const end_case& c : cases) {
            try {
                c.end();
            } catch (const intercepted_end& e) {
                if (e.code == c.code) ++seen;
            }
        }
    }
    // The hook must go first: with it still set, the fatal below would throw out of this function
    // instead of ending the child.
    set_exit_intercept_hook(nullptr);
    fatal(seen == 30 * 4 ? 77 : 78, "main", 4);
}

TEST(LogDeathTest, InterceptHookSeesEveryEndWithItsFinalCode) {
    EXPECT_EXIT(run_intercepted_ends(), testing::ExitedWithCode(77), "");
}

TEST(LogDeathTest, ExitTracesAtVerbosity) {
    EXPECT_EXIT(
        {
            settings.verbose = 4;
            dup2(2, 1);  // one stream to match: the traces go to standard output
            _exit_cleanup(0, "main", 5);
        },
        testing::ExitedWithCode(0),
        "^_exit_cleanup\\(code=0, file=main, line=5\\): entered\n"
        "_exit_cleanup\\(code=0, file=main, line=5\\): about to call exit\\(0\\)\n$");
}

// length counts the whole message with its newline, and 1023 is the most that passes uncut: 1022
// with a newline is a body of 1021 and the line end, and arrives whole. A cut message is 1017
// characters, the 5 of the marker and one last byte, 1023 again.
TEST(LogTest, LongMessageIsCutWithMarker) {
    struct case_t {
        int length;
        bool newline;
        bool cut;
    };
    for (case_t c : {case_t{1023, false, false}, case_t{1022, true, false},
                     case_t{1024, false, true}, case_t{2000, true, true}}) {
        std::string body(static_cast<size_t>(c.length - (c.newline ? 1 : 0)), 'x');
        testing::internal::CaptureStderr();
        msg_printf(MSG_ERROR, c.newline ? "%s\n" : "%s", body.c_str());
        msg_flush(MSG_ERROR);
        std::string got = testing::internal::GetCapturedStderr();
        if (!c.cut) {
            EXPECT_EQ(got.size(), static_cast<size_t>(c.length));
        } else {
            // 1023 bytes in all: the marker, then the newline or a zero byte.
            std::string want = std::string(1017, 'x') + "[...]" + (c.newline ? "\n" : std::string(1, '\0'));
            EXPECT_EQ(got, want) << c.length;
        }
    }
}

TEST(LogTest, QuietSilencesInformationOnly) {
    settings.quiet = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    msg_printf(MSG_INFO, "hidden\n");
    msg_printf(MSG_ERROR, "shown\n");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    settings.quiet = 0;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "shown\n");
}

TEST(escape_peer_text, control_bytes_become_octal_and_the_rest_is_kept) {
    using namespace std::string_view_literals;
    // The sv literals carry their length, so the case with a zero byte inside reaches the function
    // as three bytes; a plain C string would stop at the zero. Backslashes are not escaped, so the
    // typed text \033 and a real escape byte give the same result.
    const struct {
        const char* name;
        std::string_view in;
        std::string_view want;
    } cases[] = {
        {"empty", ""sv, ""sv},
        {"plain text", "@ERROR: closed"sv, "@ERROR: closed"sv},
        {"title sequence", "\033]0;owned\007"sv, "\\033]0;owned\\007"sv},
        {"clear screen", "\033[2J\033[H"sv, "\\033[2J\\033[H"sv},
        {"bell", "a\ab"sv, "a\\007b"sv},
        {"carriage return", "done\rfake"sv, "done\\015fake"sv},
        {"NUL inside", "a\0b"sv, "a\\000b"sv},
        {"DEL", "x\177"sv, "x\\177"sv},
        {"last control byte and first printable", "\037 "sv, "\\037 "sv},
        {"newline and tab kept", "a\tb\n"sv, "a\tb\n"sv},
        {"vertical tab and form feed", "\v\f"sv, "\\013\\014"sv},
        {"backslash kept as it is", "C:\\dir\\033"sv, "C:\\dir\\033"sv},
        {"UTF-8 kept", "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5"sv,
         "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5"sv},
        {"high bytes kept", "\x80\x9B\xFF"sv, "\x80\x9B\xFF"sv},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_peer_text(c.in), c.want) << c.name;
}

TEST(escape_peer_text, every_byte_is_itself_or_its_octal_code) {
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        std::string got = escape_peer_text(std::string_view(&c, 1));
        // Tested on the int, not the char: where char is signed, bytes from 0x80 are negative and
        // would count as below 0x20.
        bool control = (b < 0x20 && c != '\n' && c != '\t') || b == 0x7F;
        if (!control) {
            EXPECT_EQ(got, std::string(1, c)) << b;
            continue;
        }
        // A fatal assertion, because the lines below index and convert the string: byte 27 must be
        // the four characters \033, and 033 read as octal is 27 again.
        ASSERT_EQ(got.size(), 4u) << b;
        EXPECT_EQ(got[0], '\\') << b;
        EXPECT_EQ(std::stoi(got.substr(1), nullptr, 8), b) << got;
    }
}

TEST(escape_peer_text, text_escaped_in_pieces_equals_text_escaped_whole) {
    const std::string_view all = "err \033]0;x\007 \xC3\xA9\r\n";
    // Cuts at 0 and at the full size leave one piece empty; others fall right after the escape
    // byte and between the two bytes of a UTF-8 character. Equality at every cut means the result
    // does not depend on where the text was split.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        EXPECT_EQ(escape_peer_text(all.substr(0, cut)) + escape_peer_text(all.substr(cut)),
                  escape_peer_text(all))
            << cut;
        EXPECT_EQ(escape_peer_text(all.substr(0, cut)).find('\033'), std::string::npos) << cut;
    }
}

// An entry dir/name of 1234 bytes with an optional root directory.
struct entry_fixture {
    // entry holds pointers to these arrays, so it is valid only while the fixture lives, and a
    // copied fixture would still point into the old one.
    char dir[16] = "dir";
    char base[16] = "name";
    char root[16] = "/";
    file_entry entry{};
    explicit entry_fixture(bool with_root, bool with_dir = true) {
        entry.size = 1234;
        entry.base_name = base;
        entry.dir_name = with_dir ? dir : nullptr;
        entry.root_dir = with_root ? root : nullptr;
    }
};

// Returns the printed line with its newline. The default for before is a zero record, enough for
// formats without %b and %c, which print differences against it.
std::string expanded(const char* format, const file_entry& entry,
                     const transfer_stats_record& before = {}) {
    testing::internal::CaptureStdout();
    expand_log_format(MSG_INFO, format, "send", &entry, before);
    return testing::internal::GetCapturedStdout();
}

TEST(LogFormatTest, Escapes) {
    entry_fixture plain(false);
    entry_fixture rooted(true);
    entry_fixture top(false, false);
    top.entry.size = 5000000000LL;  // sizes past 4 GiB print whole
    std::string pid = std::to_string(getpid());
    // Unknown escapes stay as written, and %m and %P become nothing. Two percent signs are no
    // escape of their own: %%f is a literal % followed by the expansion of %f.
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
    for (const auto& c : cases) EXPECT_EQ(expanded(c.format, *c.entry), c.want) << c.format;

    // A "%" inside a replacement is never expanded.
    char odd[16] = "a%lb";
    plain.entry.base_name = odd;
    // Scanning goes on after the inserted text; scanning it again would turn the %l inside the
    // name into 1234 as well.
    EXPECT_EQ(expanded("%f%l", plain.entry), "dir/a%lb1234\n");
}

TEST(LogFormatTest, ByteCountsSinceTheFileBegan) {
    entry_fixture e(false);
    transfer_stats_record before = transfer_stats;
    // Above the signed 32-bit limit of 2147483647, so the difference must be kept in a wider type.
    transfer_stats.bytes_written += 3000000000LL;
    transfer_stats.bytes_read += 17;
    EXPECT_EQ(expanded("%b %c", e.entry, before), "3000000000 17\n");
    transfer_stats = before;
}

TEST(LogFormatTest, TimeEscapeHasTheTimestampShape) {
    entry_fixture e(false);
    std::string got = expanded("%t", e.entry);
    ASSERT_EQ(got.size(), 20u) << got;
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        got, testing::internal::RE("[0-9]+/[0-9]+/[0-9]+ [0-9]+:[0-9]+:[0-9]+\n")))
        << got;
}

TEST(LogFormatTest, LongFormatIsCutTo1023) {
    entry_fixture e(false);
    std::string format(1500, 'y');
    std::string got = expanded(format.c_str(), e.entry);
    // 1023 characters and the line end do not fit one message: it is cut.
    EXPECT_EQ(got, std::string(1017, 'y') + "[...]\n");
}

TEST(LogFormatDeathTest, OverflowEndsWith13) {
    entry_fixture e(false);
    std::string near_end = std::string(1015, 'z') + "%f";  // 1015 + 8 fits exactly
    // dir/name has 8 characters, so the expansion fills all 1023. With the line end the message is
    // one too long, and the cut leaves the 1015 z and two characters of the name before the
    // marker.
    EXPECT_EQ(expanded(near_end.c_str(), e.entry), std::string(1015, 'z') + "di[...]\n");
    std::string over = std::string(1017, 'z') + "%f";
    EXPECT_EXIT(expanded(over.c_str(), e.entry), testing::ExitedWithCode(13),
                "^buffer overflow expanding %f - exiting\ndorva-up error: errors with program "
                "diagnostics \\(code 13\\) at log\\([0-9]+\\)\n$");
    // An escape early in a long line must not push its tail past the buffer.
    std::string early = "%f" + std::string(1020, 'z');
    // The format has 1022 characters and fits by itself, but its expansion needs 8 + 1020 = 1028.
    EXPECT_EXIT(expanded(early.c_str(), e.entry), testing::ExitedWithCode(13),
                "^buffer overflow expanding %f - exiting\n");
}

TEST(LogFileTest, NameAtVerbosityAndLineWithFormat) {
    entry_fixture e(false);
    // Starts from the defaults, whatever earlier tests left. The three steps expect no output by
    // default, then the name and the formatted line once verbosity and a format are set, then
    // silence again under quiet.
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

    settings.quiet = 1;
    testing::internal::CaptureStdout();
    log_file_name(&e.entry, "dir/name");
    log_sent_file(&e.entry, transfer_stats);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    settings = settings_record{};
}

}  // namespace
