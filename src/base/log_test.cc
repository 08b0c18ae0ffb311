#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "base/stats.h"

namespace {

// The patterns are anchored at both ends, so the exit line must be all that reaches standard
// error. Code 255 has no table entry and takes the fallback text.
TEST(log_death_test, exit_line_for_table_code_and_unknown_code) {
    EXPECT_EXIT(
        fatal(EXIT_STREAM_DATA, "io", 42), testing::ExitedWithCode(12),
        "^dorva-up error: error in dorva protocol data stream \\(code 12\\) at io\\(42\\)\n$");
    EXPECT_EXIT(fatal(255, "main", 7), testing::ExitedWithCode(255),
                "^dorva-up error: unexplained error \\(code 255\\) at main\\(7\\)\n$");
}

// Writing the error sets error_reported, which turns code 0 into 23. The second check gets its own
// child, where the flag is still 0, and so ends cleanly and silently.
TEST(log_death_test, clean_exit_becomes_partial_after_an_error) {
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
void failing_flush() {
    _exit_cleanup(EXIT_SOCKET_IO, "io", 9);
}

// The outer call and ten nested ones pass the counter check; the twelfth entry finds the count at
// 11 and returns. The eleventh then goes on past its flush and exits with 10, so the outer code 0
// is never reported and just one line appears.
TEST(log_death_test, reentry_counter_stops_runaway_nesting) {
    EXPECT_EXIT(
        {
            set_exit_flush_hook(failing_flush);
            _exit_cleanup(0, "main", 1);
        },
        testing::ExitedWithCode(10),
        "^dorva-up error: error in socket IO \\(code 10\\) at io\\(9\\)\n$");
}

// A harness that survives the program's ends: every kind of end reaches the
// intercept hook with its final code, and many ends in a row never run into
// the re-entry limit (which would end the process for real).
struct intercepted_end {
    int code;
};
// Throwing is what keeps the process alive: if the hook returned, the exit routine would go on to
// _exit.
[[noreturn]] void throw_end(int code) {
    throw intercepted_end{code};
}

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
             // error_reported stays 1 from here on. The other cases keep their codes in later
             // rounds: two are already nonzero, and exit_without_cleanup does not promote 0.
             msg_printf(MSG_ERROR, "one error\n");
             _exit_cleanup(0, "main", 3);
         },
         EXIT_PARTIAL_TRANSFER},
    };
    int seen = 0;
    // Three of the four ends in a round go through the counter, 90 in all, far past its limit
    // unless each intercepted end resets it.
    for (int round = 0; round < 30; ++round) {
        for (const end_case& c : cases) {
            try {
                c.end();
            } catch (const intercepted_end& e) {
                // An end that returns normally or brings another code is not counted, so the total
                // falls short of 120.
                if (e.code == c.code) ++seen;
            }
        }
    }
    // The hook has to go first, or the closing fatal would throw instead of ending the process.
    set_exit_intercept_hook(nullptr);
    fatal(seen == 30 * 4 ? 77 : 78, "main", 4);
}

TEST(log_death_test, intercept_hook_sees_every_end_with_its_final_code) {
    EXPECT_EXIT(run_intercepted_ends(), testing::ExitedWithCode(77), "");
}

// Level 4 is the lowest that prints both traces: the entry trace needs 4, the one before the exit
// needs 3.
TEST(log_death_test, exit_traces_at_verbosity) {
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

TEST(log_test, long_message_loses_its_middle) {
    struct case_t {
        int length;
        bool newline;
        bool cut;
    };
    for (case_t c : {case_t{1023, false, false}, case_t{1022, true, false},
                     case_t{1024, false, true}, case_t{2000, true, true}}) {
        // Start and end differ from the middle, so that what is kept shows.
        std::string body = "<" + std::string(static_cast<size_t>(c.length - 2), 'x') + ">";
        if (c.newline) body.pop_back();
        testing::internal::CaptureStderr();
        msg_printf(MSG_ERROR, c.newline ? "%s\n" : "%s", body.c_str());
        msg_flush(MSG_ERROR);
        std::string got = testing::internal::GetCapturedStderr();
        const std::string full = body + (c.newline ? "\n" : "");
        if (!c.cut) {
            EXPECT_EQ(got, full);
        } else {
            // 1023 characters: 510 of the start, the marker, 510 of the end.
            EXPECT_EQ(got, full.substr(0, 510) + "..." + full.substr(full.size() - 510))
                << c.length;
        }
    }
}

// A name as long as a path may be: the message keeps what failed, the
// start and the end of the name with "..." between, and the reason.
TEST(log_test, long_name_keeps_the_reason) {
    std::string name = "/start";
    while (name.size() < 4095 - 4) name += "/dir";
    name = name.substr(0, 4095 - 4) + "/end";
    ASSERT_EQ(name.size(), 4095u);
    const struct {
        const char* what;
        bool syserr;
    } cases[] = {{"msg_printf", false}, {"msg_syserr", true}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        if (c.syserr)
            msg_syserr(MSG_ERROR, ENOENT, "send_files failed to open %s", name.c_str());
        else
            msg_printf(MSG_ERROR, "send_files failed to open %s: %s\n", name.c_str(),
                       strerror(ENOENT));
        msg_flush(MSG_ERROR);
        const std::string got = testing::internal::GetCapturedStderr();
        const std::string reason = std::string(": ") + strerror(ENOENT) + "\n";
        EXPECT_EQ(got.size(), 1023u) << c.what;
        EXPECT_TRUE(got.starts_with("send_files failed to open /start/dir")) << c.what << got;
        EXPECT_TRUE(got.ends_with("/end" + reason)) << c.what << got;
        const size_t mark = got.find("...");
        ASSERT_NE(mark, std::string::npos) << c.what;
        // The cut lies inside the name, near its middle.
        EXPECT_GT(mark, std::strlen("send_files failed to open ") + 400) << c.what;
        EXPECT_LT(mark + 3, got.size() - reason.size() - 400) << c.what;
    }
}

TEST(log_test, quiet_silences_information_only) {
    settings.quiet = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    msg_printf(MSG_INFO, "hidden\n");
    msg_printf(MSG_ERROR, "shown\n");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Restored before the checks, because later tests share this process and its settings.
    settings.quiet = 0;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "shown\n");
}

TEST(escape_peer_text, control_bytes_become_octal_and_the_rest_is_kept) {
    using namespace std::string_view_literals;
    // The sv literals carry their length, so the view with a NUL inside holds all three bytes
    // instead of stopping at the first.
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
        {"UTF-8 kept", "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5"sv, "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5"sv},
        {"high bytes kept", "\x80\x9B\xFF"sv, "\x80\x9B\xFF"sv},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_peer_text(c.in), c.want) << c.name;
}

TEST(escape_peer_text, every_byte_is_itself_or_its_octal_code) {
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        std::string got = escape_peer_text(std::string_view(&c, 1));
        bool control = (b < 0x20 && c != '\n' && c != '\t') || b == 0x7F;
        if (!control) {
            EXPECT_EQ(got, std::string(1, c)) << b;
            continue;
        }
        ASSERT_EQ(got.size(), 4u) << b;
        EXPECT_EQ(got[0], '\\') << b;
        // Reading the digits back as octal must give the byte again: 0x7F becomes 177, and 64 + 56
        // + 7 = 127.
        EXPECT_EQ(std::stoi(got.substr(1), nullptr, 8), b) << got;
    }
}

TEST(escape_peer_text, text_escaped_in_pieces_equals_text_escaped_whole) {
    const std::string_view all = "err \033]0;x\007 \xC3\xA9\r\n";
    // The cuts include both ends, where one piece is empty, and the one at 12, which splits the
    // two-byte UTF-8 character.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        EXPECT_EQ(escape_peer_text(all.substr(0, cut)) + escape_peer_text(all.substr(cut)),
                  escape_peer_text(all))
            << cut;
        // The first piece alone must already be free of ESC, since it may be shown before the rest
        // arrives.
        EXPECT_EQ(escape_peer_text(all.substr(0, cut)).find('\033'), std::string::npos) << cut;
    }
}

}  // namespace
