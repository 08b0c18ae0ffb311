// The option directories are held open as descriptors for the whole session,
// so a later change of a name on the way cannot redirect them. In a daemon
// module they are reached like every client name: checked, then walked from
// the destination's descriptor one component at a time without links.
//
// Moving between directories tries rename(2) first; only when the two lie
// on different file systems (EXDEV) is the file copied, into a temporary
// name beside the target, fsync'ed and renamed, so the target name never
// holds a half-written file and the old copy stays until the new one is
// complete.
#include "receiver/placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "filelist/entry.h"
#include "protocol/idlist.h"
#include "receiver/session.h"

namespace {

// Walks path from base (a descriptor, or AT_FDCWD), making what is missing
// when create is set; follows links, as the path is the user's own.
unique_fd open_user_dir(int base, const std::string& path, bool create) {
    // Each prefix up to a "/" is made in turn, then the whole path.
    for (size_t slash = path.find('/', 1); create; slash = path.find('/', slash + 1)) {
        const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        if (mkdirat(base, prefix.c_str(), 0777) != 0 && errno != EEXIST) return unique_fd();
        if (slash == std::string::npos) break;
    }
    return unique_fd(openat(base, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool copy_contents(int from, int to) {
    std::vector<char> buf(1 << 16);
    while (true) {
        ssize_t got = read(from, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(to, buf.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                if (put == 0) errno = ENOSPC;
                return false;
            }
            done += put;
        }
    }
}

// Zero runs shorter than this inside a piece are written: a hole smaller
// than a file system block saves nothing but costs a seek.
constexpr int64_t MIN_HOLE = 512;

}  // namespace

bool open_option_dir(const peer_session& s, const char* option, const char* path, bool confined,
                     bool create, dest_root* out) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    unique_fd fd;
    if (confined) {
        if (const char* why =
                p.empty() || p[0] == '/' ? "absolute or empty" : check_relative_name(p)) {
            msg_printf(MSG_ERROR, "refusing %s \"%s\": %s\n", option, path, why);
            return false;
        }
        fd = s.root.open_dir(p, create);
    } else if (p[0] == '/' || !s.root.valid()) {
        fd = open_user_dir(AT_FDCWD, p, create);
    } else {
        fd = open_user_dir(s.root.fd(), p, create);
    }
    if (!fd.valid()) {
        msg_syserr(MSG_ERROR, errno, "cannot open %s %s", option, path);
        return false;
    }
    *out = dest_root(std::move(fd));
    return true;
}

bool move_file(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name) {
    if (check_name_component(from_name) || check_name_component(to_name)) {
        errno = EINVAL;
        return false;
    }
    if (renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    unique_fd src(open_when_free([&] {
        return openat(from_dir, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    struct stat st;
    if (!src.valid() || fstat(src.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EXDEV;
        return false;
    }
    std::string temp_name;
    unique_fd copy = create_temp_file(to_dir, to_name, &temp_name);
    if (!copy.valid()) return false;
    // The mode, owner and times the source carries travel with it.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    bool ok = copy_contents(src.get(), copy.get()) && fsync(copy.get()) == 0;
    if (ok) {
        if (fchown(copy.get(), st.st_uid, st.st_gid) != 0) {
            // Not permitted for a normal user: the copy stays ours.
        }
        ok = fchmod(copy.get(), st.st_mode & 07777) == 0 && futimens(copy.get(), times) == 0 &&
             renameat(to_dir, temp_name.c_str(), to_dir, to_name.c_str()) == 0;
    }
    if (!ok) {
        int saved = errno;
        unlinkat(to_dir, temp_name.c_str(), 0);
        errno = saved;
        return false;
    }
    unlinkat(from_dir, from_name.c_str(), 0);
    return true;
}

std::string backup_name(std::string_view name, bool in_backup_dir) {
    std::string suffix = settings.suffix ? settings.suffix : "~";
    if (in_backup_dir && suffix == "~") suffix.clear();
    return std::string(name) + suffix;
}

const char* check_backup_suffix(std::string_view suffix) {
    if (suffix.find('/') != std::string_view::npos) return "it holds \"/\"";
    if (suffix == "." || suffix == "..") return "it makes \".\" or \"..\"";
    return nullptr;
}

bool make_backup(const peer_session& s, int dir, const std::string& leaf, const std::string& name) {
    bool in_dir = s.backup_root.valid();
    std::string target = backup_name(in_dir ? name : leaf, in_dir);
    // The backup's name is checked like every name from the client: one
    // component beside the file, or the entry's own path under the backup
    // directory, walked there without links.
    if (const char* why = in_dir ? check_relative_name(target) : check_name_component(target)) {
        msg_printf(MSG_ERROR, "backup of %s failed: refusing the backup name: %s\n", name.c_str(),
                   why);
        return false;
    }
    unique_fd to_dir;
    std::string to_leaf = target;
    if (in_dir) {
        to_dir = s.backup_root.open_parent(target, &to_leaf, true);
        if (!to_dir.valid()) {
            msg_syserr(MSG_ERROR, errno, "backup of %s failed", name.c_str());
            return false;
        }
        // An earlier backup directory of the same name would block the file.
        struct stat st;
        if (stat_leaf(to_dir.get(), to_leaf, &st) == 0 && S_ISDIR(st.st_mode)) {
            msg_printf(MSG_ERROR, "backup of %s failed: a directory is in the way\n", name.c_str());
            return false;
        }
    } else if (to_leaf == leaf) {
        // An empty suffix outside a backup directory would mean no backup at all.
        msg_printf(MSG_ERROR, "backup of %s failed: the suffix is empty\n", name.c_str());
        return false;
    }
    if (!move_file(dir, leaf, in_dir ? to_dir.get() : dir, to_leaf)) {
        msg_syserr(MSG_ERROR, errno, "backup of %s failed", name.c_str());
        return false;
    }
    if (settings.verbose >= 2) msg_printf(MSG_INFO, "backed up %s\n", name.c_str());
    return true;
}

bool wanted_ownership(const peer_session& s, const file_entry& entry, uid_t* uid, gid_t* gid) {
    *uid = static_cast<uid_t>(-1);
    *gid = static_cast<gid_t>(-1);
    if (!s.policy.owners) return false;
    if (settings.owner && s.as_root) *uid = static_cast<uid_t>(s.io.ids.match_owner_id(entry.uid));
    if (settings.group) *gid = static_cast<gid_t>(s.io.ids.match_group_id(entry.gid));
    return *uid != static_cast<uid_t>(-1) || *gid != static_cast<gid_t>(-1);
}

bool link_points_to(int dir, const std::string& leaf, const char* target) {
    char buf[PATH_BUFFER_SIZE];
    ssize_t n = readlinkat(dir, leaf.c_str(), buf, sizeof buf);
    return n >= 0 && n < static_cast<ssize_t>(sizeof buf) &&
           std::string_view(buf, static_cast<size_t>(n)) == target;
}

void set_link_attributes(const peer_session& s, int dir, const std::string& leaf,
                         const file_entry& e, const struct stat* old) {
    uid_t uid;
    gid_t gid;
    if (wanted_ownership(s, e, &uid, &gid) &&
        (!old || (uid != static_cast<uid_t>(-1) && uid != old->st_uid) ||
         (gid != static_cast<gid_t>(-1) && gid != old->st_gid)))
        fchownat(dir, leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    if (settings.times && (!old || old->st_mtime != e.mtime)) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_NOW;
        times[1].tv_sec = e.mtime;
        times[1].tv_nsec = 0;
        utimensat(dir, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

void set_file_mtime(int fd, int32_t mtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = mtime;
    times[1].tv_nsec = 0;
    futimens(fd, times);
}

void install_file(peer_session& s, int dir, const std::string& leaf, int fd,
                  const std::string& temp_name, const file_entry& e, const struct stat* old,
                  const std::string& name) {
    uid_t uid;
    gid_t gid;
    // A fresh file usually has the wanted owner already (a root peer writing
    // root's files, a user writing their own): the change is skipped then,
    // as it would still cost a journalled inode update.
    struct stat now;
    const bool wanted = wanted_ownership(s, e, &uid, &gid);
    const bool owned = wanted && fstat(fd, &now) == 0 &&
                       (uid == static_cast<uid_t>(-1) || uid == now.st_uid) &&
                       (gid == static_cast<gid_t>(-1) || gid == now.st_gid);
    // Before the mode: a change of owner clears set-id bits.
    if (wanted && !owned && fchown(fd, uid, gid) != 0 && errno != EPERM)
        msg_syserr(MSG_ERROR, errno, "failed to set the owner of %s", name.c_str());
    mode_t mode;
    if (settings.perms)
        mode = e.mode & 07777;
    else if (old && S_ISREG(old->st_mode))
        mode = old->st_mode & 07777;
    else
        mode = e.mode & 07777 & ~s.umask_bits;
    // Also over an old copy's set-id bits: the contents are the client's now.
    mode = permitted_mode_bits(s.policy, mode);
    if (fchmod(fd, mode) != 0)
        msg_syserr(MSG_ERROR, errno, "failed to set permissions on %s", name.c_str());
    if (settings.times) set_file_mtime(fd, e.mtime);
    // Without its backup the old copy is not replaced.
    if (settings.backup && old && S_ISREG(old->st_mode) && !make_backup(s, dir, leaf, name)) {
        unlinkat(dir, temp_name.c_str(), 0);
        ++s.failures;
        return;
    }
    if (renameat(dir, temp_name.c_str(), dir, leaf.c_str()) != 0) {
        msg_syserr(MSG_ERROR, errno, "rename %s -> %s failed", shown_temp_name(temp_name).c_str(),
                   name.c_str());
        unlinkat(dir, temp_name.c_str(), 0);
        ++s.failures;
    }
}

bool write_sparse(int fd, std::span<const char> bytes, int64_t* offset) {
    const char* data = bytes.data();
    int64_t n = static_cast<int64_t>(bytes.size());
    int64_t at = 0;
    while (at < n) {
        // The next run of zeros long enough to skip, from at.
        int64_t zero_start = at;
        int64_t zero_end = at;
        for (int64_t i = at; i < n; ++i) {
            if (data[i] != 0) {
                zero_start = zero_end = i + 1;
                continue;
            }
            zero_end = i + 1;
            if (zero_end - zero_start >= MIN_HOLE) {
                while (zero_end < n && data[zero_end] == 0) ++zero_end;
                break;
            }
        }
        // Without a long run the scan ended at n: a trailing run of zeros of
        // any length is skipped too, so that zeros arriving in small pieces
        // still become one hole.
        for (int64_t w = at; w < zero_start;) {
            ssize_t put =
                pwrite(fd, data + w, static_cast<size_t>(zero_start - w), *offset + w - at);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                if (put == 0) errno = ENOSPC;
                return false;
            }
            w += put;
        }
        *offset += zero_end - at;
        data += zero_end;
        n -= zero_end;
        at = 0;
    }
    return true;
}

bool finish_sparse(int fd, int64_t length) {
    return ftruncate(fd, length) == 0;
}

namespace {
// Set only once the line that says why has been queued for the client: a
// thread that sees it and ends the session never overtakes that line.
std::atomic<bool> stopped_by_write_error{false};
std::mutex write_error_mutex;
}  // namespace

bool error_stops_session(int err) {
    return err == ENOSPC || err == EDQUOT || err == EROFS;
}

bool report_write_error(int err, const char* what, const std::string& name) {
    if (!error_stops_session(err)) {
        msg_syserr(MSG_ERROR, err, "%s %s", what, name.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(write_error_mutex);
    if (!stopped_by_write_error.load()) {
        msg_syserr(MSG_ERROR, err, "%s %s", what, name.c_str());
        stopped_by_write_error.store(true);
    }
    return true;
}

bool session_stopped_by_write_error() {
    return stopped_by_write_error.load();
}
