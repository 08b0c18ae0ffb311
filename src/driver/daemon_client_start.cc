// The client's daemon session start. The exchange is a short dialogue of
// text lines before the binary protocol begins: both greetings carry a
// protocol version, the client names the module, the daemon may ask for a
// password (answered with challenge_digest, protocol/clientserver.h), and on
// "@DORVAD: OK" the client sends its server words one per line. Lines are
// read through the stream layer one byte at a time, so nothing of the binary
// protocol that follows is consumed here. It runs over a connection that is
// already open and returns to the driver, which then runs the transfer.
#include "driver/daemon_client_start.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "base/util.h"
#include "driver/options.h"
#include "protocol/clientserver.h"
#include "protocol/compat.h"
#include "protocol/io.h"
#include "transport/platform.h"

namespace {

// Longest password taken from a file or from the terminal.
constexpr size_t PASSWORD_MAX = 1024;

// The user name the daemon is told: USER, else LOGNAME; null when neither
// holds a name. *variable names the one it came from.
const char* user_from_environment(const char** variable) {
    for (const char* name : {"USER", "LOGNAME"}) {
        const char* u = do_getenv(name);
        if (u && *u) {
            *variable = name;
            return u;
        }
    }
    return nullptr;
}

// The password for a login: --password-file, else DORVA_PASSWORD (an
// explicit option wins over what the environment holds), else one asked on
// the terminal. False after saying why there is none.
bool find_password(const char* user, const char* module, std::string* password) {
    if (settings.password_file) {
        std::string why;
        if (platform_read_private_file(settings.password_file, PASSWORD_MAX, password, &why) != 0) {
            msg_printf(MSG_ERROR, "dorva-up: password file \"%s\" refused: %s\n",
                       settings.password_file, why.c_str());
            return false;
        }
        // Its first line, without the line end, is the password.
        if (size_t end = password->find('\n'); end != std::string::npos) password->resize(end);
        if (!password->empty() && password->back() == '\r') password->pop_back();
        return true;
    }
    if (const char* env = do_getenv("DORVA_PASSWORD")) {
        *password = env;
        return true;
    }
    const std::string prompt =
        std::string("Password for ") + user + " on module " + (module ? module : "") + ": ";
    int asked = platform_ask_terminal(prompt.c_str(), PASSWORD_MAX, password);
    if (asked == 1) return true;
    if (asked < 0) {
        msg_syserr(MSG_ERROR, errno, "dorva-up: the password could not be read from the terminal");
        return false;
    }
#ifdef _WIN32
    // Without a terminal prompt the documented lines stand, and the empty
    // password is tried.
    msg_printf(MSG_ERROR, "password set to \"\" under win32\n");
    msg_printf(MSG_ERROR, "use DORVA_PASSWORD environment variable\n");
    password->clear();
    return true;
#else
    msg_printf(MSG_ERROR, "no password given: set DORVA_PASSWORD or use --password-file\n");
    return false;
#endif
}

// The number in a "@DORVAD: N" greeting; false when the line is not one.
// Reads the same forms as the scan "@DORVAD: %d" (blanks before the number,
// an optional sign) but clamps instead of overflowing.
bool parse_greeting(const char* line, int32_t* version) {
    static const char PREFIX[] = "@DORVAD:";
    if (strncmp(line, PREFIX, sizeof PREFIX - 1) != 0) return false;
    const char* p = line + sizeof PREFIX - 1;
    errno = 0;
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p) return false;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *version = static_cast<int32_t>(v);
    return true;
}

}  // namespace

bool answer_challenge(stream& io, const char* user, const char* challenge, const char* module) {
    if (!user || !*user) return true;
    std::string password;
    if (!find_password(user, module, &password)) return false;
    std::string digest = challenge_digest(password.c_str(), challenge);
    io.write_formatted("%s %s\n", user, digest.c_str());
    return true;
}

int daemon_handshake(const char* user, const char* path, stream& io) {
    if (path[0] == '/') {
        msg_printf(MSG_ERROR, "ERROR: The remote path must start with a module name\n");
        return -1;
    }
    // Where the name came from, when the command line did not give it.
    const char* user_variable = nullptr;
    if (!user) user = user_from_environment(&user_variable);
    bool answered = false;

    std::vector<std::string> args;
    build_server_args(args, 0, settings);
    args.push_back(".");
    if (*path) args.push_back(path);

    io.write_formatted("@DORVAD: %d\n", DAEMON_PROTOCOL_VERSION);

    char line[DAEMON_LINE_MAX + 2];
    if (!io.read_text_line(line, DAEMON_LINE_MAX + 1)) {
        msg_printf(MSG_ERROR, "dorva: did not see server greeting\n");
        return -1;
    }
    int32_t version = 0;
    if (!parse_greeting(line, &version)) {
        msg_printf(MSG_ERROR, "dorva: server sent \"%s\" rather than greeting\n",
                   escape_peer_text(line).c_str());
        return -1;
    }
    io.peer_protocol = version;

    const char* slash = strchr(path, '/');
    std::string module = slash ? std::string(path, static_cast<size_t>(slash - path)) : path;
    io.write_formatted("%s\n", module.c_str());

    static const char AUTHREQD[] = "@DORVAD: AUTHREQD ";
    for (;;) {
        if (!io.read_text_line(line, DAEMON_LINE_MAX + 1)) {
            msg_printf(MSG_ERROR, "dorva: didn't get server startup line\n");
            return -1;
        }
        if (strncmp(line, AUTHREQD, sizeof AUTHREQD - 1) == 0) {
            // Without a name no answer can be given, and the daemon would
            // wait for one while we wait for its next line.
            if (!user || !*user) {
                msg_printf(MSG_ERROR,
                           "dorva: the daemon asks for a password but no user name is known "
                           "(use USER@HOST or set USER)\n");
                return -1;
            }
            if (!answer_challenge(io, user, line + sizeof AUTHREQD - 1, module.c_str())) return -1;
            answered = true;
            continue;
        }
        if (strcmp(line, "@DORVAD: OK") == 0) break;
        if (strcmp(line, "@DORVAD: EXIT") == 0) exit_without_cleanup(EXIT_OK);
        if (strncmp(line, "@ERROR", 6) == 0) {
            msg_printf(MSG_ERROR, "%s\n", escape_peer_text(line).c_str());
            // A login refused for a name nobody typed: say which it was.
            if (answered && user_variable)
                msg_printf(MSG_ERROR,
                           "dorva-up: the login was tried as user \"%s\" (from %s); to log in "
                           "as another, write USER@ before the host\n",
                           user, user_variable);
            return -1;
        }
        msg_printf(MSG_INFO, "%s\n", escape_peer_text(line).c_str());
    }

    for (const std::string& a : args) io.write_formatted("%s\n", a.c_str());
    io.write_formatted("\n");

    if (io.peer_protocol == 22) io.start_input_demux();
    return 0;
}

int daemon_connect(std::string_view host_text, int port, std::string_view path, stream& conn) {
    if (!path.empty() && path.front() == '/') {
        msg_printf(MSG_ERROR, "ERROR: The remote path must start with a module name not a /\n");
        return -1;
    }
    std::string user;
    bool user_given = false;
    std::string host(host_text);
    if (size_t at = host.find('@'); at != std::string::npos) {
        user = host.substr(0, at);
        user_given = true;
        host.erase(0, at + 1);
    }
    const int fd = open_daemon_socket(host.c_str(), port, settings.verbose);
    conn.pump = false;
    conn.in_fd = conn.out_fd = fd;
    conn.child = -1;
    return daemon_handshake(user_given ? user.c_str() : nullptr, std::string(path).c_str(), conn);
}
