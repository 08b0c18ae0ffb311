// The line exchange of the daemon, before the binary protocol begins.
//
// It reads one byte at a time, so that nothing of the binary protocol after
// the empty line is taken from the descriptor before the session reads it,
// and runs under one deadline, so a silent or trickling client cannot hold a
// connection process for long. Everything the client sends is bounded (line
// length, number of argument lines) and checked before use: the module must
// exist, the login must match, the path must lie in the module.
#include "daemon/daemon_session_start.h"

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "daemon/daemon_auth.h"
#include "protocol/clientserver.h"
#include "protocol/compat.h"
#include "transport/platform.h"

namespace {

int log_fd = -1;
bool log_to_syslog = false;

enum line_result { LINE_OK, LINE_CLOSED, LINE_TOO_LONG, LINE_TIMEOUT, LINE_BAD };

// One line up to its line feed (dropped, with every carriage return), read a
// byte at a time before deadline_ms.
line_result read_line(int fd, std::string* out, int64_t deadline_ms) {
    out->clear();
    for (;;) {
        int64_t left = deadline_ms - platform_monotonic_ms();
        if (left <= 0) return LINE_TIMEOUT;
        pollfd p{fd, POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) return LINE_CLOSED;
        if (pr == 0) return LINE_TIMEOUT;
        char c;
        ssize_t n = platform_read(fd, {&c, 1});
        if (n <= 0) return LINE_CLOSED;
        if (c == '\n') return LINE_OK;
        if (c == '\r') continue;
        if (c == '\0') return LINE_BAD;
        if (out->size() >= DAEMON_MAX_LINE - 1) return LINE_TOO_LONG;
        *out += c;
    }
}

const char* line_problem(line_result r) {
    switch (r) {
        case LINE_CLOSED:
            return "connection closed";
        case LINE_TOO_LONG:
            return "line too long";
        case LINE_TIMEOUT:
            return "timed out";
        case LINE_BAD:
            return "NUL byte in line";
        default:
            return "ok";
    }
}

bool acquire_module(module_counters* c, int index, int limit) {
    if (!c || index >= c->module_count || c->my_slot < 0) return true;
    c->slots[c->my_slot].module.store(index);
    int before = c->counts[index].fetch_add(1);
    if (limit > 0 && before >= limit) {
        c->counts[index].fetch_sub(1);
        c->slots[c->my_slot].module.store(-1);
        return false;
    }
    return true;
}

}  // namespace

void release_connection_places(module_counters* c, int slot) {
    if (!c || slot < 0 || slot >= c->slot_count) return;
    int m = c->slots[slot].module.exchange(-1);
    if (m >= 0 && m < c->module_count) c->counts[m].fetch_sub(1);
    c->slots[slot].held.store(0);
    release_address_connection(c->addresses, c->slots[slot].address.exchange(-1));
}

bool client_may_reach(const daemon_module& module, const daemon_client& client) {
    return !client.host || host_allowed(module.hosts_allow, module.hosts_deny, *client.host);
}

void daemon_log(const char* format, ...) {
    if (log_fd < 0 && !log_to_syslog) return;
    char buf[1200];
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    int len = static_cast<int>(strftime(buf, 64, "%Y/%m/%d %H:%M:%S", &tm));
    len += snprintf(buf + len, sizeof buf - static_cast<size_t>(len), " [%d] ",
                    static_cast<int>(getpid()));
    const int body = len;  // syslog adds its own time and process id
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf + len, sizeof buf - static_cast<size_t>(len) - 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    len += n;
    if (len > static_cast<int>(sizeof buf) - 2) len = static_cast<int>(sizeof buf) - 2;
    if (log_to_syslog) {
        buf[len] = '\0';
        syslog(LOG_INFO, "%s", buf + body);
        return;
    }
    buf[len++] = '\n';
    // One write per line keeps lines of concurrent processes whole.
    ssize_t w = platform_write(log_fd, {buf, static_cast<size_t>(len)});
    (void)w;
}

void set_daemon_log_fd(int fd) {
    log_fd = fd;
}

void set_daemon_log_syslog(int facility) {
    if (log_to_syslog) closelog();
    log_to_syslog = facility >= 0;
    // Connected at once: a session inside a chroot has no /dev/log to reach.
    if (log_to_syslog) openlog("dorva", LOG_PID | LOG_NDELAY, facility);
}

// A module's idle limit also bounds the session: a client asking for no
// limit or a longer one gets the module's.
void apply_module_timeout(std::vector<std::string>& words, int timeout) {
    if (timeout <= 0) return;
    std::string word = "--timeout=" + std::to_string(timeout);
    for (std::string& w : words) {
        if (w.rfind("--timeout=", 0) == 0) {
            int asked = atoi(w.c_str() + 10);
            if (asked <= 0 || asked > timeout) w = word;
            return;
        }
        if (w == ".") break;
    }
    size_t at = 0;
    while (at < words.size() && words[at].size() > 1 && words[at][0] == '-' && words[at][1] != '-')
        ++at;  // after the flag word and -B
    words.insert(words.begin() + static_cast<long>(at), word);
}

bool module_relative_path(const std::string& module, const std::string& word, std::string* out) {
    // No component may climb out of the module, whatever the session's own
    // checks make of the path later.
    for (size_t at = 0; at <= word.size();) {
        size_t slash = word.find('/', at);
        if (slash == std::string::npos) slash = word.size();
        if (word.compare(at, slash - at, "..") == 0) return false;
        at = slash + 1;
    }
    if (word == module) {
        *out = ".";
        return true;
    }
    if (word.size() > module.size() && word.compare(0, module.size(), module) == 0 &&
        word[module.size()] == '/') {
        std::string rest = word.substr(module.size() + 1);
        *out = rest.empty() ? "." : rest;
        return true;
    }
    return false;
}

namespace {

// One exchange in progress: the client, its deadline and what is decided.
struct exchange {
    const daemon_config& config;
    const daemon_client& client;
    module_counters* counters;
    int64_t deadline;
    daemon_start start;

    // Refused while the client still reads text lines: it is told why.
    bool refuse(const std::string& text, daemon_start::outcome_kind kind) {
        send_text(client.out_fd, "@ERROR: " + text + "\n");
        start.outcome = kind;
        return false;
    }
    // Refused after "@DORVAD: OK": the session tells the client, in a frame.
    bool refuse_late(const std::string& text) {
        start.refusal = text;
        start.outcome = daemon_start::REFUSED_LATE;
        return false;
    }
    bool broken(const char* what, line_result r) {
        daemon_log("connection from %s broken %s: %s", client.address.c_str(), what,
                   line_problem(r));
        start.outcome = daemon_start::BROKEN;
        return false;
    }
};

// The greetings both ways; settles the version both ends speak.
bool exchange_greetings(exchange& x) {
    if (!send_text(x.client.out_fd, "@DORVAD: " + std::to_string(PROTOCOL_VERSION) + "\n"))
        return x.broken("before the greeting", LINE_CLOSED);
    std::string line;
    line_result r = read_line(x.client.in_fd, &line, x.deadline);
    if (r != LINE_OK) return x.broken("in the greeting", r);
    int version = 0;
    if (sscanf(line.c_str(), "@DORVAD: %9d", &version) != 1 || version < MIN_PROTOCOL_VERSION) {
        daemon_log("refused %s: greeting \"%s\"", x.client.address.c_str(), log_safe(line).c_str());
        return x.refuse("protocol startup error", daemon_start::REFUSED);
    }
    x.start.protocol = version < PROTOCOL_VERSION ? version : PROTOCOL_VERSION;
    return true;
}

// Sends the list of the modules this client may reach.
void send_module_list(exchange& x) {
    std::string list;
    for (const daemon_module& m : x.config.modules) {
        if (!client_may_reach(m, x.client)) continue;  // not even named
        char buf[600];
        snprintf(buf, sizeof buf, "%-15s\t%s\n", m.name.c_str(), m.comment.c_str());
        list += buf;
    }
    list += "@DORVAD: EXIT\n";
    send_text(x.client.out_fd, list);
    daemon_log("module list sent to %s", x.client.address.c_str());
    x.start.outcome = daemon_start::LISTED;
}

// The module line: the list, or the module the client may reach.
bool choose_module(exchange& x) {
    std::string module_name;
    line_result r = read_line(x.client.in_fd, &module_name, x.deadline);
    if (r != LINE_OK) return x.broken("in the module line", r);
    if (x.client.over_capacity) {
        daemon_log("refused %s: too many connections", x.client.address.c_str());
        return x.refuse("max connections (" + std::to_string(x.config.max_connections) +
                            ") reached -- try again later",
                        daemon_start::REFUSED);
    }
    if (module_name.empty()) {
        send_module_list(x);
        return false;
    }
    const daemon_module* module = find_module(x.config, module_name);
    if (!module) {
        daemon_log("refused %s: unknown module \"%s\"", x.client.address.c_str(),
                   log_safe(module_name).c_str());
        return x.refuse("Unknown module '" + log_safe(module_name) + "'", daemon_start::REFUSED);
    }
    x.start.module = module;
    if (!client_may_reach(*module, x.client)) {
        std::string reason = "access denied to " + module->name + " from " + x.client.address;
        daemon_log("refused %s: %s", x.client.address.c_str(), reason.c_str());
        return x.refuse(reason, daemon_start::REFUSED);
    }
    return true;
}

// The password challenge of a module with "auth users".
bool check_login(exchange& x) {
    const daemon_module& module = *x.start.module;
    if (module.auth_users.empty()) return true;
    // An address inside the delay of its failed logins gets no challenge:
    // it is told at once, and its connection is over.
    address_table* addresses = x.counters ? x.counters->addresses : nullptr;
    int wait = 0;
    std::string challenge;
    if (x.client.new_challenge) {
        challenge = x.client.new_challenge(module, &wait);
    } else {
        wait = login_wait_seconds(addresses, x.client.address);
        if (wait <= 0) challenge = make_challenge();
    }
    if (wait > 0) {
        daemon_log("refused %s: login to module %s within the delay of failed logins (%d s left)",
                   x.client.address.c_str(), module.name.c_str(), wait);
        return x.refuse("too many failed logins from " + x.client.address + "; try again in " +
                            std::to_string(wait) + " s",
                        daemon_start::AUTH_FAILED);
    }
    if (challenge.empty()) {
        daemon_log("no randomness for a challenge");
        return x.refuse("auth failed on module " + module.name, daemon_start::REFUSED);
    }
    if (!send_text(x.client.out_fd, "@DORVAD: AUTHREQD " + challenge + "\n"))
        return x.broken("after the challenge", LINE_CLOSED);
    std::string line;
    line_result r = read_line(x.client.in_fd, &line, x.deadline);
    if (r != LINE_OK) return x.broken("in the login", r);
    size_t space = line.find(' ');
    std::string user = space == std::string::npos ? line : line.substr(0, space);
    std::string given = space == std::string::npos ? "" : line.substr(space + 1);
    login_check verdict =
        x.client.check_answer
            ? x.client.check_answer(module, user, challenge, given)
            : check_login_answer(module, addresses, x.client.address, user, challenge, given);
    // A failed login ends its connection now: it holds no place while the
    // delay runs.
    if (!verdict.ok && verdict.unchecked)
        return x.refuse(
            "module " + module.name + ": the server cannot check passwords (see its log)",
            daemon_start::REFUSED);
    if (!verdict.ok)
        return x.refuse("auth failed on module " + module.name, daemon_start::AUTH_FAILED);
    x.start.user = user;
    return true;
}

// Whether the module takes this push now: writable, a place free, its
// identity entered.
bool admit(exchange& x) {
    const daemon_module& module = *x.start.module;
    const std::string& address = x.client.address;
    if (module.read_only) {
        daemon_log("refused %s: module %s is read only", address.c_str(), module.name.c_str());
        return x.refuse("module " + module.name + " is read only", daemon_start::REFUSED);
    }
    if (!acquire_module(x.counters, static_cast<int>(&module - x.config.modules.data()),
                        module.max_connections)) {
        daemon_log("refused %s: module %s is full", address.c_str(), module.name.c_str());
        return x.refuse("max connections (" + std::to_string(module.max_connections) +
                            ") reached -- try again later",
                        daemon_start::REFUSED);
    }
    std::string reason;
    if (x.client.enter_module && !x.client.enter_module(module, &reason)) {
        daemon_log("refused %s: %s", address.c_str(), reason.c_str());
        return x.refuse(reason, daemon_start::REFUSED);
    }
    if (!send_text(x.client.out_fd, "@DORVAD: OK\n")) return x.broken("after OK", LINE_CLOSED);
    return true;
}

// The argument lines after "@DORVAD: OK", checked and rewritten into the
// session's words. The client no longer reads text lines: a refusal from
// here on goes to it as an error frame of the session's start.
bool read_arguments(exchange& x) {
    std::vector<std::string>& lines = x.start.lines;
    std::string line;
    for (;;) {
        line_result r = read_line(x.client.in_fd, &line, x.deadline);
        if (r != LINE_OK) return x.broken("in the arguments", r);
        if (line.empty()) break;
        lines.push_back(line);
        if (static_cast<int>(lines.size()) > DAEMON_MAX_ARGS) break;
    }
    settle_session_words(*x.start.module, &x.start);
    return x.start.outcome == daemon_start::TRANSFER;
}

}  // namespace

void settle_session_words(const daemon_module& module, daemon_start* start) {
    auto refuse = [&](const std::string& why) {
        start->words.clear();
        start->refusal = why;
        start->outcome = daemon_start::REFUSED_LATE;
    };
    std::vector<std::string> words = start->lines;
    if (static_cast<int>(words.size()) > DAEMON_MAX_ARGS) return refuse("too many arguments");
    if (words.empty() || words[0] != "--server")
        return refuse("arguments do not begin with --server");
    words.erase(words.begin());
    size_t dot = 0;
    while (dot < words.size() && words[dot] != ".") ++dot;
    if (dot == words.size() || words.size() - dot > 2) return refuse("malformed argument list");
    std::string dest = ".";
    if (dot + 1 < words.size() && !module_relative_path(module.name, words[dot + 1], &dest))
        return refuse("path \"" + log_safe(words[dot + 1]) + "\" is outside module " + module.name);
    words.resize(dot + 1);
    words.push_back(dest);
    apply_module_timeout(words, module.timeout);
    start->words = std::move(words);
    start->refusal.clear();
    start->outcome = daemon_start::TRANSFER;
}

login_check check_login_answer(const daemon_module& module, address_table* addresses,
                               const std::string& address, const std::string& user,
                               const std::string& challenge, const std::string& response) {
    login_check verdict;
    bool listed = false;
    for (const std::string& u : module.auth_users) listed |= (u == user);
    std::string password, error;
    // A secrets file that cannot be used (gone, unreadable, open to others)
    // is the server's fault, whoever logs in: the client is told so, the log
    // says why, and no failed login is counted against the address.
    if (!check_secrets_file(module.secrets_file, &error)) {
        daemon_log("module %s: %s", module.name.c_str(), error.c_str());
        verdict.unchecked = true;
        return verdict;
    }
    if (listed && lookup_secret(module.secrets_file, user, &password, &error)) {
        verdict.ok =
            digest_matches(challenge_digest(password.c_str(), challenge.c_str()), response);
        explicit_bzero(password.data(), password.size());
    } else if (listed) {
        daemon_log("%s", error.c_str());
    }
    if (verdict.ok) return verdict;
    // The failure is in the table before the client hears of it, so a
    // client that tries again at once already meets the delay.
    verdict.delay = note_failed_login(addresses, address);
    daemon_log("auth failed on module %s from %s for user \"%s\"; next login from there in %d s",
               module.name.c_str(), address.c_str(), log_safe(user).c_str(), verdict.delay);
    return verdict;
}

daemon_start daemon_line_exchange(const daemon_config& config, const daemon_client& client,
                                  module_counters* counters) {
    exchange x{config, client, counters,
               platform_monotonic_ms() + client.handshake_seconds * 1000LL, daemon_start()};
    // Each step decides the outcome itself when it ends the exchange.
    if (exchange_greetings(x) && choose_module(x) && check_login(x) && admit(x)) read_arguments(x);
    return std::move(x.start);
}

bool send_text(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = platform_write(fd, {text.data() + off, text.size() - off});
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}
