// What both ends of the daemon session start share: its constants and the
// challenge response. The client's line exchange itself is the driver's
// (driver/daemon_client_start.h); here is only the TCP connection it runs over.
#pragma once

#include <span>
#include <string>

// The version we announce in the daemon greeting.
constexpr int DAEMON_PROTOCOL_VERSION = 26;
// Longest daemon line the client accepts, without its line feed.
constexpr int DAEMON_LINE_MAX = 257;
// Characters of a challenge digest in base64.
constexpr int CHALLENGE_DIGEST_CHARS = 22;

// Opens the TCP connection to a daemon on host (a bare host name) and port,
// saying so from verbosity 2 on; ends the run with EXIT_SOCKET_IO when it
// cannot.
int open_daemon_socket(const char* host, int port, int verbose);
// The 22-character base64 digest of the password and the challenge.
std::string challenge_digest(const char* password, const char* challenge);
// RFC 4648 alphabet, no padding: (8 * count + 5) / 6 characters.
std::string base64_text(std::span<const unsigned char> bytes);
