// Option parsing with popt over the rows of the option table. popt stores
// the numbers and texts into a settings record of the parse's own; the parse
// loop does the rest of what each row says (flags, counters, what an option
// implies, the patterns, the screens that end the program). The help text is
// printed from the same rows, in their order, and the words for the peer are
// the table's. The remote word list is built in a growing vector, so any
// number of -v and any shell command length are passed on faithfully.
#include "driver/options.h"

#include <popt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "base/util.h"
#include "base/version.h"
#include "driver/session.h"
#include "filelist/exclude.h"
#include "protocol/compat.h"
#include "protocol/option_table.h"
#include "transport/platform.h"
#include "transport/shell.h"

char option_error_text[OPTION_ERROR_SIZE];
exclude_list command_line_excludes;

namespace {

// Symbolic links are listed as themselves with -l where the system has them.
#ifdef _WIN32
constexpr const char* SYMLINKS_CAPABILITY = "no ";
#else
constexpr const char* SYMLINKS_CAPABILITY = "";
#endif

// Where the descriptions of the help text start.
constexpr size_t HELP_COLUMN = 29;

// Serves both -H and --link-dest. One message goes out at once; the other waits in
// option_error_text until parse_command_line has returned 0 and report_option_error prints it.
void refuse_hard_links() {
    snprintf(option_error_text, sizeof option_error_text,
             "hard links are not supported on this %s\n", "client");
    msg_printf(MSG_ERROR, "ERROR: hard links not supported on this platform\n");
}

// The popt entry of a row: popt stores numbers and texts itself (its
// messages name what is wrong with them), into the row's field or, for an
// option that stores nothing, into *value; every entry returns its row's
// index plus 1 to the parse loop.
poptOption popt_entry(const option_row& row, int index, settings_record* options,
                      const char** value) {
    poptOption entry = {row.long_name, row.short_name, POPT_ARG_NONE, nullptr,
                        index + 1,     nullptr,        nullptr};
    if (row.argument == option_argument::integer) {
        entry.argInfo = POPT_ARG_INT;
        entry.arg = &(options->*row.number);
    } else if (row.argument == option_argument::text) {
        entry.argInfo = POPT_ARG_STRING;
        entry.arg = row.text ? &(options->*row.text) : value;
    }
    return entry;
}

// What a row does beyond what popt stored; false for a refused option.
bool apply_option(const option_row& row, command_line* line, const char* value) {
    settings_record* options = &line->options;
    switch (row.action) {
        case option_action::store:
            if (row.argument == option_argument::none && row.number)
                options->*row.number = row.set_to;
            break;
        case option_action::count:
            ++(options->*row.number);
            break;
        case option_action::version:
            print_version(MSG_INFO);
            fatal(0, "options", __LINE__);
        case option_action::help:
            print_usage(MSG_INFO, *options);
            fatal(0, "options", __LINE__);
        case option_action::exclude:
            add_exclude_to(value, &line->excludes, 0, options->verbose);
            break;
        case option_action::include:
            add_exclude_to(value, &line->excludes, 1, options->verbose);
            break;
        case option_action::exclude_from:
            load_exclude_file(value, &line->excludes, 1, 0, options->verbose);
            break;
        case option_action::include_from:
            load_exclude_file(value, &line->excludes, 1, 1, options->verbose);
            break;
        case option_action::refuse_hard_links:
            refuse_hard_links();
            return false;
    }
    for (int_field implied : row.implies) options->*implied = 1;
    if (row.given) options->*row.given = 1;
    return true;
}

// A help line: the names in their column, then the description with the
// value it shows in place of its "%s" or "%d".
std::string help_line(const option_row& row, const settings_record& shown) {
    std::string line = row.short_name ? std::string(" -") + row.short_name : "    ";
    if (row.long_name) {
        if (row.short_name) line += row.help_comma ? "," : " ";
        line += std::string(" --") + row.long_name;
        if (row.value_name) line += std::string("=") + row.value_name;
    }
    if (line.size() < HELP_COLUMN) line.append(HELP_COLUMN - line.size(), ' ');
    std::string text = row.help;
    std::string value;
    switch (row.shows) {
        case help_shows::nothing:
            break;
        case help_shows::default_suffix:
            value = settings_record{}.suffix;
            break;
        case help_shows::default_block_size:
            value = std::to_string(DEFAULT_BLOCK_SIZE);
            break;
        case help_shows::current_value:
            value = std::to_string(shown.*row.number);
            break;
    }
    if (row.shows != help_shows::nothing) {
        const size_t at = std::min(text.find("%s"), text.find("%d"));
        if (at != std::string::npos) text.replace(at, 2, value);
    }
    return line + text + "\n";
}

}  // namespace

std::optional<command_line> parse_command_line(int argc, char** argv) {
    command_line line;
    const std::span<const option_row> rows = option_table();
    // The value of an option that stores none itself, such as --exclude.
    const char* value = nullptr;
    std::vector<poptOption> entries;
    for (size_t i = 0; i < rows.size(); ++i)
        entries.push_back(popt_entry(rows[i], static_cast<int>(i), &line.options, &value));
    entries.push_back(POPT_TABLEEND);

    poptContext pc =
        poptGetContext("dorva-up", argc, const_cast<const char**>(argv), entries.data(), 0);
    int rc;
    bool ok = true;
    while (ok && (rc = poptGetNextOpt(pc)) != -1) {
        if (rc > 0 && static_cast<size_t>(rc) <= rows.size()) {
            ok = apply_option(rows[static_cast<size_t>(rc) - 1], &line, value);
            continue;
        }
        // popt's own errors: an unknown option, a missing argument, a bad number.
        snprintf(option_error_text, sizeof option_error_text, "%s%s: %s\n", "",
                 poptBadOption(pc, POPT_BADOPTION_NOALIAS), poptStrerror(rc));
        ok = false;
    }
    if (ok) {
        const char** rest = poptGetArgs(pc);
        for (int i = 0; rest && rest[i]; ++i) line.arguments.emplace_back(rest[i]);
    }
    poptFreeContext(pc);
    if (!ok) return std::nullopt;
    return line;
}

// To be called after parse_command_line has returned 0. The text goes through %s because it can
// contain the user's own option word, where a % would be taken for a format. It brings its own
// newline.
void report_option_error() {
    msg_printf(MSG_LOG, "%s", option_error_text);
    msg_printf(MSG_ERROR, "%s: %s", "dorva-up", option_error_text);
}

void print_version(int cls) {
    msg_printf(cls, "%s version %s  protocol version %d\n", "dorva-up", VERSION_TEXT,
               PROTOCOL_VERSION);
    msg_printf(cls, "Push-only client written in 2026 by the dorva-up developers\n");
    msg_printf(cls, "<https://dorva.example/dorva-up>\n\n");
    msg_printf(cls, "Built on the delta-transfer design of the dorva authors\n");
    msg_printf(cls, "<https://dorva.example/dorva>\n");
    msg_printf(cls, "\n");
    msg_printf(cls,
               "Capabilities: %d-bit files, %ssocketpairs, %shard links, %ssymlinks, "
               "%sbatchfiles, \n",
               32, "no ", "no ", SYMLINKS_CAPABILITY, "no ");
    // The client reaches daemons over IPv6 as well as IPv4.
    msg_printf(cls, "              %sIPv6, %d-bit system inums, %d-bit internal inums\n", "", 16,
               64);
    msg_printf(cls, "\n");
    msg_printf(cls, "dorva-up comes with ABSOLUTELY NO WARRANTY. It is free software: you may\n");
    msg_printf(cls, "redistribute it under the terms of the free-software licence that comes\n");
    msg_printf(cls, "with its source code.\n");
}

void print_usage(int cls, const settings_record& shown) {
    print_version(cls);
    msg_printf(cls,
               "\n%s is a file transfer program capable of efficient remote update\nvia a fast "
               "differencing algorithm. ",
               program_name);
    msg_printf(cls,
               "dorva-up (dorva backup client) is a\nmodified version of dorva, useful for backup. "
               "dorva-up only allows you\nto push data. fetching data, local dorva, and server "
               "features has been\nturned off.\n\n");
    msg_printf(cls, "Usage: %s [OPTION]... SRC [SRC]... [USER@]HOST:DEST\n", program_name);
    msg_printf(cls, "\nOptions\n");
    for (const option_row& row : option_table())
        if (row.help) msg_printf(cls, "%s", help_line(row, shown).c_str());
    msg_printf(cls, "\n");
}

void build_server_args(std::vector<std::string>& args, int via_shell,
                       const settings_record& options) {
    args.emplace_back("--server");
    if (via_shell) {
        // The daemon that the shell starts gets the real options in band.
        args.emplace_back("--daemon");
        return;
    }
    for (std::string& word : peer_option_words(options)) args.push_back(std::move(word));
}

std::vector<std::string> remote_shell_words(const char* cmd, const char* host, const char* user,
                                            const char* path) {
    if (!cmd) {
        // An empty variable counts as unset, like an absent one.
        const char* env = do_getenv("DORVA_RSH");
        if (env && *env) cmd = env;
    }

    std::vector<std::string> words;
    if (!cmd) {
        // The default is one word even where its path holds a space.
        std::string missing;
        std::string shell = platform_default_remote_shell(&missing);
        if (shell.empty()) {
            msg_printf(MSG_ERROR, "%s", missing.c_str());
            fatal(EXIT_IPC, "options", __LINE__);
        }
        words.push_back(shell);
        cmd = "";
    }
    // Words are cut at spaces only; there is no quoting.
    for (const char* p = cmd; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        const char* end = strchr(p, ' ');
        if (!end) end = p + strlen(p);
        words.emplace_back(p, static_cast<size_t>(end - p));
        p = end;
    }
    if (words.empty()) {
        // With no shell word the host name would be run as the program.
        msg_printf(MSG_ERROR, "ERROR: the remote shell command is empty\n");
        fatal(EXIT_USAGE, "options", __LINE__);
    }

    bool shell_names_user = false;
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "-l" && words[i + 1][0] != '-') shell_names_user = true;

    if (user && !(daemon_via_shell && shell_names_user)) {
        words.emplace_back("-l");
        words.emplace_back(user);
    }
    words.emplace_back(host);
    words.emplace_back(settings.dorva_path);
    build_server_args(words, daemon_via_shell, settings);
    words.emplace_back(".");
    if (!daemon_via_shell && path && *path) words.emplace_back(path);
    return words;
}

int do_cmd(const char* cmd, const char* host, const char* user, const char* path, int* from_child,
           int* to_child) {
    std::vector<std::string> words = remote_shell_words(cmd, host, user, path);
    if (settings.verbose >= 4) {
        msg_printf(MSG_INFO, "cmd=");
        for (const std::string& w : words) msg_printf(MSG_INFO, "%s ", w.c_str());
        msg_printf(MSG_INFO, "\n");
    }
    // The child's word list lives as long as the program.
    static std::vector<std::string> child_words;
    static std::vector<char*> child_argv;
    child_words = std::move(words);
    child_argv.clear();
    for (std::string& word : child_words) child_argv.push_back(word.data());
    child_argv.push_back(nullptr);
    return open_shell_transport(child_argv.data(), from_child, to_child, settings.verbose);
}
