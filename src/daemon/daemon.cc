// Daemon mode of the receiving peer.
//
// The listener forks one process per connection: the stream layer and the
// session keep process-wide state, so a process is the natural unit, and a
// client that misbehaves can only ever bring down its own process. The
// number of processes is bounded; a few beyond the bound are let in only to
// be told politely that the daemon is full. Places are counted in a small
// table in shared memory: a connection process gives its places back itself
// on its way out, and the listener, woken by SIGCHLD, gives back whatever a
// process that died without doing so still held, so a crashed or killed
// connection never leaks a place. The same goes for the connections of
// each client address, which are bounded too: a shared table counts them
// and remembers failed logins, so one address cannot take every place, and
// its logins after a failure are refused until the growing delay has passed.
//
// Signal handlers only set a flag and wake the listener through a pipe; the
// accept loop then stops (SIGTERM, SIGINT) or reloads (SIGHUP) between
// connections, never inside a handler.
#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string_view>

#include "base/log.h"
#include "base/stats.h"
#include "base/unique_fd.h"
#include "base/util.h"
#include "daemon/daemon_auth.h"
#include "daemon/daemon_login.h"
#include "daemon/daemon_privilege.h"
#include "daemon/daemon_session_start.h"
#include "daemon/listener.h"
#include "daemon/session_seal.h"
#include "protocol/clientserver.h"
#include "protocol/compat.h"
#include "receiver/server.h"
#include "receiver/stdio_relay.h"
#include "transport/platform.h"

namespace {

// Connection processes allowed beyond "max connections", which only refuse.
constexpr int REFUSAL_EXTRA = 8;

// Past even the refusing places the listener answers itself, without waiting
// for the client: the refusal alone, in place of the greeting, so that the
// client's first read already holds the reason and it has nothing more to
// write into the closed connection. One write to a fresh socket never
// blocks; whatever the client sent so far is read, so that the close ends
// the connection in order instead of resetting it under the answer.
void refuse_at_once(int fd, const std::string& reason) {
    const std::string text = "@ERROR: " + reason + " -- try again later\n";
    ssize_t w = platform_write(fd, text);
    (void)w;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[512];
    while (platform_read(fd, buf) > 0) {
    }
    shutdown(fd, SHUT_WR);
}
// A connection process's own view of the shared counters: the tables are
// shared, but which slot is its own is not (a later fork must not change it).
module_counters own_counters;
// The counters of this connection process, for its way out.
module_counters* exit_counters = nullptr;

void release_own_places() {
    if (exit_counters) release_connection_places(exit_counters, exit_counters->my_slot);
}

// A connection process writes the log itself until its session is sealed,
// so that what it logged before a refusal is there by the time the client
// sees the connection close; from the seal on its lines go through the
// listener, and it holds no descriptor of the log. Over a remote shell
// there is no listener: the log file stays open.
unique_fd connection_log_file;      // the log file, until the seal
unique_fd connection_log_pipe;      // to the listener; none over a remote shell
bool connection_log_piped = false;  // the listener writes the lines to a descriptor

// Returns where the sealed session's last words (a call outside the
// allow-list) are to be written.
int hand_log_to_listener() {
    if (!connection_log_pipe.valid()) return connection_log_file.get();
    connection_log_file.reset();
    set_daemon_log_fd(connection_log_piped ? connection_log_pipe.get() : -1);
    return connection_log_pipe.get();
}

}  // namespace

int serve_daemon_client(const daemon_config& config, const daemon_client& client,
                        module_counters* counters, bool* session_ran) {
    *session_ran = false;
    // What the session logs goes to this connection's log.
    set_session_log_sink([](const char* line) { daemon_log("%s", line); });
    daemon_log("connect from %s", client.address.c_str());
    // The session's user and root are settled before any file is touched,
    // and while the client can still be told why they could not be had.
    session_identity id;
    daemon_client entering = client;
    entering.handshake_seconds = config.login_timeout;
    entering.route_log = hand_log_to_listener;
    entering.enter_module = [&id](const daemon_module& m, std::string* reason) {
        if (!resolve_session_identity(m, geteuid(), getegid(), &id, reason) ||
            !seal_bounding_set(id, reason) || !enter_session_identity(m, id, reason))
            return false;
        // A push the session's user cannot write is refused now, in one
        // line, rather than file by file once the list is in.
        const char* top = id.chroot ? "/" : m.path.c_str();
        if (!m.read_only && faccessat(AT_FDCWD, top, W_OK | X_OK, AT_EACCESS) != 0 &&
            (errno == EACCES || errno == EPERM || errno == EROFS)) {
            *reason = "module " + m.name + ": " + m.path + " is not writable by user " + id.user;
            return false;
        }
        daemon_log("module %s: session runs as user %s (uid %u, gid %u)%s", m.name.c_str(),
                   id.user.c_str(), static_cast<unsigned>(id.uid), static_cast<unsigned>(id.gid),
                   id.chroot ? " inside a chroot" : "");
        return true;
    };
    // Under the listener the exchange runs in a login process; a root
    // daemon's gives up root first.
    daemon_start start;
    if (!counters) {
        start = daemon_line_exchange(config, entering, counters);
    } else {
        login_identity login;
        std::string error;
        const bool root = geteuid() == 0;
        if (root && !resolve_login_user(config, &login, &error)) {
            daemon_log("dropped connection from %s: %s", client.address.c_str(), error.c_str());
            return EXIT_IPC;
        }
        start = run_login_process(config, entering, counters, root ? &login : nullptr);
    }
    switch (start.outcome) {
        case daemon_start::LISTED:
            return EXIT_OK;
        case daemon_start::AUTH_FAILED:
        case daemon_start::REFUSED:
        case daemon_start::BROKEN:
            return EXIT_PROTOCOL_START;
        case daemon_start::REFUSED_LATE:
            return refuse_started_session(client.in_fd, client.out_fd, start.protocol,
                                          std::string(program_name) + ": " + start.refusal);
        case daemon_start::TRANSFER:
            break;
    }
    const daemon_module& m = *start.module;
    // The login process is gone: nothing is left to wait for or signal, and
    // the session is sealed before it reads a byte of the protocol.
    std::string reason;
    if (!seal_session(m, id, hand_log_to_listener(), &reason)) {
        daemon_log("module %s: cannot seal the session: %s", m.name.c_str(), reason.c_str());
        return refuse_started_session(client.in_fd, client.out_fd, start.protocol,
                                      std::string(program_name) + ": the session cannot start");
    }
    daemon_log("module %s: session sealed%s", m.name.c_str(),
               m.seccomp ? "" : " (no system-call filter: \"seccomp = no\")");
    // Inside a chroot the module's directory is the root.
    const std::string root = id.chroot ? "/" : m.path;
    if (chdir(root.c_str()) != 0) {
        daemon_log("module %s: cannot enter %s: %s", m.name.c_str(), m.path.c_str(),
                   strerror(errno));
        return EXIT_FILE_SELECTION;
    }
    daemon_log("push from %s%s%s to module %s path %s", client.address.c_str(),
               start.user.empty() ? "" : " user ", log_safe(start.user).c_str(), m.name.c_str(),
               log_safe(start.words.back()).c_str());
    server_options options;
    options.daemon_greeting_done = true;
    options.protocol = start.protocol;
    options.module_root = root;
    options.policy = module_receive_policy(m, id);
    options.first_read_seconds = DAEMON_FIRST_DATA_SECONDS;
    *session_ran = true;
    const int64_t started_ms = platform_monotonic_ms();
    int status = run_server_session(client.in_fd, client.out_fd, start.words, options);
    // The session is over: its places are free for the next client even
    // before this process has sent its last bytes and gone.
    release_own_places();
    daemon_log("push from %s%s%s to module %s: %d files, %lld bytes received, %.2f s, status %d",
               client.address.c_str(), start.user.empty() ? "" : " user ",
               log_safe(start.user).c_str(), m.name.c_str(), transfer_stats.transferred_count,
               static_cast<long long>(transfer_stats.bytes_read),
               static_cast<double>(platform_monotonic_ms() - started_ms) / 1000.0, status);
    return status;
}

namespace {

struct daemon_args {
    std::string config_file = DEFAULT_CONFIG_FILE;
    std::string address;
    int port = -1;
    bool address_given = false;
    bool detach = true;
    bool server = false;
    bool daemon = false;
    bool dot = false;
};

[[noreturn]] void usage_error(const char* format, const char* word) {
    msg_printf(MSG_ERROR, format, word);
    fatal(EXIT_USAGE, "daemon", __LINE__);
}

// Reads the daemon's own options; the value of --opt may follow as the next
// word or after "=".
daemon_args parse_daemon_args(int argc, char** argv) {
    daemon_args a;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        auto value = [&](const char* name) -> const char* {
            size_t n = strlen(name);
            if (w.size() > n && w.compare(0, n, name) == 0 && w[n] == '=') return argv[i] + n + 1;
            if (w == name) {
                if (i + 1 >= argc) usage_error("dorva: option %s needs a value\n", name);
                return argv[++i];
            }
            return nullptr;
        };
        const char* v;
        if (w == "--daemon")
            a.daemon = true;
        else if (w == "--server")
            a.server = true;
        else if (w == "." && a.server)
            a.dot = true;
        else if (w == "--no-detach")
            a.detach = false;
        else if ((v = value("--config")))
            a.config_file = v;
        else if ((v = value("--address"))) {
            a.address = v;
            a.address_given = true;
        } else if ((v = value("--port"))) {
            char* end = nullptr;
            long p = strtol(v, &end, 10);
            if (!*v || *end || p < 0 || p > 65535) usage_error("dorva: invalid port \"%s\"\n", v);
            a.port = static_cast<int>(p);
        } else {
            usage_error("dorva: unknown daemon option \"%s\"\n", argv[i]);
        }
    }
    return a;
}

// Reads the configuration and, for the listener, checks what can only be
// checked on this machine: every module's secrets file must pass the
// login's checks now, not at the first login. (Over a remote shell the
// user of the shell may not be able to read every module's file, and only
// the module asked for matters.)
bool load_checked_config(const std::string& file, daemon_config* config, std::string* error,
                         bool check_secrets = true) {
    if (!load_daemon_config(file, config, error)) return false;
    if (!check_secrets) return true;
    for (const daemon_module& m : config->modules) {
        if (m.secrets_file.empty()) continue;
        std::string why;
        if (!check_secrets_file(m.secrets_file, &why)) {
            *error = file + ":" + std::to_string(m.line) + ": module " + m.name + ": " + why;
            return false;
        }
    }
    // A root daemon's logins run as a user of their own, which must exist.
    login_identity login;
    if (geteuid() == 0 && !resolve_login_user(*config, &login, error)) {
        *error = file + ": " + *error;
        return false;
    }
    return true;
}

daemon_config load_config_or_die(const std::string& file, bool check_secrets) {
    daemon_config config;
    std::string error;
    if (!load_checked_config(file, &config, &error, check_secrets)) {
        msg_printf(MSG_ERROR, "dorva: %s\n", error.c_str());
        fatal(EXIT_USAGE, "daemon", __LINE__);
    }
    return config;
}

unique_fd open_log_file(const std::string& path) {
    return unique_fd(
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
}

unique_fd open_log(const daemon_config& config) {
    if (config.log_file.empty()) return unique_fd();
    unique_fd fd = open_log_file(config.log_file);
    if (!fd.valid()) {
        msg_printf(MSG_ERROR, "dorva: cannot open log file %s: %s\n", config.log_file.c_str(),
                   strerror(errno));
        fatal(EXIT_FILE_IO, "daemon", __LINE__);
    }
    return fd;
}

// One generation of the place counters. A reload gets tables of its own,
// sized for its modules and bound; the sessions started before keep theirs
// until they end.
struct counter_table {
    module_counters* counters = nullptr;
    size_t bytes = 0;
};

counter_table make_counters(int modules, int slots, address_table* addresses) {
    size_t bytes = sizeof(module_counters) +
                   sizeof(std::atomic<int>) * static_cast<size_t>(modules) +
                   sizeof(module_counters::slot) * static_cast<size_t>(slots);
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) fail_out_of_memory("daemon counters");
    auto* c = new (mem) module_counters;
    auto* counts = reinterpret_cast<std::atomic<int>*>(c + 1);
    for (int i = 0; i < modules; ++i) new (&counts[i]) std::atomic<int>(0);
    auto* s = reinterpret_cast<module_counters::slot*>(counts + modules);
    for (int i = 0; i < slots; ++i) {
        new (&s[i].pid) std::atomic<int>(0);
        new (&s[i].module) std::atomic<int>(-1);
        new (&s[i].held) std::atomic<int>(0);
        new (&s[i].address) std::atomic<int>(-1);
    }
    c->counts = counts;
    c->slots = s;
    c->addresses = addresses;
    c->module_count = modules;
    c->slot_count = slots;
    return {c, bytes};
}

// Everything the listener keeps between connections.
struct listener {
    daemon_args args;
    daemon_config config;     // in force for new connections
    std::string config_path;  // the file, absolute, for a reload
    std::string address;      // listened on; empty: every local address
    unique_fd listen_fd;
    unique_fd log_fd;            // the log file; none: no file
    std::string pid_file;        // written at start, removed at the end; empty: none
    unique_fd pid_fd;            // the pid file, locked while the daemon runs
    fd_pair session_log_pipe;    // connection processes' log lines, whole lines
    char session_log_buf[8192];  // their lines, the last maybe in part
    size_t session_log_len = 0;
    std::vector<counter_table> tables;    // the last one serves new connections
    std::map<int, std::string> children;  // pid -> client address
    address_table* addresses = nullptr;   // shared by every generation of counters
};

// Signals only set these and wake the listener through the pipe; the
// listener acts on them between connections.
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t reload_wanted = 0;

// SIGCHLD and the signals above wake the listener through this pipe, so that
// a connection process that ended is reaped, and its places freed, at once.
fd_pair child_pipe;

void wake_listener() {
    int saved = errno;
    char c = 0;
    ssize_t w = write(child_pipe.second.get(), &c, 1);
    (void)w;
    errno = saved;
}

void on_child_ended(int) {
    wake_listener();
}

void on_stop(int sig) {
    stop_signal = sig;
    wake_listener();
}

void on_hangup(int) {
    reload_wanted = 1;
    wake_listener();
}

constexpr int LISTENER_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

void handle_signal(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(sig, &sa, nullptr);
}

void watch_children() {
    int fds[2];
    if (platform_pipe(fds) != 0) {
        msg_printf(MSG_ERROR, "dorva: cannot make a pipe: %s\n", strerror(errno));
        fatal(EXIT_IPC, "daemon", __LINE__);
    }
    child_pipe = fd_pair(fds);
    if (socket_set_nonblocking(child_pipe.first.get()) != 0 ||
        socket_set_nonblocking(child_pipe.second.get()) != 0) {
        msg_printf(MSG_ERROR, "dorva: cannot make a pipe: %s\n", strerror(errno));
        fatal(EXIT_IPC, "daemon", __LINE__);
    }
    handle_signal(SIGCHLD, on_child_ended);
    handle_signal(SIGTERM, on_stop);
    handle_signal(SIGINT, on_stop);
    handle_signal(SIGHUP, on_hangup);
}

// Held back from just before a fork until the new process has put the
// signals back to their defaults, so that none lands in the listener's
// handlers inside a connection process.
void block_listener_signals(sigset_t* previous) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : LISTENER_SIGNALS) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, previous);
}

// In a new connection process: the listener's watch is not its business.
void stop_watching_children(const sigset_t& previous) {
    signal(SIGCHLD, SIG_DFL);
    for (int sig : LISTENER_SIGNALS) signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    child_pipe.first.reset();
    child_pipe.second.reset();
}

// Reaps every ended connection process and gives back what it still held.
void reap_children(listener& l) {
    char drain[64];
    while (platform_read(child_pipe.first.get(), drain) > 0) {
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
        for (const counter_table& t : l.tables) {
            module_counters* counters = t.counters;
            for (int i = 0; i < counters->slot_count; ++i) {
                if (counters->slots[i].pid.load() != done) continue;
                release_connection_places(counters, i);
                counters->slots[i].pid.store(0);
            }
        }
        auto it = l.children.find(done);
        if (it == l.children.end()) continue;
        if (WIFSIGNALED(status)) {
            daemon_log("connection process %d for %s ended by signal %d", static_cast<int>(done),
                       it->second.c_str(), WTERMSIG(status));
        } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            daemon_log("connection process %d for %s ended with status %d", static_cast<int>(done),
                       it->second.c_str(), WEXITSTATUS(status));
        }
        l.children.erase(it);
    }
    // Tables of earlier configurations go once their last session has.
    for (size_t i = 0; i + 1 < l.tables.size();) {
        const module_counters* c = l.tables[i].counters;
        bool used = false;
        for (int k = 0; k < c->slot_count; ++k) used |= c->slots[k].pid.load() != 0;
        if (used) {
            ++i;
            continue;
        }
        munmap(l.tables[i].counters, l.tables[i].bytes);
        l.tables.erase(l.tables.begin() + static_cast<long>(i));
    }
}

// Sessions holding a place of "max connections" now, under any configuration.
int places_held(const listener& l) {
    int n = 0;
    for (const counter_table& t : l.tables)
        for (int i = 0; i < t.counters->slot_count; ++i) n += t.counters->slots[i].held.load() != 0;
    return n;
}

}  // namespace

bool resolve_listen_address(const std::string& host, std::vector<std::string>* addresses,
                            std::string* error) {
    addresses->clear();
    if (host.empty()) return true;
    // A bracketed IPv6 literal, as in URLs, names the address inside.
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        *error = "cannot resolve address \"" + host + "\": " + gai_strerror(rc);
        return false;
    }
    // IPv4 addresses first, then IPv6 ones, each once: a name such as
    // localhost listens where IPv4-only clients can reach it.
    for (int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* a = found; a; a = a->ai_next) {
            if (a->ai_family != family) continue;
            char text[CLIENT_ADDRESS_SIZE] = "";
            client_address_text(a->ai_addr, text, sizeof text);
            if (!*text) continue;
            bool seen = false;
            for (const std::string& s : *addresses) seen |= s == text;
            if (!seen) addresses->push_back(text);
        }
    }
    freeaddrinfo(found);
    if (addresses->empty()) {
        *error = "cannot resolve address \"" + host + "\": no address";
        return false;
    }
    return true;
}

namespace {

// The address to listen on, from --address or the file: a host name is
// looked up, and its first address taken.
std::string listen_address_or_die(const daemon_args& args, const daemon_config& config) {
    const std::string& host = args.address_given ? args.address : config.address;
    std::vector<std::string> addresses;
    std::string error;
    if (!resolve_listen_address(host, &addresses, &error)) {
        msg_printf(MSG_ERROR, "dorva: %s\n", error.c_str());
        fatal(EXIT_SOCKET_IO, "daemon", __LINE__);
    }
    return addresses.empty() ? std::string() : addresses.front();
}

// The listening socket; *bound is the port it got.
unique_fd open_listening_socket(const std::string& address, int port, int* bound) {
    unique_fd fd = open_listener(address, port, 64, bound);
    if (!fd.valid()) {
        msg_printf(MSG_ERROR, "dorva: cannot listen on %s port %d: %s\n",
                   address.empty() ? "*" : address.c_str(), port,
                   platform_error_text(socket_last_error()));
        fatal(EXIT_SOCKET_IO, "daemon", __LINE__);
    }
    return fd;
}

// The descriptor log lines are written to: the log file, standard error
// in the foreground, none otherwise (syslog, or nowhere).
int log_target(const listener& l) {
    return l.log_fd.valid() ? l.log_fd.get() : (l.args.detach ? -1 : 2);
}

// Where log lines go: syslog, the log file, standard error in the
// foreground, nowhere otherwise.
void direct_log(const listener& l) {
    set_daemon_log_syslog(l.config.syslog_facility);
    set_daemon_log_fd(log_target(l));
}

// Sealed sessions hold no descriptor of the log: their lines come
// through one pipe, each in a single write of less than PIPE_BUF bytes (so
// lines of different processes never mix), and the listener writes them
// out. A full pipe drops a line rather than stop a session.
void make_session_log_pipe(listener& l) {
    int fds[2];
    if (platform_pipe(fds) != 0) {
        msg_printf(MSG_ERROR, "dorva: cannot make a pipe: %s\n", strerror(errno));
        fatal(EXIT_IPC, "daemon", __LINE__);
    }
    l.session_log_pipe = fd_pair(fds);
    if (socket_set_nonblocking(l.session_log_pipe.first.get()) != 0 ||
        socket_set_nonblocking(l.session_log_pipe.second.get()) != 0) {
        msg_printf(MSG_ERROR, "dorva: cannot make a pipe: %s\n", strerror(errno));
        fatal(EXIT_IPC, "daemon", __LINE__);
    }
}

// Writes out lines of the connection processes: as they are to the log's
// descriptor; to syslog, which stamps lines itself, each without its
// leading "[PID] " when there is one.
void write_session_lines(const listener& l, std::string_view lines) {
    const char* const data = lines.data();
    const size_t len = lines.size();
    const int fd = log_target(l);
    for (size_t off = 0; fd >= 0 && off < len;) {
        ssize_t n = platform_write(fd, {data + off, static_cast<size_t>(len - off)});
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
    if (fd >= 0) return;
    for (const char* at = data; at < data + len;) {
        const char* nl = static_cast<const char*>(memchr(at, '\n', data + len - at));
        const char* line_end = nl ? nl : data + len;
        const char* tag = static_cast<const char*>(memmem(at, line_end - at, "] ", 2));
        const char* text = tag ? tag + 2 : at;
        daemon_log("%.*s", static_cast<int>(line_end - text), text);
        at = line_end + 1;
    }
}

// Writes out the whole lines the connection processes sent so far, from a
// buffer of the listener's own (a line too long for it comes out in
// pieces). Nothing is allocated: this runs for every line of every session.
void relay_session_log(listener& l) {
    for (;;) {
        char* buf = l.session_log_buf;
        const size_t room = sizeof l.session_log_buf - l.session_log_len;
        ssize_t n = platform_read(l.session_log_pipe.first.get(),
                                  {buf + l.session_log_len, static_cast<size_t>(room)});
        if (n <= 0) return;
        l.session_log_len += static_cast<size_t>(n);
        size_t end = l.session_log_len;
        while (end > 0 && buf[end - 1] != '\n') --end;
        if (end == 0) {
            if (l.session_log_len < sizeof l.session_log_buf) continue;
            end = l.session_log_len;
        }
        write_session_lines(l, std::string_view(buf, end));
        memmove(buf, buf + end, l.session_log_len - end);
        l.session_log_len -= end;
    }
}

void detach_from_starter() {
    // Start-up errors have been reported; from here on only the log speaks.
    pid_t pid = fork();
    if (pid < 0) {
        msg_printf(MSG_ERROR, "dorva: cannot detach: %s\n", strerror(errno));
        fatal(EXIT_IPC, "daemon", __LINE__);
    }
    if (pid > 0) exit_without_cleanup(EXIT_OK);
    setsid();
    if (chdir("/") != 0) daemon_log("cannot change to /: %s", strerror(errno));
    // The starter's descriptors must not stay open, or whoever reads
    // its output would wait for the daemon to end. Without a log file a
    // detached daemon logs nothing.
    unique_fd null_fd(open("/dev/null", O_RDWR));
    if (null_fd.valid()) {
        dup2(null_fd.get(), 0);
        dup2(null_fd.get(), 1);
        dup2(null_fd.get(), 2);
        // One of the three standard descriptors it now is stays open.
        if (null_fd.get() <= 2) null_fd.release();
    }
}

// The pid file is opened without following a link and locked before
// anything in it changes: a second daemon with the same file refuses to
// start and leaves the first one's number alone. The lock (flock, which
// belongs to the open file and so survives the detaching fork) lasts as
// long as the listener; connection processes close their copy.
void lock_pid_file(listener& l) {
    const std::string& path = l.config.pid_file;
    if (path.empty()) return;
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) {
        msg_printf(MSG_ERROR, "dorva: cannot open pid file %s: %s\n", path.c_str(),
                   strerror(errno));
        fatal(EXIT_FILE_IO, "daemon", __LINE__);
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        char text[32] = "";
        ssize_t n = pread(fd.get(), text, sizeof text - 1, 0);
        long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
        if (err == EWOULDBLOCK && pid > 0)
            msg_printf(MSG_ERROR, "dorva: another daemon (pid %ld) holds %s\n", pid, path.c_str());
        else if (err == EWOULDBLOCK)
            msg_printf(MSG_ERROR, "dorva: another daemon holds %s\n", path.c_str());
        else
            msg_printf(MSG_ERROR, "dorva: cannot lock pid file %s: %s\n", path.c_str(),
                       strerror(err));
        fatal(EXIT_FILE_IO, "daemon", __LINE__);
    }
    l.pid_fd = std::move(fd);
}

// Once detached: the listener's own number, in place of what was there.
void write_pid_file(listener& l) {
    if (!l.pid_fd.valid()) return;
    std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(l.pid_fd.get(), 0) != 0 ||
        pwrite(l.pid_fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        daemon_log("cannot write pid file %s: %s", l.config.pid_file.c_str(), strerror(errno));
    l.pid_file = l.config.pid_file;
}

// Runs in the new connection process; never returns.
[[noreturn]] void run_connection_process(listener& l, const daemon_client& client, int slot,
                                         const sigset_t& signals) {
    l.listen_fd.reset();
    stop_watching_children(signals);
    // Nothing of the listener's files stays open in a session: the log
    // goes when the session is sealed (syslog keeps the socket it opened
    // before), the pid file at once.
    l.pid_fd.reset();
    l.session_log_pipe.first.reset();
    connection_log_piped = log_target(l) >= 0;
    connection_log_file = std::move(l.log_fd);
    connection_log_pipe = std::move(l.session_log_pipe.second);
    own_counters = *l.tables.back().counters;
    own_counters.my_slot = slot;
    // Every way out gives the places back before the connection closes.
    exit_counters = &own_counters;
    set_exit_release_hook(release_own_places);
    bool session_ran = false;
    int rc = serve_daemon_client(l.config, client, &own_counters, &session_ran);
    // A connection process must not return into the listener's caller.
    // After a session the exit routine flushes what is still owed to the
    // client, as in server mode.
    if (session_ran) fatal(rc, "daemon", __LINE__);
    exit_without_cleanup(rc);
}

// Takes one waiting connection and hands it to a connection process.
void accept_client(listener& l) {
    char peer[CLIENT_ADDRESS_SIZE] = "";
    // Closed on every way out of here; the connection process has its copy.
    unique_fd fd = ::accept_client(l.listen_fd.get(), peer, sizeof peer);
    if (!fd.valid()) return;
    // A process that ended while this client connected must not count.
    reap_children(l);
    module_counters* counters = l.tables.back().counters;
    const int max_connections = l.config.max_connections;
    host_address host;
    if (!parse_host_address(peer, &host)) {
        daemon_log("dropped connection: no address for the client");
        return;
    }
    // One address holds at most its share, whatever state its connections
    // are in; it is told so at once, like a client past every place.
    const int record = take_address_connection(l.addresses, peer, l.config.max_per_address);
    if (record < 0) {
        daemon_log("dropped connection from %s: max connections per address (%d) reached", peer,
                   l.config.max_per_address);
        refuse_at_once(fd.get(), "max connections per address (" +
                                     std::to_string(l.config.max_per_address) + ") reached");
        return;
    }
    int slot = 0;
    while (slot < counters->slot_count && counters->slots[slot].pid.load() != 0) ++slot;
    if (static_cast<int>(l.children.size()) >= counters->slot_count ||
        slot == counters->slot_count) {
        release_address_connection(l.addresses, record);
        daemon_log("dropped connection from %s: too many connections", peer);
        refuse_at_once(fd.get(),
                       "max connections (" + std::to_string(max_connections) + ") reached");
        return;
    }
    daemon_client client;
    client.in_fd = fd.get();
    client.out_fd = fd.get();
    client.address = peer;
    client.host = host;
    client.over_capacity = places_held(l) >= max_connections;
    counters->slots[slot].pid.store(-1);  // taken until the pid is known
    counters->slots[slot].held.store(client.over_capacity ? 0 : 1);
    counters->slots[slot].address.store(record);
    sigset_t signals;
    block_listener_signals(&signals);
    pid_t pid = fork();
    if (pid == 0) run_connection_process(l, client, slot, signals);
    sigprocmask(SIG_SETMASK, &signals, nullptr);
    if (pid < 0) {
        daemon_log("cannot fork for %s: %s", peer, strerror(errno));
        release_connection_places(counters, slot);
        counters->slots[slot].pid.store(0);
        return;
    }
    counters->slots[slot].pid.store(pid);
    l.children[pid] = peer;
}

// A module whose directory is not there serves nothing until it is made:
// the log says so at start and at each reload, not first at a client's push.
void warn_missing_module_paths(const daemon_config& config) {
    for (const daemon_module& m : config.modules) {
        struct stat st;
        if (stat(m.path.c_str(), &st) != 0)
            daemon_log("warning: module %s: path %s: %s", m.name.c_str(), m.path.c_str(),
                       strerror(errno));
        else if (!S_ISDIR(st.st_mode))
            daemon_log("warning: module %s: path %s is not a directory", m.name.c_str(),
                       m.path.c_str());
    }
}

// SIGHUP: the log file is opened afresh (it may have been rotated away) and
// the configuration read again for the connections to come. A file that
// cannot be used leaves the one in force, and the log says why.
void reload(listener& l) {
    reload_wanted = 0;
    daemon_config fresh;
    std::string error;
    bool ok = load_checked_config(l.config_path, &fresh, &error);
    const daemon_config& wanted = ok ? fresh : l.config;
    unique_fd fd = wanted.log_file.empty() ? unique_fd() : open_log_file(wanted.log_file);
    const int open_errno = errno;
    if (!wanted.log_file.empty() && !fd.valid()) {
        daemon_log("cannot open log file %s: %s; the configuration in force stays",
                   wanted.log_file.c_str(), strerror(open_errno));
        return;
    }
    l.log_fd = std::move(fd);
    if (!ok) {
        direct_log(l);
        daemon_log("reload refused: %s; the configuration in force stays", error.c_str());
        return;
    }
    const bool moved = (l.args.port < 0 && fresh.port != l.config.port) ||
                       (!l.args.address_given && fresh.address != l.config.address);
    l.config = std::move(fresh);
    direct_log(l);
    l.tables.push_back(make_counters(static_cast<int>(l.config.modules.size()),
                                     l.config.max_connections + REFUSAL_EXTRA, l.addresses));
    daemon_log("configuration reloaded from %s", l.config_path.c_str());
    if (moved) daemon_log("a new address or port takes effect at the next start");
    for (const std::string& w : daemon_config_warnings(l.config))
        daemon_log("warning: %s", w.c_str());
    warn_missing_module_paths(l.config);
}

// Waits until every connection process has ended or the time is up.
void wait_for_children(listener& l, int ms) {
    int64_t end = platform_monotonic_ms() + ms;
    for (;;) {
        reap_children(l);
        relay_session_log(l);
        int64_t left = end - platform_monotonic_ms();
        if (l.children.empty() || left <= 0) return;
        pollfd p = {child_pipe.first.get(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left < 500 ? left : 500));
    }
}

void signal_children(const listener& l, int sig) {
    for (const auto& [pid, address] : l.children) kill(pid, sig);
}

// SIGTERM or SIGINT: no new connections; the sessions running get a bounded
// time to end, and are then ended.
int shut_down(listener& l) {
    l.listen_fd.reset();
    daemon_log("exiting on signal %d", static_cast<int>(stop_signal));
    if (!l.children.empty()) {
        daemon_log("waiting up to %d s for %zu running connections", SHUTDOWN_GRACE_SECONDS,
                   l.children.size());
        wait_for_children(l, SHUTDOWN_GRACE_SECONDS * 1000);
    }
    if (!l.children.empty()) {
        daemon_log("ending %zu connections still running", l.children.size());
        signal_children(l, SIGTERM);
        wait_for_children(l, SHUTDOWN_KILL_SECONDS * 1000);
    }
    if (!l.children.empty()) {
        signal_children(l, SIGKILL);
        wait_for_children(l, SHUTDOWN_KILL_SECONDS * 1000);
    }
    if (!l.pid_file.empty() && unlink(l.pid_file.c_str()) != 0)
        daemon_log("cannot remove pid file %s: %s", l.pid_file.c_str(), strerror(errno));
    return EXIT_OK;
}

// The accept loop; returns the exit status once a signal stopped it.
int serve_connections(listener& l) {
    for (;;) {
        reap_children(l);
        if (stop_signal) return shut_down(l);
        if (reload_wanted) reload(l);

        pollfd p[3] = {{l.listen_fd.get(), POLLIN, 0},
                       {child_pipe.first.get(), POLLIN, 0},
                       {l.session_log_pipe.first.get(), POLLIN, 0}};
        int pr = poll(p, 3, 500);
        if (pr <= 0) continue;
        if (p[2].revents & POLLIN) relay_session_log(l);
        if (stop_signal) continue;
        if (p[0].revents & POLLIN) accept_client(l);
    }
}

}  // namespace

int daemon_main(int argc, char** argv) {
    platform_startup();
    listener l;
    l.args = parse_daemon_args(argc, argv);
    // SIGHUP reads the file again, after the detached daemon moved to "/".
    l.config_path = l.args.config_file;
    char cwd[PATH_MAX];
    if (l.config_path[0] != '/' && getcwd(cwd, sizeof cwd))
        l.config_path = std::string(cwd) + "/" + l.config_path;
    l.config = load_config_or_die(l.args.config_file, true);
    const int port = l.args.port >= 0 ? l.args.port : l.config.port;
    l.address = listen_address_or_die(l.args, l.config);
    l.log_fd = open_log(l.config);
    // Start-up messages still reach the starter's standard error.
    set_daemon_log_fd(l.log_fd.valid() ? l.log_fd.get() : 2);
    set_daemon_log_syslog(l.config.syslog_facility);
    for (const std::string& w : daemon_config_warnings(l.config))
        daemon_log("warning: %s", w.c_str());
    warn_missing_module_paths(l.config);

    int bound = 0;
    lock_pid_file(l);
    l.listen_fd = open_listening_socket(l.address, port, &bound);
    if (l.args.detach) detach_from_starter();
    direct_log(l);
    // From here a stop signal is seen by the accept loop, which removes the
    // pid file.
    watch_children();
    l.addresses = make_address_table();
    make_session_log_pipe(l);
    l.tables.push_back(make_counters(static_cast<int>(l.config.modules.size()),
                                     l.config.max_connections + REFUSAL_EXTRA, l.addresses));
    write_pid_file(l);
    daemon_log("dorva daemon listening on %s port %d", l.address.empty() ? "*" : l.address.c_str(),
               bound);
    return serve_connections(l);
}

int daemon_over_stdio(int argc, char** argv) {
    platform_startup();
    daemon_args args = parse_daemon_args(argc, argv);
    if (!args.server || !args.daemon || !args.dot || args.port >= 0 || args.address_given ||
        !args.detach) {
        msg_printf(MSG_ERROR, "dorva: expected \"--server --daemon .\" (and at most --config)\n");
        fatal(EXIT_USAGE, "daemon", __LINE__);
    }
    daemon_config config = load_config_or_die(args.config_file, false);
    // Standard error belongs to the remote shell's user; only a log file
    // or syslog gets the connection log.
    // There is no listener to log through: the log file stays open, and it
    // was opened with the rights of the user who logged in.
    connection_log_file = open_log(config);
    set_daemon_log_fd(connection_log_file.get());
    set_daemon_log_syslog(config.syslog_facility);
    // The stream layer speaks to sockets; the relay turns the shell's pipes
    // into a socket pair before the first line is read.
    stdio_relay_fds fds = start_stdio_relay(0, 1);
    daemon_client client;
    client.in_fd = fds.in_fd;
    client.out_fd = fds.out_fd;
    const char* ssh = getenv("SSH_CONNECTION");
    client.address = ssh && *ssh ? std::string(ssh, strcspn(ssh, " ")) : "remote shell";
    bool session_ran = false;
    int rc = serve_daemon_client(config, client, nullptr, &session_ran);
    if (session_ran) return rc;
    // A refusal: the client has printed the daemon's own line; nothing more
    // is said on the shell's standard error.
    drain_stdio_relay();
    exit_without_cleanup(rc);
}
