// The command line: popt over the rows of the option table
// (protocol/option_table.h), giving the command line as a value; the version
// and help screens; and the argument list with which the remote program is
// started in server mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "filelist/exclude.h"

// Capacity of option_error_text; the text holds at most 99 characters.
constexpr int OPTION_ERROR_SIZE = 100;

// Text of the last option error, printed by report_option_error.
extern char option_error_text[OPTION_ERROR_SIZE];

// The patterns of --exclude, --include, --exclude-from and --include-from
// as main installed them from the parsed command line: the client's session
// starts its list from them.
extern exclude_list command_line_excludes;

// What a command line says: its options, its patterns in command-line order,
// and its words that are not options (the sources and the destination), in
// their order.
struct command_line {
    settings_record options;
    exclude_list excludes;
    std::vector<std::string> arguments;
};

// Parses argc/argv (both including the program name). nullopt on an option
// error, with its text in option_error_text. --help and --version end the
// program here. Text options point at copies that live to the end.
std::optional<command_line> parse_command_line(int argc, char** argv);
// Prints option_error_text after the program name.
void report_option_error();
// The version screen, to a message class.
void print_version(int cls);
// The version screen and the help text for the options shown, to a message class.
void print_usage(int cls, const settings_record& shown);
// Appends the server-mode words ("--server", the flag word, options) for the
// options given to args.
void build_server_args(std::vector<std::string>& args, int daemon_via_shell,
                       const settings_record& options);
// The remote-shell word list for host/user/path with the current settings.
std::vector<std::string> remote_shell_words(const char* cmd, const char* host, const char* user,
                                            const char* path);
// Starts the remote shell for host/user/path (cmd null: DORVA_RSH, else
// ssh, platform_default_remote_shell); returns the child id, with the child's output in *from_child
// and its input in *to_child.
int do_cmd(const char* cmd, const char* host, const char* user, const char* path, int* from_child,
           int* to_child);
