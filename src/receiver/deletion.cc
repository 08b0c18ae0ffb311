// Every listed directory is opened through the destination's descriptor
// (never through a link) and its entries compared with the names of the
// list. Extraneous subtrees are removed depth first, each directory in them
// reached from the subtree's top by the same walk without links that every
// name gets (a few held open at a time, so a deep subtree costs opens but
// no more descriptors), so a link inside them is removed as a link and
// never followed. The client's exclude patterns arrive before the list and
// are matched against the same relative names the client walked. Under -b a
// deleted file is kept as its backup (moved, not removed).
#include "receiver/deletion.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "filelist/entry.h"
#include "filelist/exclude.h"
#include "receiver/placement.h"
#include "receiver/session.h"

namespace {

int copy_of(int fd) {
    return open_when_free([fd] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); });
}

// The names in directory fd (a descriptor we keep), without "." and "..".
std::vector<std::string> directory_names(int fd) {
    std::vector<std::string> names;
    int copy = copy_of(fd);
    if (copy < 0) return names;
    DIR* d = fdopendir(copy);
    if (!d) {
        close(copy);
        return names;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

// The names in the directory rel under a walker's top, reached like every
// name there; none when it cannot be opened.
std::vector<std::string> names_under(dir_walker& below, const std::string& rel) {
    unique_fd d = below.open_dir(rel, false);
    return d.valid() ? directory_names(d.get()) : std::vector<std::string>();
}

class deleter {
  public:
    explicit deleter(peer_session& s) : s_(s) {}

    void run() {
        std::unordered_set<std::string> listed;
        for (size_t i = 0; i < s_.names.size(); ++i) listed.insert(s_.names[i]);
        // The session's own directories may lie inside the destination:
        // deleting them would destroy the backups just made.
        for (const dest_root* d : {&s_.backup_root, &s_.temp_root, &s_.compare_root}) {
            struct stat st;
            if (d->valid() && fstat(d->fd(), &st) == 0) kept_.push_back(st);
        }
        // Listed directories are never removed here, so the walker's
        // descriptors (all of listed directories) stay good throughout.
        dir_walker walker(s_.root);
        for (int i = 0; i < s_.list->count && !stopped_; ++i) {
            const file_entry* e = s_.list->entries[i];
            const std::string& dir = s_.names[static_cast<size_t>(i)];
            if (!e->base_name() || dir.empty() || !S_ISDIR(e->mode)) continue;
            unique_fd fd = walker.open_dir(dir, false);
            if (!fd.valid()) continue;
            for (const std::string& child : directory_names(fd.get())) {
                std::string path = dir == "." ? child : dir + "/" + child;
                if (listed.count(path)) continue;
                struct stat st;
                if (stat_leaf(fd.get(), child, &st) != 0) continue;
                if (is_excluded(path.c_str(), s_.excludes, nullptr, st.st_mode, settings.verbose) ||
                    is_kept(st))
                    continue;
                if (!remove(fd.get(), child, path, st)) return;
            }
        }
    }

  private:
    bool is_kept(const struct stat& st) const {
        for (const struct stat& k : kept_)
            if (k.st_dev == st.st_dev && k.st_ino == st.st_ino) return true;
        return false;
    }

    // False once --max-delete is reached.
    bool allowed() {
        if (settings.max_delete > 0 && removed_ >= settings.max_delete) {
            if (!stopped_)
                msg_printf(MSG_INFO, "Deletions stopped due to --max-delete limit (%d)\n",
                           settings.max_delete);
            stopped_ = true;
            return false;
        }
        return true;
    }

    bool remove(int dir, const std::string& leaf, const std::string& path, const struct stat& st) {
        if (!S_ISDIR(st.st_mode)) return remove_one(dir, leaf, path, st);
        dest_root top(unique_fd(copy_of(dir)));
        if (!top.valid()) {
            msg_syserr(MSG_ERROR, errno, "delete of %s failed", path.c_str());
            ++s_.failures;
            return true;
        }
        dir_walker below(top);
        return remove_tree(below, leaf, path, st);
    }

    // rel: the name under the walker's top; path: under the destination.
    bool remove_tree(dir_walker& below, const std::string& rel, const std::string& path,
                     const struct stat& st) {
        if (S_ISDIR(st.st_mode)) {
            for (const std::string& child : names_under(below, rel)) {
                const std::string child_rel = rel + "/" + child;
                std::string leaf;
                const int parent = below.parent(child_rel, &leaf, false);
                struct stat cst;
                if (parent < 0 || stat_leaf(parent, leaf, &cst) != 0) continue;
                if (!remove_tree(below, child_rel, path + "/" + child, cst)) return false;
            }
        }
        std::string leaf;
        const int parent = below.parent(rel, &leaf, false);
        if (parent < 0) {
            msg_syserr(MSG_ERROR, errno, "delete of %s failed", path.c_str());
            ++s_.failures;
            return true;
        }
        return remove_one(parent, leaf, path, st);
    }

    // Removes (or backs up) one name whose contents are gone already.
    bool remove_one(int dir, const std::string& leaf, const std::string& path,
                    const struct stat& st) {
        if (!allowed()) return false;
        if (settings.verbose >= 1) msg_printf(MSG_INFO, "deleting %s\n", path.c_str());
        if (settings.dry_run) return true;
        // Beside-the-file backups of its contents keep a deleted directory.
        if (settings.backup && S_ISDIR(st.st_mode) && !s_.backup_root.valid()) return true;
        if (settings.backup && !S_ISDIR(st.st_mode)) {
            // -b keeps deleted files as backups too; a failed backup keeps the file.
            if (!make_backup(s_, dir, leaf, path)) {
                ++s_.failures;
                return true;
            }
            ++removed_;
            return true;
        }
        if (unlinkat(dir, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            msg_syserr(MSG_ERROR, errno, "delete of %s failed", path.c_str());
            ++s_.failures;
            return true;
        }
        ++removed_;
        return true;
    }

    peer_session& s_;
    int removed_ = 0;
    bool stopped_ = false;
    std::vector<struct stat> kept_;  // the option directories, never deleted
};

}  // namespace

namespace {

bool remove_below(dir_walker& below, const std::string& rel) {
    std::string leaf;
    const int parent = below.parent(rel, &leaf, false);
    struct stat st;
    if (parent < 0 || stat_leaf(parent, leaf, &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkat(parent, leaf.c_str(), 0) == 0;
    for (const std::string& child : names_under(below, rel))
        if (!remove_below(below, rel + "/" + child)) return false;
    const int again = below.parent(rel, &leaf, false);
    return again >= 0 && unlinkat(again, leaf.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

bool remove_subtree(int dir, const std::string& leaf) {
    dest_root top(unique_fd(copy_of(dir)));
    if (!top.valid()) return false;
    dir_walker below(top);
    return remove_below(below, leaf);
}

void delete_extraneous(peer_session& session) {
    if (!settings.delete_mode || !settings.recursive || !session.root.valid()) return;
    if (session.client_io_error && !settings.ignore_errors) {
        msg_printf(MSG_ERROR, "IO error encountered - skipping file deletion\n");
        return;
    }
    deleter(session).run();
}
