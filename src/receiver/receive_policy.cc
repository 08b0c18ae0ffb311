// The policy checks sit where the peer makes a node or sets a mode, so that
// every way an entry reaches the destination (new, replaced, up to date)
// passes the same test.
#include "receiver/receive_policy.h"

#include <sys/stat.h>

#include "base/log.h"
#include "filelist/entry.h"
#include "filelist/flist.h"
#include "receiver/session_log.h"

mode_t permitted_mode_bits(const receive_policy& policy, mode_t bits) {
    return policy.set_id_bits ? bits : bits & ~static_cast<mode_t>(S_ISUID | S_ISGID);
}

bool symlink_permitted(const receive_policy& policy, const file_entry& entry,
                       const std::string& name, int depth) {
    if (policy.unsafe_links || !link_target_unsafe(entry.link_target(), depth)) return true;
    msg_printf(MSG_ERROR,
               "refusing symbolic link \"%s\" -> \"%s\": it leads out of this module "
               "(allow unsafe links)\n",
               name.c_str(), entry.link_target());
    session_log("refused symbolic link \"%s\" -> \"%s\": it leads out of this module",
                log_safe(name).c_str(), log_safe(entry.link_target()).c_str());
    return false;
}

bool special_file_permitted(const receive_policy& policy, const file_entry& entry,
                            const std::string& name) {
    const bool fifo = S_ISFIFO(entry.mode);
    if (fifo ? policy.fifos : policy.devices) return true;
    const char* what = fifo ? "named pipe" : "device node";
    const char* key = fifo ? "allow fifos" : "allow devices";
    msg_printf(MSG_ERROR, "refusing %s \"%s\": not allowed in this module (%s)\n", what,
               name.c_str(), key);
    session_log("refused %s \"%s\": not allowed in this module", what, log_safe(name).c_str());
    return false;
}
