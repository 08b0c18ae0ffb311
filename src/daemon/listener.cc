// One listening socket serves both families (see listener.h). Only when
// the system refuses IPv6 sockets or the IPv6 wildcard address does the
// daemon fall back to IPv4; an address the user named is never swapped for
// another.
#include "daemon/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The failures that say "no IPv6 here" rather than "this port is taken".
bool no_ipv6_here(int err) {
    return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EADDRNOTAVAIL;
}

// Binds and listens a new socket of the address's family; the port bound
// goes to *bound_port. dual_stack switches IPV6_V6ONLY off, and failing to do
// so is a failure (with EAFNOSUPPORT, so that the caller falls back).
unique_fd listen_on(const sockaddr* address, socklen_t length, int backlog, bool dual_stack,
                    int* bound_port) {
    unique_fd fd(socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (address->sa_family == AF_INET6) {
        int v6only = dual_stack ? 0 : 1;
        if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0 &&
            dual_stack) {
            errno = EAFNOSUPPORT;
            return unique_fd();
        }
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (bind(fd.get(), address, length) != 0 || listen(fd.get(), backlog) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
        int err = errno;
        fd.reset();
        errno = err;
        return fd;
    }
    *bound_port = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                      : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    return fd;
}

unique_fd listen_everywhere(int port, int backlog, int* bound_port) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(port));
    unique_fd fd =
        listen_on(reinterpret_cast<const sockaddr*>(&any6), sizeof any6, backlog, true, bound_port);
    if (fd.valid() || !no_ipv6_here(errno)) return fd;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(static_cast<uint16_t>(port));
    return listen_on(reinterpret_cast<const sockaddr*>(&any4), sizeof any4, backlog, false,
                     bound_port);
}

}  // namespace

unique_fd open_listener(std::string_view address, int port, int backlog, int* bound_port) {
    if (address.empty()) return listen_everywhere(port, backlog, bound_port);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    const std::string host(address);
    sockaddr_storage sa{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        // Dotted quads only, as before: "10.1" is not taken for 10.0.0.1.
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else {
        // The resolver, numeric only, also knows zone names ("fe80::1%eth0").
        addrinfo hints{};
        hints.ai_family = AF_INET6;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
        addrinfo* found = nullptr;
        if (host.find('\0') != std::string::npos ||
            getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found ||
            found->ai_addrlen > sizeof sa) {
            if (found) freeaddrinfo(found);
            errno = EINVAL;
            return unique_fd();
        }
        memcpy(&sa, found->ai_addr, found->ai_addrlen);
        length = found->ai_addrlen;
        freeaddrinfo(found);
        reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(static_cast<uint16_t>(port));
    }
    return listen_on(reinterpret_cast<const sockaddr*>(&sa), length, backlog, false, bound_port);
}

void client_address_text(const sockaddr* address, char* text, size_t size) {
    if (size == 0) return;
    text[0] = '\0';
    const auto n = static_cast<socklen_t>(size);
    if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        if (!inet_ntop(AF_INET, &a->sin_addr, text, n)) text[0] = '\0';
    } else if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        bool mapped = IN6_IS_ADDR_V4MAPPED(&a->sin6_addr);
        const void* bytes = mapped ? static_cast<const void*>(a->sin6_addr.s6_addr + 12)
                                   : static_cast<const void*>(&a->sin6_addr);
        if (!inet_ntop(mapped ? AF_INET : AF_INET6, bytes, text, n)) text[0] = '\0';
    }
}

unique_fd accept_client(int listen_fd, char* address, size_t size) {
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    unique_fd fd;
    do {
        fd.reset(accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) return fd;
    client_address_text(reinterpret_cast<const sockaddr*>(&sa), address, size);
    return fd;
}
