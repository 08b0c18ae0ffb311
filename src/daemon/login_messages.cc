// Encoding of the login process's messages (see login_messages.h).
#include "daemon/login_messages.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "transport/platform.h"

namespace {

// Lowest byte first: 258 becomes 02 01 00 00. Signed fields are cast to unsigned by the caller, so
// -1 travels as four ff bytes.
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads from the front of *in, which shrinks; false when too short.
bool take_u32(std::string_view* in, uint32_t* v) {
    if (in->size() < 4) return false;
    *v = 0;
    // The cast through uint8_t matters where char is signed: a byte ff would otherwise widen to
    // ffffffff and overwrite the higher bytes.
    for (int i = 0; i < 4; ++i)
        *v |= static_cast<uint32_t>(static_cast<uint8_t>((*in)[i])) << (8 * i);
    in->remove_prefix(4);
    return true;
}

// A plain range check, so CHALLENGE and ENTERED must remain the lowest and highest kinds, with no
// gaps between.
bool known_kind(uint8_t k) {
    return k >= static_cast<uint8_t>(login_kind::CHALLENGE) &&
           k <= static_cast<uint8_t>(login_kind::ENTERED);
}

}  // namespace

// Extra strings are dropped and long ones cut without an error, so the result never exceeds
// LOGIN_MAX_MESSAGE: 15 fixed bytes plus up to 129 strings of 4 + 1024 bytes. A caller that must
// not lose data has to check beforehand.
std::string encode_login_message(const login_message& m) {
    std::string out;
    out += static_cast<char>(m.kind);
    put_u32(out, static_cast<uint32_t>(m.module));
    put_u32(out, static_cast<uint32_t>(m.number));
    put_u32(out, static_cast<uint32_t>(m.extra));
    const size_t count =
        m.strings.size() < LOGIN_MAX_STRINGS ? m.strings.size() : LOGIN_MAX_STRINGS;
    out += static_cast<char>(count & 0xff);
    out += static_cast<char>(count >> 8);
    for (size_t i = 0; i < count; ++i) {
        const std::string& s = m.strings[i];
        const size_t n = s.size() < LOGIN_MAX_STRING ? s.size() : LOGIN_MAX_STRING;
        put_u32(out, static_cast<uint32_t>(n));
        out.append(s, 0, n);
    }
    return out;
}

// *out is reset first and filled along the way, so after a failure it may hold part of a message
// and must not be used.
bool decode_login_message(std::string_view in, login_message* out, std::string* error) {
    *out = login_message();
    if (in.size() > LOGIN_MAX_MESSAGE) {
        *error = "login message too long";
        return false;
    }
    if (in.empty() || !known_kind(static_cast<uint8_t>(in[0]))) {
        *error = "unknown login message";
        return false;
    }
    out->kind = static_cast<login_kind>(in[0]);
    in.remove_prefix(1);
    uint32_t module, number, extra;
    // The last test leaves room for the two count bytes read below.
    if (!take_u32(&in, &module) || !take_u32(&in, &number) || !take_u32(&in, &extra) ||
        in.size() < 2) {
        *error = "short login message";
        return false;
    }
    out->module = static_cast<int32_t>(module);
    out->number = static_cast<int32_t>(number);
    out->extra = static_cast<int32_t>(extra);
    const size_t count =
        static_cast<uint8_t>(in[0]) | (static_cast<size_t>(static_cast<uint8_t>(in[1])) << 8);
    in.remove_prefix(2);
    if (count > LOGIN_MAX_STRINGS) {
        *error = "too many strings in a login message";
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        uint32_t n;
        // take_u32 has already removed the length, so n is compared with the bytes that really
        // follow. This comes before anything is copied.
        if (!take_u32(&in, &n) || n > LOGIN_MAX_STRING || n > in.size()) {
            *error = "bad string in a login message";
            return false;
        }
        out->strings.emplace_back(in.substr(0, n));
        in.remove_prefix(n);
    }
    if (!in.empty()) {
        *error = "trailing bytes in a login message";
        return false;
    }
    return true;
}

bool send_login_message(int fd, const login_message& m) {
    const std::string bytes = encode_login_message(m);
    ssize_t n;
    do {
        n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A datagram counts only when sent whole. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of a SIGPIPE that could end the process.
    return n == static_cast<ssize_t>(bytes.size());
}

bool receive_login_message(int fd, int64_t deadline_ms, login_message* out, std::string* error) {
    for (;;) {
        // Computed anew each round, so signals that interrupt poll do not extend the deadline.
        const int64_t left = deadline_ms - platform_monotonic_ms();
        if (left <= 0) {
            *error = "timed out";
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        // When poll's time runs out, the next round finds no time left and reports the timeout.
        if (pr <= 0) continue;
        break;
    }
    // One byte more than the largest message shows one that is too long.
    std::string buf(LOGIN_MAX_MESSAGE + 1, '\0');
    ssize_t n;
    do {
        // MSG_TRUNC makes recv return the datagram's real length even when the buffer holds less,
        // so an oversized one is refused rather than decoded from its first part.
        n = recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    // Zero means that the other side has closed its end.
    if (n <= 0) {
        *error = "login process gone";
        return false;
    }
    if (static_cast<size_t>(n) > buf.size()) {
        *error = "login message too long";
        return false;
    }
    return decode_login_message(std::string_view(buf.data(), static_cast<size_t>(n)), out, error);
}
