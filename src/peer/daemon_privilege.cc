// Names are resolved before anything changes, while the system's user and
// group databases are still reachable; the root directory changes while the
// process still may, and only then are groups, group and user given up, in
// that order (each later step needs the privilege the one before keeps).
// Every step is read back: a session that did not become exactly what was
// configured does not start.
#include "peer/daemon_privilege.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "protocol/idlist.h"

namespace {

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

struct user_record {
    uid_t uid = 0;
    std::optional<gid_t> group;  // the primary group, when the database knows the user
};

// The user named by text (a name, or a number even without an entry).
std::optional<user_record> find_user(const std::string& text) {
    std::vector<char> buf(16384);
    struct passwd pw, *found = nullptr;
    user_record r;
    if (all_digits(text)) {
        r.uid = static_cast<uid_t>(std::stoul(text));
        if (getpwuid_r(r.uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
            r.group = found->pw_gid;
        return r;
    }
    if (getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    r.uid = found->pw_uid;
    r.group = found->pw_gid;
    return r;
}

std::optional<gid_t> find_group(const std::string& text) {
    if (all_digits(text)) return static_cast<gid_t>(std::stoul(text));
    std::vector<char> buf(65536);
    struct group gr, *found = nullptr;
    if (getgrnam_r(text.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

std::string module_text(const daemon_module& m) { return "module " + m.name + ": "; }

bool fail(std::string* reason, const std::string& text) {
    *reason = text;
    return false;
}

bool fail_errno(std::string* reason, const std::string& text) {
    return fail(reason, text + ": " + strerror(errno));
}

}  // namespace

bool resolve_session_identity(const daemon_module& m, uid_t daemon_uid, gid_t daemon_gid,
                              session_identity* out, std::string* reason) {
    session_identity id;
    id.change = daemon_uid == 0;
    id.chroot = m.use_chroot < 0 ? daemon_uid == 0 : m.use_chroot == 1;
    id.user = !m.uid.empty() ? m.uid : id.change ? DEFAULT_SESSION_USER : "";
    id.group = m.gid;
    std::optional<gid_t> primary;
    if (id.user.empty()) {
        id.uid = daemon_uid;
        id.user = std::to_string(daemon_uid);
    } else {
        std::optional<user_record> u = find_user(id.user);
        if (!u) return fail(reason, module_text(m) + "unknown user \"" + id.user + "\"");
        id.uid = u->uid;
        primary = u->group;
    }
    if (!id.group.empty()) {
        std::optional<gid_t> g = find_group(id.group);
        if (!g) return fail(reason, module_text(m) + "unknown group \"" + id.group + "\"");
        id.gid = *g;
    } else if (!id.change) {
        id.gid = daemon_gid;
        id.group = std::to_string(daemon_gid);
    } else if (primary) {
        id.gid = *primary;
        id.group = std::to_string(*primary);
    } else {
        return fail(reason, module_text(m) + "user " + id.user +
                                " has no entry in the user database: set \"gid\"");
    }
    if (!id.change) {
        const char* why = ": the daemon does not run as root";
        if (id.uid != daemon_uid)
            return fail(reason, module_text(m) + "cannot run as user " + id.user + why);
        if (id.gid != daemon_gid)
            return fail(reason, module_text(m) + "cannot run as group " + id.group + why);
        if (id.chroot) return fail(reason, module_text(m) + "cannot use chroot" + why);
    }
    *out = id;
    return true;
}

bool enter_session_identity(const daemon_module& m, const session_identity& id,
                            std::string* reason) {
    // Received owner and group names are looked up after the root changed,
    // in this copy: inside the module the system's lookup would read
    // whatever the clients put there (configuration, even libraries).
    if (id.chroot) load_local_id_tables();
    if (id.chroot) {
        if (chdir(m.path.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0)
            return fail_errno(reason, module_text(m) + "cannot change root to " + m.path);
    }
    if (!id.change) return true;
    const std::string as = module_text(m) + "cannot run as ";
    if (setgroups(1, &id.gid) != 0) return fail_errno(reason, as + "group " + id.group);
    if (setgid(id.gid) != 0) return fail_errno(reason, as + "group " + id.group);
    if (setuid(id.uid) != 0) return fail_errno(reason, as + "user " + id.user);
    gid_t groups[2];
    int n = getgroups(2, groups);
    if (getgid() != id.gid || getegid() != id.gid || n != 1 || groups[0] != id.gid)
        return fail(reason, as + "group " + id.group + ": the change did not take");
    if (getuid() != id.uid || geteuid() != id.uid || (id.uid != 0 && setuid(0) != -1))
        return fail(reason, as + "user " + id.user + ": the change did not take");
    return true;
}

receive_policy module_receive_policy(const daemon_module& m, const session_identity& id) {
    receive_policy p;
    p.devices = m.allow_devices;
    p.fifos = m.allow_fifos;
    p.set_id_bits = m.allow_setuid;
    p.owners = m.keep_owners && id.uid == 0;
    return p;
}
