// The session driver: classify the arguments left after the options, open
// the connection they ask for (the start functions below and the daemon
// start, driver/daemon_client_start.h), and run the one fixed sequence of a push
// over it. The classification cuts the argument strings in
// place, so it works on private copies; every refusal prints its reason and
// the usage text on standard error and ends with the usage code before
// anything is started.
#include "driver/session.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "base/stats.h"
#include "base/util.h"
#include "driver/daemon_client_start.h"
#include "driver/options.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "protocol/compat.h"
#include "protocol/io.h"
#include "protocol/transfer.h"
#include "sender/sender.h"
#include "transport/platform.h"
#include "transport/shell.h"

int daemon_via_shell = 0;
int daemon_port = 873;

namespace {

constexpr char URL_PREFIX[] = "dorva://";
constexpr size_t URL_PREFIX_LENGTH = sizeof URL_PREFIX - 1;
constexpr int DEFAULT_DAEMON_PORT = 873;

// The reasons of the refusals, each printed before the usage text; "%s" is
// the argument that was refused.
constexpr const char* REASON_REMOTE_SOURCE =
    "a remote source is not supported: \"%s\" names a host (dorva-up only pushes)";
constexpr const char* REASON_NO_SOURCE =
    "no source given: \"%s\" is the destination; name what to push before it";
constexpr const char* REASON_NO_DESTINATION =
    "no destination given: \"%s\" is a source; add [USER@]HOST:DEST after it";
constexpr const char* REASON_LOCAL_COPY =
    "a local copy is not supported: the destination \"%s\" has no host "
    "(write HOST:DEST: was the colon forgotten?)";
constexpr const char* REASON_SLASH_BEFORE_COLON =
    "a local copy is not supported: the destination \"%s\" has no host "
    "(a \"/\" stands before its \":\")";
constexpr const char* REASON_BAD_URL_HOST =
    "the daemon address \"%s\" has a malformed host (an IPv6 address is written [ADDR])";

[[noreturn]] void refuse_with_usage(int line, const char* format, const char* argument) {
    refuse_arguments(format, argument);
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

// Why a destination without a host colon is refused.
const char* local_destination_reason(int argc, const char* last) {
    if (argc == 1) return REASON_NO_DESTINATION;
    const char* colon = strchr(last, ':');
    const char* slash = strchr(last, '/');
    if (colon && slash && slash < colon) return REASON_SLASH_BEFORE_COLON;
    return REASON_LOCAL_COPY;
}

}  // namespace

void refuse_arguments(const char* format, const char* argument) {
    char reason[MSG_BUFFER_SIZE];
    snprintf(reason, sizeof reason, format, argument ? argument : "");
    msg_printf(MSG_ERROR, "%s: %s\n", program_name, reason);
    print_usage(MSG_ERROR, settings);
}

int copy_arguments(char** args) {
    // The copies are read up to the end of the run, which never returns
    // here: they live as long as the process. A list keeps each at its
    // address while more are added.
    static std::list<std::string> copies;
    for (; *args; ++args) {
        try {
            *args = copies.emplace_back(*args).data();
        } catch (const std::bad_alloc&) {
            msg_printf(MSG_ERROR, "out of memory at %s(%d)\n", __FILE_NAME__, __LINE__);
            return EXIT_NO_MEMORY;
        }
    }
    return 0;
}

int find_host_colon(const char* text) {
    const char* colon = strchr(text, ':');
    if (!colon) return -1;
    const char* slash = strchr(text, '/');
    if (slash && slash < colon) return -1;
    const char* host = text;
    if (const char* at = strchr(text, '@'); at && at < colon) host = at + 1;
    if (*host != '[') return static_cast<int>(colon - text);
    // The colons inside the brackets belong to the address.
    const char* close = strchr(host, ']');
    if (!close || close == host + 1 || close[1] != ':' || (slash && slash < close)) return -1;
    return static_cast<int>(close + 1 - text);
}

std::string unbracket_host(std::string_view host) {
    size_t start = host.find('@');
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view name = host.substr(start);
    if (name.size() < 2 || name.front() != '[' || name.back() != ']') return std::string(host);
    return std::string(host.substr(0, start)) + std::string(name.substr(1, name.size() - 2));
}

bool is_daemon_url(const char* text) {
    return strncasecmp(text, URL_PREFIX, URL_PREFIX_LENGTH) == 0;
}

daemon_url split_daemon_url(const char* text) {
    daemon_url url{"", DEFAULT_DAEMON_PORT, "", true};
    std::string rest = text + URL_PREFIX_LENGTH;
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        url.module = rest.substr(slash + 1);
        rest.resize(slash);
    }
    size_t host_start = rest.find('@');
    host_start = host_start == std::string::npos ? 0 : host_start + 1;
    if (host_start < rest.size() && rest[host_start] == '[') {
        // An IPv6 literal: the port's colon is the one after "]".
        size_t close = rest.find(']', host_start);
        if (close == std::string::npos || close == host_start + 1 ||
            (close + 1 < rest.size() && rest[close + 1] != ':')) {
            url.valid = false;
            return url;
        }
        if (close + 1 < rest.size()) url.port = leading_number(rest.c_str() + close + 2);
        url.host = rest.substr(0, host_start) + rest.substr(host_start + 1, close - host_start - 1);
        return url;
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        url.port = leading_number(rest.c_str() + colon + 1);
        rest.resize(colon);
    }
    url.host = rest;
    return url;
}

namespace {

// The start functions: each fills conn and returns 0 when the transfer may
// begin, -1 when the start failed.

// HOST::MODULE over the remote shell, or HOST:PATH: starts the shell; for a
// daemon destination the daemon start then runs over its pipes.
int start_over_shell(char* host, char* user, char* path, stream& conn) {
    if (settings.verbose >= 4)
        msg_printf(MSG_INFO, "cmd=%s machine=%s user=%s path=%s\n",
                   settings.rsh ? settings.rsh : "", host, user ? user : "", path);
    int from_child = -1, to_child = -1;
    conn.child = do_cmd(settings.rsh, host, user, path, &from_child, &to_child);
    conn.pump = true;
    conn.in_fd = from_child;
    conn.out_fd = to_child;
    if (!daemon_via_shell) return 0;
    return daemon_handshake(user, path, conn);
}

// Which start an argument list asks for. The argument strings are cut in
// place; the sources that remain are argv[0 .. *source_count).
int open_connection(int argc, char** argv, int* source_count, char*** sources, stream& conn) {
    if (is_daemon_url(argv[0])) {
        daemon_url url = split_daemon_url(argv[0]);
        if (!url.valid) refuse_with_usage(__LINE__, REASON_BAD_URL_HOST, argv[0]);
        daemon_port = url.port;
        *source_count = argc - 1;
        *sources = argv + 1;
        return daemon_connect(url.host, daemon_port, url.module, conn);
    }
    if (find_host_colon(argv[0]) >= 0)
        refuse_with_usage(__LINE__, argc == 1 ? REASON_NO_SOURCE : REASON_REMOTE_SOURCE, argv[0]);

    *sources = argv;
    char* last = argv[argc - 1];
    if (is_daemon_url(last)) {
        daemon_url url = split_daemon_url(last);
        if (!url.valid) refuse_with_usage(__LINE__, REASON_BAD_URL_HOST, last);
        daemon_port = url.port;
        argv[argc - 1] = nullptr;
        *source_count = argc - 1;
        return daemon_connect(url.host, daemon_port, url.module, conn);
    }

    int colon_at = find_host_colon(last);
    if (colon_at < 0) refuse_with_usage(__LINE__, local_destination_reason(argc, last), last);
    char* colon = last + colon_at;
    if (colon[1] == ':') {
        *colon = '\0';
        if (!settings.rsh) {
            argv[argc - 1] = nullptr;
            *source_count = argc - 1;
            return daemon_connect(unbracket_host(last), daemon_port, colon + 2, conn);
        }
        daemon_via_shell = 1;
        ++colon;
    }
    if (argc == 1) refuse_with_usage(__LINE__, REASON_NO_SOURCE, argv[0]);

    *colon = '\0';
    char* path = colon + 1;
    char* host = last;
    argv[--argc] = nullptr;
    *source_count = argc;
    char* user = nullptr;
    if (char* at = strchr(host, '@')) {
        *at = '\0';
        user = host;
        host = at + 1;
    }
    // The remote shell takes an IPv6 literal without its brackets.
    std::string shell_host = unbracket_host(host);
    return start_over_shell(shell_host.data(), user, path, conn);
}

}  // namespace

void begin_push(int argc, char** argv) {
    if (copy_arguments(argv)) fatal(EXIT_NO_MEMORY, "main", __LINE__);
    // The session's one connection: the daemon start already reads and
    // writes through it.
    static const transfer t = make_transfer(settings);
    static stream conn(-1, -1, t);
    int source_count = 0;
    char** sources = nullptr;
    if (open_connection(argc, argv, &source_count, &sources, conn) != 0)
        fatal(EXIT_PROTOCOL_START, "main", __LINE__);
    client_run(conn, t, source_count, sources);
}

void client_run(stream& conn, const transfer& t, int source_count, char** sources) {
    const int in_fd = conn.in_fd;
    const int out_fd = conn.out_fd;
    if (!conn.pump) {
        // Pump-layer descriptors are served by their threads, never switched.
        const bool in_switched = socket_set_nonblocking(in_fd) == 0;
        const bool out_switched = socket_set_nonblocking(out_fd) == 0;
        conn.nonblocking = in_switched && out_switched;
    }
    exchange_protocol_version(conn);
    if (conn.peer_protocol >= 23) conn.start_input_demux();
    // The session's patterns: the command line's, then the CVS defaults.
    exclude_list excludes = command_line_excludes;
    if (settings.cvs_exclude) add_cvs_defaults(&excludes, settings.verbose);
    if (settings.delete_mode && !settings.delete_excluded) send_excludes(conn, excludes);

    // The connection's entry codec, with the fields the peer was told of.
    entry_codec codec(entry_fields_of(t));
    const list_options walk{.recursive = settings.recursive != 0,
                            .relative = settings.relative != 0,
                            .links = settings.links != 0,
                            .copy_unsafe_links = settings.copy_unsafe_links != 0,
                            .one_file_system = settings.one_file_system != 0,
                            .cvs_exclude = settings.cvs_exclude != 0,
                            .checksum = settings.checksum != 0,
                            .verbose = settings.verbose,
                            .progress = settings.progress != 0};
    file_list* list = send_file_list(conn, codec, walk, excludes, source_count, sources);
    if (settings.verbose >= 4) msg_printf(MSG_INFO, "file list sent\n");
    send_files(list, conn);

    if (conn.peer_protocol >= 24) conn.read_int32();  // the peer's closing message

    int status = 0;
    if (conn.child != -1) {
        if (settings.verbose >= 4) msg_printf(MSG_INFO, "client_run waiting on %d\n", conn.child);
        conn.flush_output();
        wait_for_child(conn.child, &status);
    }
    print_summary();
    fatal(status, "main", __LINE__);
}

int wait_for_child(int child, int* status) {
    int word = 0;
    int got;
    while ((got = wait_child(child, &word, 0)) == 0) {
        sleep_ms(20);
        flush_live_stream();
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
