// The daemon's listening socket against real loopback connections of both
// families, and the client address texts of the accept side.
#include "daemon/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "test_util.h"

namespace {

// Each address is put into a socket address by hand, so the text conversion is checked without a
// connection.
TEST(client_address_text, each_family) {
    struct {
        int family;
        const char* address;
        const char* text;
    } cases[] = {
        {AF_INET, "192.0.2.1", "192.0.2.1"},
        {AF_INET6, "2001:db8::1", "2001:db8::1"},
        {AF_INET6, "::1", "::1"},
        {AF_INET6, "::ffff:127.0.0.1", "127.0.0.1"},  // IPv4 on a dual-stack socket
        {AF_INET6, "::ffff:10.1.2.3", "10.1.2.3"},
        {AF_INET6, "::127.0.0.1", "::127.0.0.1"},  // compatible, not mapped
    };
    for (const auto& c : cases) {
        sockaddr_storage sa{};
        sa.ss_family = static_cast<sa_family_t>(c.family);
        // The address bytes lie at different offsets in the two structures, so inet_pton must be
        // given the field of the right family.
        void* bytes = c.family == AF_INET
                          ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&sa)->sin_addr)
                          : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr);
        ASSERT_EQ(inet_pton(c.family, c.address, bytes), 1) << c.address;
        char text[CLIENT_ADDRESS_SIZE];
        client_address_text(reinterpret_cast<sockaddr*>(&sa), text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.address;
    }
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    // The buffer starts with a character in it, so an empty result proves that the function
    // cleared it.
    char text[CLIENT_ADDRESS_SIZE] = "x";
    client_address_text(reinterpret_cast<sockaddr*>(&other), text, sizeof text);
    EXPECT_STREQ(text, "");
}

TEST(open_listener, addresses_that_are_not_literals_are_refused) {
    // "[]" keeps its brackets because they are only stripped from texts longer than two
    // characters, and "[::1" keeps its one for want of a partner. Neither is then a numeric
    // address.
    for (const char* address : {"localhost", "192.0.2", "::1::2", "[::1", "[]", "1.2.3.4x"}) {
        int port = -1;
        // Cleared so that the EINVAL below can only come from this call.
        errno = 0;
        unique_fd fd = open_listener(address, 0, 8, &port);
        EXPECT_FALSE(fd.valid()) << address;
        EXPECT_EQ(errno, EINVAL) << address;
    }
}

// Which clients each listening address lets in, and the address the accept
// side reports for them.
TEST(open_listener, clients_of_each_family) {
    std::string missing = test_util::ipv6_loopback_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    struct {
        const char* listen;
        const char* client;
        bool reaches;
        // Left empty for a client that cannot connect, as it is never compared then.
        const char* seen_as;
    } cases[] = {
        {"", "127.0.0.1", true, "127.0.0.1"},  // dual stack: IPv4 unmapped
        {"", "::1", true, "::1"},
        {"::1", "::1", true, "::1"},
        {"[::1]", "::1", true, "::1"},
        {"::1", "127.0.0.1", false, ""},
        {"127.0.0.1", "127.0.0.1", true, "127.0.0.1"},
        {"127.0.0.1", "::1", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("listen on \"") + c.listen + "\", client " + c.client);
        int port = 0;
        // Port 0 lets the system choose a free port, which the client needs from *port to connect.
        unique_fd listener = open_listener(c.listen, 0, 8, &port);
        ASSERT_TRUE(listener.valid()) << strerror(errno);
        ASSERT_GT(port, 0);
        // The kernel completes a connection to a listening socket before it is accepted, so one
        // thread can play both sides.
        int client = test_util::connect_tcp(c.client, port);
        EXPECT_EQ(client >= 0, c.reaches);
        // Nothing is waiting in this case, and accept_client would block forever on the listening
        // socket.
        if (client < 0) continue;
        char address[CLIENT_ADDRESS_SIZE];
        unique_fd accepted(accept_client(listener.get(), address, sizeof address));
        // EXPECT rather than ASSERT, so that the client socket is still closed below.
        EXPECT_TRUE(accepted.valid());
        EXPECT_STREQ(address, c.seen_as);
        close(client);
    }
}

TEST(open_listener, a_taken_port_is_an_error) {
    int port = 0;
    // The first socket has to stay open while the second tries the same port; SO_REUSEADDR does
    // not let two sockets listen on one address and port.
    unique_fd first = open_listener("127.0.0.1", 0, 8, &port);
    ASSERT_TRUE(first.valid());
    int again = 0;
    unique_fd second = open_listener("127.0.0.1", port, 8, &again);
    EXPECT_FALSE(second.valid());
    // errno still holds the error of the failed call because listen_on saves it around closing its
    // socket.
    EXPECT_EQ(errno, EADDRINUSE);
}

}  // namespace
