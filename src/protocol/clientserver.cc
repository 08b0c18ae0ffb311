// The shared pieces of the daemon start: the response to a password
// challenge (a digest of the password and the daemon's fresh challenge, so
// the password itself never crosses the wire), computed by the same routine
// on both ends, and the TCP connection the client's start runs over.
#include "protocol/clientserver.h"

#include <cstring>

#include "base/log.h"
#include "protocol/checksum.h"
#include "protocol/compat.h"
#include "transport/socket.h"

namespace {

const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_text(std::span<const unsigned char> bytes) {
    std::string out;
    const auto count = static_cast<int>(bytes.size());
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
    // The digest is defined with a zero seed in front, whatever seed a
    // session has.
    file_digest digest;
    digest.begin(0);
    digest.add({password, strlen(password)});
    digest.add({challenge, strlen(challenge)});
    char sum[SUM_LENGTH];
    digest.finish(sum);
    return base64_text({reinterpret_cast<const unsigned char*>(sum), SUM_LENGTH});
}

int open_daemon_socket(const char* host, int port, int verbose) {
    if (verbose >= 2) msg_printf(MSG_INFO, "opening tcp connection to %s port %d\n", host, port);
    int fd = connect_tcp(host, port, nullptr, ADDRESS_FAMILY_IPV4, verbose);
    if (fd < 0) fatal(EXIT_SOCKET_IO, "clientserver", __LINE__);
    return fd;
}
