// The daemon session start: greeting, module selection, the password
// challenge and the argument lines, over a TCP connection or over the pipes
// of a remote shell that started a daemon.
#pragma once

#include <string>
#include <vector>

// The version we announce in the daemon greeting.
constexpr int DAEMON_PROTOCOL_VERSION = 26;
// Longest daemon line the client accepts, without its line feed.
constexpr int DAEMON_LINE_MAX = 257;
// Characters of a challenge digest in base64.
constexpr int CHALLENGE_DIGEST_CHARS = 22;

// What the daemon start needs from the client's driver, registered by its
// main: this library never calls into the driver itself.
struct daemon_client_hooks {
    // The transfer over the open connection (the driver's client_run).
    int (*client_run)(int in_fd, int out_fd, int child, int source_count, char** sources) = nullptr;
    // Appends the server words: "--server", the flag word, the options.
    void (*build_server_args)(std::vector<std::string>& args, int daemon_via_shell) = nullptr;
    // The port of a daemon connection (873 unless a dorva:// URL names one).
    const int* daemon_port = nullptr;
};
void set_daemon_client_hooks(const daemon_client_hooks& hooks);

// Connects to the daemon on host (USER@HOST allowed), runs the start for the
// module path and the transfer; -1 when the start failed.
int daemon_connect(const char* host, const char* path, int argc, char** argv);
// The start over in_fd/out_fd for user (null: USER, then LOGNAME) and path;
// 0 when the transfer may begin, -1 when it failed. Ends the program with 0
// when the daemon sends "@DORVAD: EXIT".
int daemon_handshake(const char* user, const char* path, int in_fd, int out_fd);
// Sends "USER DIGEST" for the challenge; nothing when user is null or empty.
void answer_challenge(int out_fd, const char* user, const char* challenge);
// The 22-character base64 digest of the password and the challenge.
std::string challenge_digest(const char* password, const char* challenge);
// RFC 4648 alphabet, no padding: (8 * count + 5) / 6 characters.
std::string base64_text(const unsigned char* bytes, int count);
