// Configuration parser of the daemon. One pass over the lines: a key is
// normalised (lower case, runs of blanks folded to one) before it is looked
// up in the table of its section, so "Read Only", "read  only" and
// "read only" mean the same. Every value is checked where it is read, so a
// daemon never starts on a half-understood file; the first fault ends the
// parse with a message naming the file and the line.
#include "daemon/daemon_config.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Carriage returns count as blanks here, so a file with CRLF line ends parses like one with plain
// newlines.
std::string_view trim(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    size_t e = s.size();
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

std::string normalise_key(std::string_view key) {
    std::string out;
    bool blank = false;
    for (char c : key) {
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        // A blank is only remembered and then written before the next other character, so leading
        // and trailing blanks vanish: "  Read \t Only " becomes "read only".
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Accepts yes/true/1 and no/false/0 in any case; other words, the empty value included, return
// false and leave *out as it was.
bool parse_bool(std::string_view v, bool* out) {
    std::string s = normalise_key(v);
    if (s == "yes" || s == "true" || s == "1") {
        *out = true;
        return true;
    }
    if (s == "no" || s == "false" || s == "0") {
        *out = false;
        return true;
    }
    return false;
}

// Takes plain decimal digits only, without sign or blanks, and writes *out only when the value
// lies within low..high, both included.
bool parse_number(std::string_view v, int low, int high, int* out) {
    // Nine digits give at most 999999999, which fits an int, so the sum below cannot overflow
    // before the range is checked.
    if (v.empty() || v.size() > 9) return false;
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < low || n > high) return false;
    *out = n;
    return true;
}

// A byte count: digits with an optional K, M, G or T (powers of 1024).
bool parse_size(std::string_view v, int64_t* out) {
    static const char units[] = "KMGT";
    int shift = 0;
    if (!v.empty()) {
        // Clearing bit 0x20 turns a lower-case letter into upper case, so "k" and "K" are the same
        // unit. strchr also matches the terminating NUL when the result is 0, hence the test of
        // *u.
        const char* u = strchr(units, v.back() & ~0x20);
        if (u && *u) {
            // The position in units gives the power: M is at index 1, so the shift is 20 and "10M"
            // becomes 10 << 20 = 10485760.
            shift = 10 * static_cast<int>(u - units + 1);
            v.remove_suffix(1);
        }
    }
    // A unit without digits ends up empty here and is refused. Fifteen digits stay far below 2^62,
    // so n cannot overflow while it is summed.
    if (v.empty() || v.size() > 15) return false;
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    // Compares before shifting, so the result never exceeds 2^62. With T the shift is 40 and the
    // largest accepted number is 2^22 = 4194304.
    if (n > (int64_t{1} << 62 >> shift)) return false;
    *out = n << shift;
    return true;
}

// Blanks inside a name are allowed, and so are bytes from 0x80 up, as in UTF-8 names; without the
// cast to unsigned these would be negative where char is signed and fail as control characters.
bool valid_module_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (char c : name) {
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Holds the state of one pass: the current line number for messages and whether a section has
// begun. Results go straight into *out_, so after a failed run it holds whatever was read before
// the fault. Each object is meant for a single run, as line_ and in_module_ are not reset.
class parser {
  public:
    parser(const std::string& file_name, daemon_config* out, std::string* error)
        : file_(file_name), out_(out), error_(error) {}

    bool run(std::string_view text) {
        out_->file_name = file_;
        size_t pos = 0;
        // The condition is <= so that empty text and the piece after a final newline still pass
        // through as one empty line, which line() ignores.
        while (pos <= text.size()) {
            size_t nl = text.find('\n', pos);
            std::string_view raw =
                text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
            ++line_;
            if (!line(trim(raw))) return false;
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        // No header follows the last section, so its completeness is checked here.
        return finish_module();
    }

  private:
    // Returns false so that callers can report and leave in one statement; the message takes
    // whatever line_ holds at that moment.
    bool fail(const std::string& what) {
        *error_ = file_ + ":" + std::to_string(line_) + ": " + what;
        return false;
    }

    // Handles one trimmed line: blank and comment lines are skipped, a header opens a module, and
    // the rest must be "key = value". False means *error_ is set and ends the parse.
    bool line(std::string_view l) {
        if (l.empty() || l[0] == '#' || l[0] == ';') return true;
        if (memchr(l.data(), '\0', l.size())) return fail("NUL byte in line");
        if (l[0] == '[') {
            if (l.back() != ']') return fail("section header without \"]\"");
            std::string_view name = trim(l.substr(1, l.size() - 2));
            if (!valid_module_name(name))
                return fail("invalid module name \"" + std::string(name) + "\"");
            // Must come before push_back, because finish_module looks at modules.back(), which is
            // still the previous section here.
            if (!finish_module()) return false;
            if (find_module(*out_, name))
                return fail("module \"" + std::string(name) + "\" defined twice");
            // The module starts from the global values read so far and its own keys then overwrite
            // them. Nothing is lost by copying this early, since global keys cannot follow the
            // first header.
            daemon_module m;
            m.name = std::string(name);
            m.timeout = out_->timeout;
            m.uid = out_->uid;
            m.gid = out_->gid;
            m.hosts_allow = out_->hosts_allow;
            m.hosts_deny = out_->hosts_deny;
            m.line = line_;
            out_->modules.push_back(std::move(m));
            // Never set back to false, so every later key belongs to a module: "port" after a
            // header is an unknown module key, and "timeout" there changes only that module.
            in_module_ = true;
            return true;
        }
        // Only the first "=" splits, so "comment = a=b" gives the value "a=b".
        size_t eq = l.find('=');
        if (eq == std::string_view::npos) return fail("expected \"key = value\" or \"[module]\"");
        std::string key = normalise_key(l.substr(0, eq));
        std::string_view value = trim(l.substr(eq + 1));
        return in_module_ ? module_key(key, value) : global_key(key, value);
    }

    bool global_key(const std::string& key, std::string_view value) {
        daemon_config& c = *out_;
        if (key == "port") {
            if (!parse_number(value, 0, 65535, &c.port))
                return fail("invalid port \"" + std::string(value) + "\"");
        } else if (key == "address") {
            c.address = std::string(value);
        } else if (key == "log file") {
            // Each of the two keys checks for the other, so the conflict is found in either order
            // and reported at the later line.
            if (c.syslog_facility >= 0)
                return fail("\"log file\" and \"syslog facility\" exclude each other");
            c.log_file = std::string(value);
        } else if (key == "syslog facility") {
            if (!c.log_file.empty())
                return fail("\"log file\" and \"syslog facility\" exclude each other");
            if (!parse_syslog_facility(value, &c.syslog_facility))
                return fail("unknown syslog facility \"" + std::string(value) + "\"");
        } else if (key == "pid file") {
            c.pid_file = std::string(value);
        } else if (key == "max connections") {
            if (!parse_number(value, 1, MAX_CONNECTIONS_LIMIT, &c.max_connections))
                return fail("invalid max connections \"" + std::string(value) + "\"");
        } else if (key == "timeout") {
            // From 0, which turns the limit off, up to one week: 86400 * 7 = 604800 seconds.
            if (!parse_number(value, 0, 86400 * 7, &c.timeout))
                return fail("invalid timeout \"" + std::string(value) + "\"");
        } else if (key == "max connections per address") {
            if (!parse_number(value, 1, MAX_CONNECTIONS_LIMIT, &c.max_per_address))
                return fail("invalid max connections per address \"" + std::string(value) + "\"");
        } else if (key == "login user") {
            if (!valid_identity_name(value))
                return fail("invalid login user \"" + std::string(value) + "\"");
            c.login_user = std::string(value);
        } else if (key == "login seccomp") {
            if (!parse_bool(value, &c.login_seccomp))
                return fail("expected yes or no for \"login seccomp\"");
        } else if (key == "login timeout") {
            if (!parse_number(value, 1, 600, &c.login_timeout))
                return fail("invalid login timeout \"" + std::string(value) + "\"");
        } else if (key == "uid" || key == "gid") {
            return identity_key(key, value, key == "uid" ? &c.uid : &c.gid);
        } else if (key == "hosts allow" || key == "hosts deny") {
            return host_list_key(key, value, key == "hosts allow" ? &c.hosts_allow : &c.hosts_deny);
        } else {
            return fail("unknown global key \"" + key + "\"");
        }
        return true;
    }

    bool module_key(const std::string& key, std::string_view value) {
        // Valid because module_key is called only once in_module_ is set, that is, after a module
        // was pushed.
        daemon_module& m = out_->modules.back();
        if (key == "path") {
            if (value.empty() || value[0] != '/')
                return fail("module path must be an absolute directory");
            // Trailing slashes are dropped, so "/srv/data//" is stored as "/srv/data"; the size
            // test keeps "/" itself from becoming empty.
            m.path = std::string(value);
            while (m.path.size() > 1 && m.path.back() == '/') m.path.pop_back();
        } else if (key == "comment") {
            m.comment = std::string(value);
        } else if (key == "read only") {
            if (!parse_bool(value, &m.read_only))
                return fail("expected yes or no for \"read only\"");
        } else if (key == "auth users") {
            m.auth_users = split_user_list(value);
        } else if (key == "secrets file") {
            m.secrets_file = std::string(value);
        } else if (key == "max connections") {
            // Zero is allowed here, unlike for the global key, and means the module adds no bound
            // of its own.
            if (!parse_number(value, 0, MAX_CONNECTIONS_LIMIT, &m.max_connections))
                return fail("invalid max connections \"" + std::string(value) + "\"");
        } else if (key == "timeout") {
            if (!parse_number(value, 0, 86400 * 7, &m.timeout))
                return fail("invalid timeout \"" + std::string(value) + "\"");
        } else if (key == "uid" || key == "gid") {
            return identity_key(key, value, key == "uid" ? &m.uid : &m.gid);
        } else if (key == "use chroot") {
            // use_chroot has a third state, -1 for "not given", so the value is parsed into a bool
            // first and stored as 1 or 0.
            bool on = false;
            if (!parse_bool(value, &on)) return fail("expected yes or no for \"use chroot\"");
            m.use_chroot = on ? 1 : 0;
        } else if (key == "min block size") {
            if (!parse_number(value, 1, 1 << 24, &m.min_block_size))
                return fail("invalid min block size \"" + std::string(value) + "\"");
        } else if (key == "max file size" || key == "max push size") {
            if (!parse_size(value, key == "max file size" ? &m.max_file_size : &m.max_push_size))
                return fail("invalid " + key + " \"" + std::string(value) + "\"");
        } else if (key == "max entries") {
            if (!parse_number(value, 1, MAX_LIST_ENTRIES_LIMIT, &m.max_entries))
                return fail("invalid max entries \"" + std::string(value) + "\"");
        } else if (bool* allowance = module_allowance(m, key)) {
            // The pointer leads to the field itself, so parsing writes the module directly.
            if (!parse_bool(value, allowance))
                return fail("expected yes or no for \"" + key + "\"");
        } else if (key == "hosts allow" || key == "hosts deny") {
            return host_list_key(key, value, key == "hosts allow" ? &m.hosts_allow : &m.hosts_deny);
        } else {
            return fail("unknown module key \"" + key + "\"");
        }
        return true;
    }

    bool identity_key(const std::string& key, std::string_view value, std::string* out) {
        if (!valid_identity_name(value))
            return fail("invalid " + key + " \"" + std::string(value) + "\"");
        *out = std::string(value);
        return true;
    }

    // Maps the plain yes/no keys to their fields, so that a new switch needs one line here. Null
    // means the key is not one of them and the search in module_key goes on.
    static bool* module_allowance(daemon_module& m, const std::string& key) {
        if (key == "allow devices") return &m.allow_devices;
        if (key == "allow fifos") return &m.allow_fifos;
        if (key == "allow setuid") return &m.allow_setuid;
        if (key == "keep owners") return &m.keep_owners;

        if (key == "allow unsafe links") return &m.allow_unsafe_links;
        if (key == "whole files") return &m.whole_files;
        if (key == "seccomp") return &m.seccomp;
        return nullptr;
    }

    bool host_list_key(const std::string& key, std::string_view value,
                       std::vector<host_range>* out) {
        std::string bad;
        if (!parse_host_list(value, out, &bad))
            return fail("invalid address or range \"" + bad + "\" in \"" + key + "\"");
        return true;
    }

    // Checks that the module just ended is complete; errors name its header.
    bool finish_module() {
        // True for the first header and for a file without sections, so a configuration with no
        // modules is accepted.
        if (!in_module_) return true;
        const daemon_module& m = out_->modules.back();
        // fail() reports line_, so it is pointed at the section header for the checks and restored
        // afterwards, which keeps the count right for the lines that follow.
        int saved = line_;
        line_ = m.line;
        bool ok = true;
        if (m.path.empty())
            ok = fail("module \"" + m.name + "\" has no path");
        else if (!m.auth_users.empty() && m.secrets_file.empty())
            ok = fail("module \"" + m.name + "\" has auth users but no secrets file");
        line_ = saved;
        return ok;
    }

    // A reference, not a copy: the caller's string must outlive the parser.
    const std::string& file_;
    daemon_config* out_;
    std::string* error_;
    int line_ = 0;
    bool in_module_ = false;
};

}  // namespace

bool valid_identity_name(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    bool digits = true;
    for (char c : text) digits &= c >= '0' && c <= '9';
    // Text made only of digits is judged as a number and never as a name, so "4294967294" passes
    // and "4294967295" does not.
    if (digits) {
        // Ten digits are enough for any 32-bit id, and the limit keeps stoull from throwing on a
        // value out of range.
        if (text.size() > 10) return false;
        // (uid_t)-1 means "no change" to the system calls.
        return std::stoull(std::string(text)) < 0xFFFFFFFFull;
    }
    if (text[0] == '-') return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool parse_syslog_facility(std::string_view name, int* facility) {
    // The kernel's facility is not one a program may log to.
    static const struct {
        const char* name;
        int code;
    } facilities[] = {
        {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},
        {"daemon", LOG_DAEMON}, {"ftp", LOG_FTP},           {"lpr", LOG_LPR},
        {"mail", LOG_MAIL},     {"news", LOG_NEWS},         {"syslog", LOG_SYSLOG},
        {"user", LOG_USER},     {"uucp", LOG_UUCP},         {"local0", LOG_LOCAL0},
        {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3},
        {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6},
        {"local7", LOG_LOCAL7},
    };
    // Normalising makes "LOCAL0" match the lower-case table. When nothing matches, *facility keeps
    // its value, which for the parser is -1, no syslog.
    std::string key = normalise_key(name);
    for (const auto& f : facilities) {
        if (key != f.name) continue;
        *facility = f.code;
        return true;
    }
    return false;
}

std::vector<std::string> split_user_list(std::string_view text) {
    std::vector<std::string> users;
    std::string cur;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!cur.empty()) users.push_back(std::move(cur));
            // A moved-from string has unspecified content, so it is cleared before the next name
            // is collected. "alice, bob,,carol" gives three names.
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) users.push_back(std::move(cur));
    return users;
}

// A module is reported only when it is writable and has neither users nor an allow list. An allow
// list inherited from the global section counts, since it was copied into the module; a deny list
// alone does not silence the warning.
std::vector<std::string> daemon_config_warnings(const daemon_config& config) {
    std::vector<std::string> warnings;
    for (const daemon_module& m : config.modules)
        if (!m.read_only && m.auth_users.empty() && m.hosts_allow.empty())
            warnings.push_back("module " + m.name +
                               " is writable with neither auth users nor hosts allow: "
                               "anyone who reaches the daemon may push to it");
    return warnings;
}

bool parse_daemon_config(std::string_view text, const std::string& file_name, daemon_config* out,
                         std::string* error) {
    *out = daemon_config{};
    // *out was reset to the defaults just before, so nothing from an earlier parse survives a
    // reload into the same object. Use *out only when the result is true.
    parser p(file_name, out, error);
    return p.run(text);
}

bool load_daemon_config(const std::string& file_name, daemon_config* out, std::string* error) {
    std::ifstream f(file_name, std::ios::binary);
    if (!f.good()) {
        *error = "cannot read config file " + file_name + ": " + strerror(errno);
        return false;
    }
    std::ostringstream s;
    // An empty file inserts nothing and sets the fail bit of s, but s.str() is still the empty
    // text, which parses as all defaults without modules.
    s << f.rdbuf();
    return parse_daemon_config(s.str(), file_name, out, error);
}

// The match is exact, case included, and the parser keeps names unique. The pointer leads into
// config.modules and is good only while that vector is neither changed nor destroyed.
const daemon_module* find_module(const daemon_config& config, std::string_view name) {
    for (const daemon_module& m : config.modules)
        if (m.name == name) return &m;
    return nullptr;
}
