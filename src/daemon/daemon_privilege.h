// Who a daemon session runs as, and where its root directory is. A daemon
// started as root hands every session to an unprivileged user (nobody
// unless the module names another) and, by default, shuts it into the
// module's directory with chroot; root sessions must be asked for with
// "uid = root". A daemon started as another user cannot change user: its
// sessions run as that user, and a module asking for anyone else or for a
// chroot is refused when a client chooses it.
#pragma once

#include <sys/types.h>

#include <string>

#include "daemon/daemon_config.h"
#include "receiver/receive_policy.h"

// The user a root daemon's sessions run as when the module names none.
inline constexpr const char* DEFAULT_SESSION_USER = "nobody";

struct session_identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;     // as configured (name or number), for messages
    std::string group;    // likewise
    bool change = false;  // the daemon runs as root: groups, group and user are set
    bool chroot = false;  // the session's root becomes the module's directory
};

// The identity of module's sessions in a daemon whose effective user and
// group are daemon_uid and daemon_gid; false with *reason when it cannot be
// had (an unknown name, another user without root).
bool resolve_session_identity(const daemon_module& module, uid_t daemon_uid, gid_t daemon_gid,
                              session_identity* out, std::string* reason);
// Enters module for a session as id: keeps a copy of the user and group
// databases when the root is to change, changes root to the module's
// directory when asked, then sets the supplementary groups, the group and
// the user, checking each. False with *reason: the session must not start.
bool enter_session_identity(const daemon_module& module, const session_identity& id,
                            std::string* reason);
// What a push may create in module for a session running as id.
receive_policy module_receive_policy(const daemon_module& module, const session_identity& id);
