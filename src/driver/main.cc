// Program entry of the push client: start-up, options, signals, the start
// directory, then begin_push, which ends the program itself on every path
// but a failed start. The process file-creation mask is left as the user set
// it: this client creates no files of its own, and a cleared mask would only
// be inherited by the remote shell, which then creates its own files (known
// hosts, logs) open to every user.
#include <csignal>
#include <ctime>

#include "driver/log.h"
#include "driver/options.h"
#include "driver/session.h"
#include "driver/settings.h"
#include "driver/stats.h"
#include "driver/util.h"
#include "transport/clientserver.h"
#include "transport/socket.h"

int main(int argc, char** argv) {
    winsock_startup();
    // The daemon start runs the transfer through these; its library never
    // reaches back into the driver by itself.
    daemon_client_hooks hooks;
    hooks.client_run = client_run;
    hooks.build_server_args = build_server_args;
    hooks.daemon_port = &daemon_port;
    set_daemon_client_hooks(hooks);
    program_start_time = time(nullptr);
    transfer_stats = transfer_stats_record{};

    if (argc <= 1) {
        print_usage(MSG_ERROR);
        fatal(EXIT_USAGE, "main", __LINE__);
    }
    if (!parse_command_line(&argc, &argv)) {
        report_option_error();
        fatal(EXIT_USAGE, "main", __LINE__);
    }
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
    push_dir(nullptr, 0);

    if (argc < 1) {
        print_usage(MSG_ERROR);
        fatal(EXIT_USAGE, "main", __LINE__);
    }
    if (settings.dry_run && settings.verbose < 1) settings.verbose = 1;

    int rc = begin_push(argc, argv);
    fatal(rc == -1 ? EXIT_PROTOCOL_START : rc, "main", __LINE__);
}
