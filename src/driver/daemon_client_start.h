// The daemon session start: greeting, module selection, the password
// challenge and the argument lines, over a connection the driver has opened
// (a TCP socket, or the pipes of a remote shell that started a daemon).
// Like every start function of the driver, each returns 0 when the transfer
// may begin and -1 when the start failed (the driver then ends with
// EXIT_PROTOCOL_START); transport failures end the run where they happen.
#pragma once

#include <string_view>

struct stream;

// Connects to the daemon on host_text (USER@HOST allowed) at port and runs
// the start for the module path; on 0, conn holds the open socket.
int daemon_connect(std::string_view host_text, int port, std::string_view path, stream& conn);
// The start over io for user (null: USER, then LOGNAME) and path.
// Ends the program with 0 when the daemon sends "@DORVAD: EXIT".
int daemon_handshake(const char* user, const char* path, stream& io);
// Sends "USER DIGEST" for the challenge of module; nothing when user is null
// or empty. The password comes from --password-file, DORVA_PASSWORD or the
// terminal; false, after saying why, when there is none to send.
bool answer_challenge(stream& io, const char* user, const char* challenge, const char* module);
