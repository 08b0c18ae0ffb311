// Walking the sources into the file list, sending it, and (for the receiving
// peer) reading it back.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.h"
#include "filelist/entry.h"
#include "filelist/walk_ahead.h"

struct stream;

// Device of the current source argument (with --one-file-system).
extern dev_t start_device;
// The directory changed into for the current argument, or null.
extern char* current_base_dir;
// Helper threads that look at names ahead of the walk: -1 (the default)
// lets the machine's cores choose, 0 has the walk look at every name itself.
extern int walk_helpers;

// Walks the arguments, sends every entry, the end marker, the id lists and
// the io-error flag; returns the sorted and cleaned list.
file_list* send_file_list(stream& io, int argc, char** argv);
// Whether a link target may lead outside a tree, from a link whose directory
// lies link_dir_depth levels below the tree's top: true when the target is
// empty or absolute, when its leading ".." components are more than that
// depth, or when a ".." follows any name ("." and empty components count for
// nothing). So a target is judged by the path it really takes, whatever
// links it passes through.
bool link_target_unsafe(std::string_view target, int link_dir_depth);
// The status a name is listed with: of a link itself with -l (its target in
// *target; followed instead under --copy-unsafe-links when the target leads
// outside the argument's tree), else of what it leads to. 0, or -1 with errno.
int status_for_list(const char* name, struct stat* st, std::string* target);
// A new entry for path, or null when the path is left out.
// With look, the status that a look-ahead took of the path stands in for
// the one make_file would take.
file_entry* make_file(stream& io, const char* path, string_area* strings,
                      const walk_ahead::look* look = nullptr);
// Makes, appends and sends one entry; walks a directory when recursing.
void send_one_name(stream& io, file_list* list, const char* path, int recurse, int base_flags,
                   const walk_ahead::look* look = nullptr);
// Adds a directory's contents.
void walk_directory(stream& io, file_list* list, const char* dir);
// Whether a name on another device than start_device is left out.
int on_other_filesystem(const char* path, const struct stat* st);
// An empty list with a fresh string area.
file_list* file_list_new();
// Makes room for one more entry.
void flist_expand(file_list* list);
// Puts an entry of the list's own area in the next slot, making room first.
void flist_append(file_list* list, file_entry* entry);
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

// The receiving peer's one decoder of a file list: reads the entries up to
// the end marker within limits, the id lists (protocol 15 on) and the
// io-error flag (protocol 17 on, stored in *remote_io_error), then sorts and
// cleans exactly as the sender did. Owners and groups stay as sent: the peer
// maps them by name when it applies them.
file_list* receive_file_list(stream& io, int* remote_io_error,
                             const file_list_limits& limits = RECEIVED_LIST_LIMITS);
