// TCP connection and HTTP proxy tunnel. The resolver's addresses are tried in
// its order and the first socket that connects (and, through a proxy, gets a
// tunnel) wins; every failure but the last stays silent unless a proxy
// exchange said why. The proxy's answer is read one byte per call so that not
// a byte of the daemon's greeting is taken from the socket before the stream
// layer reads it.
#include "transport/socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/util.h"
#include "transport/platform.h"

namespace {

// Reads one line from the proxy into buf (PROXY_LINE_SIZE bytes): up to a
// line feed, which is dropped together with a carriage return before it, or
// up to PROXY_LINE_SIZE - 1 bytes, which are kept as they are. False after
// printing the read failure.
bool read_proxy_line(int fd, char* buf) {
    int len = 0;
    for (;;) {
        char c;
        ssize_t n = socket_recv(fd, {&c, 1});
        if (n != 1) {
            // An orderly close sets no error number; name it instead of
            // printing the text of a stale or zero error.
            if (n == 0)
                msg_printf(MSG_ERROR, "failed to read from proxy: %s\n", "connection closed");
            else
                msg_printf(MSG_ERROR, "failed to read from proxy: %s\n",
                           platform_error_text(socket_last_error()));
            return false;
        }
        if (c == '\n') {
            if (len > 0 && buf[len - 1] == '\r') --len;
            buf[len] = '\0';
            return true;
        }
        buf[len++] = c;
        if (len == PROXY_LINE_SIZE - 1) {
            buf[len] = '\0';
            return true;
        }
    }
}

// The status line is "HTTP/" and a version, blanks, then a code whose first
// digit must be 2.
bool status_line_ok(const char* line) {
    if (strncmp(line, "HTTP/", 5) != 0) return false;
    const char* p = line + 5;
    while ((*p >= '0' && *p <= '9') || *p == '.') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    return *p == '2';
}

}  // namespace

size_t proxy_host_colon(std::string_view setting) {
    if (setting.empty() || setting[0] != '[') return setting.find(':');
    size_t close = setting.find(']');
    if (close == std::string_view::npos || close == 1 || close + 1 >= setting.size() ||
        setting[close + 1] != ':')
        return std::string_view::npos;
    return close + 1;
}

void winsock_startup() {
    int rc = platform_startup();
    if (rc == 0) return;
    // -2 is what a socket library of another version than 2.0 gives.
    if (rc == -2)
        msg_printf(MSG_ERROR, "ERROR: Wrong version of WinSock DLL\n");
    else
        msg_printf(MSG_ERROR, "ERROR: Could not find usable WinSock DLL\n");
    fatal(EXIT_NOT_SUPPORTED, "socket", __LINE__);
}

int proxy_connect(int fd, const char* host, int port) {
    char buf[PROXY_LINE_SIZE];
    // An IPv6 literal is written in brackets, or its colons would run into
    // the port's.
    const bool literal6 = strchr(host, ':') != nullptr;
    int len = snprintf(buf, sizeof buf, "CONNECT %s%s%s:%d HTTP/1.0\r\n\r\n", literal6 ? "[" : "",
                       host, literal6 ? "]" : "", port);
    if (len < 0) len = 0;
    if (len > PROXY_LINE_SIZE - 1) len = PROXY_LINE_SIZE - 1;
    ssize_t written = socket_send(fd, {buf, static_cast<size_t>(len)});
    if (written != len) {
        msg_printf(MSG_ERROR, "failed to write to proxy: %s\n",
                   platform_error_text(socket_last_error()));
        return -1;
    }
    if (!read_proxy_line(fd, buf)) return -1;
    if (!status_line_ok(buf)) {
        msg_printf(MSG_ERROR, "bad response from proxy - %s\n", escape_peer_text(buf).c_str());
        return -1;
    }
    for (;;) {
        if (!read_proxy_line(fd, buf)) return -1;
        if (buf[0] == '\0') return 0;
    }
}

int connect_tcp(const char* host, int port, const char* bind_address, int family, int verbose) {
    (void)bind_address;
    (void)family;
    const char* proxy = do_getenv("DORVA_PROXY");
    bool proxied = proxy && *proxy;
    std::string target_host = host;
    char port_text[PORT_TEXT_SIZE];
    if (proxied) {
        std::string setting(proxy, strnlen(proxy, PROXY_LINE_SIZE - 1));
        size_t colon = proxy_host_colon(setting);
        // A port text that would not fit its field is refused, not cut.
        if (colon == std::string::npos || setting.size() - colon - 1 > PORT_TEXT_SIZE - 1) {
            msg_printf(MSG_ERROR, "invalid proxy specification: should be HOST:PORT\n");
            return -1;
        }
        target_host = setting.substr(0, colon);
        if (setting[0] == '[') target_host = setting.substr(1, colon - 2);
        snprintf(port_text, sizeof port_text, "%s", setting.c_str() + colon + 1);
        if (verbose >= 2)
            msg_printf(MSG_INFO, "connection via http proxy %s port %s\n", target_host.c_str(),
                       port_text);
    } else {
        snprintf(port_text, sizeof port_text, "%d", port);
    }

    platform_address_list* addresses = nullptr;
    int rc = platform_resolve_tcp(target_host.c_str(), port_text, &addresses);
    if (rc != 0) {
        msg_printf(MSG_ERROR, "dorva-up: getaddrinfo: %s %s: %s\n", target_host.c_str(), port_text,
                   platform_resolver_error_text(rc));
        return -1;
    }
    int fd = -1;
    int last_error = 0;
    char tried[PLATFORM_ADDRESS_TEXT_SIZE] = "";
    int count = platform_address_count(addresses);
    for (int i = 0; i < count && fd < 0; ++i) {
        platform_address_text(addresses, i, tried, sizeof tried);
        int s = platform_connect_address(addresses, i);
        if (s < 0) {
            last_error = socket_last_error();
            continue;
        }
        if (proxied && proxy_connect(s, host, port) != 0) {
            // The proxy has said why; no system error stands behind that.
            last_error = 0;
            platform_close(s);
            continue;
        }
        fd = s;
    }
    platform_free_addresses(addresses);
    if (fd < 0) {
        // The address tried last is named when the host was a name; a
        // literal already is the address.
        std::string where = target_host;
        if (*tried && target_host != tried) where += std::string(" (") + tried + ")";
        msg_printf(MSG_ERROR, "dorva-up: failed to connect to %s port %s: %s\n", where.c_str(),
                   port_text,
                   last_error ? platform_error_text(last_error) : "proxy refused the tunnel");
        return -1;
    }
    return fd;
}
