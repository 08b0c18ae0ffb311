// The command line: popt over one static option table filling the settings
// record, the version and help screens, and the argument list with which the
// remote program is started in server mode.
#pragma once

#include <string>
#include <vector>

#include "filelist/exclude.h"

// Capacity of option_error_text; the text holds at most 99 characters.
constexpr int OPTION_ERROR_SIZE = 100;

// Text of the last option error, printed by report_option_error.
extern char option_error_text[OPTION_ERROR_SIZE];

// The patterns of --exclude, --include, --exclude-from and --include-from,
// in command-line order: the client's session starts its list from them.
extern exclude_list command_line_excludes;

// Parses the options of argc/argv (both including the program name) into the
// settings; on success (1) they are replaced by the remaining arguments
// without the program name. 0 on an option error. --help and --version end
// the program here.
int parse_command_line(int* argc, char*** argv);
// Prints option_error_text after the program name.
void report_option_error();
// The version screen, to a message class.
void print_version(int cls);
// The version screen and the help text, to a message class.
void print_usage(int cls);
// Appends the server-mode words ("--server", the flag word, options) to args.
void build_server_args(std::vector<std::string>& args, int daemon_via_shell);
// The remote-shell word list for host/user/path with the current settings.
std::vector<std::string> remote_shell_words(const char* cmd, const char* host, const char* user,
                                            const char* path);
// Starts the remote shell for host/user/path (cmd null: DORVA_RSH, else
// ssh, platform_default_remote_shell); returns the child id, with the child's output in *from_child
// and its input in *to_child.
int do_cmd(const char* cmd, const char* host, const char* user, const char* path, int* from_child,
           int* to_child);
