/*
 * Checks the command line in both directions: words parsed into a settings record, and a record
 * turned back into the words that start the remote program. Most tests go through parse, which
 * resets the process-wide state, runs parse_command_line and hands back a plain copy; the fixture
 * clears the environment and daemon_via_shell around it. A test whose next call reads the process
 * record first copies p.options into settings. The last part walks option_table() instead of a
 * fixed list: send_and_parse hands the client's words to the peer's parser and the records are
 * compared field by field, while foreign_words builds words the peer has to refuse.
 */
#include "driver/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/posix_win32.h"
#include "base/settings.h"
#include "driver/session.h"
#include "filelist/exclude.h"
#include "protocol/option_table.h"
#include "test_util.h"
#include "transport/platform.h"

namespace {

// Parses a command line (program name added).
struct parsed {
    // 1 when the parser returned a value, 0 on an option error; after an error the other members
    // keep their initial state.
    int ok;
    std::vector<std::string> rest;
    // Its text fields borrow the copies listed in parsed_strings, so they must not be read after
    // the next parse or reset_settings.
    settings_record options;
    exclude_list excludes;
};

// The string settings popt fills with copies of their values.
const char* settings_record::*const STRING_SETTINGS[] = {
    &settings_record::suffix,     &settings_record::dorva_path,    &settings_record::rsh,
    &settings_record::temp_dir,   &settings_record::compare_dest,  &settings_record::log_format,
    &settings_record::backup_dir, &settings_record::password_file,
};

// Copies the last parse stored into its options.
std::vector<const char*> parsed_strings;

// Releases what the last parse allocated and returns the process record to
// the defaults.
void reset_settings() {
    // free takes a pointer to non-const, hence the cast. The list holds copies whose text differs
    // from the default, so the literal defaults never get here.
    for (const char* p : parsed_strings) free(const_cast<char*>(p));
    // Emptied at once, because a parse followed by TearDown calls this twice and the second call
    // must find nothing to free.
    parsed_strings.clear();
    // A test may have copied p.options into settings, which then points at the strings just freed;
    // a fresh record drops those pointers.
    settings = settings_record{};
}

// Takes args by value because the program name is inserted and the parser gets writable pointers
// into the strings. A call invalidates the text fields of the result before it, so a test should
// finish with one parsed value before making the next.
parsed parse(std::vector<std::string> args) {
    // Has to run before the parser: it frees the former copies, and the checks at the end of this
    // function rely on settings holding its defaults.
    reset_settings();
    // A record with the defaults, against which the text fields are compared below.
    const settings_record before;
    // Cleared so that a text left by an earlier parse cannot satisfy a later check or show up in a
    // failure message.
    option_error_text[0] = '\0';
    args.insert(args.begin(), "dorva-up");
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so args must not grow or shrink from here
    // until the parser has returned; that is why the program name goes in first.
    for (auto& a : args) argv.push_back(a.data());
    // argv ends in a null pointer as it does for main. The count passed on is args.size(), which
    // leaves the null out.
    argv.push_back(nullptr);
    std::optional<command_line> line =
        parse_command_line(static_cast<int>(args.size()), argv.data());
    parsed p;
    p.ok = line.has_value();
    if (line) {
        p.options = line->options;
        p.rest = line->arguments;
        p.excludes = line->excludes;
        // By their text: the defaults' literals may have another address in
        // each unit that makes a record.
        for (auto field : STRING_SETTINGS) {
            const char* value = p.options.*field;
            const char* initial = before.*field;
            // A null value, or one with the text of the default, is left out. With no options
            // suffix is still "~", matches the default and is not put up for freeing; with
            // --suffix=.bak the copy ".bak" is noted.
            if (value && (!initial || strcmp(value, initial) != 0)) parsed_strings.push_back(value);
        }
    }
    // The parser writes no process record: that is main's.
    EXPECT_EQ(settings.verbose, 0);
    // reset_settings ran at the start, so a value other than null here could only come from the
    // parse itself.
    EXPECT_EQ(settings.rsh, nullptr);
    return p;
}

// Joins with single spaces, so a word that contains a space looks like two words in the result. An
// empty word at the end still shows, as a trailing space: "--server", "--suffix" and "" give
// "--server --suffix ". Empty words at the front leave no trace, because the separator depends on
// the text built so far.
std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

class options_test : public testing::Test {
  protected:
    void SetUp() override {
        // popt looks at both of these variables and, if one is set, stops taking options at the
        // first plain argument. Inherited from the caller's environment, they would turn {"src",
        // "-B"} into two arguments instead of an error.
        unsetenv("POSIXLY_CORRECT");
        unsetenv("POSIX_ME_HARDER");
        // An inherited value would take the place of the default remote shell in the expected word
        // lists.
        unsetenv("DORVA_RSH");
        // Process-wide and changed by the remote-shell test, so it is put back both before and
        // after each test.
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
    EXPECT_STREQ(p.options.suffix, "~");
    EXPECT_STREQ(p.options.dorva_path, "dorva");
    // 700 is the default that the server-word test relies on: there -B700 sends nothing while
    // -B1024 is sent.
    EXPECT_EQ(p.options.block_size, 700);
    EXPECT_EQ(p.options.rsh, nullptr);
    EXPECT_EQ(p.options.verbose, 0);
    // Zero is a valid window, so whether the option was given at all is kept in a field of its
    // own; the pair --modify-window=0 and 1 in the next test is the other half of this check.
    EXPECT_EQ(p.options.modify_window_given, 0);
}

TEST_F(options_test, settings_from_options) {
    // Each row names the field to look at by a pointer to member, so one loop serves them all. The
    // rows cover counting (-vvv and -v give 4), the later of two opposites winning (--whole-file,
    // then --no-whole-file gives 0), one option setting two fields (-P), and glued and separate
    // values (-B1024, -B 1024).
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
        // Two plain words follow the options so that the check of rest shows each option took
        // exactly its own value: after "--modify-window", "7" the 7 must not turn up among the
        // arguments, nor may "x" be swallowed.
        args.push_back("x");
        args.push_back("h:y");
        parsed p = parse(args);
        ASSERT_EQ(p.ok, 1) << joined(c.args) << ": " << option_error_text;
        EXPECT_EQ(p.options.*c.field, c.want) << joined(c.args);
        EXPECT_EQ(joined(p.rest), "x h:y") << joined(c.args);
    }
}

TEST_F(options_test, string_options_and_argument_order) {
    // Options and plain words are mixed on purpose: the arguments keep their order once the
    // options are taken out. "--" ends the options and is itself dropped, so "-notopt" comes back
    // as an argument.
    parsed p = parse({"a", "-e", "ssh -p 22", "b", "--suffix=.bak", "--temp-dir", "/t",
                      "--dorva-path=/opt/dorva", "--log-format=%f", "c:d", "--", "-notopt"});
    ASSERT_EQ(p.ok, 1) << option_error_text;
    EXPECT_EQ(joined(p.rest), "a b c:d -notopt");
    EXPECT_STREQ(p.options.rsh, "ssh -p 22");
    EXPECT_STREQ(p.options.suffix, ".bak");
    EXPECT_STREQ(p.options.temp_dir, "/t");
    EXPECT_STREQ(p.options.dorva_path, "/opt/dorva");
    EXPECT_STREQ(p.options.log_format, "%f");
}

TEST_F(options_test, patterns_keep_command_line_order) {
    test_util::scoped_temp_dir tmp;
    // In a pattern file a line starting with "+ " is an include even when it is read through
    // --exclude-from; that is why keep.o is expected with include 1 between two command-line
    // patterns.
    test_util::write_file(tmp / "pats", "*.o\n+ keep.o\n");
    std::string from = "--exclude-from=" + (tmp / "pats");
    const parsed p = parse({"--exclude=*.tmp", from, "--include=*.c", "src", "h:d"});
    ASSERT_EQ(p.ok, 1);
    // Stops the test on a wrong count, since the loop below indexes four entries.
    ASSERT_EQ(exclude_count(p.excludes), 4);
    EXPECT_EQ(command_line_excludes, nullptr) << "the parser installs nothing";
    const char* want[] = {"*.tmp", "*.o", "keep.o", "*.c"};
    const int include[] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.excludes[i].pattern, want[i]) << i;
        EXPECT_EQ(p.excludes[i].include, include[i]) << i;
    }
}

TEST_F(options_test, missing_pattern_file_ends_with_11) {
    // A pattern file that cannot be read ends the process inside the parser instead of returning
    // nullopt, so the call has to run in a death test; the message on stderr must name the file.
    EXPECT_EXIT(parse({"--exclude-from=/nonexistent/patterns", "src", "h:d"}),
                testing::ExitedWithCode(11), "/nonexistent/patterns");
}

TEST_F(options_test, posixly_correct_stops_at_first_argument) {
    setenv("POSIXLY_CORRECT", "1", 1);
    // Parsing stops at "src": -v before it counts, while -z after it stays a plain word and leaves
    // compress at 0.
    parsed p = parse({"-v", "src", "-z", "h:d"});
    // Removed before the ASSERT, which would leave the test early on failure.
    unsetenv("POSIXLY_CORRECT");
    ASSERT_EQ(p.ok, 1);
    EXPECT_EQ(joined(p.rest), "src -z h:d");
    EXPECT_EQ(p.options.compress, 0);
    EXPECT_EQ(p.options.verbose, 1);
}

TEST_F(options_test, option_errors) {
    // The expected text names the offending word, followed by the reason and a newline.
    // 99999999999 is a well-formed number but above 2147483647, so it gets the range message,
    // unlike "seven". The hard-link rows show the refusal for the letter, for the letter inside a
    // group, and for both long options that need links.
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
        // Captures what the parse itself prints: an ordinary option error is silent until
        // report_option_error is called, while a hard-link option also logs an ERROR line straight
        // away.
        testing::internal::CaptureStderr();
        parsed p = parse(c.args);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.ok, 0) << joined(c.args);
        EXPECT_STREQ(option_error_text, c.text) << joined(c.args);
        bool hard = std::string(c.text).find("hard") != std::string::npos;
        EXPECT_EQ(err, hard ? "ERROR: hard links not supported on this platform\n" : "")
            << joined(c.args);

        // A second capture keeps the report apart from the parse's own output. It has to follow
        // the parse directly, because the text it prints is process-wide and the next parse
        // overwrites it.
        testing::internal::CaptureStderr();
        report_option_error();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("dorva-up: ") + c.text);
    }
}

TEST_F(options_test, long_option_error_is_cut_at_99_characters) {
    // Two dashes and 200 letters make 202 characters before any reason is added, so the buffer of
    // 100 keeps the first 99 of the name and the closing null; the reason is lost entirely.
    std::string name = "--" + std::string(200, 'k');
    parsed p = parse({name});
    EXPECT_EQ(p.ok, 0);
    EXPECT_EQ(std::string(option_error_text), name.substr(0, 99));
}

TEST_F(options_test, flag_word_and_server_options) {
    // Letters are gathered into one flag word in a fixed order, whatever order they were given in:
    // -avz becomes -vogDtprz. Values equal to the default send nothing (-B700, --suffix=~), but a
    // given --modify-window is sent even as 0. --delete-excluded takes the place of --delete,
    // while --delete-after is sent along with it. Options that concern the client alone, such as
    // -q or --stats, leave no word.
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
        parsed p = parse(args);
        ASSERT_EQ(p.ok, 1) << joined(c.args) << ": " << option_error_text;
        std::vector<std::string> words;
        build_server_args(words, 0, p.options);
        EXPECT_EQ(joined(words), c.want) << joined(c.args);
        std::vector<std::string> via_shell;
        // With the second argument 1 the result is the same two words for every row: no option of
        // the client travels this way.
        build_server_args(via_shell, 1, p.options);
        EXPECT_EQ(joined(via_shell), "--server --daemon") << joined(c.args);
    }
}

TEST_F(options_test, remote_shell_words) {
    // A user becomes "-l user" before the host. With via_shell set, a user already named in the
    // shell command wins, so "ssh -l alice" gets no second -l; without it both appear. The command
    // is split at spaces, with runs counted as one, but not at tabs. With via_shell set the path
    // is not sent after the "."; a null or empty path is left out as well.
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
    // Returns an empty string when the system has no default shell, with the explanation for the
    // user put in missing.
    const std::string default_shell = platform_default_remote_shell(&missing);
#ifndef _WIN32
    EXPECT_EQ(default_shell, "ssh");
#endif
    for (const auto& c : cases) {
        std::string want = c.want;
        if (want.starts_with("DEFAULT")) {
            // A Windows without its OpenSSH client has no default (below).
            if (default_shell.empty()) continue;
            // 7 is the length of "DEFAULT", the marker at the start of the expected text.
            want.replace(0, 7, default_shell);
        }
        std::vector<std::string> args = c.args;
        args.push_back("src");
        parsed p = parse(args);
        ASSERT_EQ(p.ok, 1) << joined(c.args);
        settings = p.options;  // as main does
        // An empty string is set as well, not treated as unset: that row shows that an empty
        // DORVA_RSH falls through to the default.
        if (c.env_rsh)
            setenv("DORVA_RSH", c.env_rsh, 1);
        else
            unsetenv("DORVA_RSH");
        // remote_shell_words has no parameter for this; it works from the process-wide variable,
        // just as it takes the options from settings.
        daemon_via_shell = c.via_shell;
        // Without -e the first argument is null, which leaves the choice to DORVA_RSH and then to
        // the default.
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
    // Run for its reset as much as for the parse: settings keeps its defaults, so the rsh passed
    // below is null.
    ASSERT_EQ(parse({"src"}).ok, 1);
    unsetenv("DORVA_RSH");
    // HasSubstr compares literally; a plain string here would be read as a regular expression, in
    // which the dots of the message have a meaning of their own.
    EXPECT_EXIT(remote_shell_words(settings.rsh, "host", nullptr, "d"),
                testing::ExitedWithCode(EXIT_IPC), testing::HasSubstr(missing));
}

TEST_F(options_test, empty_shell_command_is_refused) {
    // Three spaces are a command that was given, so neither the environment nor the default steps
    // in, yet splitting it leaves no word to start.
    parsed p = parse({"-e", "   ", "src"});
    ASSERT_EQ(p.ok, 1);
    settings = p.options;
    // The pattern is anchored at both ends, so nothing else may be printed. The number in
    // "options(...)" is left open so that edits to the source don't break the test.
    EXPECT_EXIT(remote_shell_words(settings.rsh, "host", nullptr, "d"), testing::ExitedWithCode(1),
                "^ERROR: the remote shell command is empty\ndorva-up error: syntax or usage "
                "error \\(code 1\\) at options\\([0-9]+\\)\n$");
}

// --- What the client sends against what the peer parses ------------------

// The fields the table names; a label for each, for the failure messages.
struct named_fields {
    // A field named by several rows is entered once for each, so one difference can be reported
    // under several labels.
    std::vector<std::pair<int_field, std::string>> numbers;
    std::vector<std::pair<text_field, std::string>> texts;
};

named_fields table_fields() {
    named_fields f;
    for (const option_row& r : option_table()) {
        // Falls back to the letter for a row without a long name.
        const std::string name = r.long_name ? r.long_name : std::string(1, r.short_name);
        if (r.number) f.numbers.emplace_back(r.number, name);
        if (r.text) f.texts.emplace_back(r.text, name);
        if (r.given) f.numbers.emplace_back(r.given, name + " (given)");
        for (int_field implied : r.implies) f.numbers.emplace_back(implied, name + " (implied)");
    }
    return f;
}

// The fields where two records differ, by name; empty when they agree.
std::string differences(const settings_record& a, const settings_record& b) {
    std::string out;
    const named_fields f = table_fields();
    for (const auto& [field, name] : f.numbers)
        if (a.*field != b.*field)
            out += " " + name + ": " + std::to_string(a.*field) + " / " + std::to_string(b.*field);
    for (const auto& [field, name] : f.texts) {
        const char* x = a.*field;
        const char* y = b.*field;
        // Equal pointers cover the case of both being null. Null against an empty text counts as a
        // difference, so an option given as "" is not mistaken for one not given.
        if (x == y || (x && y && std::string(x) == y)) continue;
        out += " " + name + ": " + (x ? x : "(none)") + " / " + (y ? y : "(none)");
    }
    return out;
}

// What the peer must end up with: the client's value of every field that
// travels, the default of every other.
settings_record travelling_part(const settings_record& client) {
    // Starts from the defaults, so a setting that should stay with the client shows up as a
    // difference if the peer receives it.
    settings_record want;
    for (const option_row& r : option_table()) {
        // A row that is not sent contributes nothing, but its field may still be filled by another
        // row that is sent.
        if (r.form == peer_form::none) continue;
        if (r.number) want.*r.number = client.*r.number;
        if (r.text) want.*r.text = client.*r.text;
        if (r.given) want.*r.given = client.*r.given;
        for (int_field implied : r.implies) want.*implied = client.*implied;
    }
    return want;
}

// Command lines that give the row's option alone, in each of its spellings,
// with values from the edges of what the peer takes.
std::vector<std::vector<std::string>> alone(const option_row& r) {
    std::vector<std::vector<std::string>> lines;
    const std::string name = r.long_name ? std::string("--") + r.long_name : "";
    const std::string letter = r.short_name ? std::string("-") + r.short_name : "";
    // Up to four lines for each value: "--name=v", "--name v", "-Xv" and "-X v", less those for a
    // name the row lacks.
    auto spellings = [&](const std::string& value) {
        if (!name.empty()) {
            lines.push_back({name + "=" + value});
            lines.push_back({name, value});
        }
        if (!letter.empty()) {
            lines.push_back({letter + value});
            lines.push_back({letter, value});
        }
    };
    switch (r.argument) {
        case option_argument::none:
            if (!name.empty()) lines.push_back({name});
            if (!letter.empty()) lines.push_back({letter});
            // Mixes a repeated letter with the long name: for a count option with the letter v,
            // "-vvv" and the long name must add up to 4.
            if (r.action == option_action::count && !letter.empty())
                lines.push_back({"-" + std::string(3, r.short_name), name});
            break;
        case option_argument::integer:
            // The fixed values are tried where they lie in the row's range. With a minimum of 0,
            // -3 is dropped and 0 is tried twice, which does no harm.
            for (int32_t v : {r.peer_min, -3, 0, 1, 1024, r.peer_max})
                if (v >= r.peer_min && v <= r.peer_max) spellings(std::to_string(v));
            break;
        case option_argument::text:
            // "-x" and "" check that a value is taken as it stands even when it looks like an
            // option or is empty. Glued to a letter, the empty value leaves the bare letter, which
            // then takes the "src" added by send_and_parse as its value; the round trip holds all
            // the same.
            for (const char* v : {"dir/x", "two words", "-x", "~", ""}) spellings(v);
            break;
    }
    return lines;
}

// The words the client builds for a command line, the peer's parse of them
// and what it should have become.
struct round_trip {
    // The option words after "--server", followed by the "." and "dest" that send_and_parse adds.
    std::vector<std::string> words;
    std::optional<settings_record> peer;
    // How many words the peer took as options; it should stop right before the ".".
    size_t taken = 0;
    std::string refusal;
    // Shares its text pointers with the client's parse, so it must be compared before the next
    // one.
    settings_record want;
};

round_trip send_and_parse(const std::vector<std::string>& args) {
    round_trip t;
    std::vector<std::string> line = args;
    line.push_back("src");
    parsed p = parse(line);
    EXPECT_EQ(p.ok, 1) << joined(args) << ": " << option_error_text;
    // Passes 0, since with 1 no option would be sent and there would be nothing to compare.
    build_server_args(t.words, 0, p.options);
    EXPECT_EQ(t.words.at(0), "--server");
    // The peer's parser is given the words that follow "--server", so that word is checked and
    // taken off first.
    t.words.erase(t.words.begin());
    // Counted before the two closing words are added, so that it can be held against what the peer
    // took.
    const size_t option_words = t.words.size();
    t.words.push_back(".");
    t.words.push_back("dest");
    t.peer = parse_peer_option_words(t.words, &t.taken, &t.refusal);
    EXPECT_EQ(t.taken, option_words) << joined(t.words);
    t.want = travelling_part(p.options);
    return t;
}

// Every option the client can be given, alone in each spelling and value:
// the peer takes every word the client sends for it and ends up with
// exactly the settings that travel, nothing more.
TEST_F(options_test, peer_parses_exactly_what_the_client_sends_for_each_option) {
    int lines = 0;
    for (const option_row& r : option_table()) {
        // Rows with another action are passed over, so the lines built here never ask for one of
        // those.
        if (r.action != option_action::store && r.action != option_action::count) continue;
        for (const std::vector<std::string>& args : alone(r)) {
            round_trip t = send_and_parse(args);
            // Has to be an ASSERT, as the next check dereferences the peer's record; the peer's
            // own refusal goes into the message.
            ASSERT_TRUE(t.peer) << joined(args) << " sends " << joined(t.words) << ": "
                                << t.refusal;
            EXPECT_EQ(differences(*t.peer, t.want), "")
                << joined(args) << " sends " << joined(t.words);
            ++lines;
        }
    }
    // 52 options with a field or an implication, most in two spellings.
    EXPECT_GE(lines, 150);
}

TEST_F(options_test, peer_parses_exactly_what_the_client_sends_for_combinations) {
    // These lines check options that affect each other's words or share the flag word, which
    // single options cannot show. The last one mixes options that travel with ones that stay, such
    // as --stats and -e, and those must leave the peer at its defaults.
    const std::vector<std::vector<std::string>> cases = {
        {"-avz", "--delete"},
        {"-vvvv", "-q", "-bunlLWogDtprcCIRxSz"},
        {"-P", "--delete-after", "-B2048", "--suffix=.b", "-b"},
        {"--delete-excluded", "--delete"},
        {"--delete-after", "--delete-excluded"},
        {"-a", "--no-whole-file", "-W", "--modify-window=0", "--numeric-ids"},
        {"-W", "--no-whole-file", "--modify-window", "-1", "-x"},
        {"-T", "/t", "--compare-dest=c", "--backup-dir", "b", "--suffix", "", "-b"},
        {"--max-delete=5", "--timeout=9", "--bwlimit=100", "--size-only", "--existing",
         "--ignore-existing", "--safe-links", "--copy-unsafe-links", "--ignore-errors", "--force",
         "--partial", "--stats", "--progress", "-e", "ssh", "--log-format=%f", "--dorva-path=x",
         "--password-file=p", "--progress-total"},
    };
    for (const std::vector<std::string>& args : cases) {
        round_trip t = send_and_parse(args);
        ASSERT_TRUE(t.peer) << joined(args) << ": " << t.refusal;
        EXPECT_EQ(differences(*t.peer, t.want), "") << joined(args) << " sends " << joined(t.words);
    }
}

// Words in the spellings the client never sends: the short name of an
// option sent by its long name and the reverse, a number without "=", a
// value glued on with "=", numbers the peer does not take, and every
// spelling of an option that does not travel.
std::vector<std::vector<std::string>> foreign_words(const option_row& r) {
    std::vector<std::vector<std::string>> words;
    const std::string name = r.long_name ? std::string("--") + r.long_name : "";
    const std::string letter = r.short_name ? std::string("-") + r.short_name : "";
    // A row sent by its letter makes its long name foreign, and the other way round; a row that is
    // not sent makes both foreign.
    const bool by_letter = r.form == peer_form::letter || r.form == peer_form::letter_number;
    if (!name.empty() && (r.form == peer_form::none || by_letter)) {
        words.push_back({name});
        words.push_back({name + "=1"});
    }
    if (!letter.empty() && !by_letter) {
        words.push_back({letter});
        words.push_back({letter + "1"});
        // Puts the letter behind a valid v, so the peer has to check each letter of a flag word
        // and not just the first.
        words.push_back({"-v" + letter.substr(1)});
    }
    switch (r.form) {
        case peer_form::none:
        case peer_form::letter:
            break;
        case peer_form::letter_number:
            // No number, no digits, digits with a tail, and one step outside each bound. The sums
            // use 64 bits because a bound may be the edge of int32_t: 2147483647 + 1 must become
            // 2147483648, not overflow.
            for (const std::string& n :
                 {std::string(), std::string("x"), std::string("1x"),
                  std::to_string(int64_t{r.peer_min} - 1), std::to_string(int64_t{r.peer_max} + 1)})
                words.push_back({letter + n});
            break;
        case peer_form::word:
            // An option sent as a bare word takes no value, so one added with "=" makes it unknown
            // to the peer.
            words.push_back({name + "=1"});
            break;
        case peer_form::number_word:
            words.push_back({name});
            // "+1" is refused although its value could be in range: the peer takes numbers as the
            // client writes them, without a plus sign.
            for (const std::string& n : {std::string(), std::string("x"), std::string("+1"),
                                         std::to_string(int64_t{r.peer_max} + 1)})
                words.push_back({name + "=" + n});
            // A row whose minimum is already the lowest int32_t gets no word below it.
            if (r.peer_min > INT32_MIN)
                words.push_back({name + "=" + std::to_string(int64_t{r.peer_min} - 1)});
            break;
        case peer_form::value_words:
            // These options travel as two words, name and then value, so the glued form is
            // foreign.
            words.push_back({name + "=x"});
            break;
    }
    return words;
}

TEST_F(options_test, peer_refuses_every_word_the_table_does_not_send) {
    int refused = 0;
    for (const option_row& r : option_table()) {
        // A copy, because the closing words are appended to it; shown is taken first so that
        // messages name just the foreign words.
        for (std::vector<std::string> words : foreign_words(r)) {
            const std::string shown = joined(words);
            words.push_back(".");
            words.push_back("dest");
            size_t at = 0;
            std::string refusal;
            EXPECT_FALSE(parse_peer_option_words(words, &at, &refusal)) << shown;
            EXPECT_NE(refusal, "") << shown;
            ++refused;
        }
        // A value word with nothing after it.
        if (r.form == peer_form::value_words) {
            size_t at = 0;
            std::string refusal;
            // Passed without the usual "." and "dest", as the "." would otherwise be taken for the
            // missing value.
            EXPECT_FALSE(parse_peer_option_words({std::string("--") + r.long_name}, &at, &refusal));
            EXPECT_EQ(refusal, "missing value after \"--" + std::string(r.long_name) + "\"");
        }
    }
    // As in the round-trip test, a floor on the count shows that the loops really produced words
    // to refuse.
    EXPECT_GE(refused, 80);
}

}  // namespace
