// Program entry of the push client: start-up, options, signals, the start
// directory, then begin_push, which opens the connection and hands it to
// client_run; the program ends there on every path. The process
// file-creation mask is left as the user set it: this client creates no
// files of its own, and a cleared mask would only be inherited by the remote
// shell, which then creates its own files (known hosts, logs) open to every
// user. On Windows the system's entry is in main_win32.cc, which hands
// client_main the words as UTF-8.
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "base/stats.h"
#include "base/util.h"
#include "driver/options.h"
#include "driver/session.h"
#include "transport/socket.h"

int client_main(int argc, char** argv) {
    winsock_startup();
    program_start_time = time(nullptr);
    transfer_stats = transfer_stats_record{};

    if (argc <= 1) {
        refuse_arguments("no source and no destination given", nullptr);
        fatal(EXIT_USAGE, "main", __LINE__);
    }
    std::optional<command_line> line = parse_command_line(argc, argv);
    if (!line) {
        report_option_error();
        fatal(EXIT_USAGE, "main", __LINE__);
    }
    // The one record the rest of the program reads; nothing else writes it.
    settings = line->options;
    command_line_excludes = line->excludes;
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
    push_dir(nullptr, 0);

    if (line->arguments.empty()) {
        refuse_arguments("no source and no destination given", nullptr);
        fatal(EXIT_USAGE, "main", __LINE__);
    }
    if (settings.dry_run && settings.verbose < 1) settings.verbose = 1;

    // The words stay here until the program ends, which begin_push does.
    std::vector<char*> arguments;
    for (std::string& word : line->arguments) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    begin_push(static_cast<int>(line->arguments.size()), arguments.data());
}

#ifndef _WIN32
int main(int argc, char** argv) {
    return client_main(argc, argv);
}
#endif
