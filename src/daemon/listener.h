// The daemon's listening socket and the address of each client it accepts.
//
// With no address given the daemon listens on both families through one
// IPv6 socket with IPV6_V6ONLY off: an IPv4 client then arrives as
// ::ffff:a.b.c.d, which the accept side turns back into a.b.c.d, so that logs
// and host lists see IPv4 clients exactly as an IPv4 socket would show them.
// A system without IPv6 gets a plain IPv4 socket instead.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string_view>

#include "base/unique_fd.h"

// Room for any client address text, with its terminator.
constexpr size_t CLIENT_ADDRESS_SIZE = 64;

// A listening socket on address and port (0: the system picks one). An empty
// address means every local address of both families (IPv4 alone when the
// system has no IPv6); otherwise it is one numeric address of either family,
// "192.0.2.1", "2001:db8::1" or "[2001:db8::1]". The socket, with the port in
// *bound_port, or an invalid one with errno set (EINVAL for an address that
// is not a literal).
unique_fd open_listener(std::string_view address, int port, int backlog, int* bound_port);
// The numeric text of a client address: dotted for IPv4 and for IPv4-mapped
// IPv6 addresses, the usual IPv6 text otherwise; "" for other families.
void client_address_text(const sockaddr* address, char* text, size_t size);
// Accepts one connection (close-on-exec, blocking, retried on EINTR); the
// socket with the client's address text in address, or none.
unique_fd accept_client(int listen_fd, char* address, size_t size);
