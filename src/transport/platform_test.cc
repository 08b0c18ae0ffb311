// The platform layer with real children, threads and pipes.
#include "transport/platform.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// Collects output until platform_read returns 0 or less, so a read error ends the text just as end
// of file does. It blocks while any write end stays open, so a caller must first let the writer
// finish.
std::string read_to_end(int fd) {
    std::string out;
    char buf[512];
    ssize_t k;
    while ((k = platform_read(fd, buf)) > 0) out.append(buf, static_cast<size_t>(k));
    return out;
}

// A wait of 0 only polls and a negative one has no time limit. Three releases still leave one
// count: the first wait takes it and the next times out.
TEST(platform_semaphore_test, count_stays_between_zero_and_one) {
    platform_semaphore sem;
    ASSERT_TRUE(sem.valid());
    EXPECT_FALSE(sem.wait(20)) << "starts at 0";
    sem.release();
    sem.release();
    sem.release();
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(20)) << "releases at the maximum are lost";
    sem.release();
    EXPECT_TRUE(sem.wait(-1));
}

TEST(platform_semaphore_test, release_from_another_thread_wakes_a_waiter) {
    platform_semaphore sem;
    struct args {
        platform_semaphore* sem;
    } a{&sem};
    platform_thread* t = platform_thread_start(
        [](void* p) {
            // The delay makes it likely that the waiter is already asleep; if the release comes
            // first, its count is kept and the wait still succeeds.
            platform_sleep(0, 20000);
            static_cast<args*>(p)->sem->release();
        },
        &a);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(sem.wait(5000));
    EXPECT_EQ(platform_thread_stop(t), 0);
}

// The expected status holds the exit code in its second byte: exit 3 gives 0x0300.
struct spawn_case {
    std::vector<std::string> words;
    std::string input;
    std::string output;
    int status;
};

TEST(platform_child_test, children_get_two_pipes_and_report_their_status) {
    // printf repeats its format for each word after the "sh" that becomes $0, so spaces, quotes,
    // an unexpanded $HOME and an empty word all show. The shell killed by signal 9 must report 137
    // as if it were an exit code, 0x8900.
    const spawn_case cases[] = {
        {{"cat"}, "through the pipes", "through the pipes", 0},
        {{"sh", "-c", "printf '%s|' \"$@\"; exit 255", "sh", "a b", "c\"d", "$HOME", ""},
         "",
         "a b|c\"d|$HOME||",
         0xFF00},
        {{"sh", "-c", "exit 3"}, "", "", 0x0300},
        {{"sh", "-c", "kill -9 $$"}, "", "", (128 + 9) << 8},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const auto& w : c.words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        int to_child = -1, from_child = -1;
        int child = platform_spawn(argv.data(), &to_child, &from_child);
        ASSERT_GT(child, 0) << c.words[0];
        // All input is written before any output is read, which works only while both fit in the
        // pipes.
        ASSERT_EQ(platform_write(to_child, {c.input.data(), c.input.size()}),
                  static_cast<ssize_t>(c.input.size()));
        // cat ends only at end of input, so without this close read_to_end would never return.
        platform_close(to_child);
        EXPECT_EQ(read_to_end(from_child), c.output) << c.words.back();
        platform_close(from_child);
        int status = -1;
        EXPECT_EQ(platform_wait_child(child, &status), child);
        EXPECT_EQ(status, c.status) << c.words.back();
    }
}

TEST(platform_child_test, missing_program_fails_in_the_parent) {
    char name[] = "/nonexistent/dorva-no-such-shell";
    char* argv[] = {name, nullptr};
    // -7 is neither a descriptor nor the error value -1, so a write to either variable would show.
    int to_child = -7, from_child = -7;
    errno = 0;
    EXPECT_EQ(platform_spawn(argv, &to_child, &from_child), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(to_child, -7) << "nothing handed out on failure";
    int status;
    EXPECT_EQ(platform_wait_child(999999, &status), -1);
}

TEST(platform_thread_test, stop_ends_a_thread_blocked_in_read) {
    int fds[2];
    ASSERT_EQ(platform_pipe(fds), 0);
    platform_thread* t = platform_thread_start(
        [](void* p) {
            char c;
            platform_read(*static_cast<int*>(p), {&c, 1});
        },
        &fds[0]);
    ASSERT_NE(t, nullptr);
    // Gives the thread time to enter the read; nothing is ever written to the pipe, so only the
    // stop ends it.
    platform_sleep(0, 10000);
    EXPECT_TRUE(platform_thread_running(t));
    EXPECT_EQ(platform_thread_stop(t), 0);
    platform_close(fds[0]);
    platform_close(fds[1]);
}

TEST(platform_thread_test, workers_leave_the_interrupt_to_the_main_thread) {
    struct probe {
        std::atomic<int> blocked{-1};
    } p;
    platform_thread* t = platform_thread_start(
        [](void* arg) {
            sigset_t now;
            // With a null new set the call only queries the mask, and SIG_SETMASK is ignored.
            pthread_sigmask(SIG_SETMASK, nullptr, &now);
            static_cast<probe*>(arg)->blocked =
                sigismember(&now, SIGINT) && sigismember(&now, SIGTERM);
        },
        &p);
    ASSERT_NE(t, nullptr);
    // Waits up to 500 x 10 ms for the function to return, since stopping it earlier could leave
    // blocked at -1.
    for (int i = 0; i < 500 && platform_thread_running(t); ++i) platform_sleep(0, 10000);
    EXPECT_EQ(p.blocked.load(), 1);
    EXPECT_EQ(platform_thread_stop(t), 0);
    // The starting thread keeps its own mask.
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGINT));
}

TEST(platform_socket_test, waits_tell_sockets_from_other_descriptors) {
    int pair[2];
    ASSERT_EQ(platform_socketpair(pair), 0);
    EXPECT_EQ(socket_set_nonblocking(pair[0]), 0);
    EXPECT_EQ(socket_wait(pair[0], false, 10), 0) << "nothing to read yet";
    EXPECT_EQ(socket_wait(pair[0], true, 10), 1);
    char c = 'x';
    ASSERT_EQ(socket_send(pair[1], {&c, 1}), 1);
    EXPECT_EQ(socket_wait(pair[0], false, 1000), 1);
    EXPECT_EQ(socket_recv(pair[0], {&c, 1}), 1);
    // The only byte is already taken, and pair[0] is nonblocking, so this fails instead of
    // waiting.
    EXPECT_EQ(socket_recv(pair[0], {&c, 1}), -1);
    EXPECT_TRUE(socket_error_would_block(socket_last_error()));

    int fds[2];
    ASSERT_EQ(platform_pipe(fds), 0);
    EXPECT_EQ(socket_wait(fds[0], false, 10), -1);
    EXPECT_TRUE(socket_error_not_socket(socket_last_error()));
    for (int fd : {pair[0], pair[1], fds[0], fds[1]}) platform_close(fd);
}

TEST(sleep_ms_test, waits_at_least_the_time) {
    for (int ms : {0, 1, 30}) {
        struct timeval a, b;
        gettimeofday(&a, nullptr);
        sleep_ms(ms);
        gettimeofday(&b, nullptr);
        // The microsecond part may be negative across a second: 5.990 s to 6.021 s gives 1000 -
        // 969 = 31 ms.
        long took = (b.tv_sec - a.tv_sec) * 1000L + (b.tv_usec - a.tv_usec) / 1000L;
        EXPECT_GE(took, ms);
    }
}

}  // namespace
