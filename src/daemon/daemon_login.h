// The login process of a daemon connection: the greeting, the module
// choice, the login and the argument lines run in a child that talks to
// the client with nothing to lose. Under a root daemon the child gives up
// root before it reads a byte: it runs as the "login user", which owns no
// files and is no module's user, inside an empty directory that no longer
// has a name, with no capabilities and no-new-privileges. Under another
// user it keeps that user and sets no-new-privileges.
//
// The connection process stays privileged and does only what needs it:
// it makes each challenge, checks the answer against the secrets file,
// enters the module (user, group, root directory) and runs the session.
// It trusts nothing the child says: every message is decoded within its
// bounds, the module must be the one whose login passed, and the argument
// lines are checked and rewritten again on its side.
#pragma once

#include <sys/types.h>

#include <string>

#include "daemon/daemon_config.h"
#include "daemon/daemon_session_start.h"

// The login user of a root daemon when the configuration names none.
inline constexpr const char* DEFAULT_LOGIN_USER = "dorva-login";

struct login_identity {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The "login user" of config (a name, or a number that needs no entry in
// the user database; its group is then the same number). False with
// *error when it is unknown, root, or the user of a module's sessions.
bool resolve_login_user(const daemon_config& config, login_identity* out, std::string* error);
// The privileged side of a login process reached through fd: answers its
// requests until it reports the outcome, which goes to *start. False with
// *why when it asks for anything out of turn (a module it may not have,
// entering before its login passed, a session in a module not entered),
// sends what does not decode, or goes.
bool serve_login_requests(const daemon_config& config, const daemon_client& client,
                          module_counters* counters, int fd, daemon_start* start, std::string* why);
// Runs client's line exchange in a login process, as id when it is given
// (root daemons) or as the daemon's own user; the outcome as the
// privileged side decided it. enter_module of client is called here, in
// the privileged process.
daemon_start run_login_process(const daemon_config& config, const daemon_client& client,
                               module_counters* counters, const login_identity* id);
