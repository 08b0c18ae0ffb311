// Daemon mode of the receiving peer: a TCP listener that serves the modules
// of its configuration file one connection process at a time (bounded), and
// the same line protocol on standard input and output when a remote shell
// started "dorva --server --daemon .".
#pragma once

#include <string>
#include <vector>

#include "peer/daemon_start.h"

// `dorva --daemon [--address ADDR] [--port PORT] [--config FILE] [--no-detach]`
// (argv[0] is the program name). Returns only when start-up failed.
int daemon_main(int argc, char** argv);
// `dorva [--config FILE] --server --daemon .`: serves one client on standard
// input and output; returns the exit status of the connection.
int daemon_over_stdio(int argc, char** argv);

// Serves one client completely (line exchange, then the session in the
// module's directory); the connection's exit status. *session_ran tells
// whether the session started (its output must then be flushed at exit).
int serve_daemon_client(const daemon_config& config, const daemon_client& client,
                        module_counters* counters, bool* session_ran);
