// Where files go besides their target: the directories of --temp-dir,
// --backup-dir and --compare-dest, moves between directories that may lie on
// different file systems, backups of replaced and deleted files, and the
// sparse writing of -S.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "receiver/paths.h"

struct file_entry;
struct peer_session;

// Opens the directory named by an option for this session. Relative paths
// are taken from the destination directory (session.root). In a daemon
// module (confined) they must be plain relative names walked without links,
// and absolute paths are refused, so nothing outside the module is read or
// written; over a remote shell the path is the user's own and may be
// anything. With create, missing directories are made. Prints why on failure.
bool open_option_dir(const peer_session& session, const char* option, const char* path,
                     bool confined, bool create, dest_root* out);

// Moves from_dir/from_name to to_dir/to_name, replacing it. Both names are
// single components (EINVAL otherwise), so the move stays in the two
// directories given. When rename(2)
// cannot cross file systems the data is copied into a fresh temporary file
// beside the target, flushed to disk, and renamed into place; the source is
// then removed. False with errno set when nothing moved.
bool move_file(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name);

// The name a backup of `name` (relative to the destination) gets: beside
// the file with the suffix, or under --backup-dir at the same relative path
// (with the suffix only when one other than "~" was given).
std::string backup_name(std::string_view name, bool in_backup_dir);
// Null when suffix may make backup names; otherwise why not: one holding a
// "/" would put the backup in another directory (through ".." even outside
// the destination), one of "." or ".." makes no name of its own.
const char* check_backup_suffix(std::string_view suffix);

// Keeps the current file dir/leaf (`name` under the destination) as its
// backup before it is replaced or deleted. False (with a message) when the
// backup could not be made (among others, when its name is no checked
// name): the caller then leaves the file alone.
bool make_backup(const peer_session& session, int dir, const std::string& leaf,
                 const std::string& name);

// Finishes a verified temporary file (fd, named temp_name in dir): the
// entry's owner (-o/-g), mode and time, then under -b the backup of the old
// copy, then the rename over leaf (`name` under the destination). old is the
// target's status before, or null when there was none. On failure the
// temporary file is removed and counted in the session's failures, with a
// message. Safe to call from several threads at once.
void install_file(peer_session& session, int dir, const std::string& leaf, int fd,
                  const std::string& temp_name, const file_entry& e, const struct stat* old,
                  const std::string& name);
// Sets fd's modification time to mtime (its access time to now).
void set_file_mtime(int fd, int32_t mtime);

// The owner and group a destination copy of entry should get under -o/-g
// (mapped by name through the id lists); -1 for what stays. The owner is
// changed only when running as root, neither when the session's policy
// refuses owners. False when nothing is to change.
bool wanted_ownership(const peer_session& session, const file_entry& entry, uid_t* uid, gid_t* gid);

// Whether the link leaf in dir has exactly target as its target.
bool link_points_to(int dir, const std::string& leaf, const char* target);
// Gives the link leaf in dir (old: its status, or null when just made) the
// entry's owner (-o/-g, as the session's policy allows) and time (-t), on
// the link itself.
void set_link_attributes(const peer_session& session, int dir, const std::string& leaf,
                         const file_entry& e, const struct stat* old);

// Writes data at *offset of a fresh file, leaving runs of zero bytes as
// holes (lseek over them); finish_sparse sets the final length.
bool write_sparse(int fd, std::span<const char> bytes, int64_t* offset);
bool finish_sparse(int fd, int64_t length);

// Whether a write error means that no later file of the session can be
// written either: a full file system, an exhausted quota, one mounted read
// only. The session stops at the first of them.
bool error_stops_session(int err);
// Reports that `name` could not be written (or its temporary file created)
// for err, as "WHAT NAME: ERROR". An error that stops the session is
// reported once, by whichever thread meets it first; the others stay quiet.
// True when the session is to stop.
bool report_write_error(int err, const char* what, const std::string& name);
// Whether some thread met an error that stops the session.
bool session_stopped_by_write_error();
