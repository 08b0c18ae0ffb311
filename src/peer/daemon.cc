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
// connection never leaks a place. Failed logins are
// reported back through the exit status, and the listener makes later
// connections from the same address wait longer before their answer.
#include "peer/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>

#include "driver/log.h"
#include "driver/util.h"
#include "peer/daemon_auth.h"
#include "peer/daemon_privilege.h"
#include "peer/daemon_start.h"
#include "peer/listener.h"
#include "peer/server.h"
#include "peer/stdio_relay.h"
#include "protocol/compat.h"
#include "transport/clientserver.h"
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
void refuse_at_once(int fd, int max_connections) {
    const std::string text = "@ERROR: max connections (" + std::to_string(max_connections) +
                             ") reached -- try again later\n";
    ssize_t w = platform_write(fd, text.data(), text.size());
    (void)w;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[512];
    while (platform_read(fd, buf, sizeof buf) > 0) {
    }
    shutdown(fd, SHUT_WR);
}
// Failed logins older than this are forgotten.
constexpr int FAILURE_MEMORY_SECONDS = 600;

// A connection process's own view of the shared counters: the tables are
// shared, but which slot is its own is not (a later fork must not change it).
module_counters own_counters;
// The counters of this connection process, for its way out.
module_counters* exit_counters = nullptr;

void release_own_places() {
    if (exit_counters) release_connection_places(exit_counters, exit_counters->my_slot);
}

}  // namespace

int serve_daemon_client(const daemon_config& config, const daemon_client& client,
                        module_counters* counters, bool* session_ran) {
    *session_ran = false;
    daemon_log("connect from %s", client.address.c_str());
    // The session's user and root are settled before any file is touched,
    // and while the client can still be told why they could not be had.
    session_identity id;
    daemon_client entering = client;
    entering.enter_module = [&id](const daemon_module& m, std::string* reason) {
        if (!resolve_session_identity(m, geteuid(), getegid(), &id, reason) ||
            !enter_session_identity(m, id, reason))
            return false;
        daemon_log("module %s: session runs as user %s (uid %u, gid %u)%s", m.name.c_str(),
                   id.user.c_str(), static_cast<unsigned>(id.uid), static_cast<unsigned>(id.gid),
                   id.chroot ? " inside a chroot" : "");
        return true;
    };
    daemon_start start = daemon_line_exchange(config, entering, counters);
    switch (start.outcome) {
        case daemon_start::LISTED:
            return EXIT_OK;
        case daemon_start::AUTH_FAILED:
        case daemon_start::REFUSED:
        case daemon_start::BROKEN:
            return EXIT_PROTOCOL_START;
        case daemon_start::TRANSFER:
            break;
    }
    const daemon_module& m = *start.module;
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
    int status = run_server_session(client.in_fd, client.out_fd, start.words, options);
    // The session is over: its places are free for the next client even
    // before this process has sent its last bytes and gone.
    release_own_places();
    daemon_log("push from %s to module %s finished with status %d", client.address.c_str(),
               m.name.c_str(), status);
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

daemon_config load_config_or_die(const std::string& file) {
    daemon_config config;
    std::string error;
    if (!load_daemon_config(file, &config, &error)) {
        msg_printf(MSG_ERROR, "dorva: %s\n", error.c_str());
        fatal(EXIT_USAGE, "daemon", __LINE__);
    }
    return config;
}

int open_log(const daemon_config& config) {
    if (config.log_file.empty()) return -1;
    int fd = open(config.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        msg_printf(MSG_ERROR, "dorva: cannot open log file %s: %s\n", config.log_file.c_str(),
                   strerror(errno));
        fatal(EXIT_FILE_IO, "daemon", __LINE__);
    }
    return fd;
}

module_counters* make_counters(int modules, int slots) {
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
    }
    c->counts = counts;
    c->slots = s;
    c->module_count = modules;
    c->slot_count = slots;
    return c;
}

struct failure_record {
    int count = 0;
    int64_t last_ms = 0;
};

// SIGCHLD wakes the listener through this pipe, so that a connection
// process that ended is reaped, and its places freed, at once.
int child_pipe[2] = {-1, -1};

void on_child_ended(int) {
    int saved = errno;
    char c = 0;
    ssize_t w = write(child_pipe[1], &c, 1);
    (void)w;
    errno = saved;
}

void watch_children() {
    if (platform_pipe(child_pipe) != 0 || socket_set_nonblocking(child_pipe[0]) != 0 ||
        socket_set_nonblocking(child_pipe[1]) != 0) {
        msg_printf(MSG_ERROR, "dorva: cannot make a pipe: %s\n", strerror(errno));
        fatal(EXIT_IPC, "daemon", __LINE__);
    }
    struct sigaction sa {};
    sa.sa_handler = on_child_ended;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
}

// In a new connection process: the listener's watch is not its business.
void stop_watching_children() {
    signal(SIGCHLD, SIG_DFL);
    platform_close(child_pipe[0]);
    platform_close(child_pipe[1]);
}

// Reaps every ended connection process and gives back what it still held.
void reap_children(module_counters* counters, std::map<int, std::string>& children) {
    char drain[64];
    while (platform_read(child_pipe[0], drain, sizeof drain) > 0) {
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
        for (int i = 0; i < counters->slot_count; ++i) {
            if (counters->slots[i].pid.load() != done) continue;
            release_connection_places(counters, i);
            counters->slots[i].pid.store(0);
        }
        auto it = children.find(done);
        if (it == children.end()) continue;
        if (WIFSIGNALED(status)) {
            daemon_log("connection process %d for %s ended by signal %d", static_cast<int>(done),
                       it->second.c_str(), WTERMSIG(status));
        } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            daemon_log("connection process %d for %s ended with status %d",
                       static_cast<int>(done), it->second.c_str(), WEXITSTATUS(status));
        }
        children.erase(it);
    }
}

// Sessions holding a place of "max connections" now.
int places_held(const module_counters* counters) {
    int n = 0;
    for (int i = 0; i < counters->slot_count; ++i) n += counters->slots[i].held.load() != 0;
    return n;
}

}  // namespace

int daemon_main(int argc, char** argv) {
    platform_startup();
    daemon_args args = parse_daemon_args(argc, argv);
    daemon_config config = load_config_or_die(args.config_file);
    int port = args.port >= 0 ? args.port : config.port;
    std::string address = args.address_given ? args.address : config.address;
    int file_log = open_log(config);
    set_daemon_log_fd(file_log >= 0 ? file_log : 2);
    for (const std::string& w : daemon_config_warnings(config))
        daemon_log("warning: %s", w.c_str());

    int bound = 0;
    unique_fd listener = open_listener(address, port, 64, &bound);
    const int listen_fd = listener.get();
    if (listen_fd < 0) {
        msg_printf(MSG_ERROR, "dorva: cannot listen on %s port %d: %s\n",
                   address.empty() ? "*" : address.c_str(), port,
                   platform_error_text(socket_last_error()));
        fatal(EXIT_SOCKET_IO, "daemon", __LINE__);
    }
    if (args.detach) {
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
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (null_fd > 2) close(null_fd);
        }
        if (file_log < 0) set_daemon_log_fd(-1);
    }
    if (!config.pid_file.empty()) {
        int fd = open(config.pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string text = std::to_string(getpid()) + "\n";
        if (fd < 0 || !send_text(fd, text))
            daemon_log("cannot write pid file %s: %s", config.pid_file.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
    }
    daemon_log("dorva daemon listening on %s port %d", address.empty() ? "*" : address.c_str(),
               bound);

    int slots = config.max_connections + REFUSAL_EXTRA;
    module_counters* counters = make_counters(static_cast<int>(config.modules.size()), slots);
    std::map<int, std::string> children;  // pid -> client address
    std::map<std::string, failure_record> failures;
    // Connection processes write the address of a failed login here.
    int failure_pipe[2];
    if (platform_pipe(failure_pipe) != 0 || socket_set_nonblocking(failure_pipe[0]) != 0) {
        msg_printf(MSG_ERROR, "dorva: cannot make a pipe: %s\n", strerror(errno));
        fatal(EXIT_IPC, "daemon", __LINE__);
    }
    std::string failure_text;
    watch_children();
    for (;;) {
        reap_children(counters, children);

        pollfd p[3] = {
            {failure_pipe[0], POLLIN, 0}, {listen_fd, POLLIN, 0}, {child_pipe[0], POLLIN, 0}};
        int pr = poll(p, 3, 500);
        if (pr <= 0) continue;
        // Failures first: one reported before a client's next connection
        // must count for that connection.
        if (p[0].revents & POLLIN) {
            char buf[4096];
            ssize_t n = platform_read(failure_pipe[0], buf, sizeof buf);
            if (n > 0) failure_text.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = failure_text.find('\n')) != std::string::npos) {
                failure_record& f = failures[failure_text.substr(0, nl)];
                ++f.count;
                f.last_ms = platform_monotonic_ms();
                failure_text.erase(0, nl + 1);
            }
        }
        if (!(p[1].revents & POLLIN)) continue;
        char peer[CLIENT_ADDRESS_SIZE] = "";
        int fd = accept_client(listen_fd, peer, sizeof peer);
        if (fd < 0) continue;
        // A process that ended while this client connected must not count.
        reap_children(counters, children);
        host_address host;
        if (!parse_host_address(peer, &host)) {
            daemon_log("dropped connection: no address for the client");
            platform_close(fd);
            continue;
        }
        int active = static_cast<int>(children.size());
        if (active >= slots) {
            daemon_log("dropped connection from %s: too many connections", peer);
            refuse_at_once(fd, config.max_connections);
            platform_close(fd);
            continue;
        }
        int slot = 0;
        while (slot < slots && counters->slots[slot].pid.load() != 0) ++slot;
        if (slot == slots) {
            platform_close(fd);
            continue;
        }
        int64_t now = platform_monotonic_ms();
        for (auto it = failures.begin(); it != failures.end();) {
            if (now - it->second.last_ms > FAILURE_MEMORY_SECONDS * 1000LL)
                it = failures.erase(it);
            else
                ++it;
        }
        auto f = failures.find(peer);
        daemon_client client;
        client.in_fd = fd;
        client.out_fd = fd;
        client.address = peer;
        client.recent_failures = f == failures.end() ? 0 : f->second.count;
        client.host = host;
        client.over_capacity = places_held(counters) >= config.max_connections;
        client.failure_fd = failure_pipe[1];
        counters->slots[slot].pid.store(-1);  // taken until the pid is known
        counters->slots[slot].held.store(client.over_capacity ? 0 : 1);
        pid_t pid = fork();
        if (pid == 0) {
            platform_close(listen_fd);
            platform_close(failure_pipe[0]);
            stop_watching_children();
            own_counters = *counters;
            own_counters.my_slot = slot;
            // Every way out gives the places back before the connection closes.
            exit_counters = &own_counters;
            set_exit_release_hook(release_own_places);
            bool session_ran = false;
            int rc = serve_daemon_client(config, client, &own_counters, &session_ran);
            // A connection process must not return into the listener's
            // caller. After a session the exit routine flushes what is still
            // owed to the client, as in server mode.
            if (session_ran) fatal(rc, "daemon", __LINE__);
            exit_without_cleanup(rc);
        }
        platform_close(fd);
        if (pid < 0) {
            daemon_log("cannot fork for %s: %s", peer, strerror(errno));
            release_connection_places(counters, slot);
            counters->slots[slot].pid.store(0);
            continue;
        }
        counters->slots[slot].pid.store(pid);
        children[pid] = peer;
    }
}

int daemon_over_stdio(int argc, char** argv) {
    platform_startup();
    daemon_args args = parse_daemon_args(argc, argv);
    if (!args.server || !args.daemon || !args.dot || args.port >= 0 || args.address_given ||
        !args.detach) {
        msg_printf(MSG_ERROR, "dorva: expected \"--server --daemon .\" (and at most --config)\n");
        fatal(EXIT_USAGE, "daemon", __LINE__);
    }
    daemon_config config = load_config_or_die(args.config_file);
    // Standard error belongs to the remote shell's user; only a log file
    // gets the connection log.
    set_daemon_log_fd(open_log(config));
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
