/*
 * Checks on real pipes that a pair keeps its descriptors in order and closes them singly, on
 * assignment and on destruction. The tests keep the raw numbers apart, since an owner forgets a
 * number once it closes it or gives it up.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "base/unique_fd.h"

namespace {

bool is_open(int fd) {
    // F_GETFD changes nothing and fails on a closed number, but a reused number counts as open
    // again.
    return fcntl(fd, F_GETFD) != -1;
}

TEST(fd_pair, keeps_the_ends_in_the_order_of_the_call) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fd_pair p(fds);
    EXPECT_EQ(p.first.get(), fds[0]);
    EXPECT_EQ(p.second.get(), fds[1]);
    ASSERT_EQ(write(p.second.get(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(read(p.first.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

// The end one process gives up closes alone: the reader then sees the end
// of the pipe, and still holds its descriptor.
TEST(fd_pair, one_end_closes_without_the_other) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fd_pair p(fds);
    p.second.reset();
    EXPECT_FALSE(is_open(fds[1]));
    ASSERT_TRUE(is_open(fds[0]));
    char c;
    EXPECT_EQ(read(p.first.get(), &c, 1), 0);
}

TEST(fd_pair, both_ends_close_with_the_owner_and_on_a_new_pair) {
    int old_fds[2], new_fds[2];
    ASSERT_EQ(pipe(old_fds), 0);
    {
        fd_pair p(old_fds);
        // Opened while the first pipe still is, so the new numbers cannot equal the old ones
        // checked below.
        ASSERT_EQ(pipe(new_fds), 0);
        p = fd_pair(new_fds);
        EXPECT_FALSE(is_open(old_fds[0]));
        EXPECT_FALSE(is_open(old_fds[1]));
        EXPECT_EQ(p.first.get(), new_fds[0]);
        EXPECT_EQ(p.second.get(), new_fds[1]);
        fd_pair taken = std::move(p);
        EXPECT_FALSE(p.first.valid());
        EXPECT_FALSE(p.second.valid());
        EXPECT_TRUE(is_open(new_fds[0]));
    }
    EXPECT_FALSE(is_open(new_fds[0]));
    EXPECT_FALSE(is_open(new_fds[1]));
}

}  // namespace
