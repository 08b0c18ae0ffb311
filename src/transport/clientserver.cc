// Daemon session start. The exchange is a short dialogue of text lines
// before the binary protocol begins: both greetings carry a protocol
// version, the client names the module, the daemon may ask for a password
// (answered with a digest of the password and its fresh challenge, so the
// password itself never crosses the wire), and on "@DORVAD: OK" the client
// sends its server words one per line. Lines are read through the stream
// layer one byte at a time, so nothing of the binary protocol that follows
// is consumed here. The driver's own routines arrive through registered
// hooks, which keeps this library free of any reference back into it.
#include "transport/clientserver.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "driver/log.h"
#include "driver/settings.h"
#include "protocol/checksum.h"
#include "protocol/compat.h"
#include "protocol/io.h"
#include "transport/socket.h"

namespace {

daemon_client_hooks hooks;

const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The user name the daemon is told: USER, else LOGNAME; null when neither
// holds a name.
const char* user_from_environment() {
    const char* u = getenv("USER");
    if (u && *u) return u;
    u = getenv("LOGNAME");
    if (u && *u) return u;
    return nullptr;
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

void set_daemon_client_hooks(const daemon_client_hooks& h) {
    hooks = h;
}

std::string base64_text(const unsigned char* bytes, int count) {
    std::string out;
    if (count <= 0) return out;
    int chars = (8 * count + 5) / 6;
    out.reserve(static_cast<size_t>(chars));
    for (int i = 0; i < chars; ++i) {
        int bit = 6 * i;
        int byte = bit / 8;
        int shift = bit % 8;
        // Two bytes hold any 6-bit group; bits past the end count as zero.
        unsigned v = static_cast<unsigned>(bytes[byte]) << 8;
        if (byte + 1 < count) v |= bytes[byte + 1];
        out += BASE64_ALPHABET[(v >> (10 - shift)) & 0x3F];
    }
    return out;
}

std::string challenge_digest(const char* password, const char* challenge) {
    // The digest is defined with a zero seed in front. The client computes it
    // before any seed has arrived; forcing the zero here lets the daemon use
    // the same routine whatever state its process is in.
    int32_t saved_seed = sum_seed;
    sum_seed = 0;
    digest_begin();
    digest_add(password, static_cast<int64_t>(strlen(password)));
    digest_add(challenge, static_cast<int64_t>(strlen(challenge)));
    char sum[SUM_LENGTH];
    digest_finish(sum);
    sum_seed = saved_seed;
    return base64_text(reinterpret_cast<const unsigned char*>(sum), SUM_LENGTH);
}

void answer_challenge(int out_fd, const char* user, const char* challenge) {
    if (!user || !*user) return;
    const char* password = getenv("DORVA_PASSWORD");
    if (!password) {
        msg_printf(MSG_ERROR, "password set to \"\" under win32\n");
        msg_printf(MSG_ERROR, "use DORVA_PASSWORD environment variable\n");
        password = "";
    }
    std::string digest = challenge_digest(password, challenge);
    write_formatted(out_fd, "%s %s\n", user, digest.c_str());
}

int daemon_handshake(const char* user, const char* path, int in_fd, int out_fd) {
    if (path[0] == '/') {
        msg_printf(MSG_ERROR, "ERROR: The remote path must start with a module name\n");
        return -1;
    }
    if (!user) user = user_from_environment();

    std::vector<std::string> args;
    if (!hooks.build_server_args || !hooks.client_run) {
        msg_printf(MSG_ERROR, "internal error: the daemon start is not connected to the driver\n");
        fatal(EXIT_DIAGNOSTICS, "clientserver", __LINE__);
    }
    hooks.build_server_args(args, 0);
    args.push_back(".");
    if (*path) args.push_back(path);

    write_formatted(out_fd, "@DORVAD: %d\n", DAEMON_PROTOCOL_VERSION);

    char line[DAEMON_LINE_MAX + 2];
    if (!read_text_line(in_fd, line, DAEMON_LINE_MAX + 1)) {
        msg_printf(MSG_ERROR, "dorva: did not see server greeting\n");
        return -1;
    }
    int32_t version = 0;
    if (!parse_greeting(line, &version)) {
        msg_printf(MSG_ERROR, "dorva: server sent \"%s\" rather than greeting\n",
                   escape_peer_text(line).c_str());
        return -1;
    }
    peer_protocol = version;

    const char* slash = strchr(path, '/');
    std::string module = slash ? std::string(path, static_cast<size_t>(slash - path)) : path;
    write_formatted(out_fd, "%s\n", module.c_str());

    static const char AUTHREQD[] = "@DORVAD: AUTHREQD ";
    for (;;) {
        if (!read_text_line(in_fd, line, DAEMON_LINE_MAX + 1)) {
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
            answer_challenge(out_fd, user, line + sizeof AUTHREQD - 1);
            continue;
        }
        if (strcmp(line, "@DORVAD: OK") == 0) break;
        if (strcmp(line, "@DORVAD: EXIT") == 0) exit_without_cleanup(EXIT_OK);
        if (strncmp(line, "@ERROR", 6) == 0) {
            msg_printf(MSG_ERROR, "%s\n", escape_peer_text(line).c_str());
            return -1;
        }
        msg_printf(MSG_INFO, "%s\n", escape_peer_text(line).c_str());
    }

    for (const std::string& a : args) write_formatted(out_fd, "%s\n", a.c_str());
    write_formatted(out_fd, "\n");

    if (peer_protocol == 22) start_input_demux(in_fd);
    return 0;
}

int daemon_connect(const char* host, const char* path, int argc, char** argv) {
    if (path[0] == '/') {
        msg_printf(MSG_ERROR, "ERROR: The remote path must start with a module name not a /\n");
        return -1;
    }
    std::string user_text;
    const char* user = nullptr;
    if (const char* at = strchr(host, '@')) {
        user_text.assign(host, static_cast<size_t>(at - host));
        user = user_text.c_str();
        host = at + 1;
    }
    int port = hooks.daemon_port ? *hooks.daemon_port : 873;
    if (settings.verbose >= 2)
        msg_printf(MSG_INFO, "opening tcp connection to %s port %d\n", host, port);
    int fd = connect_tcp(host, port, nullptr, ADDRESS_FAMILY_IPV4);
    if (fd < 0) fatal(EXIT_SOCKET_IO, "clientserver", __LINE__);
    if (daemon_handshake(user, path, fd, fd) < 0) return -1;
    return hooks.client_run(fd, fd, -1, argc, argv);
}
