// What a daemon session may still do once it has its module, user and root:
// the capabilities a root session needs for its module and no others, none
// at all for another user, an empty bounding set, no-new-privileges, and a
// system-call allow-list. A session that a client has taken over can then
// reach no more than what the push itself could.
#pragma once

#include <string>
#include <vector>

#include "daemon/daemon_config.h"
#include "daemon/daemon_privilege.h"

// While the daemon still runs as root, before the session's identity is
// entered (a session of another user could not change it afterwards):
// empties the capability bounding set and the ambient set. Nothing to do
// when the daemon does not change user: without root the kernel keeps the
// bounding set, and no-new-privileges makes it unusable anyway.
bool seal_bounding_set(const session_identity& id, std::string* reason);

// After the identity is entered: a root session keeps only chown, fowner,
// fsetid, dac_override and, where the module allows devices, mknod; then
// no-new-privileges, and the allow-list unless the module says
// "seccomp = no". A call outside the list stops the session with a line
// naming the call's number, written to log_fd when it is not -1. False
// with *reason when a step failed: the session must not start.
bool seal_session(const daemon_module& module, const session_identity& id, int log_fd,
                  std::string* reason);

// The login process's allow-list, narrower than a session's: the line
// exchange over its sockets, the log, memory, time and signals; no file is
// opened (an attempt fails with EACCES), made, changed or removed, and no
// process or thread is started. A call outside it stops the process as in
// a session.
bool seal_login_filter(int log_fd, std::string* reason);

// Every call that the session's or the login process's filter lets through,
// with any arguments or some: the service unit's own filter, which holds
// the whole daemon, must allow them all.
std::vector<std::string> sealed_call_names();
