// The version exchange against a scripted peer on a socketpair.
#include "protocol/compat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "protocol/io.h"
#include "test_util.h"
#include "transport/platform.h"

namespace {

using test_util::le32;

std::string take_available(int fd) {
    std::string out;
    struct pollfd p = {fd, POLLIN, 0};
    // Collects until the socket has been quiet for 50 ms; an empty result therefore means that
    // nothing arrived in that time.
    while (poll(&p, 1, 50) > 0) {
        char buf[256];
        ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0) break;
        out.append(buf, static_cast<size_t>(k));
    }
    return out;
}

class compat_test : public testing::Test {
  protected:
    void SetUp() override {
        // In this style the child of a death test re-runs the test from its start, SetUp included,
        // and so has a socketpair of its own.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        int fds[2];
        ASSERT_EQ(platform_socketpair(fds), 0);
        ours = fds[0];
        peer = fds[1];
        ASSERT_EQ(socket_set_nonblocking(ours), 0);
        io.in_fd = io.out_fd = ours;
    }
    void TearDown() override {
        close(ours);
        close(peer);
    }
    int ours = -1;
    int peer = -1;
    stream io;
};

TEST_F(compat_test, accepted_versions_and_their_seed) {
    for (int32_t version : {15, 24, 26, 29, 30}) {
        // A non-zero value would skip the version exchange, and the version bytes queued below
        // would then be read as the seed.
        io.peer_protocol = 0;
        std::string answer = le32(static_cast<uint32_t>(version)) + le32(0xDEADBEEF);
        ASSERT_EQ(write(peer, answer.data(), answer.size()), 8);
        exchange_protocol_version(io);
        // 0x1A is our 26, low byte first, and is the same for every peer version; the explicit
        // length keeps the zero bytes.
        EXPECT_EQ(take_available(peer), std::string("\x1A\0\0\0", 4)) << version;
        EXPECT_EQ(io.peer_protocol, version);
        EXPECT_EQ(io.sum_seed, static_cast<int32_t>(0xDEADBEEF));
        EXPECT_EQ(io.block_sum_length, 2);
    }
}

TEST_F(compat_test, daemon_greeting_version_leaves_only_the_seed) {
    // A preset version skips both the write and the read, so the only four bytes queued are the
    // seed.
    io.peer_protocol = 26;
    ASSERT_EQ(write(peer, le32(77).data(), 4), 4);
    exchange_protocol_version(io);
    EXPECT_EQ(take_available(peer), "") << "no version written on a daemon connection";
    EXPECT_EQ(io.sum_seed, 77);
    EXPECT_EQ(io.peer_protocol, 26);
}

TEST_F(compat_test, versions_outside_the_range_are_refused) {
    // 14 and 31 lie just outside the range. The text "abcd" reads as 0x64636261, far above 30, and
    // 0xFFFFFFFF as -1, below 15.
    const std::string answers[] = {le32(14), le32(31), "abcd", le32(0xFFFFFFFF)};
    for (const auto& answer : answers) {
        // The block runs in the child, so the parent's io stays untouched for the next answer.
        // Exit code 99 keeps a failed write apart from a refusal.
        EXPECT_EXIT(
            {
                if (write(peer, answer.data(), 4) != 4) _exit(99);
                exchange_protocol_version(io);
            },
            testing::ExitedWithCode(EXIT_PROTOCOL_VERSION),
            testing::HasSubstr("protocol version mismatch - is your shell clean?\n"
                               "(see the dorva man page for an explanation)\n"))
            << answer;
    }
}

}  // namespace
