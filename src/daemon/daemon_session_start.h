// The daemon's line exchange with one client: greeting, module list or
// module, password challenge and argument lines, up to the point where the
// binary protocol of the session begins.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon_addresses.h"
#include "daemon/daemon_config.h"
#include "receiver/session_log.h"

// Time allowed for the whole line exchange before the binary protocol,
// when the configuration gives none ("login timeout").
constexpr int DAEMON_HANDSHAKE_SECONDS = 20;
// Time allowed after the line exchange for the client's first protocol
// bytes (a shorter idle limit of the session ends it sooner).
constexpr int DAEMON_FIRST_DATA_SECONDS = 60;
// Bounds on what the client may send during the line exchange.
constexpr int DAEMON_MAX_LINE = 1024;
constexpr int DAEMON_MAX_ARGS = 128;

// Counts the connections of each module across connection processes: the
// tables it points to live in memory shared by the listener and its
// connection processes; each connection process has a copy of its own that
// names its slot.
struct module_counters {
    struct slot {
        std::atomic<int> pid;
        std::atomic<int> module;   // index of the module taken, -1: none
        std::atomic<int> held;     // 1 while the session holds a place of "max connections"
        std::atomic<int> address;  // its record in the address table, -1: none
    };
    std::atomic<int>* counts = nullptr;  // connections per module
    slot* slots = nullptr;               // one per connection process (pid 0: free)
    address_table* addresses = nullptr;  // connections and failed logins per address
    int module_count = 0;
    int slot_count = 0;
    int my_slot = -1;  // in a connection process: the slot the listener gave it
};

// What the check of a login's answer found.
struct login_check {
    bool ok = false;
    int delay = 0;           // when not: seconds the address must wait before its next login
    bool unchecked = false;  // when not: the secrets file could not be used (the log says why)
};

// One client as the line exchange sees it.
struct daemon_client {
    int in_fd = -1;
    int out_fd = -1;
    std::string address;                               // for the log: "127.0.0.1" or "remote shell"
    bool over_capacity = false;                        // the listener is full: refuse politely
    int handshake_seconds = DAEMON_HANDSHAKE_SECONDS;  // limit of the whole line exchange
    // Enters the chosen module once the login passed, before the client is
    // told "@DORVAD: OK" (root directory, user and group of the session);
    // false with the reason, which the client is sent. Empty: nothing to enter.
    std::function<bool(const daemon_module&, std::string* reason)> enter_module;
    // In a login process, before it gives anything up: sends its log lines
    // where a sealed process may still write them, and returns that
    // descriptor (-1: none).
    std::function<int()> route_log;
    // Makes the challenge of a login to the module ("": none could be had,
    // or *wait > 0: the seconds the address must still wait, and no login
    // now) and checks the answer to it. Empty: both done here with the
    // address table of the counters, the answer with check_login_answer.
    std::function<std::string(const daemon_module&, int* wait)> new_challenge;
    std::function<login_check(const daemon_module&, const std::string& user,
                              const std::string& challenge, const std::string& response)>
        check_answer;
    // The client's network address, which the host lists are checked
    // against; none when it cannot be known (the line protocol over a
    // remote shell), and then the host lists do not apply.
    std::optional<host_address> host;
};

// What the line exchange decided.
struct daemon_start {
    // REFUSED_LATE: refused after "@DORVAD: OK", for the reason in refusal,
    // which the session start tells the client (refuse_started_session).
    enum outcome_kind {
        TRANSFER,
        LISTED,
        REFUSED,
        AUTH_FAILED,
        REFUSED_LATE,
        BROKEN
    } outcome = BROKEN;
    const daemon_module* module = nullptr;
    std::string user;                // the authenticated user, if any
    int protocol = 0;                // version both ends speak
    std::vector<std::string> words;  // server words for the session, after "--server"
    std::string refusal;             // REFUSED_LATE: why
    // The argument lines as the client sent them, up to one past the bound
    // (then there were too many).
    std::vector<std::string> lines;
};

// Runs the line exchange with one client (counters null: no module bound).
daemon_start daemon_line_exchange(const daemon_config& config, const daemon_client& client,
                                  module_counters* counters);
// Checks a login's answer against the module's secrets file (the user
// must be one of its "auth users"); a wrong one is noted in the address
// table (null: none) against address, and logged.
login_check check_login_answer(const daemon_module& module, address_table* addresses,
                               const std::string& address, const std::string& user,
                               const std::string& challenge, const std::string& response);
// Turns the argument lines of a push to module into the session's words
// (outcome TRANSFER), or refuses them (REFUSED_LATE, with the reason).
void settle_session_words(const daemon_module& module, daemon_start* start);
// Gives back the places that connection process holds in the counters (its
// module's count, its "max connections" place and its address's
// connection); harmless when they are
// already free, so the process and the listener may both call it.
void release_connection_places(module_counters* counters, int slot);
// Whether the host lists of the module let the client in.
bool client_may_reach(const daemon_module& module, const daemon_client& client);
// Rewrites a path word of the client ("MODULE" or "MODULE/PATH") to the
// path inside the module; false when it names another module.
bool module_relative_path(const std::string& module, const std::string& word, std::string* out);
// Gives the session the module's idle limit when the client asked for none
// or a longer one.
void apply_module_timeout(std::vector<std::string>& words, int timeout);

// Where the daemon's log lines go (-1: nowhere).
void set_daemon_log_fd(int fd);
// Sends the log lines to syslog with that facility and the ident "dorva"
// instead (-1: back to the descriptor).
void set_daemon_log_syslog(int facility);

// Writes all of text to a client connection; false when it has gone.
bool send_text(int fd, const std::string& text);
// One time-stamped line to the log, written with a single write.
void daemon_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
