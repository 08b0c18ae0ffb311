// Walking the sources into the file list, sending it, and (for the receiving
// peer) reading it back.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "filelist/entry.h"
#include "filelist/exclude.h"
#include "filelist/walk_ahead.h"

// What a file list is built with: the command line's choices for the walk,
// made by the client from its options.
struct list_options {
    bool recursive = false;          // -r: directories are walked
    bool relative = false;           // -R: arguments keep their whole path
    bool links = false;              // -l: symbolic links listed as themselves
    bool copy_unsafe_links = false;  // --copy-unsafe-links: links leading outside followed
    bool one_file_system = false;    // -x: the walk stays on the argument's device
    bool cvs_exclude = false;        // -C: each directory's .cvsignore counts too
    bool checksum = false;           // -c: regular files get a whole-file checksum
    int verbose = 0;                 // -v, counted: progress and traces
    bool progress = false;           // --progress
    // Helper threads that look at names ahead of the walk: -1 (the default)
    // lets the machine's cores choose, 0 has the walk look at every name itself.
    int walk_helpers = -1;
};

// One listing: walks the arguments and sends every entry as soon as it is
// made. It keeps the walk's state: the directories on the path being walked,
// the directory record that consecutive entries share, the links listed with
// -R, the device of the current argument, the current directory's patterns.
// The options, the session's patterns and the codec outlive it.
class file_list_builder {
  public:
    file_list_builder(const list_options& options, const exclude_list& excludes,
                      entry_codec& codec);
    file_list_builder(const file_list_builder&) = delete;
    file_list_builder& operator=(const file_list_builder&) = delete;

    // Walks the arguments, leaving out what the session's patterns (then a
    // directory's own) exclude; sends every entry with the codec, the end
    // marker, the id lists and the io-error flag; returns the sorted and
    // cleaned list.
    file_list* send(stream& io, int argc, char** argv);
    // The directory changed into for the current argument, or null.
    const char* current_base_dir() const { return current_base_dir_; }

  private:
    // A directory on the path being walked.
    struct walked_dir {
        dev_t dev;
        ino_t ino;
        std::string path;
    };

    // A new entry for path, or null when the path is left out. With look,
    // the status that a look-ahead took of the path stands in for the one
    // taken here.
    file_entry* make_file(stream& io, const char* path, string_area* strings,
                          const walk_ahead::look* look);
    // Makes, appends and sends one entry; walks a directory when recursing.
    void send_one_name(stream& io, file_list* list, const char* path, bool recurse, int base_flags,
                       const walk_ahead::look* look = nullptr);
    // Adds a directory's contents.
    void walk_directory(stream& io, file_list* list, const char* dir);
    // The shared directory record of an entry in dir_name (null: none) under
    // root_dir (null: none); null when it has neither.
    const entry_dir* shared_dir(string_area* strings, const char* dir_name, size_t dir_len,
                                const char* root_dir);
    // The first leading part of path (cleaned, as it is listed) that was
    // listed as a symbolic link, or null.
    const char* listed_link_above(const char* path) const;

    const list_options& options_;
    const exclude_list& excludes_;
    entry_codec& codec_;
    exclude_list dir_excludes_;  // of the directory being walked (its .cvsignore)
    // The directory record handed out last, and the last base-directory
    // string: consecutive entries of one directory share them.
    const entry_dir* last_dirname_ = nullptr;
    const char* last_basedir_ = nullptr;
    std::string last_implied_path_;
    // Set while the leading directories of a relative-mode argument are
    // sent: they are listed even without --recursive.
    bool force_directories_ = false;
    // With -lR: the names listed as symbolic links. A later argument that
    // passes through one of them would put a file beneath a link on the
    // receiver, so it is refused.
    std::unordered_set<std::string> listed_links_;
    bool progress_wanted_ = false;
    // Components of the current argument's own name ("." has none): a link
    // in the tree below it that climbs above it points outside what is sent.
    int top_depth_ = 0;
    // Status of what make_file last listed (followed when links are followed).
    struct stat last_made_ {};
    // The directories are entered again only when not on this path already,
    // which keeps a link to an ancestor from repeating the tree below it
    // without end.
    std::vector<walked_dir> walk_stack_;
    walk_ahead* ahead_ = nullptr;  // the helpers looking ahead during send
    dev_t start_device_ = 0;       // of the current argument, with -x
    const char* current_base_dir_ = nullptr;
};

// Builds, sends and returns one list: file_list_builder's send.
file_list* send_file_list(stream& io, entry_codec& codec, const list_options& options,
                          const exclude_list& excludes, int argc, char** argv);
// Whether a link target may lead outside a tree, from a link whose directory
// lies link_dir_depth levels below the tree's top: true when the target is
// empty or absolute, when its leading ".." components are more than that
// depth, or when a ".." follows any name ("." and empty components count for
// nothing). So a target is judged by the path it really takes, whatever
// links it passes through.
bool link_target_unsafe(std::string_view target, int link_dir_depth);
// The status a name is listed with: of a link itself with -l (its target in
// *target; followed instead under --copy-unsafe-links when the target leads
// outside the argument's tree, whose own name has top_depth components),
// else of what it leads to. 0, or -1 with errno.
int status_for_list(const char* name, struct stat* st, std::string* target,
                    const list_options& options, int top_depth);
// Whether a name on another device than start_device is left out.
int on_other_filesystem(const char* path, const struct stat* st, dev_t start_device);
// An empty list with a fresh string area.
file_list* file_list_new();
// Makes room for one more entry; a move is traced from verbosity 2.
void flist_expand(file_list* list, int verbose = 0);
// Puts an entry of the list's own area in the next slot, making room first.
void flist_append(file_list* list, file_entry* entry, int verbose = 0);
// Releases a list with its entries and strings. The client keeps its list
// until it exits; a receiving peer that serves several sessions in one
// process, and the tests, release theirs.
void free_file_list(file_list* list);

// What a receiving peer takes from one client's file list: entries, and the
// bytes of their names (whole paths) together. Sound for trees of several
// million entries; past either the session ends with code 12.
struct file_list_limits {
    int max_entries;
    int64_t max_name_bytes;
    // The setting max_entries comes from, named in the message; null: the
    // decoder's own cap.
    const char* entries_setting = nullptr;
};
constexpr file_list_limits RECEIVED_LIST_LIMITS = {1 << 24, int64_t{1} << 30};

// The receiving peer's one decoder of a file list: reads the entries with
// the connection's codec up to the end marker within limits, the id lists
// (protocol 15 on) and the io-error flag (protocol 17 on, stored in
// *remote_io_error), then sorts and cleans exactly as the sender did (traced
// at verbose). Owners and groups stay as sent: the peer maps them by name
// when it applies them.
file_list* receive_file_list(stream& io, entry_codec& codec, int* remote_io_error,
                             const file_list_limits& limits = RECEIVED_LIST_LIMITS,
                             int verbose = 0);
