// Safe joins of names from the client under the destination directory.
//
// Every name the client sends is checked by check_relative_name and then
// reached only through descriptors relative to the destination's directory
// descriptor, one component at a time with O_NOFOLLOW, so that no name and no
// symbolic link planted in the destination can lead outside it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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

// Walks names under one root like dest_root::open_parent, but keeps the
// directories of the last walk open, so that the next name in the same or a
// nearby directory reuses them instead of walking again from the root. The
// sorted file list delivers the names of one directory together, so most
// names cost no open at all. One walker per thread; it owns its descriptors.
class dir_walker {
public:
    // Levels held open; deeper directories are walked each time.
    static constexpr size_t MAX_LEVELS = 32;

    explicit dir_walker(const dest_root& root) : root_(&root) {}

    // As dest_root::open_parent, but the descriptor is borrowed: it stays
    // valid until the next call or forget(). -1 with errno on failure.
    int parent(std::string_view name, std::string* leaf, bool create, mode_t dir_mode = 0777);
    // Opens the directory name itself (a new descriptor, as dest_root::open_dir).
    unique_fd open_dir(std::string_view name, bool create, mode_t dir_mode = 0777);
    // Closes everything held; needed after a directory under the root was
    // removed or replaced, so that no later name lands in the old one.
    void forget();

private:
    const dest_root* root_;
    std::vector<std::pair<std::string, unique_fd>> levels_;  // component and its directory
    unique_fd deep_;  // the last directory below MAX_LEVELS
};

// Status of leaf in dir without following a link; 0 or -1 with errno.
int stat_leaf(int dir, const std::string& leaf, struct stat* st);
// Opens a regular file leaf in dir for reading, never through a link.
unique_fd open_leaf_for_reading(int dir, const std::string& leaf);
// Creates a fresh temporary file ".leaf.XXXXXX" in dir (mode 0600) and sets
// *temp_name; invalid descriptor with errno set on failure.
unique_fd create_temp_file(int dir, const std::string& leaf, std::string* temp_name);
