// The sender loop and the reading of checksum sets.
//
// Requests are served strictly in the order they come, and every request is
// consumed whole, also when its file cannot be served: a file that cannot be
// opened, a path that does not fit, a status query that fails, something
// that is not a regular file, or a cleared slot of the list gets an error
// line and the io-error flag, its checksum set is read and dropped, and
// nothing is written for it. The session therefore stays in step with the
// peer and always ends in order with the final -1.
//
// A checksum set's header is checked before anything is sized from it, and
// the chunk array grows with the chunks actually received, so a peer cannot
// make us reserve memory it never fills.
#include "sender/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/posix_win32.h"
#include "base/settings.h"
#include "base/stats.h"
#include "base/unique_fd.h"
#include "base/util.h"
#include "filelist/entry.h"
#include "filelist/flist.h"
#include "protocol/compat.h"
#include "protocol/fileio.h"
#include "protocol/io.h"
#include "protocol/token.h"
#include "sender/log_format.h"
#include "sender/match.h"

namespace {

// Chunks reserved at first; the array grows from there as chunks arrive.
constexpr int32_t INITIAL_CHUNKS = 1024;
// Chunks taken from the stream per read.
constexpr int32_t CHUNKS_PER_READ = 1024;

#ifdef O_NONBLOCK
constexpr int OPEN_NO_WAIT = O_NONBLOCK;
#else
constexpr int OPEN_NO_WAIT = 0;
#endif

// Most chunks one set may hold: each must be addressable in memory.
constexpr int64_t max_chunks() {
    return std::min<int64_t>(INT32_MAX, static_cast<int64_t>(PTRDIFF_MAX / sizeof(chunk)));
}

// Adds c to the set; the array grows only with the chunks actually received.
void append_chunk(sum_set& set, const chunk& c) {
    try {
        set.chunks.push_back(c);
    } catch (const std::bad_alloc&) {
        fail_out_of_memory("receive_sums");
    }
}

[[noreturn]] void bad_sum_header(int32_t file_index, int32_t count, int32_t n, int32_t rem) {
    msg_printf(MSG_ERROR, "Invalid checksum set for file index %d: count=%d n=%d rem=%d\n",
               file_index, count, n, rem);
    fatal(EXIT_STREAM_DATA, "sender", __LINE__);
}

}  // namespace

sum_set receive_sums(stream& io, int32_t file_index) {
    const int32_t count = io.read_int32();
    const int32_t n = io.read_int32();
    const int32_t rem = io.read_int32();
    if (settings.verbose >= 4)
        msg_printf(MSG_INFO, "count=%ld n=%ld rem=%ld\n", static_cast<long>(count),
                   static_cast<long>(n), static_cast<long>(rem));
    if (count < 0 || rem < 0 || static_cast<int64_t>(count) > max_chunks())
        bad_sum_header(file_index, count, n, rem);
    if (count > 0 && (n <= 0 || rem > n)) bad_sum_header(file_index, count, n, rem);

    sum_set set{count, rem, n, {}};
    if (count == 0) return set;

    // The chunks are read in batches: the same bytes as one read per value,
    // in far fewer calls, and never past the end of the set.
    const int sum_bytes = std::clamp<int>(io.block_sum_length, 0, STRONG_SUM_BYTES);
    const int record = 4 + sum_bytes;
    std::vector<char> batch(static_cast<size_t>(record) * CHUNKS_PER_READ);
    int64_t offset = 0;
    try {
        set.chunks.reserve(static_cast<size_t>(std::min<int32_t>(count, INITIAL_CHUNKS)));
    } catch (const std::bad_alloc&) {
        fail_out_of_memory("receive_sums");
    }
    for (int32_t i = 0; i < count;) {
        const int32_t take = std::min<int32_t>(CHUNKS_PER_READ, count - i);
        io.read_bytes({batch.data(), static_cast<size_t>(take * record)});
        for (int32_t b = 0; b < take; ++b, ++i) {
            const auto* in = reinterpret_cast<const unsigned char*>(batch.data()) + b * record;
            chunk c{};
            c.sum1 = uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 |
                     uint32_t{in[3]} << 24;
            std::memcpy(c.strong_sum, in + 4, static_cast<size_t>(sum_bytes));
            c.offset = offset;
            c.len = (i == count - 1 && rem != 0) ? rem : n;
            offset += c.len;
            if (settings.verbose >= 4)
                msg_printf(MSG_INFO, "chunk[%d] len=%d offset=%.0f sum1=%08x\n", i, c.len,
                           static_cast<double>(c.offset), c.sum1);
            append_chunk(set, c);
        }
    }
    return set;
}

namespace {

// A request that cannot be served: the set (none in a dry run) is read and
// dropped, and nothing is written for the index.
void drop_request(stream& io, int32_t index) {
    io_error_flag = 1;
    if (!settings.dry_run) receive_sums(io, index);
}

// The directory the sender works in: the base directory of the entries it
// serves, so that a name is opened inside it and only the name counts
// against the system's path limit, however long the source argument was.
// Consecutive entries share their base, so the directory changes seldom.
class base_directory {
  public:
    base_directory() = default;
    base_directory(const base_directory&) = delete;
    base_directory& operator=(const base_directory&) = delete;
    ~base_directory() { leave(); }

    // Changes into root (relative to where the run started), or back to the
    // start for none; false with errno when it cannot be entered.
    bool enter(const char* root) {
        if (root == root_ || (root && root_ && std::strcmp(root, root_) == 0)) return true;
        leave();
        if (!root) return true;
        errno = 0;
        saved_ = push_dir(root, 1);
        if (!saved_) return false;
        root_ = root;
        return true;
    }

    // Back to where the run started.
    void leave() {
        if (!saved_) return;
        char back[PATH_BUFFER_SIZE];
        snprintf(back, sizeof back, "%s", saved_);
        if (pop_dir(saved_) != 0) {
            msg_printf(MSG_ERROR, "pop_dir %s : %s\n", back, std::strerror(errno));
            fatal(EXIT_FILE_SELECTION, "sender", __LINE__);
        }
        saved_ = nullptr;
        root_ = nullptr;
    }

  private:
    const char* root_ = nullptr;
    char* saved_ = nullptr;
};

// Answers the request for slot index of the list.
void serve_request(file_list* list, int32_t index, stream& io, base_directory& base) {
    const file_entry* entry = list->entries[index];
    if (entry) {
        ++transfer_stats.transferred_count;
        transfer_stats.transferred_file_size += entry->size;
    }
    if (!entry || !entry->base_name()) {
        msg_printf(MSG_ERROR, "send_files failed to open entry %d: %s\n", index,
                   std::strerror(ENOENT));
        drop_request(io, index);
        return;
    }
    // A symbolic link listed as itself went with its target in the list;
    // its data is never sent (what it points to may lie anywhere).
    if (S_ISLNK(entry->mode)) {
        msg_printf(MSG_ERROR, "send_files refused entry %d: a symbolic link has no data\n", index);
        drop_request(io, index);
        return;
    }

    std::string path;
    if (entry->root_dir()) {
        const size_t root_len = strnlen(entry->root_dir(), MAX_PATH_CHARS);
        if (root_len >= static_cast<size_t>(MAX_PATH_CHARS)) {
            msg_printf(MSG_ERROR, "send_files failed on long-named directory %.*s\n",
                       MAX_PATH_CHARS, entry->root_dir());
            drop_request(io, index);
            return;
        }
        path.assign(entry->root_dir(), root_len);
        path += '/';
    }
    const size_t name_start = path.size();
    // entry_path fills a buffer of fixed size; measure first so that a name
    // it would cut is refused instead of opened under the shorter name. The
    // name is opened inside its base directory, so only the name counts.
    const size_t name_len = (entry->dir_name() ? std::strlen(entry->dir_name()) + 1 : 0) +
                            std::strlen(entry->base_name());
    if (name_len > static_cast<size_t>(MAX_PATH_CHARS)) {
        path += entry->dir_name() ? entry->dir_name() : "";
        if (entry->dir_name()) path += '/';
        path += entry->base_name();
        msg_printf(MSG_ERROR, "send_files failed to open %s: %s\n", path.c_str(),
                   std::strerror(ENAMETOOLONG));
        drop_request(io, index);
        return;
    }
    const std::string name = entry_path(entry);
    path += name;
    const char* log_name = path.c_str() + name_start;
    if (settings.verbose >= 3) msg_printf(MSG_INFO, "send_files(%d,%s)\n", index, path.c_str());

    if (settings.dry_run) {
        log_file_name(entry, log_name);
        io.write_int32(index);
        return;
    }

    const transfer_stats_record before = transfer_stats;
    const sum_set set = receive_sums(io, index);

    // Only regular files are ever requested. Opening without waiting keeps a
    // request for a pipe from blocking the session; anything that is not a
    // regular file once open is refused below like a file that cannot be
    // read, since reading it would send something other than its contents.
    if (!base.enter(entry->root_dir())) {
        const int err = errno ? errno : ENAMETOOLONG;
        io_error_flag = 1;
        msg_syserr(MSG_ERROR, err, "send_files failed to open %s", path.c_str());
        return;
    }
    const unique_fd fd(open_checked(name.c_str(), O_RDONLY | OPEN_NO_WAIT, 0));
    if (!fd.valid()) {
        const int err = errno;
        io_error_flag = 1;
        msg_syserr(MSG_ERROR, err, "send_files failed to open %s", path.c_str());
        return;
    }
    struct stat st;
    if (do_fstat(fd.get(), &st) != 0) {
        const int err = errno;
        io_error_flag = 1;
        msg_syserr(MSG_ERROR, err, "fstat failed ");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        io_error_flag = 1;
        msg_printf(MSG_ERROR, "send_files: %s is not a regular file\n", path.c_str());
        return;
    }
    const int64_t size = st.st_size;
    const window_ptr window(size > 0 ? map_file(fd.get(), size, match_window_size(set)) : nullptr);
    if (settings.verbose >= 3)
        msg_printf(MSG_INFO, "send_files mapped %s of size %.0f\n", path.c_str(),
                   static_cast<double>(size));

    io.write_int32(index);
    io.write_int32(set.count);
    io.write_int32(set.n);
    io.write_int32(set.rem);
    if (settings.verbose >= 3) msg_printf(MSG_INFO, "calling match_sums %s\n", path.c_str());
    log_file_name(entry, log_name);
    io.tokens->choose_compression_level(path.c_str());
    match_sums(io, &set, window.get(), size);
    if (window && window->zero_filled > 0) {
        io_error_flag = 1;
        msg_printf(MSG_ERROR, "send_files: %s shrank while it was sent\n", path.c_str());
    }

    log_sent_file(entry, before);
    if (settings.verbose >= 3) msg_printf(MSG_INFO, "sender finished %s\n", path.c_str());
}

// Walks the list for the whole-push line: every file before a request was
// settled by the peer (sent earlier, or up to date), and so is the file
// just served. Only the first pass counts; a file sent again later was
// counted already.
class push_cursor {
  public:
    explicit push_cursor(const file_list* list) : list_(list), active_(settings.progress_total) {
        if (!active_) return;
        int64_t files = 0;
        int64_t bytes = 0;
        for (int32_t i = 0; i < list->count; ++i) {
            if (!counts(i)) continue;
            ++files;
            bytes += list->entries[i]->size;
        }
        push_progress_start(files, bytes);
    }

    // Everything before index is settled; with served, index itself too.
    void settle_to(int32_t index, bool served) {
        if (!active_) return;
        const int32_t end = served ? index + 1 : index;
        for (; next_ < end && next_ < list_->count; ++next_) {
            if (!counts(next_)) continue;
            ++files_;
            bytes_ += list_->entries[next_]->size;
        }
        push_progress_settled(files_, bytes_);
    }

  private:
    bool counts(int32_t i) const {
        const file_entry* e = list_->entries[i];
        return e && e->base_name() && !S_ISDIR(e->mode);
    }

    const file_list* list_;
    const bool active_;
    int32_t next_ = 0;
    int64_t files_ = 0;
    int64_t bytes_ = 0;
};

}  // namespace

void send_files(file_list* list, stream& io) {
    int phase = 0;
    if (settings.verbose >= 3) msg_printf(MSG_INFO, "send_files starting\n");
    // Answers are made of many small values (a block reference is four
    // bytes); collecting them saves a system call each. Every read flushes
    // first, so nothing the peer waits for stays behind.
    io.start_output_buffer();
    push_cursor cursor(list);
    base_directory base;
    for (;;) {
        const int32_t index = io.read_int32();
        if (index == -1) {
            if (phase == 0 && io.peer_protocol >= 13) {
                phase = 1;
                io.block_sum_length = STRONG_SUM_BYTES;
                io.write_int32(-1);
                if (settings.verbose >= 3) msg_printf(MSG_INFO, "send_files phase=%d\n", phase);
                continue;
            }
            break;
        }
        if (index < 0 || index >= list->count) {
            msg_printf(MSG_ERROR, "Invalid file index %d (count=%d)\n", index, list->count);
            fatal(EXIT_PROTOCOL_VERSION, "sender", __LINE__);
        }
        if (phase == 0) cursor.settle_to(index, false);
        serve_request(list, index, io, base);
        if (phase == 0) cursor.settle_to(index, true);
    }
    push_progress_end();
    base.leave();
    if (settings.verbose >= 3) msg_printf(MSG_INFO, "send files finished\n");
    report_match_totals();
    io.write_int32(-1);
    io.end_output_buffer();
}
