// The TCP connection to a daemon, direct or tunnelled through an HTTP proxy
// named by DORVA_PROXY, and the start of this platform's socket library.
#pragma once

#include <cstddef>
#include <string_view>

// The only address family the client asks the resolver for (IPv4).
constexpr int ADDRESS_FAMILY_IPV4 = 2;
// Size of the proxy line buffer; a request or response line holds at most
// one byte less.
constexpr int PROXY_LINE_SIZE = 1024;
// Size of the port text field; the port text holds at most 9 characters.
constexpr int PORT_TEXT_SIZE = 10;

// The colon that ends the host of a DORVA_PROXY setting: its first colon, or
// for a bracketed IPv6 literal ("[::1]:3128") the one right after "]";
// npos when there is none or the brackets are malformed.
size_t proxy_host_colon(std::string_view setting);
// Starts the socket library (here: SIGPIPE ignored); ends the run with code 4
// when it cannot be started.
void winsock_startup();
// Connects to host:port, or to DORVA_PROXY and through it to host:port;
// the connected socket, or -1 after printing why. Every address the host
// resolves to, IPv6 or IPv4, is tried in the resolver's order. bind_address
// and family are unused (always null and ADDRESS_FAMILY_IPV4). From
// verbosity 2 on a proxied connection says which proxy it goes through.
int connect_tcp(const char* host, int port, const char* bind_address, int family, int verbose);
// Asks the proxy on fd for a tunnel to host:port; 0 when it stands (nothing
// past the proxy's empty line has been read), -1 after printing why.
int proxy_connect(int fd, const char* host, int port);
