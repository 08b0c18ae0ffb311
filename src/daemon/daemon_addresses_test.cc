#include "daemon/daemon_addresses.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

class daemon_addresses_test : public testing::Test {
  protected:
    ~daemon_addresses_test() override { munmap(table, sizeof *table); }
    address_table* table = make_address_table();
};

TEST_F(daemon_addresses_test, each_address_has_its_own_limit) {
    int a1 = take_address_connection(table, "192.0.2.1", 2);
    int a2 = take_address_connection(table, "192.0.2.1", 2);
    ASSERT_GE(a1, 0);
    EXPECT_EQ(a2, a1);
    EXPECT_EQ(take_address_connection(table, "192.0.2.1", 2), -1);
    // Another address, and an IPv6 one of the longest form, are not affected.
    EXPECT_GE(take_address_connection(table, "192.0.2.2", 2), 0);
    const std::string v6 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
    EXPECT_GE(take_address_connection(table, v6, 1), 0);
    EXPECT_EQ(take_address_connection(table, v6, 1), -1);
    // A given-back connection makes room again, once only.
    release_address_connection(table, a1);
    EXPECT_EQ(take_address_connection(table, "192.0.2.1", 2), a1);
    EXPECT_EQ(take_address_connection(table, "192.0.2.1", 2), -1);
    // Nothing sensible is kept for what cannot be an address.
    EXPECT_EQ(take_address_connection(table, "", 4), -1);
    EXPECT_EQ(take_address_connection(table, std::string(CLIENT_ADDRESS_SIZE, '1'), 4), -1);
    release_address_connection(table, -1);
    release_address_connection(table, ADDRESS_RECORDS);
}

TEST_F(daemon_addresses_test, failures_make_the_next_logins_wait_longer) {
    EXPECT_EQ(login_wait_seconds(table, "192.0.2.7"), 0);
    const int expected[] = {1, 2, 4, 8, 16, 16};
    for (int delay : expected) {
        EXPECT_EQ(note_failed_login(table, "192.0.2.7"), delay);
        EXPECT_EQ(login_wait_seconds(table, "192.0.2.7"), delay);
    }
    EXPECT_EQ(login_wait_seconds(table, "192.0.2.8"), 0);
    EXPECT_EQ(login_wait_seconds(nullptr, "192.0.2.7"), 0);
}

// A client with more addresses than records can only push out the oldest
// failures: the table keeps its size, the newest failures stay, and an
// address that holds connections is never pushed out.
TEST_F(daemon_addresses_test, many_addresses_stay_within_the_table) {
    ASSERT_GE(take_address_connection(table, "198.51.100.1", 1), 0);
    ASSERT_EQ(note_failed_login(table, "198.51.100.1"), 1);
    const int many = ADDRESS_RECORDS + 500;
    for (int i = 0; i < many; ++i) {
        const std::string a = "10." + std::to_string(i / 65536) + "." +
                              std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        EXPECT_EQ(note_failed_login(table, a), 1) << a;
    }
    EXPECT_EQ(table->record_count, ADDRESS_RECORDS);
    EXPECT_EQ(take_address_connection(table, "198.51.100.1", 1), -1);  // still counted
    const int last = many - 1;
    const std::string newest = "10." + std::to_string(last / 65536) + "." +
                               std::to_string(last / 256 % 256) + "." + std::to_string(last % 256);
    EXPECT_EQ(login_wait_seconds(table, newest), 1);
    EXPECT_EQ(login_wait_seconds(table, "10.0.0.0"), 0);  // the oldest went first
}

// A connection process killed while it holds the lock must not stop the
// listener or the other processes.
TEST_F(daemon_addresses_test, lock_of_a_dead_process_is_taken_over) {
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        pthread_mutex_lock(&table->lock);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    pid_t user = fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        alarm(10);  // a lock that is never given back ends this process
        _exit(take_address_connection(table, "192.0.2.9", 1) >= 0 &&
                      note_failed_login(table, "192.0.2.9") == 1
                  ? 0
                  : 1);
    }
    ASSERT_EQ(waitpid(user, &status, 0), user);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // And this process, too, goes on using the table.
    EXPECT_EQ(take_address_connection(table, "192.0.2.9", 1), -1);
    EXPECT_EQ(login_wait_seconds(table, "192.0.2.9"), 1);
}

}  // namespace
