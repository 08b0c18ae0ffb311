// Program entry of the receiving peer `dorva`: picks the mode from the
// command line and hands over. `--protocol=N` (before the "." word) makes the
// server speak an older protocol version, so that every version-dependent
// path of a client can be exercised; `--checksum-seed=N` fixes the seed that
// is otherwise fresh per session, for reproducible checksum sets.
#include <signal.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/version.h"
#include "daemon/daemon.h"
#include "protocol/compat.h"
#include "receiver/paths.h"
#include "receiver/server.h"
#include "receiver/stdio_relay.h"
#include "transport/platform.h"

namespace {

constexpr const char USAGE[] =
    "usage: dorva [--protocol=N] [--checksum-seed=N] --server [OPTIONS] . [DEST]\n"
    "       dorva --daemon [--address ADDR] [--port PORT] [--config FILE] "
    "[--no-detach]\n"
    "       dorva [--config FILE] --server --daemon .\n";

constexpr const char HELP[] =
    "\n"
    "dorva receives the files dorva-up pushes: over a remote shell (--server),\n"
    "or as a daemon serving the modules of its configuration file.\n"
    "\n"
    "Daemon options:\n"
    "  --address ADDR   listen on this local address or host name only\n"
    "  --port PORT      listen on this port (0: the system picks one)\n"
    "  --config FILE    read FILE instead of /etc/dorvad.conf\n"
    "  --no-detach      stay in the foreground\n"
    "\n"
    "Signals to the daemon: SIGTERM or SIGINT stop it, SIGHUP reopens the log\n"
    "file and reads the configuration again.\n"
    "\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "See dorva(1) and dorvad.conf(5).\n";

void print_usage() {
    msg_printf(MSG_ERROR, "%s", USAGE);
}

bool wants_help(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], ".") == 0 || strcmp(argv[i], "--server") == 0) return false;
        if (strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}

bool has_word(int argc, char** argv, const char* word) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], ".") == 0) break;
        if (strcmp(argv[i], word) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    program_name = "dorva";
    platform_startup();
    // Past a file-size limit a write should fail like a full disk (and the
    // temporary file be cleaned up), not kill the process mid-file.
    signal(SIGXFSZ, SIG_IGN);
    // Read while /proc is still there: a daemon session may run in a chroot.
    temp_owner_tag();
    bool server = has_word(argc, argv, "--server");
    bool daemon = has_word(argc, argv, "--daemon");
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        msg_printf(MSG_INFO, "dorva version %s  protocol version %d\n", VERSION_TEXT,
                   PROTOCOL_VERSION);
        _exit_cleanup(EXIT_OK, "main", __LINE__);
    }
    if (wants_help(argc, argv)) {
        msg_printf(MSG_INFO, "%s%s", USAGE, HELP);
        _exit_cleanup(EXIT_OK, "main", __LINE__);
    }
    if (daemon) {
        int status = server ? daemon_over_stdio(argc, argv) : daemon_main(argc, argv);
        _exit_cleanup(status, "main", __LINE__);
    }
    if (!server) {
        // Name what was wrong before the usage: the first word that is no
        // option of ours, or the missing mode.
        int i = 1;
        while (i < argc && (strncmp(argv[i], "--protocol=", 11) == 0 ||
                            strncmp(argv[i], "--checksum-seed=", 16) == 0))
            ++i;
        if (i < argc)
            msg_printf(MSG_ERROR, "dorva: unknown option \"%s\"\n", argv[i]);
        else
            msg_printf(MSG_ERROR, "dorva: neither --server nor --daemon given\n");
        print_usage();
        _exit_cleanup(EXIT_USAGE, "main", __LINE__);
    }

    server_options options;
    std::vector<std::string> words;
    bool before_server = true;
    bool after_dot = false;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        if (!after_dot && w.rfind("--protocol=", 0) == 0) {
            const char* digits = w.c_str() + strlen("--protocol=");
            char* end = nullptr;
            long value = strtol(digits, &end, 10);
            if (!*digits || *end || value < 15 || value > 30) {
                msg_printf(MSG_ERROR, "dorva: invalid protocol version in \"%s\" (15..30)\n",
                           w.c_str());
                _exit_cleanup(EXIT_USAGE, "main", __LINE__);
            }
            options.protocol = static_cast<int>(value);
            continue;
        }
        if (!after_dot && w.rfind("--checksum-seed=", 0) == 0) {
            const char* digits = w.c_str() + strlen("--checksum-seed=");
            char* end = nullptr;
            long long value = strtoll(digits, &end, 10);
            if (!*digits || *end || value < INT32_MIN || value > INT32_MAX) {
                msg_printf(MSG_ERROR, "dorva: invalid seed in \"%s\"\n", w.c_str());
                _exit_cleanup(EXIT_USAGE, "main", __LINE__);
            }
            options.checksum_seed = static_cast<int32_t>(value);
            continue;
        }
        if (before_server) {
            if (w == "--server") {
                before_server = false;
                continue;
            }
            msg_printf(MSG_ERROR, "dorva: unknown option \"%s\"\n", w.c_str());
            _exit_cleanup(EXIT_USAGE, "main", __LINE__);
        }
        if (w == ".") after_dot = true;
        words.push_back(w);
    }
    stdio_relay_fds fds = start_stdio_relay(0, 1);
    int status = run_server_session(fds.in_fd, fds.out_fd, words, options);
    _exit_cleanup(status, "main", __LINE__);
    return status;
}
