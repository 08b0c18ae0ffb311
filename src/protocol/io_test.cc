// The stream layer against a scripted peer: the test holds the other end of
// a socketpair (or of two real pipes served by the pump layer), writes the
// peer's bytes into it and reads back what the stream layer sent.
#include "protocol/io.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/stats.h"
#include "protocol/compat.h"
#include "test_util.h"
#include "transport/nbio.h"
#include "transport/platform.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

using test_util::put_all;
using test_util::take_available;

// Resets the process-wide counters; everything else belongs to each test's
// own stream.
void reset_globals() {
    transfer_stats = transfer_stats_record{};
}

class io_socket_test : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        reset_globals();
        int fds[2];
        ASSERT_EQ(platform_socketpair(fds), 0);
        ours = fds[0];
        peer = fds[1];
        ASSERT_EQ(socket_set_nonblocking(ours), 0);
        io.in_fd = io.out_fd = ours;
        io.peer_protocol = 26;
    }
    void TearDown() override {
        close(ours);
        if (peer >= 0) close(peer);
        reset_globals();
    }
    int ours = -1;
    int peer = -1;
    stream io;
};

struct int64_case {
    int64_t value;
    int32_t protocol;
    std::string wire;
};

TEST_F(io_socket_test, long_integers_follow_the_protocol_version) {
    const int64_case cases[] = {
        {0x7FFFFFFF, 26, bytes({0xFF, 0xFF, 0xFF, 0x7F})},
        {0x80000000LL, 16, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80, 0, 0, 0, 0})},
        {0x80000000LL, 15, bytes({0, 0, 0, 0x80})},
        {0x123456789ALL, 26,
         bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x9A, 0x78, 0x56, 0x34, 0x12, 0, 0, 0})},
        {-5, 15, bytes({0xFB, 0xFF, 0xFF, 0xFF})},
        {-5, 26, bytes({0xFB, 0xFF, 0xFF, 0xFF})},
        {0, 26, bytes({0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        io.peer_protocol = c.protocol;
        io.write_int64(c.value);
        EXPECT_EQ(take_available(peer), c.wire) << c.value << " at protocol " << c.protocol;
        put_all(peer, c.wire);
        EXPECT_EQ(io.read_int64(), c.protocol < 16 ? static_cast<int32_t>(c.value) : c.value)
            << c.value << " read back at protocol " << c.protocol;
    }
}

TEST_F(io_socket_test, plain_values_and_their_counters) {
    io.write_int32(26);
    io.write_int32(-2);
    io.write_u8(0xAB);
    io.write_string("abc");
    io.write_bytes({"x\0y", 3});
    io.write_formatted("%s=%d\n", "n", 42);
    EXPECT_EQ(take_available(peer), bytes({0x1A, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xAB}) + "abc" +
                                        std::string("x\0y", 3) + "n=42\n");
    EXPECT_EQ(transfer_stats.bytes_written, 4 + 4 + 1 + 3 + 3 + 5);

    put_all(peer, bytes({0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(io.read_int32(), 0x12345678);
    EXPECT_EQ(io.read_int32(), -1);
    EXPECT_EQ(io.read_u8(), 0x7F);
    EXPECT_EQ(transfer_stats.bytes_read, 9);
}

struct line_case {
    std::string input;
    int max;
    int result;
    std::string stored;
    std::string left;  // bytes still unread afterwards
};

TEST_F(io_socket_test, text_lines) {
    const line_case cases[] = {
        {"abc\r\nZ", 100, 1, "abc", "Z"},
        {"abcd\nZ", 3, 0, "abc", "d\nZ"},
        {"a\rb\r\r\nZ", 3, 1, "ab", "Z"},
        {"ab\r\nZ", 2, 0, "ab", "\r\nZ"},
        {std::string("ab\0cZ", 5), 10, 0, "ab", "cZ"},
        {"\nZ", 10, 1, "", "Z"},
    };
    for (const auto& c : cases) {
        put_all(peer, c.input);
        std::vector<char> buffer(static_cast<size_t>(c.max) + 1, 'q');
        EXPECT_EQ(io.read_text_line(buffer.data(), c.max), c.result) << c.input;
        EXPECT_STREQ(buffer.data(), c.stored.c_str()) << c.input;
        std::string left(c.left.size(), '\0');
        io.read_bytes(left);
        EXPECT_EQ(left, c.left) << c.input;
    }
}

TEST_F(io_socket_test, buffered_output_leaves_before_every_read) {
    io.set_output_buffer_size(SMALL_OUTPUT_BUFFER_SIZE);
    io.start_output_buffer();
    io.write_int32(7);
    io.write_string("list");
    EXPECT_EQ(take_available(peer, 20), "") << "buffered bytes went out early";
    put_all(peer, bytes({1, 0, 0, 0}));
    EXPECT_EQ(io.read_int32(), 1);
    EXPECT_EQ(take_available(peer), bytes({7, 0, 0, 0}) + "list");

    // A full buffer goes out by itself; ending the buffer sends the rest.
    std::string big(5000, 'b');
    io.write_int32(1);
    io.write_bytes(big);
    EXPECT_EQ(take_available(peer).size(), 4092u);
    io.end_output_buffer();
    EXPECT_EQ(take_available(peer).size(), 5004u - 4092u);
    io.write_int32(3);  // unbuffered now
    EXPECT_EQ(take_available(peer), bytes({3, 0, 0, 0}));
}

// Everything the stream layer keeps belongs to one stream: a second stream
// has its own output buffer, framing and demultiplexing, and using one
// neither sends nor drops the other's bytes.
TEST_F(io_socket_test, each_stream_keeps_its_own_state) {
    int fds[2];
    ASSERT_EQ(platform_socketpair(fds), 0);
    const int other = fds[0];
    const int other_peer = fds[1];
    ASSERT_EQ(socket_set_nonblocking(other), 0);

    io.start_output_buffer();
    io.start_input_demux();
    io.write_int32(7);  // held in the first stream's buffer

    {
        stream second(other, other);
        second.write_int32(8);  // no buffer here: out at once
        second.flush_output();  // and nothing of the first stream's
        EXPECT_EQ(take_available(other_peer), bytes({8, 0, 0, 0}));
        EXPECT_EQ(take_available(peer, 20), "") << "the other stream's buffer was flushed";
        // No demultiplexing on this stream: a frame header reads as data.
        put_all(other_peer, bytes({4, 0, 0, 7}));
        EXPECT_EQ(second.read_int32(), 0x07000004);
    }

    put_all(peer, bytes({4, 0, 0, 7, 9, 0, 0, 0}));
    EXPECT_EQ(io.read_int32(), 9);  // the frame is taken apart here
    EXPECT_EQ(take_available(peer), bytes({7, 0, 0, 0}));
    io.end_output_buffer();
    EXPECT_TRUE(io.output_buffer.empty());
    close(other);
    close(other_peer);
}

// The exit routine flushes what the live stream still holds (the stream
// made live last, while it exists), and no other stream.
TEST_F(io_socket_test, exit_flushes_the_live_stream_only) {
    enum class newer { none, alive, destroyed };
    struct exit_case {
        const char* what;
        newer other;  // a stream made after ours
        std::string reaches_peer;
    };
    const exit_case cases[] = {
        {"the only stream", newer::none, bytes({5, 0, 0, 0})},
        {"a newer stream is live", newer::alive, ""},
        {"the newer stream is gone", newer::destroyed, ""},
    };
    // The child must share this process's socket: forked, not run afresh.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                stream own(ours, ours);
                own.start_output_buffer();
                own.write_int32(5);
                std::unique_ptr<stream> other;
                if (c.other != newer::none) other = std::make_unique<stream>(-1, -1);
                if (c.other == newer::destroyed) other.reset();
                fatal(EXIT_PARTIAL_TRANSFER, "test", __LINE__);
            },
            testing::ExitedWithCode(EXIT_PARTIAL_TRANSFER), "");
        EXPECT_EQ(take_available(peer, 50), c.reaches_peer);
    }
}

// Writes of every size around the buffer's capacity, behind or without
// bytes already held: the peer must see exactly the bytes in their order,
// and nothing may leave before a read or the buffer's end asks for it
// unless a whole buffer's worth is there.
TEST_F(io_socket_test, output_buffer_keeps_order_across_sizes) {
    struct step {
        int held;   // bytes buffered before the write
        int size;   // the write
        int early;  // bytes that must have left before any read
    };
    constexpr int CAP = 1000;
    const step steps[] = {
        {0, 10, 0},                     // small: kept
        {0, CAP - 1, 0},                // just below the capacity: kept
        {0, CAP, CAP},                  // a whole buffer from empty: straight out
        {0, 3 * CAP + 7, 3 * CAP + 7},  // larger than the buffer from empty: straight out, whole
        {5, CAP - 5, CAP},              // fills the buffer exactly: one flush
        {5, CAP, CAP},                  // behind held bytes: a full buffer leaves, 5 stay
        {400, 2 * CAP + 50, 2 * CAP + 450},  // fills one buffer, the rest (>= CAP) straight out
        {400, CAP + 50, CAP},                // fills one buffer, the short rest stays
    };
    int seed = 10;
    for (const step& s : steps) {
        SCOPED_TRACE(testing::Message() << "held " << s.held << " write " << s.size);
        io.set_output_buffer_size(CAP);
        io.start_output_buffer();
        std::string held = test_util::random_bytes(static_cast<size_t>(s.held), seed++);
        std::string data = test_util::random_bytes(static_cast<size_t>(s.size), seed++);
        io.write_bytes({held.data(), static_cast<size_t>(s.held)});
        io.write_bytes({data.data(), static_cast<size_t>(s.size)});
        std::string wire = take_available(peer);
        EXPECT_EQ(wire.size(), static_cast<size_t>(s.early));
        put_all(peer, bytes({9, 0, 0, 0}));
        EXPECT_EQ(io.read_int32(), 9);  // the read sends what is left
        wire += take_available(peer);
        EXPECT_TRUE(wire == held + data) << "bytes lost, added or reordered";
        io.end_output_buffer();
    }
    EXPECT_EQ(transfer_stats.bytes_written, [&] {
        int64_t sum = 0;
        for (const step& s : steps) sum += s.held + s.size;
        return sum;
    }()) << "every byte counted once";
}

// Socket input read ahead in large pieces: whatever the sizes of the
// reads and wherever the peer's writes end, values arrive whole and in
// order, reads larger than the read-ahead buffer still get every byte, and a
// second socket read meanwhile neither steals nor loses bytes.
TEST_F(io_socket_test, read_ahead_keeps_every_byte_in_order) {
    int other_pair[2];
    ASSERT_EQ(platform_socketpair(other_pair), 0);
    const int other = other_pair[0];
    const int other_peer = other_pair[1];
    std::string big = test_util::random_bytes(200000, 31);
    std::string text = test_util::random_bytes(5000, 32);
    std::string script = bytes({1, 0, 0, 0, 2, 0, 0, 0}) + text + bytes({3, 0, 0, 0}) + big +
                         "line\r\n" + bytes({4, 0, 0, 0});
    std::thread feeder([&] {
        // Uneven pieces, so that values straddle what one recv returns.
        for (size_t at = 0, step = 1; at < script.size(); at += step, step = step * 7 % 60013 + 1)
            put_all(peer, script.substr(at, step));
    });
    put_all(other_peer, bytes({9, 9, 0, 0}));
    io.set_read_ahead();
    EXPECT_EQ(io.read_int32(), 1);
    stream second(other, other);
    EXPECT_EQ(second.read_int32(), 0x0909) << "the other socket's bytes are its own";
    EXPECT_EQ(io.read_int32(), 2);
    std::string got_text(text.size(), '\0');
    io.read_bytes(got_text);
    EXPECT_TRUE(got_text == text);
    EXPECT_EQ(io.read_int32(), 3);
    std::string got_big(big.size(), '\0');
    io.read_bytes(got_big);
    EXPECT_TRUE(got_big == big);
    char line[16];
    EXPECT_EQ(io.read_text_line(line, 15), 1);
    EXPECT_STREQ(line, "line");
    EXPECT_EQ(io.read_int32(), 4);
    feeder.join();
    EXPECT_EQ(transfer_stats.bytes_read, static_cast<int64_t>(script.size()) + 4);
    EXPECT_EQ(take_available(peer, 20), "") << "nothing was sent back";
    close(other);
    close(other_peer);
}

// Pending output goes out before a read that would wait for the peer, which
// may need it to answer; a read of bytes already read ahead leaves it to
// gather. Without read-ahead there is no telling, and every read sends it.
TEST_F(io_socket_test, reads_flush_pending_output_only_when_they_would_wait) {
    struct flush_case {
        const char* what;
        bool read_ahead;
        std::string sent_before_second_read;  // what the peer has of the second value
    };
    const flush_case cases[] = {
        {"read ahead", true, ""},
        {"no read-ahead", false, bytes({2, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io.read_ahead = false;
        if (c.read_ahead) io.set_read_ahead();
        io.start_output_buffer();
        put_all(peer, bytes({7, 0, 0, 0, 8, 0, 0, 0}));
        io.write_int32(1);
        EXPECT_EQ(io.read_int32(), 7);
        EXPECT_EQ(take_available(peer, 20), bytes({1, 0, 0, 0})) << "the first read waited";
        io.write_int32(2);
        EXPECT_EQ(io.read_int32(), 8);
        EXPECT_EQ(take_available(peer, 20), c.sent_before_second_read);
        put_all(peer, bytes({9, 0, 0, 0}));
        io.write_int32(3);
        EXPECT_EQ(io.read_int32(), 9);
        EXPECT_EQ(take_available(peer, 20), c.sent_before_second_read.empty()
                                                ? bytes({2, 0, 0, 0, 3, 0, 0, 0})
                                                : bytes({3, 0, 0, 0}))
            << "the third read waited";
        io.end_output_buffer();
    }
    io.read_ahead = false;
}

TEST_F(io_socket_test, demultiplexed_input_skips_frames_and_prints_messages) {
    io.start_input_demux();
    std::string script = bytes({0, 0, 0, 7}) +                        // empty data frame
                         bytes({2, 0, 0, 7}) + bytes({0x34, 0x12}) +  // half of an integer
                         bytes({5, 0, 0, 9}) + "hello" +              // information text
                         bytes({2, 0, 0, 7}) + bytes({0, 0}) +        // its second half
                         bytes({4, 0, 0, 7}) + "tail";
    put_all(peer, script);
    testing::internal::CaptureStdout();
    int32_t value = io.read_int32();
    char tail[4];
    io.read_bytes(tail);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(std::string(tail, 4), "tail");
    EXPECT_EQ(out, "hello");
    EXPECT_EQ(transfer_stats.bytes_read, 8) << "frame headers and texts are not counted";
}

// Splits framed output into (tag, payload) pairs; fails on a cut frame.
std::vector<std::pair<int, std::string>> split_frames(const std::string& wire) {
    std::vector<std::pair<int, std::string>> frames;
    size_t at = 0;
    while (at < wire.size()) {
        EXPECT_GE(wire.size() - at, 4u) << "cut header";
        if (wire.size() - at < 4) break;
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            word |=
                static_cast<uint32_t>(static_cast<unsigned char>(wire[at + static_cast<size_t>(i)]))
                << (8 * i);
        size_t len = word & 0xFFFFFF;
        at += 4;
        EXPECT_LE(len, wire.size() - at) << "cut payload";
        if (len > wire.size() - at) break;
        frames.emplace_back(static_cast<int>(word >> 24), wire.substr(at, len));
        at += len;
    }
    return frames;
}

TEST_F(io_socket_test, framed_output_collects_data_and_keeps_message_order) {
    EXPECT_FALSE(io.write_message_frame(MSG_INFO, "x")) << "plain output takes no frames";
    io.start_output_multiplex();
    io.write_int32(1);
    io.write_string("ab");
    EXPECT_EQ(take_available(peer, 20), "") << "data is collected until a read or flush";
    EXPECT_TRUE(io.write_message_frame(MSG_INFO, "hello"));
    io.write_u8(3);
    EXPECT_TRUE(io.write_message_frame(MSG_ERROR, "bad\n"));
    put_all(peer, "z");
    char c;
    io.read_bytes({&c, 1});  // a read sends what is pending first
    const std::vector<std::pair<int, std::string>> expected = {
        {7, bytes({1, 0, 0, 0}) + "ab"}, {9, "hello"}, {7, bytes({3})}, {8, "bad\n"}};
    EXPECT_EQ(split_frames(take_available(peer)), expected);
    EXPECT_EQ(transfer_stats.bytes_written, 7) << "only stream data is counted";
}

TEST_F(io_socket_test, framed_output_splits_at_the_largest_payload) {
    io.start_output_multiplex();
    std::string data = test_util::random_bytes(MAX_FRAME_PAYLOAD + 5000, 11);
    std::string long_text(2000, 'm');
    std::string wire;
    std::thread drain([&] {
        char buf[65536];
        ssize_t k;
        while ((k = read(peer, buf, sizeof buf)) > 0) wire.append(buf, static_cast<size_t>(k));
    });
    io.write_int32(9);
    io.write_bytes(data);
    EXPECT_TRUE(io.write_message_frame(MSG_INFO, long_text));
    io.flush_output();
    shutdown(ours, SHUT_WR);
    drain.join();
    std::string payload;
    std::string text;
    for (const auto& [tag, part] : split_frames(wire)) {
        EXPECT_LE(part.size(),
                  static_cast<size_t>(tag == 7 ? MAX_FRAME_PAYLOAD : MAX_MESSAGE_PAYLOAD));
        (tag == 7 ? payload : text) += part;
    }
    EXPECT_TRUE(payload == bytes({9, 0, 0, 0}) + data);
    EXPECT_EQ(text, long_text);
}

struct frame_death_case {
    std::string header;
    std::string message;
};

TEST_F(io_socket_test, bad_frames_end_the_session) {
    const frame_death_case cases[] = {
        {bytes({0, 0, 0, 0x0A}), "unexpected tag 3\n"},
        {bytes({0, 0, 0, 0xFF}), "unexpected tag -8\n"},
        {bytes({0, 4, 0, 8}), "multiplexing overflow 1024\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                io.start_input_demux();
                put_all(peer, c.header);
                io.read_int32();
            },
            testing::ExitedWithCode(EXIT_STREAM_DATA), HasSubstr(c.message));
    }
}

TEST_F(io_socket_test, error_frame_goes_to_standard_error) {
    EXPECT_EXIT(
        {
            io.start_input_demux();
            put_all(peer, bytes({4, 0, 0, 8}) + "bad\n" + bytes({4, 0, 0, 7}) + "abcd");
            io.read_int32();
            // Reached only when the error text was shown and reading went on.
            fatal(EXIT_OK, "io", __LINE__);
        },
        testing::ExitedWithCode(EXIT_PARTIAL_TRANSFER), HasSubstr("bad\n"));
}

TEST_F(io_socket_test, closed_peer_reports_bytes_read) {
    EXPECT_EXIT(
        {
            put_all(peer, "abcdef");
            close(peer);
            char buf[4];
            io.read_bytes(buf);
            io.read_bytes(buf);
        },
        testing::ExitedWithCode(EXIT_STREAM_DATA),
        HasSubstr("dorva-up: connection unexpectedly closed (4 bytes read so far)\n"));
}

TEST_F(io_socket_test, write_to_closed_peer_names_the_phase) {
    EXPECT_EXIT(
        {
            close(peer);
            io.write_phase = "send_file_entry";
            io.write_int32(1);
        },
        testing::ExitedWithCode(EXIT_STREAM_DATA),
        HasSubstr("dorva-up: writefd_unbuffered failed to write 4 bytes: phase "
                  "\"send_file_entry\": Broken pipe\n"));
}

// A write far larger than the socket holds, with the peer draining it in
// small reads: whether the socket is waited for before every send (blocking
// sockets) or only once a send finds it full (non-blocking ones), every byte
// arrives once and in order.
TEST_F(io_socket_test, writes_through_a_full_socket_keep_every_byte_in_either_mode) {
    const std::string data = test_util::random_bytes(8 << 20, 41);
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "send first" : "wait first");
        io.nonblocking = nonblocking;
        transfer_stats.bytes_written = 0;
        std::string got;
        std::thread drain([&] {
            char buf[4096];
            while (got.size() < data.size()) {
                pollfd p = {peer, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0) break;
                ssize_t k = recv(peer, buf, sizeof buf, 0);
                if (k <= 0) break;
                got.append(buf, static_cast<size_t>(k));
            }
        });
        io.write_unbuffered(data);
        drain.join();
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "bytes lost, added or reordered";
    }
}

// A peer that never reads fills the socket; the send that finds it full
// waits, and the wait keeps the time limit.
TEST_F(io_socket_test, full_socket_of_a_silent_peer_ends_with_code_30) {
    EXPECT_EXIT(
        {
            io.nonblocking = true;
            io.timeout = 1;
            const std::string data(8 << 20, 'x');
            io.write_unbuffered(data);
        },
        testing::ExitedWithCode(EXIT_IO_TIMEOUT),
        MatchesRegex("(.|\n)*io timeout after [12] seconds - exiting\n(.|\n)*"));
}

TEST_F(io_socket_test, silent_peer_with_timeout_ends_with_code_30) {
    EXPECT_EXIT(
        {
            io.timeout = 1;
            io.read_int32();
        },
        testing::ExitedWithCode(EXIT_IO_TIMEOUT),
        MatchesRegex("(.|\n)*io timeout after [12] seconds - exiting\n(.|\n)*"));
}

// The receiving peer's bound on the first read holds even without --timeout.
TEST_F(io_socket_test, first_read_not_served_in_time_ends_with_code_30) {
    EXPECT_EXIT(
        {
            io.limit_first_read(1);
            io.read_int32();
        },
        testing::ExitedWithCode(EXIT_IO_TIMEOUT),
        MatchesRegex("(.|\n)*io timeout after 1 seconds - exiting\n(.|\n)*"));
}

TEST_F(io_socket_test, first_read_bound_ends_with_the_first_bytes) {
    io.limit_first_read(1);
    put_all(peer, std::string("\x01\0\0\0", 4));
    EXPECT_EQ(io.read_int32(), 1);
    // Past the first bound: a later value that takes longer still arrives.
    std::thread late([this] {
        usleep(1500 * 1000);
        put_all(peer, std::string("\x02\0\0\0", 4));
    });
    EXPECT_EQ(io.read_int32(), 2);
    late.join();
}

TEST(io_plain_test, descriptor_that_is_no_socket_ends_with_code_10) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            reset_globals();
            int fds[2];
            if (pipe(fds) != 0) _exit(99);
            stream io(fds[0], fds[1]);
            io.read_int32();
        },
        testing::ExitedWithCode(EXIT_SOCKET_IO), HasSubstr("error in socket IO (code 10)"));
}

TEST(io_plain_test, oversized_formatted_text_ends_with_code_12) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string long_text(1024, 'x');
    EXPECT_EXIT(
        {
            reset_globals();
            stream io(0, 1);
            io.write_formatted("%s", long_text.c_str());
        },
        testing::ExitedWithCode(EXIT_STREAM_DATA), HasSubstr("(code 12)"));
}

// The same layer over two real pipes served by the pump layer, as the
// remote-shell transport sets them up.
class io_pump_test : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        reset_globals();
        platform_startup();
        int a[2], b[2];
        ASSERT_EQ(platform_pipe(a), 0);
        ASSERT_EQ(platform_pipe(b), 0);
        from_peer = a[0];
        peer_out = a[1];
        peer_in = b[0];
        to_peer = b[1];
        ASSERT_EQ(nbio_register(from_peer, NBIO_TRANSPORT_RING_SIZE, 0), 0);
        ASSERT_EQ(nbio_register(to_peer, 0, NBIO_TRANSPORT_RING_SIZE), 0);
        io.pump = true;
        io.in_fd = from_peer;
        io.out_fd = to_peer;
    }
    void TearDown() override {
        nbio_close(from_peer);
        nbio_close(to_peer);
        for (int fd : {peer_in, peer_out})
            if (fd >= 0) close(fd);
        reset_globals();
    }
    int from_peer = -1, to_peer = -1;  // ours, registered
    int peer_in = -1, peer_out = -1;   // the scripted peer's ends
    stream io;
};

TEST_F(io_pump_test, values_cross_both_pumps) {
    io.peer_protocol = 26;
    io.write_int64(0x80000000LL);
    std::string big = test_util::random_bytes(3000, 9);  // several ring turns
    io.write_bytes(big);
    std::string seen;
    while (seen.size() < 12 + big.size()) {
        std::string more = take_available(peer_in, 100);
        ASSERT_FALSE(more.empty());
        seen += more;
    }
    EXPECT_EQ(seen, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80, 0, 0, 0, 0}) + big);

    put_all(peer_out, bytes({5, 0, 0, 0}) + big + "line\r\n");
    EXPECT_EQ(io.read_int32(), 5);
    std::string back(big.size(), '\0');
    io.read_bytes(back);
    EXPECT_TRUE(back == big);
    char line[16];
    EXPECT_EQ(io.read_text_line(line, 15), 1);
    EXPECT_STREQ(line, "line");
}

TEST_F(io_pump_test, demultiplexing_works_through_the_pump) {
    io.start_input_demux();
    put_all(peer_out, bytes({0, 0, 0, 7}) + bytes({5, 0, 0, 9}) + "hello" + bytes({4, 0, 0, 7}) +
                          bytes({9, 0, 0, 0}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(io.read_int32(), 9);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello");
}

TEST_F(io_pump_test, output_ended_by_the_peer_is_a_closed_connection) {
    EXPECT_EXIT(
        {
            put_all(peer_out, "abcdefg");
            close(peer_out);
            char buf[4];
            io.read_bytes(buf);
            io.read_bytes(buf);
        },
        testing::ExitedWithCode(EXIT_STREAM_DATA),
        HasSubstr("dorva-up: connection unexpectedly closed (4 bytes read so far)\n"));
}

TEST_F(io_pump_test, failing_reader_is_a_read_error) {
    // A write-only descriptor cannot be read: the reader thread ends on its
    // first read with EBADF.
    EXPECT_EXIT(
        {
            nbio_close(to_peer);
            int fds[2];
            if (platform_pipe(fds) != 0) _exit(99);
            if (nbio_register(fds[1], NBIO_TRANSPORT_RING_SIZE, 0) != 0) _exit(98);
            io.in_fd = fds[1];
            io.read_int32();
        },
        testing::ExitedWithCode(EXIT_STREAM_DATA),
        HasSubstr("dorva-up: read error: Bad file descriptor\n"));
}

TEST_F(io_pump_test, dead_peer_is_a_write_failure_not_a_hang) {
    EXPECT_EXIT(
        {
            close(peer_in);
            // More than the ring and the pipe hold, so the failure shows
            // within this one write.
            std::string data(4 * NBIO_TRANSPORT_RING_SIZE, 'd');
            io.write_bytes(data);
        },
        testing::ExitedWithCode(EXIT_STREAM_DATA),
        HasSubstr("dorva-up: writefd_unbuffered failed to write " +
                  std::to_string(4 * NBIO_TRANSPORT_RING_SIZE) +
                  " bytes: phase \"unknown\": Broken pipe\n"));
}

TEST_F(io_pump_test, silent_peer_with_timeout_ends_with_code_30) {
    EXPECT_EXIT(
        {
            io.timeout = 1;
            io.read_int32();
        },
        testing::ExitedWithCode(EXIT_IO_TIMEOUT),
        MatchesRegex("(.|\n)*io timeout after [12] seconds - exiting\n(.|\n)*"));
}

TEST_F(io_pump_test, expired_wait_checks_the_clock_and_waits_on) {
    // The first expired wait only starts the clock; the answer that comes
    // before the next one is read.
    io.timeout = 1;
    std::thread late([this] {
        platform_sleep(0, 1400000);
        put_all(peer_out, bytes({42, 0, 0, 0}));
    });
    EXPECT_EQ(io.read_int32(), 42);
    late.join();
}

struct pause_case {
    int k;
    int bwlimit;
    int64_t micros;
};

TEST(io_plain_test, bandwidth_pause_arithmetic) {
    const pause_case cases[] = {
        {4096, 100, 40960},
        {1, 3, 333},
        {100, 1000, 100},
        {4, 1, 4000},
        {16 * 1024 * 1024, 1, 16LL * 1024 * 1024 * 1000},  // no 32-bit overflow
        {4096, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(throttle_pause_us(c.k, c.bwlimit), c.micros) << c.k << " at " << c.bwlimit;
}

}  // namespace
