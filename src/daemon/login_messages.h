// The messages between a daemon connection's privileged process and its
// login process, the unprivileged child that talks to the client until the
// session begins. Each message is one datagram of a sequenced-packet socket
// pair:
//
//   kind (1 byte), module, number, extra (3 x 4 bytes, little-endian,
//   signed), string count (2 bytes), then each string as a 4-byte length
//   and its bytes; nothing after the last one.
//
// The privileged side trusts nothing it decodes: every length and count is
// bounded here, and what the numbers mean is checked where they are used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class login_kind : uint8_t {
    // login process -> privileged process
    CHALLENGE = 1,  // module: a fresh challenge for its login, please
    ANSWER,         // module; strings: user, response to the challenge
    ENTER,          // module: enter it for the session (its user, group, root)
    RESULT,         // number: the exchange's outcome, extra: protocol,
                    // module (-1: none); strings: the argument lines
    // privileged process -> login process
    CHALLENGE_TEXT,  // strings: the challenge ("" : none could be made); extra:
                     // seconds the address must still wait (then no challenge)
    VERDICT,         // number: 1 the answer is right, 0 not, 2 the secrets file
                     // could not be used; extra: seconds the address must wait
                     // before its next login
    ENTERED,         // number: 1 entered, 0 not; strings: the reason why not
};

struct login_message {
    login_kind kind = login_kind::RESULT;
    int32_t module = -1;
    int32_t number = 0;
    int32_t extra = 0;
    std::vector<std::string> strings;
};

// Largest string of a message: a line of the exchange.
constexpr size_t LOGIN_MAX_STRING = 1024;
// Most strings in a message: the argument lines, and one beyond the
// exchange's bound, which says that there were too many.
constexpr size_t LOGIN_MAX_STRINGS = 129;
// Largest encoded message.
constexpr size_t LOGIN_MAX_MESSAGE = 15 + LOGIN_MAX_STRINGS * (4 + LOGIN_MAX_STRING);

std::string encode_login_message(const login_message& m);
// False with *error set when bytes are not exactly one well-formed message
// (unknown kind, a length or count past its bound, short or trailing bytes).
bool decode_login_message(std::string_view bytes, login_message* out, std::string* error);
// Sends one message as one datagram; false when the other side has gone.
bool send_login_message(int fd, const login_message& m);
// Receives one message before deadline_ms (monotonic); false with *error
// set on a closed socket, a timeout or a malformed message.
bool receive_login_message(int fd, int64_t deadline_ms, login_message* out, std::string* error);
