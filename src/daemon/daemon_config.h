// The daemon's configuration file: global settings and one section per
// module, in the usual INI form ("key = value", "[module]", "#" and ";"
// comments). Parsing never ends the program; errors come back as text that
// names the file and the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "daemon/host_access.h"

// Where the daemon looks when --config is not given.
inline constexpr const char* DEFAULT_CONFIG_FILE = "/etc/dorvad.conf";
// The port the daemon listens on when neither the file nor --port names one.
constexpr int DEFAULT_DAEMON_PORT = 873;
// Concurrent connections when the global "max connections" is not given.
constexpr int DEFAULT_MAX_CONNECTIONS = 16;
// Upper bound of every "max connections" value.
constexpr int MAX_CONNECTIONS_LIMIT = 1024;
// Connections from one client address when "max connections per address"
// is not given: room for a few clients behind one address.
constexpr int DEFAULT_MAX_PER_ADDRESS = 4;
// Seconds from a connection to the end of its login ("login timeout").
constexpr int DEFAULT_LOGIN_TIMEOUT = 20;
// Idle limit of a session, in seconds, when no "timeout" is given at all
// ("timeout = 0" written out turns it off).
constexpr int DEFAULT_DAEMON_TIMEOUT = 600;
// Block length below which no checksum set of a module goes unless its
// "min block size" says: a set of shorter blocks would spell out the file.
// By default that is the shortest block the generator picks by itself.
constexpr int DEFAULT_MIN_BLOCK_SIZE = DEFAULT_BLOCK_SIZE;
// Entries of one push's file list when "max entries" is not given.
constexpr int DEFAULT_MAX_LIST_ENTRIES = 10000000;
// Upper bound of "max entries": the list decoder's own cap.
constexpr int MAX_LIST_ENTRIES_LIMIT = 1 << 24;

struct daemon_module {
    std::string name;                     // the section name
    std::string path;                     // absolute directory the module serves
    std::string comment;                  // shown in the module list
    bool read_only = true;                // refuses every push when set
    std::vector<std::string> auth_users;  // empty: no authentication
    std::string secrets_file;             // USER:PASSWORD lines
    int max_connections = 0;              // 0: only the global bound applies
    int timeout = 0;                      // idle seconds before a client is dropped; 0: none
    int line = 0;                         // line of the section header, for messages

    // Who the module's sessions run as, and what a push may create in it.
    std::string uid;             // "uid": user name or number; empty: the daemon's default
    std::string gid;             // "gid": group name or number; empty: the user's group
    int use_chroot = -1;         // "use chroot": 1 or 0; -1: yes when the daemon runs as root
    bool allow_devices = false;  // "allow devices": character and block device nodes
    bool allow_fifos = false;    // "allow fifos": named pipes
    bool allow_setuid = false;   // "allow setuid": set-user-id and set-group-id bits kept
    bool keep_owners = false;    // "keep owners": -o/-g honoured (root sessions only)
    // Who may connect; the module's own lists replace the global ones.
    std::vector<host_range> hosts_allow;  // not empty: only these addresses
    std::vector<host_range> hosts_deny;   // refused unless in hosts_allow

    // "allow unsafe links": symbolic links (-l) that may lead out of the
    // module (see link_target_unsafe) are made too.
    bool allow_unsafe_links = false;

    // What clients may learn of the module's files through checksum sets.
    int min_block_size = DEFAULT_MIN_BLOCK_SIZE;  // "min block size": no set has shorter blocks
    bool whole_files = false;  // "whole files": every set is empty, every file comes whole

    // How much one push may bring in (0: no bound).
    int64_t max_file_size = 0;                   // "max file size": bytes of one file
    int64_t max_push_size = 0;                   // "max push size": bytes of file data in all
    int max_entries = DEFAULT_MAX_LIST_ENTRIES;  // "max entries": entries of the file list

    // "seccomp": the session runs under the system-call allow-list; "no"
    // only for debugging a call the list lacks.
    bool seccomp = true;
};

struct daemon_config {
    std::string file_name;                          // where it was read from
    int port = DEFAULT_DAEMON_PORT;                 // "port"
    std::string address;                            // "address"; empty: every local address
    std::string log_file;                           // "log file"; empty: standard error
    int syslog_facility = -1;                       // "syslog facility"; -1: no syslog
    std::string pid_file;                           // "pid file"; empty: none written
    int max_connections = DEFAULT_MAX_CONNECTIONS;  // "max connections", all modules together
    int timeout = DEFAULT_DAEMON_TIMEOUT;           // "timeout": default of the modules
    int max_per_address = DEFAULT_MAX_PER_ADDRESS;  // "max connections per address"
    int login_timeout = DEFAULT_LOGIN_TIMEOUT;      // "login timeout"
    std::string login_user;                         // "login user"; empty: the default
    bool login_seccomp = true;  // "login seccomp": the login process's own allow-list
    std::vector<daemon_module> modules;

    // Defaults of the modules' "uid" and "gid".
    std::string uid;  // "uid"
    std::string gid;  // "gid"
    // Defaults of the modules' "hosts allow" and "hosts deny".
    std::vector<host_range> hosts_allow;
    std::vector<host_range> hosts_deny;
};

// Parses the text of a configuration file; false with *error set (without a
// line end) when it is not acceptable. file_name only appears in messages.
bool parse_daemon_config(std::string_view text, const std::string& file_name, daemon_config* out,
                         std::string* error);
// Reads and parses a configuration file.
bool load_daemon_config(const std::string& file_name, daemon_config* out, std::string* error);
// The module of that name, or null.
const daemon_module* find_module(const daemon_config& config, std::string_view name);
// True when text can name a user or group in "uid"/"gid": a number below
// 2^32 - 1, or a name of letters, digits, '_', '.' and '-' (not first) of at
// most 32 characters.
bool valid_identity_name(std::string_view text);
// Warnings worth a log line at daemon start (a module anyone may push to).
std::vector<std::string> daemon_config_warnings(const daemon_config& config);
// The syslog facility of a "syslog facility" name ("daemon", "local0" ...,
// any case); false when it names none.
bool parse_syslog_facility(std::string_view name, int* facility);
// Splits an "auth users" value at commas and blanks; empty items are dropped.
std::vector<std::string> split_user_list(std::string_view text);
