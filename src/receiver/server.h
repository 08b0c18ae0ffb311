// The receiving peer's session: reads the client's argument words, speaks
// the protocol over two descriptors, receives the file list and rebuilds the
// requested files under the destination. One session per process: the
// settings record is process-wide (only run_server_session writes it); the
// connection's state is the session's own stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "protocol/compat.h"
#include "receiver/receive_policy.h"

struct server_options {
    bool daemon_greeting_done = false;     // the daemon start already settled the version
    int protocol = PROTOCOL_VERSION;       // the version we announce and speak (15..30)
    std::string module_root;               // empty: none; else everything stays under it
    std::optional<int32_t> checksum_seed;  // a fixed seed (reproducible tests); none: fresh
    receive_policy policy;                 // what the push may create (a daemon module's)
    int first_read_seconds = 0;  // the client's first bytes must come by then (0: no bound)
};

// What the argument words asked for.
struct server_request {
    settings_record options;        // the options; its texts point into the words
    std::string destination = ".";  // the path word after ".", or "." when there is none
};

// Parses the server words (a leading "--server" is skipped), which must
// outlive the request. nullopt with the refusal text in *refusal for any
// word the client's argument builder does not produce.
std::optional<server_request> parse_server_words(const std::vector<std::string>& words,
                                                 std::string* refusal);

// Runs one receiving session on in_fd/out_fd with the words the client sent
// (everything after "--server": flag word, options, ".", destination path).
// Returns the exit status: 0; 23 when some file could not be written or
// verified; 1 for refused words. Protocol errors end the process with 12.
int run_server_session(int in_fd, int out_fd, const std::vector<std::string>& words,
                       const server_options& options);

// Refuses a daemon session whose line exchange is over ("@DORVAD: OK" was
// sent): the reason goes to the client as an error frame after the seed
// (protocol 22 and later) and to the log, and the client is given time to
// read it. Before protocol 22 there are no frames: the reason is only
// logged. Returns the session's exit status.
int refuse_started_session(int in_fd, int out_fd, int protocol, std::string_view reason);
