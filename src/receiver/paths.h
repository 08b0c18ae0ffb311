// Safe joins of names from the client under the destination directory.
//
// Every name the client sends is checked by check_relative_name and then
// reached only through descriptors relative to the destination's directory
// descriptor, one component at a time with O_NOFOLLOW, so that no name and no
// symbolic link planted in the destination can lead outside it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

// Null when name may be joined under a directory; otherwise the reason it is
// refused. Refused: empty, absolute, ".." components, empty components
// ("a//b", trailing "/"), NUL bytes. "." as the whole name is the directory
// itself; "." components elsewhere are refused too, as no client sends them.
const char* check_relative_name(std::string_view name);
// Null when name is one plain component of a directory (a name the peer
// makes itself: a backup beside its file, a temporary or partial file);
// otherwise the reason it is refused: empty, a "/" or NUL byte, "." or "..".
const char* check_name_component(std::string_view name);

// The destination directory of one session and the operations on names under it.
class dest_root {
  public:
    dest_root() = default;
    explicit dest_root(unique_fd dir) : dir_(std::move(dir)) {}

    // Opens an existing directory by path as the root (following links in
    // the path itself: the path is the user's or the module's own choice).
    static bool open(const std::string& path, dest_root* out, int* err);

    int fd() const { return dir_.get(); }
    bool valid() const { return dir_.valid(); }

    // Opens the directory that holds name (a checked relative name), walking
    // component by component without following links; with create, missing
    // directories are made with mode dir_mode (the umask applies). Returns the
    // directory and sets *leaf to the last component; on failure an invalid
    // descriptor with errno set. For "." the leaf is "." and the directory is
    // the root itself (a new descriptor). Without a root, fails with ENOENT.
    unique_fd open_parent(std::string_view name, std::string* leaf, bool create,
                          mode_t dir_mode = 0777) const;
    // Opens the directory name itself (walked as above, never through a link).
    unique_fd open_dir(std::string_view name, bool create, mode_t dir_mode = 0777) const;

  private:
    unique_fd dir_;
};

// Walks names under one root like dest_root::open_parent, but keeps a few
// of the directories it reached open, so that the next name in the same or a
// nearby directory reuses them instead of walking again from the root. The
// sorted file list delivers the names of one directory together, so most
// names cost no open at all. At most CACHED_DIRS directories are held, the
// least recently used giving way; a directory that is needed again is walked
// again, from the deepest directory on its way that is still held (itself
// reached by the same walk), so a deep or wide tree costs more opens but
// never more descriptors. One walker per thread; it owns its descriptors.
class dir_walker {
  public:
    // Directories held open at most (one more while a step is being taken).
    static constexpr size_t CACHED_DIRS = 12;

    explicit dir_walker(const dest_root& root) : root_(&root) {}

    // As dest_root::open_parent, but the descriptor is borrowed: it stays
    // valid until the next call or forget(). -1 with errno on failure.
    int parent(std::string_view name, std::string* leaf, bool create, mode_t dir_mode = 0777);
    // Opens the directory name itself (a new descriptor, as dest_root::open_dir).
    unique_fd open_dir(std::string_view name, bool create, mode_t dir_mode = 0777);
    // The directory name itself, reached and held like the directories of
    // parent(), so that the names in it that follow reuse it: borrowed as
    // there. -1 with errno on failure.
    int dir(std::string_view name, bool create, mode_t dir_mode = 0777);
    // Closes everything held; needed after a directory under the root was
    // removed or replaced, so that no later name lands in the old one.
    void forget();
    // Directories held open now.
    size_t held() const { return cache_.size(); }

  private:
    struct cached_dir {
        std::string path;  // under the root
        unique_fd fd;
        uint64_t used = 0;  // when it last served a name
    };
    cached_dir* find(std::string_view path);
    // The directory path (a checked name without its leaf, not ".") under
    // the root, held.
    int reach(std::string_view path, bool create, mode_t dir_mode);
    // Holds fd as path, in the place of the least recently used when full.
    int remember(std::string_view path, unique_fd fd);
    // One step down from dir; at the descriptor limit, held directories
    // other than dir are let go first, then it waits for one to come free.
    unique_fd step(int dir, const std::string& part, bool create, mode_t dir_mode);
    bool let_go_of_one(int keep);

    const dest_root* root_;
    std::vector<cached_dir> cache_;
    uint64_t clock_ = 0;
};

// True for the errors of a process or system out of descriptors.
inline bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE;
}
// How long an open waits in all for a descriptor to come free.
constexpr int DESCRIPTOR_WAIT_MS = 10000;
// At the descriptor limit: sleeps a little, so that another thread can close
// one, adding the time to *waited_ms; false once that passed
// DESCRIPTOR_WAIT_MS. errno is kept.
bool wait_for_descriptor(int* waited_ms);
// Calls open (a descriptor, or -1 with errno) until it gives a descriptor or
// fails for another reason than the descriptor limit; at the limit it waits
// for a descriptor to come free (the peer's own threads hold only a bounded
// number, and give them back soon) rather than fail the file at once.
template <class Open>
int open_when_free(Open&& open) {
    int waited_ms = 0;
    while (true) {
        int fd = open();
        if (fd >= 0 || !out_of_descriptors(errno) || !wait_for_descriptor(&waited_ms)) return fd;
    }
}

// Status of leaf in dir without following a link; 0 or -1 with errno.
int stat_leaf(int dir, const std::string& leaf, struct stat* st);
// Opens a regular file leaf in dir for reading, never through a link and
// without waiting on a FIFO put in its place; anything but a regular file
// is closed again (errno EINVAL).
unique_fd open_leaf_for_reading(int dir, const std::string& leaf);
// Opens leaf in dir, whatever it is, so that its attributes can be changed
// on the descriptor: never through a link (ELOOP), never waiting on a FIFO,
// never taking a terminal. Read access first; write access when reading is
// refused (EACCES), as a file of ours may have no read bit.
unique_fd open_leaf_for_attributes(int dir, const std::string& leaf);
// Creates a fresh temporary file in dir (mode 0600) and sets *temp_name;
// invalid descriptor with errno set on failure. The name is
// ".LEAF.XXXXXX.PID-TAG" (LEAF cut to 200 bytes, six random letters, our
// process id, the 8 hex digits of temp_owner_tag()), or ".LEAF.XXXXXX" when
// no tag is known.
unique_fd create_temp_file(int dir, const std::string& leaf, std::string* temp_name);

// What ties a process id to the processes kill(2) can see from here: a
// hash of the machine's boot id and of our pid namespace, as 8 lowercase
// hex digits; empty when either cannot be read. Read once, on the first
// call: call it before entering a chroot (where /proc is missing).
const std::string& temp_owner_tag();
// The process id in a temporary name of ours carrying `tag`; 0 for any
// other name.
pid_t temp_name_owner(std::string_view name, std::string_view tag);
// Removes the temporary files in dir that a session of ours left when it
// was killed: names carrying our tag whose process is gone (kill(2) says
// ESRCH, or /proc shows an unreaped zombie; EPERM means it lives as
// another user). Only regular files that our effective user owns are
// removed: in a directory shared with others a name of the same pattern
// may be someone else's file. Returns how many; each name removed is appended to *removed
// when given. dir is read from its start, wherever it was left, and left
// at its start.
int remove_abandoned_temps(int dir, std::vector<std::string>* removed = nullptr);
// A temporary name as it may be shown to the client: without the owner
// part (".PID-TAG"), which only the machine's own sessions need to read.
std::string shown_temp_name(std::string_view name);
