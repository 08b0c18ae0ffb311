// Names are resolved before anything changes, while the system's user and
// group databases are still reachable; the root directory changes while the
// process still may, and only then are groups, group and user given up, in
// that order (each later step needs the privilege the one before keeps).
// Every step is read back: a session that did not become exactly what was
// configured does not start.
#include "daemon/daemon_privilege.h"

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

// Calls lookup(buffer) with a buffer that grows while the answer is ERANGE
// (a group with many members needs a large one); true when it found one.
template <typename Lookup>
bool lookup_with_buffer(Lookup lookup) {
    for (std::vector<char> buf(16384);; buf.resize(buf.size() * 2)) {
        int rc = lookup(buf);
        if (rc != ERANGE || buf.size() >= (1u << 24)) return rc == 0;
    }
}

// The user named by text (a name, or a number even without an entry).
std::optional<user_record> find_user(const std::string& text) {
    user_record r;
    const bool number = all_digits(text);
    if (number) r.uid = static_cast<uid_t>(std::stoul(text));
    bool known = false;
    lookup_with_buffer([&](std::vector<char>& buf) {
        struct passwd pw, *found = nullptr;
        int rc = number ? getpwuid_r(r.uid, &pw, buf.data(), buf.size(), &found)
                        : getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found);
        if (rc == 0 && found) {
            known = true;
            r.uid = found->pw_uid;
            r.group = found->pw_gid;
        }
        return rc;
    });
    if (!known && !number) return std::nullopt;
    return r;
}

std::optional<gid_t> find_group(const std::string& text) {
    if (all_digits(text)) return static_cast<gid_t>(std::stoul(text));
    std::optional<gid_t> gid;
    lookup_with_buffer([&](std::vector<char>& buf) {
        struct group gr, *found = nullptr;
        int rc = getgrnam_r(text.c_str(), &gr, buf.data(), buf.size(), &found);
        if (rc == 0 && found) gid = found->gr_gid;
        return rc;
    });
    return gid;
}

std::string module_text(const daemon_module& m) {
    return "module " + m.name + ": ";
}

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
    p.unsafe_links = m.allow_unsafe_links;
    p.min_block_length = m.min_block_size;
    p.whole_files = m.whole_files;
    p.max_file_bytes = m.max_file_size;
    p.max_push_bytes = m.max_push_size;
    p.max_entries = m.max_entries;
    return p;
}
