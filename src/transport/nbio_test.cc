// The pump layer on real pipes. Small 256-byte rings make every case wrap;
// each case runs with one-byte reads and with bulk reads. Covered: wrapped
// reads, end of input with bytes held, silence, writer failures, the
// registry's refusals, and large streams through the transport's own rings.
#include "transport/nbio.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "transport/platform.h"

namespace {

constexpr int RING = NBIO_SMALL_RING_SIZE;

void put_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t k = write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(k, 0) << strerror(errno);
        done += static_cast<size_t>(k);
    }
}

// Waits (bounded) until the read ring holds at least n bytes; the count seen.
int wait_held(int fd, int n) {
    int64_t deadline = platform_monotonic_ms() + 5000;
    int held = 0;
    while (platform_monotonic_ms() < deadline) {
        held = nbio_wait_readable(fd, 200);
        if (held >= n || held == 0 || held == -1) return held;
        if (held > 0) platform_sleep(0, 1000);  // the reader may add a byte at a time
    }
    return held;
}

std::string take(int fd, int n) {
    std::string out(static_cast<size_t>(n), '\0');
    int got = nbio_read(fd, {out.data(), static_cast<size_t>(n)});
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

// A pipe whose read end (reading) or write end (writing) is registered; the
// parameter is the read limit every registration gets (0: bulk reads).
class nbio_pipe_test : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        platform_startup();
        ASSERT_EQ(platform_pipe(fds), 0);
    }
    void TearDown() override {
        for (int& fd : fds) {
            if (fd < 0) continue;
            if (nbio_close(fd) != 0) close(fd);
            fd = -1;
        }
    }
    void close_end(int which) {
        close(fds[which]);
        fds[which] = -1;
    }
    int fds[2] = {-1, -1};
};

TEST_P(nbio_pipe_test, read_ring_edge_cases) {
    int in = fds[0];
    ASSERT_EQ(nbio_register(in, RING, 0, GetParam()), 0);
    char c;
    EXPECT_EQ(nbio_read(in, {&c, 1}), 0) << "nothing held reads nothing at once";
    EXPECT_EQ(nbio_wait_readable(in, 50), -2) << "silence ends the wait by its time limit";

    // Move take_pos to 206, then hold 200 bytes of which 50 lie before the end.
    std::string first = test_util::random_bytes(206, 1);
    put_all(fds[1], first);
    ASSERT_EQ(wait_held(in, 206), 206);
    EXPECT_EQ(take(in, 300), first);
    std::string second = test_util::random_bytes(200, 2);
    put_all(fds[1], second);
    ASSERT_EQ(wait_held(in, 200), 200);
    EXPECT_EQ(nbio_wait_readable(in, 0), 200) << "held bytes answer a wait at once";
    EXPECT_EQ(take(in, 300), second.substr(0, 50));
    EXPECT_EQ(take(in, 300), second.substr(50));
}

TEST_P(nbio_pipe_test, full_ring_stops_the_reader_until_space_frees) {
    int in = fds[0];
    ASSERT_EQ(nbio_register(in, RING, 0, GetParam()), 0);
    std::string data = test_util::random_bytes(300, 3);
    put_all(fds[1], data);
    ASSERT_EQ(wait_held(in, RING), RING);
    platform_sleep(0, 20000);
    EXPECT_EQ(nbio_wait_readable(in, 0), RING) << "a full ring takes no more";
    std::string got = take(in, 100);
    ASSERT_EQ(wait_held(in, 200), 200) << "freed space is filled from the pipe";
    got += take(in, 300);
    got += take(in, 300);
    EXPECT_EQ(got, data);
}

TEST_P(nbio_pipe_test, end_of_input_with_bytes_held) {
    int in = fds[0];
    ASSERT_EQ(nbio_register(in, RING, 0, GetParam()), 0);
    put_all(fds[1], "0123456789");
    close_end(1);
    ASSERT_EQ(wait_held(in, 10), 10);
    platform_sleep(0, 20000);
    EXPECT_EQ(nbio_wait_readable(in, 1000), 10) << "held bytes first";
    EXPECT_EQ(take(in, 4), "0123");
    EXPECT_EQ(take(in, 100), "456789");
    int64_t start = platform_monotonic_ms();
    EXPECT_EQ(nbio_wait_readable(in, 5000), 0);
    EXPECT_EQ(nbio_wait_readable(in, 5000), 0);
    EXPECT_LT(platform_monotonic_ms() - start, 2500) << "waits after the end answer at once";
}

TEST_P(nbio_pipe_test, writes_stop_at_the_ring_end_and_reach_the_pipe) {
    int out = fds[1];
    ASSERT_EQ(nbio_register(out, 0, RING, GetParam()), 0);
    EXPECT_GT(nbio_wait_writable(out, 1000), 0);
    std::string data = test_util::random_bytes(300, 4);
    int k = nbio_write(out, {data.data(), 300});
    EXPECT_GT(k, 0);
    EXPECT_LE(k, RING);
    int done = k;
    while (done < 300) {
        ASSERT_GT(nbio_wait_writable(out, 2000), 0);
        int more = nbio_write(out, {data.data() + done, static_cast<size_t>(300 - done)});
        ASSERT_GT(more, 0);
        done += more;
    }
    std::string got(300, '\0');
    size_t have = 0;
    while (have < got.size()) {
        ssize_t r = read(fds[0], got.data() + have, got.size() - have);
        ASSERT_GT(r, 0);
        have += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, data);
}

TEST_P(nbio_pipe_test, full_write_ring_times_out_then_drains) {
    int out = fds[1];
    ASSERT_EQ(nbio_register(out, 0, RING, GetParam()), 0);
    // Fill the pipe's own buffer and the ring while nobody reads.
    std::string chunk(RING, 'w');
    int64_t deadline = platform_monotonic_ms() + 5000;
    int waited = 0;
    while (platform_monotonic_ms() < deadline) {
        waited = nbio_wait_writable(out, 100);
        if (waited == -2) break;
        ASSERT_GT(waited, 0);
        ASSERT_GT(nbio_write(out, {chunk.data(), static_cast<size_t>(RING)}), 0);
    }
    EXPECT_EQ(waited, -2) << "a full ring with a stalled pipe times out";
    std::string sink(4096, '\0');
    ASSERT_GT(read(fds[0], sink.data(), sink.size()), 0);
    EXPECT_GT(nbio_wait_writable(out, 2000), 0) << "space comes back once the pipe drains";
}

TEST_P(nbio_pipe_test, dead_reader_of_the_pipe_is_reported_to_writers) {
    int out = fds[1];
    ASSERT_EQ(nbio_register(out, 0, RING, GetParam()), 0);
    close_end(0);
    ASSERT_EQ(nbio_write(out, {"x", 1}), 1);
    int64_t deadline = platform_monotonic_ms() + 5000;
    int r = 0;
    while (platform_monotonic_ms() < deadline && (r = nbio_wait_writable(out, 100)) > 0)
        nbio_write(out, {"x", 1});
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EPIPE);
    errno = 0;
    EXPECT_EQ(nbio_write(out, {"y", 1}), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST_P(nbio_pipe_test, registry_refusals) {
    int in = fds[0];
    int out = fds[1];
    ASSERT_EQ(nbio_register(in, RING, 0, GetParam()), 0);
    EXPECT_EQ(nbio_register(in, 0, RING, GetParam()), -1) << "second registration refused";
    put_all(out, "ok");
    EXPECT_EQ(wait_held(in, 2), 2) << "first registration untouched";
    EXPECT_EQ(take(in, 10), "ok");

    // `out` is not registered; `in` has no write ring.
    char c;
    for (int fd : {out, 12345}) {
        EXPECT_EQ(nbio_read(fd, {&c, 1}), -1);
        EXPECT_EQ(nbio_write(fd, {"x", 1}), -1);
        EXPECT_EQ(nbio_wait_readable(fd, 10), -1);
        EXPECT_EQ(nbio_wait_writable(fd, 10), -1);
        EXPECT_EQ(nbio_close(fd), -1);
    }
    EXPECT_EQ(nbio_write(in, {"x", 1}), -1);
    EXPECT_EQ(nbio_wait_writable(in, 10), -1);
}

TEST_P(nbio_pipe_test, close_stops_a_blocked_reader_and_releases_the_descriptor) {
    int in = fds[0];
    ASSERT_EQ(nbio_register(in, RING, 0, GetParam()), 0);
    EXPECT_EQ(nbio_wait_readable(in, 20), -2);  // the reader now blocks in read
    EXPECT_EQ(nbio_close(in), 0);
    fds[0] = -1;
    EXPECT_EQ(fcntl(in, F_GETFD), -1) << "descriptor closed";
    EXPECT_EQ(nbio_read(in, {}), -1) << "and forgotten";
    // The number can be registered again once it is reused.
    int again[2];
    ASSERT_EQ(platform_pipe(again), 0);
    EXPECT_EQ(nbio_register(again[0], RING, 0, GetParam()), 0);
    EXPECT_EQ(nbio_close(again[0]), 0);
    close(again[1]);
}

// A large stream through both directions at once: one pipe carries what the
// write ring sends to the read ring of another registration.
TEST_P(nbio_pipe_test, stream_through_both_rings_arrives_intact) {
    ASSERT_EQ(nbio_register(fds[0], RING, 0, GetParam()), 0);
    ASSERT_EQ(nbio_register(fds[1], 0, RING, GetParam()), 0);
    std::string data = test_util::random_bytes(64 * 1024, 5);
    std::string got;
    size_t sent = 0;
    int64_t deadline = platform_monotonic_ms() + 20000;
    while (got.size() < data.size() && platform_monotonic_ms() < deadline) {
        if (sent < data.size() && nbio_wait_writable(fds[1], 0) > 0) {
            int k = nbio_write(fds[1], {data.data() + sent, data.size() - sent});
            ASSERT_GE(k, 0);
            sent += static_cast<size_t>(k);
        }
        int held = nbio_wait_readable(fds[0], 1);
        if (held > 0) {
            char buf[512];
            int k = nbio_read(fds[0], buf);
            ASSERT_GT(k, 0);
            got.append(buf, static_cast<size_t>(k));
        }
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// Bytes already waiting in the pipe arrive in the reader's first read: with
// bulk reads the first wake finds all of them held, never a part.
TEST(nbio_bulk_read_test, reader_takes_what_is_available_in_one_read) {
    platform_startup();
    int fds[2];
    ASSERT_EQ(platform_pipe(fds), 0);
    std::string data = test_util::random_bytes(200, 6);
    put_all(fds[1], data);
    ASSERT_EQ(nbio_register(fds[0], RING, 0), 0);
    EXPECT_EQ(nbio_wait_readable(fds[0], 5000), 200);
    EXPECT_EQ(take(fds[0], 300), data);
    EXPECT_EQ(nbio_close(fds[0]), 0);
    close(fds[1]);
}

// Megabytes through the transport's own large rings in both directions, with
// the main thread's reads and writes in uneven sizes so that both rings wrap
// at changing places.
TEST_P(nbio_pipe_test, stream_through_transport_rings_arrives_intact) {
    ASSERT_EQ(nbio_register(fds[0], NBIO_TRANSPORT_RING_SIZE, 0, GetParam()), 0);
    ASSERT_EQ(nbio_register(fds[1], 0, NBIO_TRANSPORT_RING_SIZE, GetParam()), 0);
    size_t total = GetParam() == 0 ? 8u << 20 : 256u << 10;
    std::string data = test_util::random_bytes(total, 7);
    std::string got;
    got.reserve(total);
    size_t sent = 0;
    const int write_sizes[] = {70001, 13, 4096, 262145};
    const int read_sizes[] = {65536, 7, 100003};
    int turn = 0;
    std::vector<char> buf(100003);
    int64_t deadline = platform_monotonic_ms() + 30000;
    while (got.size() < total && platform_monotonic_ms() < deadline) {
        ++turn;
        if (sent < total && nbio_wait_writable(fds[1], 0) > 0) {
            int want = std::min<int>(write_sizes[turn % 4], static_cast<int>(total - sent));
            int k = nbio_write(fds[1], {data.data() + sent, static_cast<size_t>(want)});
            ASSERT_GE(k, 0);
            sent += static_cast<size_t>(k);
        }
        if (nbio_wait_readable(fds[0], 1) > 0) {
            int k = nbio_read(fds[0], {buf.data(), static_cast<size_t>(read_sizes[turn % 3])});
            ASSERT_GT(k, 0);
            got.append(buf.data(), static_cast<size_t>(k));
        }
    }
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
}

INSTANTIATE_TEST_SUITE_P(read_limits, nbio_pipe_test, testing::Values(NBIO_SMALL_READ_LIMIT, 0),
                         [](const testing::TestParamInfo<int>& param_info) {
                             return param_info.param == 0 ? std::string("bulk_reads")
                                                          : std::string("one_byte_reads");
                         });

}  // namespace
