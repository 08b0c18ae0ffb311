// The session driver: classify the arguments left after the options, open
// the transport they ask for, and run the one fixed sequence of a push over
// the two descriptors. The classification cuts the argument strings in
// place, so it works on private copies; every refusal prints the usage text
// on standard error and ends with the usage code before anything is started.
#include "driver/session.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/log.h"
#include "driver/options.h"
#include "driver/settings.h"
#include "driver/stats.h"
#include "driver/util.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "protocol/compat.h"
#include "protocol/io.h"
#include "sender/sender.h"
#include "transport/clientserver.h"
#include "transport/shell.h"

int daemon_via_shell = 0;
int daemon_port = 873;

namespace {

constexpr char URL_PREFIX[] = "dorva://";
constexpr size_t URL_PREFIX_LENGTH = sizeof URL_PREFIX - 1;
constexpr int DEFAULT_DAEMON_PORT = 873;

[[noreturn]] void refuse_with_usage(int line) {
    print_usage(MSG_ERROR);
    fatal(EXIT_USAGE, "main", line);
}

// The leading decimal digits of text; 0 when there are none. Stops growing
// at INT_MAX instead of overflowing.
int leading_number(const char* text) {
    long long value = 0;  // wider than int also where long is not
    for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

}  // namespace

int copy_arguments(char** args) {
    for (; *args; ++args) {
        char* copy = strdup(*args);
        if (!copy) {
            msg_printf(MSG_ERROR, "out of memory at %s(%d)\n", __FILE_NAME__, __LINE__);
            return EXIT_NO_MEMORY;
        }
        *args = copy;
    }
    return 0;
}

int find_host_colon(const char* text) {
    const char* colon = strchr(text, ':');
    if (!colon) return -1;
    const char* slash = strchr(text, '/');
    if (slash && slash < colon) return -1;
    return static_cast<int>(colon - text);
}

bool is_daemon_url(const char* text) {
    return strncasecmp(text, URL_PREFIX, URL_PREFIX_LENGTH) == 0;
}

daemon_url split_daemon_url(const char* text) {
    daemon_url url{"", DEFAULT_DAEMON_PORT, ""};
    std::string rest = text + URL_PREFIX_LENGTH;
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        url.module = rest.substr(slash + 1);
        rest.resize(slash);
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        url.port = leading_number(rest.c_str() + colon + 1);
        rest.resize(colon);
    }
    url.host = rest;
    return url;
}

int begin_push(int argc, char** argv) {
    int rc = copy_arguments(argv);
    if (rc) return rc;

    if (is_daemon_url(argv[0])) {
        daemon_url url = split_daemon_url(argv[0]);
        daemon_port = url.port;
        return daemon_connect(url.host.c_str(), url.module.c_str(), argc - 1, argv + 1);
    }
    if (find_host_colon(argv[0]) >= 0) refuse_with_usage(__LINE__);  // a remote source

    char* last = argv[argc - 1];
    if (is_daemon_url(last)) {
        daemon_url url = split_daemon_url(last);
        daemon_port = url.port;
        argv[argc - 1] = nullptr;
        return daemon_connect(url.host.c_str(), url.module.c_str(), argc - 1, argv);
    }

    int colon_at = find_host_colon(last);
    if (colon_at < 0) refuse_with_usage(__LINE__);  // a local copy
    char* colon = last + colon_at;
    if (colon[1] == ':') {
        *colon = '\0';
        if (!settings.rsh) {
            argv[argc - 1] = nullptr;
            return daemon_connect(last, colon + 2, argc - 1, argv);
        }
        daemon_via_shell = 1;
        ++colon;
    }
    if (argc == 1) refuse_with_usage(__LINE__);  // no source

    *colon = '\0';
    char* path = colon + 1;
    char* host = last;
    argv[--argc] = nullptr;
    char* user = nullptr;
    if (char* at = strchr(host, '@')) {
        *at = '\0';
        user = host;
        host = at + 1;
    }

    if (settings.verbose >= 4)
        msg_printf(MSG_INFO, "cmd=%s machine=%s user=%s path=%s\n",
                   settings.rsh ? settings.rsh : "", host, user ? user : "", path);

    int from_child = -1, to_child = -1;
    int child = do_cmd(settings.rsh, host, user, path, &from_child, &to_child);
    pump_transport = true;

    if (daemon_via_shell && daemon_handshake(user, path, from_child, to_child) == -1) return -1;

    rc = client_run(from_child, to_child, child, argc, argv);
    fflush(stdout);
    fflush(stderr);
    return rc;
}

int client_run(int in_fd, int out_fd, int child, int source_count, char** sources) {
    make_nonblocking(in_fd);
    make_nonblocking(out_fd);
    exchange_protocol_version(out_fd, in_fd);
    if (peer_protocol >= 23) start_input_demux(in_fd);
    // The CVS defaults go after every pattern of the command line.
    if (settings.cvs_exclude) add_cvs_defaults();
    if (settings.delete_mode && !settings.delete_excluded) send_excludes(out_fd);

    file_list* list = send_file_list(out_fd, source_count, sources);
    if (settings.verbose >= 4) msg_printf(MSG_INFO, "file list sent\n");
    send_files(list, out_fd, in_fd);

    if (peer_protocol >= 24) read_int32(in_fd);  // the peer's closing message

    int status = 0;
    if (child != -1) {
        if (settings.verbose >= 4) msg_printf(MSG_INFO, "client_run waiting on %d\n", child);
        flush_output();
        wait_for_child(child, &status);
    }
    print_summary();
    fatal(status, "main", __LINE__);
}

int wait_for_child(int child, int* status) {
    int word = 0;
    int got;
    while ((got = wait_child(child, &word, 0)) == 0) {
        sleep_ms(20);
        flush_output();
    }
    if (got < 0) {
        // Not knowing how the remote side ended must not look like success.
        msg_syserr(MSG_ERROR, errno, "waiting for the remote shell (pid %d) failed", child);
        *status = EXIT_WAIT_FAILED;
        return *status;
    }
    *status = (word >> 8) & 0xFF;
    return *status;
}

void on_interrupt(int signum) {
    (void)signum;
    _exit_cleanup(EXIT_INTERRUPTED, "main", __LINE__);
}
