// Daemon mode of the receiving peer: a TCP listener that serves the modules
// of its configuration file one connection process at a time (bounded), and
// the same line protocol on standard input and output when a remote shell
// started "dorva --server --daemon .".
#pragma once

#include <string>
#include <vector>

#include "daemon/daemon_session_start.h"

// `dorva --daemon [--address ADDR] [--port PORT] [--config FILE] [--no-detach]`
// (argv[0] is the program name). Returns the exit status once SIGTERM or
// SIGINT stopped it (start-up faults end the process).
int daemon_main(int argc, char** argv);
// On SIGTERM or SIGINT the daemon stops listening and gives the running
// connections this long to end; it then sends them SIGTERM, and SIGKILL
// after SHUTDOWN_KILL_SECONDS more.
constexpr int SHUTDOWN_GRACE_SECONDS = 10;
constexpr int SHUTDOWN_KILL_SECONDS = 2;
// The addresses a listening address names, IPv4 ones first, each in the
// resolver's order without repeats: a numeric address (an IPv6 one also in
// brackets) stands for itself, a host name is looked up. An empty host (every local address) gives
// an empty list. False with *error set when the name cannot be resolved.
bool resolve_listen_address(const std::string& host, std::vector<std::string>* addresses,
                            std::string* error);
// `dorva [--config FILE] --server --daemon .`: serves one client on standard
// input and output; returns the exit status of the connection.
int daemon_over_stdio(int argc, char** argv);

// Serves one client completely (line exchange, then the session in the
// module's directory); the connection's exit status. *session_ran tells
// whether the session started (its output must then be flushed at exit).
int serve_daemon_client(const daemon_config& config, const daemon_client& client,
                        module_counters* counters, bool* session_ran);
