// The list is built by a depth-first walk that sends every entry as soon as
// it is made, through the stream layer's output buffer, so the peer can start
// reading while the walk goes on; the list kept here is sorted and cleaned
// only after the end marker, exactly as the peer sorts its copy. Paths fit
// the system's path limit (MAX_PATH_CHARS): a path that would not fit is
// reported and left out, never listed under a shortened name. With -l a
// symbolic link is listed as itself, with its target; otherwise links are
// followed, and a directory already on the path being walked (a link to one
// of its ancestors) is not entered again. Consecutive entries of one
// directory share one entry_dir (their dir_name and root_dir), which keeps
// memory per entry small and lets the sort compare those strings by pointer.
#include "filelist/flist.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/posix_win32.h"
#include "base/stats.h"
#include "base/util.h"
#include "filelist/exclude.h"
#include "filelist/walk_ahead.h"
#include "protocol/checksum.h"
#include "protocol/compat.h"
#include "protocol/idlist.h"
#include "protocol/io.h"

namespace {

// Progress lines appear at every multiple of this many entries.
constexpr int PROGRESS_INTERVAL = 100;

void start_progress(const char* kind, const list_options& options) {
    msg_printf(MSG_INFO, "%s ... ", kind);
    if (options.verbose >= 2 || options.progress) msg_printf(MSG_INFO, "\n");
    msg_flush(MSG_INFO);
}

void finish_progress(const file_list* list, const list_options& options) {
    if (options.progress)
        msg_printf(MSG_INFO, "%d file%sto consider\n", list->count, list->count == 1 ? " " : "s ");
    else
        msg_printf(MSG_INFO, "done\n");
}

bool same_text(const char* a, const char* b) {
    return a == b || (a && b && strcmp(a, b) == 0);
}

// The error line of a path past the path limit.
void report_long_name(const char* format, const char* path) {
    io_error_flag = 1;
    msg_printf(MSG_ERROR, format, path, strerror(ENAMETOOLONG));
}

// Components of a cleaned relative path; "." counts none.
int path_depth(std::string_view path) {
    if (path.empty() || path == ".") return 0;
    return static_cast<int>(std::count(path.begin(), path.end(), '/')) + 1;
}

#ifndef _WIN32
// The target of the link at name, or false (with errno) when it cannot be read.
bool read_link_target(const char* name, std::string* target) {
    char buf[PATH_BUFFER_SIZE];
    ssize_t n = readlink(name, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0 || n >= static_cast<ssize_t>(sizeof buf)) {
        errno = ENAMETOOLONG;
        return false;
    }
    target->assign(buf, static_cast<size_t>(n));
    return true;
}
#endif

}  // namespace

bool link_target_unsafe(std::string_view target, int link_dir_depth) {
    if (target.empty() || target.front() == '/') return true;
    // Only the leading ".." climb, and only through real directories: the
    // link's own and its parents. A ".." after a name would climb from
    // wherever that name leads, and the name may itself be a link (one made
    // earlier, or by someone else), so it is never counted as text.
    int climbed = 0;
    bool named = false;
    size_t at = 0;
    while (at <= target.size()) {
        size_t end = target.find('/', at);
        if (end == std::string_view::npos) end = target.size();
        std::string_view part = target.substr(at, end - at);
        if (part == "..") {
            if (named || ++climbed > link_dir_depth) return true;
        } else if (!part.empty() && part != ".") {
            named = true;
        }
        at = end + 1;
    }
    return false;
}

file_list* file_list_new() {
    auto* list = new (std::nothrow) file_list;
    if (!list) fail_out_of_memory("send_file_list");
    return list;
}

void flist_expand(file_list* list, int verbose) {
    if (list->count < list->capacity) return;
    if (list->capacity > INT_MAX / 2) fail_out_of_memory("flist_expand");
    int capacity = list->capacity < 1000 ? list->capacity + 1000 : list->capacity * 2;
    const file_entry* const* old = list->entries.data();
    size_t bytes = sizeof(file_entry*) * static_cast<size_t>(capacity);
    try {
        list->entries.reserve(static_cast<size_t>(capacity));
    } catch (const std::bad_alloc&) {
        fail_out_of_memory("flist_expand");
    }
    if (verbose >= 2)
        msg_printf(MSG_INFO, "expand file_list to %.0f bytes, did%s move\n",
                   static_cast<double>(bytes), list->entries.data() == old ? " not" : "");
    list->capacity = capacity;
}

void flist_append(file_list* list, file_entry* entry, int verbose) {
    flist_expand(list, verbose);
    list->entries.push_back(entry);
    ++list->count;
}

void free_file_list(file_list* list) {
    delete list;
}

int on_other_filesystem(const char* path, const struct stat* st, dev_t start_device) {
    if (!S_ISDIR(st->st_mode)) return 1;
    const char* slash = strrchr(path, '/');
    if (!slash) return 0;
    char parent[PATH_BUFFER_SIZE];
    snprintf(parent, sizeof parent, "%.*s", static_cast<int>(slash - path), path);
    struct stat pst;
    if (do_stat(parent[0] ? parent : "/", &pst) != 0) return 0;
    return pst.st_dev != start_device ? 1 : 0;
}

int status_for_list(const char* name, struct stat* st, std::string* target,
                    const list_options& options, int top_depth) {
#ifndef _WIN32
    if (options.links) {
        if (lstat(name, st) != 0) return -1;
        if (!S_ISLNK(st->st_mode)) return 0;
        if (!read_link_target(name, target)) return -1;
        // --copy-unsafe-links: a link that leads outside the tree being sent
        // goes as what it points to.
        if (options.copy_unsafe_links &&
            link_target_unsafe(*target, path_depth(name) - 1 - top_depth)) {
            target->clear();
            return do_stat(name, st);
        }
        return 0;
    }
#else
    (void)target;
    (void)options;
    (void)top_depth;
#endif
    return do_stat(name, st);
}

file_list_builder::file_list_builder(const list_options& options, const exclude_list& excludes,
                                     entry_codec& codec)
    : options_(options), excludes_(excludes), codec_(codec) {}

const entry_dir* file_list_builder::shared_dir(string_area* strings, const char* dir_name,
                                               size_t dir_len, const char* root_dir) {
    if (!dir_name && !root_dir) return nullptr;
    if (root_dir && !same_text(last_basedir_, root_dir))
        last_basedir_ = string_area_copy(strings, root_dir);
    const char* root = root_dir ? last_basedir_ : nullptr;
    const entry_dir* last = last_dirname_;
    if (last && last->root_dir == root &&
        (dir_name ? last->dir_name && std::string_view(dir_name, dir_len) == last->dir_name
                  : !last->dir_name))
        return last;
    last_dirname_ = new_entry_dir(
        strings, dir_name ? std::string_view(dir_name, dir_len) : std::string_view(), root);
    return last_dirname_;
}

file_entry* file_list_builder::make_file(stream& io, const char* path, string_area* strings,
                                         const walk_ahead::look* look) {
    char name[PATH_BUFFER_SIZE];
    const size_t path_len = strlen(path);
    if (path_len > static_cast<size_t>(MAX_PATH_CHARS)) {
        report_long_name("readlink %s: %s\n", path);
        return nullptr;
    }
    memcpy(name, path, path_len + 1);
    clean_path(name);

    struct stat st;
    std::string target;
    int rc;
    int err = 0;
    if (look) {
        rc = look->rc;
        err = look->err;
        st = look->st;
        target = look->target;
    } else if (force_directories_) {
        // An implied directory of a relative-mode argument goes as the
        // directory that the argument lies in, also where that part of
        // the path is a link, so that the argument never lands beneath a
        // link on the receiver.
        rc = do_stat(name, &st);
        if (rc != 0) err = errno;
    } else {
        rc = status_for_list(name, &st, &target, options_, top_depth_);
        if (rc != 0) err = errno;
    }
    if (rc != 0) {
        if (err == ENOENT) {
            memset(&st, 0, sizeof st);
            if (is_excluded(name, excludes_, dir_excludes_, 0, options_.verbose)) return nullptr;
        }
        io_error_flag = 1;
        msg_printf(MSG_ERROR, "readlink %s: %s\n", name, strerror(err));
        return nullptr;
    }
    if (S_ISDIR(st.st_mode) && !options_.recursive && !force_directories_) {
        msg_printf(MSG_INFO, "skipping directory %s\n", name);
        return nullptr;
    }
    if (options_.one_file_system && st.st_dev != start_device_ &&
        on_other_filesystem(name, &st, start_device_))
        return nullptr;
    if (is_excluded(name, excludes_, dir_excludes_, st.st_mode, options_.verbose)) return nullptr;
    // A peer before protocol 16 reads sizes as 32-bit integers only.
    if (io.peer_protocol < 16 && st.st_size > INT32_MAX) {
        io_error_flag = 1;
        msg_printf(MSG_ERROR, "skipping %s: its size %lld is too large for protocol version %d\n",
                   name, static_cast<long long>(st.st_size), static_cast<int>(io.peer_protocol));
        return nullptr;
    }
    if (options_.verbose >= 3) msg_printf(MSG_INFO, "make_file(%d,%s)\n", io.out_fd, name);

    const char* slash = strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    file_entry fields;
    fields.dir = shared_dir(strings, slash ? name : nullptr,
                            slash ? static_cast<size_t>(slash - name) : 0, current_base_dir_);
    fields.mtime = static_cast<int32_t>(st.st_mtime);
    fields.size = static_cast<int64_t>(st.st_size);
    fields.mode = static_cast<uint16_t>(st.st_mode);
    fields.uid = static_cast<int32_t>(st.st_uid);
    fields.gid = static_cast<int32_t>(st.st_gid);
    entry_strings more;
    more.base_name = base;
    more.rdev = static_cast<uint64_t>(st.st_rdev);
    more.checksum = options_.checksum;
    if (S_ISLNK(st.st_mode)) more.link_target = target;
    file_entry* entry = new_file_entry(strings, fields, more);
    if (options_.checksum && S_ISREG(st.st_mode))
        whole_file_digest(name, entry->size, entry->checksum());
    if (!S_ISDIR(st.st_mode)) transfer_stats.total_file_size += entry->size;
    last_made_ = st;
    return entry;
}

void file_list_builder::send_one_name(stream& io, file_list* list, const char* path, bool recurse,
                                      int base_flags, const walk_ahead::look* look) {
    file_entry* entry = make_file(io, path, &list->strings, look);
    if (!entry) return;
    if (progress_wanted_ && options_.progress && list->count % PROGRESS_INTERVAL == 0)
        msg_printf(MSG_INFO, " %d files...\r", list->count);
    flist_expand(list, options_.verbose);
    if (entry->base_name()[0]) {
        flist_append(list, entry, options_.verbose);
        send_file_entry(codec_, entry, io, base_flags);
        if (options_.relative && S_ISLNK(entry->mode)) {
            try {
                listed_links_.insert(entry_path(entry));
            } catch (const std::bad_alloc&) {
                fail_out_of_memory("send_one_name");
            }
        }
    }
    if (S_ISDIR(entry->mode) && recurse) {
        const dev_t dev = last_made_.st_dev;
        const ino_t ino = last_made_.st_ino;
        std::string dir = entry_path(entry);
        // A file system without inode numbers (st_ino 0, as on Windows)
        // cannot tell a directory from its ancestors: no loop check there.
        for (const walked_dir& d : walk_stack_) {
            if (ino != 0 && d.dev == dev && d.ino == ino) {
                msg_printf(MSG_INFO, "skipping directory loop %s: it is %s again\n", dir.c_str(),
                           d.path.c_str());
                return;
            }
        }
        walk_stack_.push_back({dev, ino, dir});
        exclude_list saved = dir_excludes_;
        walk_directory(io, list, dir.c_str());
        dir_excludes_ = saved;
        walk_stack_.pop_back();
    }
}

void file_list_builder::walk_directory(stream& io, file_list* list, const char* dir_arg) {
    // The argument may sit in one of entry_path's rotating buffers, which the
    // entries sent below reuse: keep a copy for the messages. The buffers of
    // a level live on the heap, since a deep tree nests one call per level.
    const std::string dir = dir_arg;
    // Its first names may have been read ahead already.
    DIR* d = nullptr;
    std::vector<std::string> names;
    bool read_ahead = false;
    bool ended = false;
    if (ahead_) read_ahead = ahead_->take_read(dir, &d, &names, &ended);
    if (!d) d = opendir(dir.c_str());
    if (!d) {
        io_error_flag = 1;
        msg_printf(MSG_ERROR, "opendir(%s): %s\n", dir.c_str(), strerror(errno));
        return;
    }
    std::string path = dir;
    if (path.empty() || path.back() != '/') {
        if (path.size() >= static_cast<size_t>(MAX_PATH_CHARS)) {
            io_error_flag = 1;
            msg_printf(MSG_ERROR, "skipping long-named directory %s\n", path.c_str());
            closedir(d);
            return;
        }
        path += '/';
    }
    const size_t len = path.size();

    dir_excludes_ = nullptr;
    if (options_.cvs_exclude) {
        if (len + 10 <= static_cast<size_t>(MAX_PATH_CHARS)) {
            dir_excludes_ =
                read_exclude_file((path + ".cvsignore").c_str(), nullptr, 0, 0, options_.verbose);
        } else {
            io_error_flag = 1;
            msg_printf(MSG_INFO, "cannot cvs-exclude in long-named directory %s\n", path.c_str());
        }
    }

    // The names are read a window at a time and looked at ahead, then made
    // and sent in the order the directory gave them.
#ifdef _WIN32
    const int dir_fd = -1;
#else
    const int dir_fd = dirfd(d);
#endif
    const std::string prefix = path;  // the helpers read it while path changes
    int read_error = 0;
    bool more = true;
    while (more) {
        if (read_ahead) {
            read_ahead = false;
            more = !ended;
        } else {
            names.clear();
        }
        while (more && names.size() < walk_ahead::WINDOW) {
            errno = 0;
            struct dirent* de = readdir(d);
            if (!de) {
                if (errno != 0) {
                    io_error_flag = 1;
                    read_error = errno;
                }
                more = false;
                break;
            }
            const char* name = dirent_name(de);
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            names.emplace_back(name);
        }
        walk_ahead::batch looks(ahead_, dir_fd, prefix, names, top_depth_);
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[i];
            if (len + name.size() > static_cast<size_t>(MAX_PATH_CHARS)) {
                io_error_flag = 1;
                msg_printf(MSG_ERROR, "skipping %s in directory %s: %s\n", name.c_str(),
                           dir.c_str(), strerror(ENAMETOOLONG));
                continue;
            }
            path.resize(len);
            path += name;
            send_one_name(io, list, path.c_str(), options_.recursive, 0, looks.at(i));
        }
    }
    if (read_error != 0)
        msg_printf(MSG_ERROR, "readdir(%s): %s\n", dir.c_str(), strerror(read_error));

    if (dir_excludes_) add_exclude_to("!", &dir_excludes_, 0, options_.verbose);
    closedir(d);
}

const char* file_list_builder::listed_link_above(const char* path) const {
    if (listed_links_.empty()) return nullptr;
    char part[PATH_BUFFER_SIZE];
    for (const char* p = strchr(path + 1, '/'); p; p = strchr(p + 1, '/')) {
        snprintf(part, sizeof part, "%.*s", static_cast<int>(p - path), path);
        clean_path(part);
        const auto it = listed_links_.find(part);
        if (it != listed_links_.end()) return it->c_str();
    }
    return nullptr;
}

file_list* file_list_builder::send(stream& io, int argc, char** argv) {
    progress_wanted_ = options_.verbose >= 1 && options_.recursive;
    if (progress_wanted_) start_progress("building file list", options_);

    int64_t start_written = transfer_stats.bytes_written;
    file_list* list = file_list_new();
    walk_ahead helpers(options_);
    ahead_ = &helpers;
    last_implied_path_.clear();
    listed_links_.clear();
    // A new list never shares strings with an older one, which may be freed.
    last_dirname_ = nullptr;
    last_basedir_ = nullptr;
    io.start_output_buffer();

    for (int i = 0; i < argc; ++i) {
        char fname[PATH_BUFFER_SIZE];
        size_t len = strlen(argv[i]);
        bool add_dot = len > 1 && argv[i][len - 1] == '/' && strcmp(argv[i], "./") != 0;
        if (len + (add_dot ? 1 : 0) > static_cast<size_t>(MAX_PATH_CHARS)) {
            report_long_name("link_stat %s : %s\n", argv[i]);
            continue;
        }
        if (strcmp(argv[i], "./") == 0)
            snprintf(fname, sizeof fname, ".");
        else
            snprintf(fname, sizeof fname, "%s%s", argv[i], add_dot ? "." : "");

        struct stat st;
        std::string target;
        if (status_for_list(fname, &st, &target, options_, top_depth_) != 0) {
            io_error_flag = 1;
            msg_printf(MSG_ERROR, "link_stat %s : %s\n", fname, strerror(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode) && !options_.recursive) {
            msg_printf(MSG_INFO, "skipping directory %s\n", fname);
            continue;
        }

        const char* dir = nullptr;
        char* name = fname;
        char* slash = strrchr(fname, '/');
        if (!options_.relative) {
            if (slash) {
                *slash = '\0';
                dir = slash == fname ? "/" : fname;
                name = slash + 1;
            }
        } else if (slash) {
            if (const char* link = listed_link_above(fname)) {
                io_error_flag = 1;
                msg_printf(MSG_ERROR, "skipping %s: %s is listed as a symbolic link\n", fname,
                           link);
                continue;
            }
            size_t parent_len = static_cast<size_t>(slash - fname);
            if (std::string_view(fname, parent_len) != last_implied_path_) {
                try {
                    last_implied_path_.assign(fname, parent_len);
                } catch (const std::bad_alloc&) {
                    fail_out_of_memory("send_file_list");
                }
                force_directories_ = true;
                for (char* p = strchr(fname + 1, '/'); p; p = strchr(p + 1, '/')) {
                    *p = '\0';
                    send_one_name(io, list, fname, false, 0);
                    *p = '/';
                }
                force_directories_ = false;
            }
        }
        if (!*name) name = const_cast<char*>(".");

        char* olddir = nullptr;
        char base_dir[PATH_BUFFER_SIZE];
        if (dir) {
            snprintf(base_dir, sizeof base_dir, "%s", dir);
            errno = 0;
            olddir = push_dir(base_dir, 1);
            if (!olddir) {
                // push_dir also refuses, without a system error, a directory
                // whose remembered path would not fit.
                int err = errno ? errno : ENAMETOOLONG;
                io_error_flag = 1;
                msg_printf(MSG_ERROR, "push_dir %s : %s\n", base_dir, strerror(err));
                continue;
            }
            current_base_dir_ = base_dir;
        }
        if (options_.one_file_system) {
            struct stat nst;
            if (do_stat(name, &nst) == 0) start_device_ = nst.st_dev;
        }

        char top[PATH_BUFFER_SIZE];
        snprintf(top, sizeof top, "%s", name);
        clean_path(top);
        top_depth_ = path_depth(top);
        walk_stack_.clear();
        send_one_name(io, list, name, options_.recursive, TOP_ENTRY);

        if (olddir) {
            current_base_dir_ = nullptr;
            char back[PATH_BUFFER_SIZE];
            snprintf(back, sizeof back, "%s", olddir);
            if (pop_dir(olddir) != 0) {
                msg_printf(MSG_ERROR, "pop_dir %s : %s\n", back, strerror(errno));
                fatal(EXIT_FILE_SELECTION, "flist", __LINE__);
            }
        }
    }

    send_file_entry(codec_, nullptr, io, 0);
    ahead_ = nullptr;
    if (progress_wanted_) finish_progress(list, options_);
    // What follows the end marker owes nothing to the order of the list:
    // it goes first, so that the peer sorts its copy while this side sorts.
    if (io.peer_protocol >= 15) send_id_lists(io);
    if (io.peer_protocol >= 17) io.write_int32(io_error_flag);
    io.end_output_buffer();
    sort_and_clean(list, options_.verbose);
    transfer_stats.file_list_size =
        static_cast<int32_t>(transfer_stats.bytes_written - start_written);
    transfer_stats.file_count = list->count;
    if (options_.verbose >= 3) msg_printf(MSG_INFO, "send_file_list done\n");
    return list;
}

file_list* send_file_list(stream& io, entry_codec& codec, const list_options& options,
                          const exclude_list& excludes, int argc, char** argv) {
    return file_list_builder(options, excludes, codec).send(io, argc, argv);
}

file_list* receive_file_list(stream& io, entry_codec& codec, int* remote_io_error,
                             const file_list_limits& limits, int verbose) {
    file_list* list = file_list_new();
    // A new list shares no directory record with an older one, which may
    // be freed already.
    codec.received.last_dir = nullptr;
    codec.received.last_dir_area = nullptr;
    int64_t name_bytes = 0;
    for (int flags; (flags = io.read_u8()) != 0;) {
        if (list->count >= limits.max_entries) {
            if (limits.entries_setting)
                msg_printf(MSG_ERROR, "file list has more than %d entries (%s)\n",
                           limits.max_entries, limits.entries_setting);
            else
                msg_printf(MSG_ERROR, "file list has more than %d entries\n", limits.max_entries);
            fatal(EXIT_STREAM_DATA, "flist", __LINE__);
        }
        flist_append(list, receive_file_entry(codec, io, flags, &list->strings), verbose);
        // The decoder leaves the entry's whole name as the previous name.
        name_bytes += static_cast<int64_t>(strlen(codec.received.last_name));
        if (name_bytes > limits.max_name_bytes) {
            msg_printf(MSG_ERROR, "file list has more than %lld bytes of names\n",
                       static_cast<long long>(limits.max_name_bytes));
            fatal(EXIT_STREAM_DATA, "flist", __LINE__);
        }
    }
    if (io.peer_protocol >= 15) receive_id_lists(io);
    int32_t remote_error = 0;
    if (io.peer_protocol >= 17) remote_error = io.read_int32();
    if (remote_io_error) *remote_io_error = remote_error;
    sort_and_clean(list, verbose);
    return list;
}
