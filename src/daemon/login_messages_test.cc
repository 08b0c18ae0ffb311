/*
 * Checks the login message codec and its socket transport. One fixed sample is encoded and
 * decoded, then damaged in a table of cases that each expect an exact error text, so rewording a
 * decoder error breaks these tests. The last test sends messages through a socket pair and reads
 * them back in order, ending with the oversized, timeout and closed-peer outcomes.
 */
#include "daemon/login_messages.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "transport/platform.h"

namespace {

login_message sample() {
    login_message m;
    m.kind = login_kind::RESULT;
    m.module = 3;
    // Negative, so that a lost sign shows up in the round trip.
    m.number = -2;
    m.extra = 30;
    // The edge lengths: empty and exactly the limit. The explicit 3 keeps the bytes after the NUL;
    // without it the string would stop at "a".
    m.strings = {"--server", "", std::string(LOGIN_MAX_STRING, 'x'), std::string("a\0b", 3)};
    return m;
}

TEST(login_messages, round_trip) {
    const login_message m = sample();
    login_message back;
    std::string error;
    ASSERT_TRUE(decode_login_message(encode_login_message(m), &back, &error)) << error;
    EXPECT_EQ(back.kind, m.kind);
    EXPECT_EQ(back.module, 3);
    EXPECT_EQ(back.number, -2);
    EXPECT_EQ(back.extra, 30);
    EXPECT_EQ(back.strings, m.strings);
}

TEST(login_messages, malformed_messages_are_refused) {
    const std::string good = encode_login_message(sample());
    std::string too_many = encode_login_message(login_message{});
    // Byte 0 is the kind and the three numbers fill bytes 1 to 12, so the string count sits at 13
    // and 14, low byte first.
    too_many[13] = static_cast<char>((LOGIN_MAX_STRINGS + 1) & 0xff);
    too_many[14] = static_cast<char>((LOGIN_MAX_STRINGS + 1) >> 8);
    std::string long_string =
        encode_login_message(login_message{login_kind::ANSWER, 0, 0, 0, {"u"}});
    // The first string's length follows the count: 0x01 + 0x04 * 256 = 1025. It is written by
    // hand, so it must stay above LOGIN_MAX_STRING if that changes.
    long_string[15] = static_cast<char>(0x01);  // length 1025
    long_string[16] = static_cast<char>(0x04);
    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"empty", "", "unknown login message"},
        {"unknown kind", std::string(1, '\0') + good.substr(1), "unknown login message"},
        {"kind past the last", std::string(1, '\x08') + good.substr(1), "unknown login message"},
        {"cut in the numbers", good.substr(0, 9), "short login message"},
        {"cut in a string", good.substr(0, good.size() - 1), "bad string in a login message"},
        {"trailing byte", good + "x", "trailing bytes in a login message"},
        {"too many strings", too_many, "too many strings in a login message"},
        {"string too long", long_string, "bad string in a login message"},
        {"longer than any message", std::string(LOGIN_MAX_MESSAGE + 1, '\x01'),
         "login message too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        login_message out;
        std::string error;
        EXPECT_FALSE(decode_login_message(c.bytes, &out, &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(login_messages, one_datagram_each_over_a_socket_pair) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(send_login_message(fds[0], sample()));
    login_message small{login_kind::VERDICT, -1, 1, 4, {}};
    ASSERT_TRUE(send_login_message(fds[0], small));
    const std::string oversized(LOGIN_MAX_MESSAGE + 10, '\x01');
    // Sent raw, to put a datagram over the limit on the socket whatever send_login_message does.
    ASSERT_EQ(send(fds[0], oversized.data(), oversized.size(), 0),
              static_cast<ssize_t>(oversized.size()));
    login_message got;
    std::string error;
    // An absolute time on the monotonic clock, shared by the receives below, not a fresh five
    // seconds for each.
    const int64_t deadline = platform_monotonic_ms() + 5000;
    ASSERT_TRUE(receive_login_message(fds[1], deadline, &got, &error)) << error;
    EXPECT_EQ(got.strings, sample().strings);
    ASSERT_TRUE(receive_login_message(fds[1], deadline, &got, &error)) << error;
    EXPECT_EQ(got.kind, login_kind::VERDICT);
    EXPECT_EQ(got.extra, 4);
    EXPECT_FALSE(receive_login_message(fds[1], deadline, &got, &error));
    EXPECT_EQ(error, "login message too long");
    // Nothing more comes: the wait ends at its deadline.
    EXPECT_FALSE(receive_login_message(fds[1], platform_monotonic_ms() + 100, &got, &error));
    EXPECT_EQ(error, "timed out");
    // Closed only after the timeout check, since a closed peer ends the wait at once with a
    // different error.
    close(fds[0]);
    EXPECT_FALSE(receive_login_message(fds[1], deadline, &got, &error));
    EXPECT_EQ(error, "login process gone");
    close(fds[1]);
}

}  // namespace
