#include "driver/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/posix_win32.h"
#include "base/settings.h"
#include "driver/session.h"
#include "filelist/exclude.h"
#include "test_util.h"
#include "transport/platform.h"

namespace {

// Parses a command line (program name added) from fresh settings.
struct parsed {
    int ok;
    std::vector<std::string> rest;
};

// The string settings popt fills with copies of their values.
const char* settings_record::*const STRING_SETTINGS[] = {
    &settings_record::suffix,     &settings_record::dorva_path,    &settings_record::rsh,
    &settings_record::temp_dir,   &settings_record::compare_dest,  &settings_record::log_format,
    &settings_record::backup_dir, &settings_record::password_file,
};

// Copies the last parse stored into the settings.
std::vector<const char*> parsed_strings;

// Releases what the last parse allocated and returns to the defaults.
void reset_settings() {
    for (const char* p : parsed_strings) free(const_cast<char*>(p));
    parsed_strings.clear();
    settings = settings_record{};
}

parsed parse(std::vector<std::string> args) {
    reset_settings();
    const settings_record before = settings;
    option_error_text[0] = '\0';
    args.insert(args.begin(), "dorva-up");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    char** v = argv.data();
    parsed p;
    p.ok = parse_command_line(&argc, &v);
    for (auto field : STRING_SETTINGS)
        if (settings.*field != before.*field) parsed_strings.push_back(settings.*field);
    // The remaining words belong to the parser, which keeps them to the end.
    if (p.ok)
        for (int i = 0; i < argc; ++i) p.rest.emplace_back(v[i]);
    return p;
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

class options_test : public testing::Test {
  protected:
    void SetUp() override {
        unsetenv("POSIXLY_CORRECT");
        unsetenv("POSIX_ME_HARDER");
        unsetenv("DORVA_RSH");
        daemon_via_shell = 0;
    }
    void TearDown() override {
        reset_settings();
        daemon_via_shell = 0;
    }
};

TEST_F(options_test, defaults_without_options) {
    parsed p = parse({"src", "host:dest"});
    ASSERT_EQ(p.ok, 1);
    EXPECT_EQ(joined(p.rest), "src host:dest");
    EXPECT_STREQ(settings.suffix, "~");
    EXPECT_STREQ(settings.dorva_path, "dorva");
    EXPECT_EQ(settings.block_size, 700);
    EXPECT_EQ(settings.rsh, nullptr);
    EXPECT_EQ(settings.verbose, 0);
    EXPECT_EQ(settings.modify_window_given, 0);
}

TEST_F(options_test, settings_from_options) {
    struct {
        std::vector<std::string> args;
        int settings_record::*field;
        int want;
    } cases[] = {
        {{"-vvv", "-v"}, &settings_record::verbose, 4},
        {{"-q", "--quiet"}, &settings_record::quiet, 2},
        {{"-a"}, &settings_record::devices, 1},
        {{"-a"}, &settings_record::links, 0},
        {{"-P"}, &settings_record::partial, 1},
        {{"-P"}, &settings_record::progress, 1},
        {{"--delete-after"}, &settings_record::delete_mode, 1},
        {{"--delete-excluded"}, &settings_record::delete_mode, 1},
        {{"--whole-file", "--no-whole-file"}, &settings_record::whole_file, 0},
        {{"--no-whole-file", "-W"}, &settings_record::whole_file, 1},
        {{"--modify-window=0"}, &settings_record::modify_window_given, 1},
        {{"--modify-window", "7"}, &settings_record::modify_window, 7},
        {{"-B", "1024"}, &settings_record::block_size, 1024},
        {{"-B1024"}, &settings_record::block_size, 1024},
        {{"--timeout=30"}, &settings_record::timeout, 30},
        {{"--bwlimit=-5"}, &settings_record::bwlimit, -5},
        {{"-x"}, &settings_record::one_file_system, 1},
        {{"-n"}, &settings_record::dry_run, 1},
        {{"--numeric-ids"}, &settings_record::numeric_ids, 1},
        {{"--stats"}, &settings_record::stats, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("x");
        args.push_back("h:y");
        parsed p = parse(args);
        ASSERT_EQ(p.ok, 1) << joined(c.args) << ": " << option_error_text;
        EXPECT_EQ(settings.*c.field, c.want) << joined(c.args);
        EXPECT_EQ(joined(p.rest), "x h:y") << joined(c.args);
    }
}

TEST_F(options_test, string_options_and_argument_order) {
    parsed p = parse({"a", "-e", "ssh -p 22", "b", "--suffix=.bak", "--temp-dir", "/t",
                      "--dorva-path=/opt/dorva", "--log-format=%f", "c:d", "--", "-notopt"});
    ASSERT_EQ(p.ok, 1) << option_error_text;
    EXPECT_EQ(joined(p.rest), "a b c:d -notopt");
    EXPECT_STREQ(settings.rsh, "ssh -p 22");
    EXPECT_STREQ(settings.suffix, ".bak");
    EXPECT_STREQ(settings.temp_dir, "/t");
    EXPECT_STREQ(settings.dorva_path, "/opt/dorva");
    EXPECT_STREQ(settings.log_format, "%f");
}

TEST_F(options_test, patterns_keep_command_line_order) {
    test_util::scoped_temp_dir tmp;
    test_util::write_file(tmp / "pats", "*.o\n+ keep.o\n");
    std::string from = "--exclude-from=" + (tmp / "pats");
    command_line_excludes = nullptr;
    ASSERT_EQ(parse({"--exclude=*.tmp", from, "--include=*.c", "src", "h:d"}).ok, 1);
    ASSERT_EQ(exclude_count(command_line_excludes), 4);
    const char* want[] = {"*.tmp", "*.o", "keep.o", "*.c"};
    const int include[] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(command_line_excludes[i].pattern, want[i]) << i;
        EXPECT_EQ(command_line_excludes[i].include, include[i]) << i;
    }
    command_line_excludes = nullptr;
}

TEST_F(options_test, missing_pattern_file_ends_with_11) {
    EXPECT_EXIT(parse({"--exclude-from=/nonexistent/patterns", "src", "h:d"}),
                testing::ExitedWithCode(11), "/nonexistent/patterns");
}

TEST_F(options_test, posixly_correct_stops_at_first_argument) {
    setenv("POSIXLY_CORRECT", "1", 1);
    parsed p = parse({"-v", "src", "-z", "h:d"});
    unsetenv("POSIXLY_CORRECT");
    ASSERT_EQ(p.ok, 1);
    EXPECT_EQ(joined(p.rest), "src -z h:d");
    EXPECT_EQ(settings.compress, 0);
    EXPECT_EQ(settings.verbose, 1);
}

TEST_F(options_test, option_errors) {
    struct {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"--frobnicate", "src"}, "--frobnicate: unknown option\n"},
        {{"-Y", "src"}, "-Y: unknown option\n"},
        {{"src", "-B"}, "-B: missing argument\n"},
        {{"src", "--rsh"}, "--rsh: missing argument\n"},
        // popt names the offending value for a bad number.
        {{"-B", "seven", "src"}, "seven: invalid numeric value\n"},
        {{"--timeout=99999999999", "src"},
         "--timeout=99999999999: number too large or too small\n"},
        {{"-H", "src"}, "hard links are not supported on this client\n"},
        {{"-aH", "src"}, "hard links are not supported on this client\n"},
        {{"src", "--hard-links"}, "hard links are not supported on this client\n"},
        {{"--link-dest=/x", "src"}, "hard links are not supported on this client\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        parsed p = parse(c.args);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.ok, 0) << joined(c.args);
        EXPECT_STREQ(option_error_text, c.text) << joined(c.args);
        bool hard = std::string(c.text).find("hard") != std::string::npos;
        EXPECT_EQ(err, hard ? "ERROR: hard links not supported on this platform\n" : "")
            << joined(c.args);

        testing::internal::CaptureStderr();
        report_option_error();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("dorva-up: ") + c.text);
    }
}

TEST_F(options_test, long_option_error_is_cut_at_99_characters) {
    std::string name = "--" + std::string(200, 'k');
    parsed p = parse({name});
    EXPECT_EQ(p.ok, 0);
    EXPECT_EQ(std::string(option_error_text), name.substr(0, 99));
}

TEST_F(options_test, flag_word_and_server_options) {
    struct {
        std::vector<std::string> args;
        const char* want;
    } cases[] = {
        {{}, "--server"},
        {{"-a"}, "--server -ogDtpr"},
        {{"-vvv"}, "--server -vvv"},
        {{"-vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"},
         "--server -vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"},
        {{"-q", "-v"}, "--server -v"},
        {{"-avz", "--delete"}, "--server -vogDtprz --delete"},
        {{"-bunlLWogDtprcCIRxSz"}, "--server -bunlLWogDtprcCIRxSz"},
        {{"--delete-after"}, "--server --delete --delete-after"},
        {{"--delete-excluded"}, "--server --delete-excluded"},
        {{"--delete", "--delete-excluded"}, "--server --delete-excluded"},
        {{"--modify-window=0"}, "--server --modify-window=0"},
        {{"--modify-window=-3"}, "--server --modify-window=-3"},
        {{"-B700"}, "--server"},
        {{"-B1024"}, "--server -B1024"},
        {{"--suffix=~"}, "--server"},
        {{"--suffix=.old"}, "--server --suffix .old"},
        {{"--suffix="}, "--server --suffix "},
        {{"--max-delete=5", "--timeout=9", "--bwlimit=100"},
         "--server --max-delete=5 --timeout=9 --bwlimit=100"},
        {{"--size-only", "--ignore-existing", "--existing", "--numeric-ids", "--safe-links",
          "--copy-unsafe-links", "--ignore-errors", "--force", "--partial"},
         "--server --size-only --partial --force --ignore-errors --copy-unsafe-links "
         "--safe-links --numeric-ids --existing --ignore-existing"},
        {{"--compare-dest=/c", "-T/t", "--backup-dir=/b"},
         "--server --temp-dir /t --backup-dir /b --compare-dest /c"},
        {{"--stats", "--progress", "-e", "ssh", "--log-format=%f", "--dorva-path=x"}, "--server"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("src");
        ASSERT_EQ(parse(args).ok, 1) << joined(c.args) << ": " << option_error_text;
        std::vector<std::string> words;
        build_server_args(words, 0);
        EXPECT_EQ(joined(words), c.want) << joined(c.args);
        std::vector<std::string> via_shell;
        build_server_args(via_shell, 1);
        EXPECT_EQ(joined(via_shell), "--server --daemon") << joined(c.args);
    }
}

TEST_F(options_test, remote_shell_words) {
    struct {
        std::vector<std::string> args;
        const char* env_rsh;  // DORVA_RSH, or null
        int via_shell;
        const char* user;
        const char* path;
        const char* want;  // DEFAULT: the default remote shell
    } cases[] = {
        {{"-avz", "--delete"},
         nullptr,
         0,
         "bob",
         "backup",
         "DEFAULT -l bob host dorva --server -vogDtprz --delete . backup"},
        {{"-e", "ssh -l alice"},
         nullptr,
         0,
         "bob",
         "p",
         "ssh -l alice -l bob host dorva --server . p"},
        {{"-e", "ssh -l alice"},
         nullptr,
         1,
         "bob",
         "mod/dir",
         "ssh -l alice host dorva --server --daemon ."},
        // "-l" as the last word, or followed by an option, names no user.
        {{"-e", "ssh -l"}, nullptr, 1, "bob", "m", "ssh -l -l bob host dorva --server --daemon ."},
        {{"-e", "ssh -l -x"},
         nullptr,
         1,
         "bob",
         "m",
         "ssh -l -x -l bob host dorva --server --daemon ."},
        {{"-e", "  ssh  -p 22  "}, nullptr, 0, nullptr, "d", "ssh -p 22 host dorva --server . d"},
        {{"-e", "ssh\t-p"}, nullptr, 0, nullptr, "d", "ssh\t-p host dorva --server . d"},
        {{}, "remsh -4", 0, nullptr, "", "remsh -4 host dorva --server ."},
        {{}, "", 0, nullptr, "d", "DEFAULT host dorva --server . d"},
        {{"-e", "ssh"}, "ignored", 0, nullptr, "d", "ssh host dorva --server . d"},
        {{"--dorva-path=/opt/bin/dorva", "-r"},
         nullptr,
         0,
         nullptr,
         nullptr,
         "DEFAULT host /opt/bin/dorva --server -r ."},
    };
    std::string missing;
    const std::string default_shell = platform_default_remote_shell(&missing);
#ifndef _WIN32
    EXPECT_EQ(default_shell, "ssh");
#endif
    for (const auto& c : cases) {
        std::string want = c.want;
        if (want.starts_with("DEFAULT")) {
            // A Windows without its OpenSSH client has no default (below).
            if (default_shell.empty()) continue;
            want.replace(0, 7, default_shell);
        }
        std::vector<std::string> args = c.args;
        args.push_back("src");
        ASSERT_EQ(parse(args).ok, 1) << joined(c.args);
        if (c.env_rsh)
            setenv("DORVA_RSH", c.env_rsh, 1);
        else
            unsetenv("DORVA_RSH");
        daemon_via_shell = c.via_shell;
        std::vector<std::string> words = remote_shell_words(settings.rsh, "host", c.user, c.path);
        EXPECT_EQ(joined(words), want) << joined(c.args);
    }
    unsetenv("DORVA_RSH");
}

// Without the system's ssh.exe the client says how to add it, and starts
// nothing. Only Windows can lack the default.
TEST_F(options_test, missing_default_shell_says_how_to_add_it) {
    std::string missing;
    if (!platform_default_remote_shell(&missing).empty())
        GTEST_SKIP() << "this system has its default remote shell";
    EXPECT_NE(missing.find("\"ssh.exe\""), std::string::npos) << missing;
    EXPECT_NE(missing.find("Settings > Apps > Optional features > OpenSSH Client"),
              std::string::npos)
        << missing;
    EXPECT_NE(missing.find("Add-WindowsCapability -Online -Name OpenSSH.Client~~~~0.0.1.0"),
              std::string::npos)
        << missing;
    ASSERT_EQ(parse({"src"}).ok, 1);
    unsetenv("DORVA_RSH");
    EXPECT_EXIT(remote_shell_words(settings.rsh, "host", nullptr, "d"),
                testing::ExitedWithCode(EXIT_IPC), testing::HasSubstr(missing));
}

TEST_F(options_test, empty_shell_command_is_refused) {
    ASSERT_EQ(parse({"-e", "   ", "src"}).ok, 1);
    EXPECT_EXIT(remote_shell_words(settings.rsh, "host", nullptr, "d"), testing::ExitedWithCode(1),
                "^ERROR: the remote shell command is empty\ndorva-up error: syntax or usage "
                "error \\(code 1\\) at options\\([0-9]+\\)\n$");
}

}  // namespace
