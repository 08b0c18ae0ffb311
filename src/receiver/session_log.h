// The receiving session's own log lines (what it refused, the errors it sent
// the client). The session does not know where a log is kept: whoever runs
// it installs a sink (the daemon its log); with none the lines are dropped,
// as for a session started by a remote shell.
#pragma once

#include <string>

// Takes one line, without its line feed. Called from whichever thread of
// the session logs; the sink must keep lines of concurrent callers whole.
using session_log_sink = void (*)(const char* line);

// Installs the sink of this process (null: none). Set before the session
// starts its threads, not while it runs.
void set_session_log_sink(session_log_sink sink);
// One line to the sink, cut at 1,200 bytes; nothing when there is none.
void session_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text from the client made safe for a log line: cut at 200 characters,
// control characters escaped as escape_peer_text does, line feeds too.
std::string log_safe(const std::string& text);
