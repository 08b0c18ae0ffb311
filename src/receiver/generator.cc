// The generator runs ahead of the receiver: it writes every request of a
// phase without waiting for answers, so the client always has work queued
// and neither side waits a round trip per file. Requests are recorded in the
// session before they are written, so the receiver can check every answer
// against what was asked. The second phase waits until the receiver has seen
// the first end marker, because only then is the list of files that failed
// verification complete.
//
// A checksum set is computed from the copy the destination holds now; the
// receiver later copies the referenced blocks from the same file, which
// nothing else of this session writes before the answer is rebuilt.
#include "receiver/generator.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "base/thread_pool.h"
#include "filelist/entry.h"
#include "filelist/flist.h"
#include "protocol/checksum.h"
#include "protocol/fileio.h"
#include "protocol/io.h"
#include "receiver/deletion.h"
#include "receiver/placement.h"
#include "receiver/receiver.h"
#include "receiver/session.h"
#include "receiver/stat_ahead.h"

int32_t choose_block_length(int64_t size, int32_t requested, basis_guess guess) {
    if (requested > 0) return requested;
    // A block costs its 6 bytes in the checksum set and its 4-byte token; a
    // change costs the blocks it touches as literal data. The balance lies
    // near the square root of size: a little below it for a file that has
    // changed, well above it for one that most likely has not.
    const double factor = guess == basis_guess::likely_same ? 2.0 : 0.66;
    const double length = factor * std::sqrt(static_cast<double>(size));
    if (length >= MAX_GROWN_BLOCK_LENGTH) return MAX_GROWN_BLOCK_LENGTH;
    auto block = static_cast<int32_t>(length) & ~int32_t{7};
    return std::max(block, DEFAULT_BLOCK_SIZE);
}

basis_guess guess_basis(const file_entry& entry, const dest_status& dest) {
    // Without -I (or with -c, which has compared the contents) a file of the
    // sender's size and time would not be asked for.
    if (!dest.is_regular || dest.size != entry.size || settings.checksum)
        return basis_guess::changed;
    int64_t diff = dest.mtime - entry.mtime;
    if (diff < 0) diff = -diff;
    return diff > settings.modify_window ? basis_guess::changed : basis_guess::likely_same;
}

bool split_into_blocks(int64_t size, int32_t block_length, int32_t* count, int32_t* remainder) {
    int64_t blocks = size / block_length + (size % block_length != 0);
    if (blocks > INT32_MAX) return false;
    *count = static_cast<int32_t>(blocks);
    *remainder = static_cast<int32_t>(size % block_length);
    return true;
}

bool needs_transfer(const file_entry& entry, const dest_status& dest,
                    const std::function<bool()>& same_checksum) {
    if (!dest.exists) return !settings.existing;
    if (settings.ignore_existing) return false;
    if (!dest.is_regular) return true;
    if (settings.update && dest.mtime > entry.mtime) return false;
    if (settings.ignore_times) return true;
    if (dest.size != entry.size) return true;
    if (settings.size_only) return false;
    if (settings.checksum) return !same_checksum();
    int64_t diff = dest.mtime - entry.mtime;
    if (diff < 0) diff = -diff;
    return diff > settings.modify_window;
}

namespace {

// Entries decided between two updates of the session's `examined`.
constexpr int EXAMINED_STEP = 64;
// Bytes of the basis read at once (rounded to whole blocks), per thread.
constexpr int64_t SUM_PIECE_BYTES = 4 << 20;
// A basis this large has its sums made by several threads ...
constexpr int64_t PARALLEL_SUMS_FROM = 16 << 20;
// ... at most this many.
constexpr unsigned MAX_SUM_THREADS = 4;

// Reads n bytes at offset; what a shrunken or unreadable file does not give
// counts as zeros, as the file window hands it out.
void read_piece(int fd, std::span<char> into, int64_t offset) {
    char* const buf = into.data();
    const int64_t n = static_cast<int64_t>(into.size());
    int64_t got = 0;
    while (got < n) {
        ssize_t r =
            pread(fd, buf + got, static_cast<size_t>(n - got), static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += r;
    }
    if (got < n) memset(buf + got, 0, static_cast<size_t>(n - got));
}

}  // namespace

// The basis is read in large pieces of
// whole blocks; a large one is cut into pieces that up to MAX_SUM_THREADS
// threads take in turn, each into its own slots of sums, so the result is
// the same whoever computes which piece.
void compute_block_sums(int fd, const file_request& req, int sum_length, int32_t seed, char* sums) {
    const int64_t block = req.block_length;
    const int64_t piece_blocks = std::max<int64_t>(1, SUM_PIECE_BYTES / block);
    const int64_t pieces = (req.count + piece_blocks - 1) / piece_blocks;
    const size_t slot_size = static_cast<size_t>(4 + sum_length);
    std::atomic<int64_t> next_piece{0};
    // Sized for what the set covers, and left uninitialised: a small file
    // must not pay for a large piece.
    const int64_t set_bytes = (req.count - 1) * block + (req.remainder ? req.remainder : block);
    const int64_t buf_bytes = std::min(piece_blocks * block, set_bytes);
    const int64_t strong_count = std::min<int64_t>(piece_blocks, req.count);
    auto work = [&] {
        auto buf_owner = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(buf_bytes));
        auto strong_owner =
            std::make_unique_for_overwrite<char[]>(static_cast<size_t>(strong_count) * SUM_LENGTH);
        char* const buf = buf_owner.get();
        char* const strong = strong_owner.get();
        for (int64_t p; (p = next_piece.fetch_add(1)) < pieces;) {
            const int64_t first = p * piece_blocks;
            const int64_t blocks = std::min<int64_t>(piece_blocks, req.count - first);
            const int64_t offset = first * block;
            // The set's own lengths decide, not the file's size now.
            const int64_t last_len =
                (first + blocks == req.count && req.remainder) ? req.remainder : block;
            const int64_t bytes = (blocks - 1) * block + last_len;
            read_piece(fd, {buf, static_cast<size_t>(bytes)}, offset);
            get_checksum2_run({buf, static_cast<size_t>(bytes)}, req.block_length, seed, strong);
            for (int64_t i = 0; i < blocks; ++i) {
                const int32_t len = static_cast<int32_t>(i == blocks - 1 ? last_len : block);
                uint32_t weak = rolling_checksum({buf + i * block, static_cast<size_t>(len)});
                char* slot = sums + static_cast<size_t>(first + i) * slot_size;
                for (int b = 0; b < 4; ++b) slot[b] = static_cast<char>(weak >> (8 * b));
                memcpy(slot + 4, strong + i * SUM_LENGTH, static_cast<size_t>(sum_length));
            }
        }
    };
    unsigned threads = 1;
    if (int64_t{req.count} * block >= PARALLEL_SUMS_FROM)
        threads = static_cast<unsigned>(std::min<int64_t>(
            pieces, std::min(MAX_SUM_THREADS, std::max(1u, std::thread::hardware_concurrency()))));
    thread_pool helpers(threads - 1);
    helpers.run(threads, [&](unsigned) { work(); });
}

namespace {

// Unseeded digest of an open file's contents, compared with the entry's.
bool same_contents_digest(int fd, const file_entry& entry, int protocol) {
    if (!entry.checksum()) return false;
    md4_context ctx;
    md4_begin(&ctx);
    std::vector<char> buf(1 << 16);
    size_t held = 0;
    while (true) {
        ssize_t got = read(fd, buf.data() + held, buf.size() - held);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        held += static_cast<size_t>(got);
        // md4_update takes whole 64-byte blocks until the message's last piece.
        size_t whole = held & ~size_t{63};
        if (got == 0 || whole == buf.size()) {
            if (got == 0) {
                if (held > 0) md4_update(&ctx, {buf.data(), static_cast<size_t>(held)});
                break;
            }
            md4_update(&ctx, {buf.data(), static_cast<size_t>(whole)});
            memmove(buf.data(), buf.data() + whole, held - whole);
            held -= whole;
        }
    }
    char digest[SUM_LENGTH];
    md4_result(&ctx, digest);
    int length = protocol < 21 ? 2 : SUM_LENGTH;
    return memcmp(digest, entry.checksum(), static_cast<size_t>(length)) == 0;
}

class generator {
  public:
    explicit generator(peer_session& s) : s_(s), dest_(s.root), compare_(s.compare_root) {}

    void run() {
        {
            stat_ahead ahead(s_);
            ahead_ = &ahead;
            for (int i = 0; i < s_.list->count; ++i) {
                ahead.reached(i);
                examine(i);
                // The receiver needs `examined` only to tell an answer nobody
                // asked for (a request is signalled by itself): it learns it
                // in steps, not with a lock per name.
                if ((i + 1) % EXAMINED_STEP != 0 && i + 1 != s_.list->count) continue;
                std::lock_guard<std::mutex> lock(s_.mutex);
                s_.examined = i + 1;
                s_.changed.notify_all();
            }
            ahead_ = nullptr;
        }
        end_phase();
        if (phase_count(s_.protocol) < 2) return;
        std::vector<int32_t> redo;
        {
            std::unique_lock<std::mutex> lock(s_.mutex);
            s_.changed.wait(lock, [&] { return s_.first_phase_done; });
            redo = s_.redo;
        }
        phase_ = 1;
        for (int32_t i : redo) request(i);
        end_phase();
    }

  private:
    void end_phase() {
        {
            std::lock_guard<std::mutex> lock(s_.mutex);
            s_.phase_written[phase_] = true;
            s_.changed.notify_all();
        }
        std::lock_guard<std::recursive_mutex> out(s_.output_mutex);
        s_.io.write_int32(-1);
        s_.io.flush_output();
    }

    void examine(int index) {
        const file_entry* e = s_.list->entries[index];
        const std::string& name = s_.names[static_cast<size_t>(index)];
        if (!e->base_name() || name.empty()) return;
        if (S_ISDIR(e->mode)) {
            make_directory(name);
            remove_leftovers(index, name);
        } else if (S_ISREG(e->mode)) {
            consider_file(index, *e, name);
        } else if (S_ISLNK(e->mode) && e->link_target()) {
            make_link(*e, name);
        } else if (settings.devices &&
                   (S_ISCHR(e->mode) || S_ISBLK(e->mode) || S_ISFIFO(e->mode))) {
            make_special(*e, name);
        } else if (settings.verbose >= 2) {
            msg_printf(MSG_INFO, "skipping non-regular file \"%s\"\n", name.c_str());
        }
    }

    // Temporary files that killed sessions of ours left in a directory of
    // the list go when this session reaches it (see remove_abandoned_temps),
    // unless a helper has seen to it already. The directory is held by the
    // walker for the names in it that follow.
    void remove_leftovers(int index, const std::string& name) {
        if (settings.dry_run || !s_.root.valid()) return;
        if (ahead_ && ahead_->scanned(index)) return;
        remove_leftovers_in(dest_, name);
    }
    void make_directory(const std::string& name) {
        if (settings.dry_run || name == ".") return;
        std::string leaf;
        // --existing makes nothing new, directories included.
        int parent = dest_.parent(name, &leaf, !settings.existing);
        if (parent < 0 && settings.existing && errno == ENOENT) return;
        if (parent < 0) {
            msg_syserr(MSG_ERROR, errno, "cannot open the directory holding %s", name.c_str());
            ++s_.failures;
            return;
        }
        struct stat st;
        bool present = stat_leaf(parent, leaf, &st) == 0;
        if (present && S_ISDIR(st.st_mode)) return;
        if (settings.existing) return;
        // A file where the sender has a directory gives way to it (kept as
        // its backup under -b).
        if (present && !give_way(parent, leaf, name, st)) {
            msg_syserr(MSG_ERROR, errno, "cannot remove %s to make a directory", name.c_str());
            ++s_.failures;
            return;
        }
        if (mkdirat(parent, leaf.c_str(), 0777) != 0 && errno != EEXIST) {
            msg_syserr(MSG_ERROR, errno, "mkdir %s failed", name.c_str());
            ++s_.failures;
        }
    }

    // Removes a non-directory in the way of something new; under -b a
    // regular file is moved to its backup instead.
    bool give_way(int dir, const std::string& leaf, const std::string& name,
                  const struct stat& st) {
        if (settings.backup && S_ISREG(st.st_mode)) {
            const bool moved = make_backup(s_, dir, leaf, name);
            tree_changed();
            if (moved) return true;
            errno = EEXIST;
            return false;
        }
        const bool removed = unlinkat(dir, leaf.c_str(), 0) == 0;
        tree_changed();
        return removed;
    }

    // Something under the destination was removed or moved (a backup may
    // have replaced a later name): what the helpers saw before is void.
    void tree_changed() {
        if (ahead_) ahead_->changed();
    }

    // The status of name index (parent/leaf), looked at ahead when a
    // helper has; false when there is nothing (or it cannot be seen).
    bool look(int index, int parent, const std::string& leaf, struct stat* st) {
        bool missing = false;
        if (ahead_ && ahead_->take(index, st, &missing)) return !missing;
        return stat_leaf(parent, leaf, st) == 0;
    }

    // A symbolic link (-l) in place of what is there; one with the same
    // target is left alone, apart from its owner and time.
    void make_link(const file_entry& e, const std::string& name) {
        const int depth = static_cast<int>(std::count(name.begin(), name.end(), '/'));
        if (settings.safe_links && link_target_unsafe(e.link_target(), depth)) {
            if (settings.verbose >= 1)
                msg_printf(MSG_INFO, "ignoring unsafe symlink \"%s\" -> \"%s\"\n", name.c_str(),
                           e.link_target());
            return;
        }
        if (!symlink_permitted(s_.policy, e, name, s_.root_depth + depth)) {
            ++s_.failures;
            return;
        }
        if (settings.dry_run) return;
        std::string leaf;
        int parent = dest_.parent(name, &leaf, !settings.existing);
        if (parent < 0 && settings.existing && errno == ENOENT) return;
        if (parent < 0) {
            msg_syserr(MSG_ERROR, errno, "cannot open the directory holding %s", name.c_str());
            ++s_.failures;
            return;
        }
        struct stat st;
        if (stat_leaf(parent, leaf, &st) == 0) {
            if (S_ISLNK(st.st_mode) && link_points_to(parent, leaf, e.link_target())) {
                set_link_attributes(s_, parent, leaf, e, &st);
                return;
            }
            if (!clear_for_link(parent, leaf, name, st)) {
                ++s_.failures;
                return;
            }
        } else if (settings.existing) {
            return;
        }
        if (symlinkat(e.link_target(), parent, leaf.c_str()) != 0) {
            msg_syserr(MSG_ERROR, errno, "symlink %s -> %s failed", name.c_str(), e.link_target());
            ++s_.failures;
            return;
        }
        set_link_attributes(s_, parent, leaf, e, nullptr);
    }

    // Removes what stands where a link goes: a file or link (kept as its
    // backup under -b), an empty directory, and a full one only with
    // --force or --delete.
    bool clear_for_link(int parent, const std::string& leaf, const std::string& name,
                        const struct stat& st) {
        if (!S_ISDIR(st.st_mode)) {
            if (give_way(parent, leaf, name, st)) return true;
            msg_syserr(MSG_ERROR, errno, "cannot replace %s by a symbolic link", name.c_str());
            return false;
        }
        bool removed = unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0;
        if (!removed && (errno == ENOTEMPTY || errno == EEXIST) &&
            (settings.force || settings.delete_mode))
            removed = remove_subtree(parent, leaf);
        // Descriptors held inside the removed tree must not serve later names.
        dest_.forget();
        tree_changed();
        if (!removed)
            msg_printf(MSG_ERROR,
                       "cannot replace %s by a symbolic link: a directory is in the way\n",
                       name.c_str());
        return removed;
    }

    void make_special(const file_entry& e, const std::string& name) {
        if (!special_file_permitted(s_.policy, e, name)) {
            ++s_.failures;
            return;
        }
        if (settings.dry_run) return;
        std::string leaf;
        int parent = dest_.parent(name, &leaf, true);
        struct stat st;
        if (parent < 0) {
            msg_syserr(MSG_ERROR, errno, "cannot open the directory holding %s", name.c_str());
            ++s_.failures;
            return;
        }
        if (stat_leaf(parent, leaf, &st) == 0) {
            // A node of the same kind (and device number) stays: only its
            // attributes are brought up to date.
            if ((st.st_mode & S_IFMT) == (e.mode & S_IFMT) &&
                (S_ISFIFO(e.mode) || st.st_rdev == static_cast<dev_t>(e.rdev()))) {
                set_special_attributes(parent, leaf, e, name, &st);
                return;
            }
            if (S_ISDIR(st.st_mode) || !give_way(parent, leaf, name, st)) {
                msg_printf(MSG_ERROR, "cannot replace %s by a special file\n", name.c_str());
                ++s_.failures;
                return;
            }
        }
        mode_t mode =
            (e.mode & S_IFMT) | permitted_mode_bits(s_.policy, e.mode & 07777 & ~s_.umask_bits);
        if (mknodat(parent, leaf.c_str(), mode, static_cast<dev_t>(e.rdev())) != 0) {
            msg_syserr(MSG_ERROR, errno, "mknod %s failed", name.c_str());
            ++s_.failures;
            return;
        }
        if (stat_leaf(parent, leaf, &st) == 0) set_special_attributes(parent, leaf, e, name, &st);
    }

    // Owner and group (-o/-g, as the module permits), mode (-p) and time
    // (-t) of the special file parent/leaf, whose status is *st; only what
    // differs is changed. The node is never opened (opening a device can
    // act on it): every call works on the name, never following a link.
    void set_special_attributes(int parent, const std::string& leaf, const file_entry& e,
                                const std::string& name, const struct stat* st) {
        uid_t uid;
        gid_t gid;
        const bool chown_needed = wanted_ownership(s_, e, &uid, &gid) &&
                                  ((uid != static_cast<uid_t>(-1) && uid != st->st_uid) ||
                                   (gid != static_cast<gid_t>(-1) && gid != st->st_gid));
        if (chown_needed && fchownat(parent, leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno != EPERM)
            msg_syserr(MSG_ERROR, errno, "failed to set the owner of %s", name.c_str());
        // A change of owner may clear set-id bits: the mode is set again then.
        const mode_t mode = permitted_mode_bits(s_.policy, e.mode & 07777);
        if (settings.perms && (chown_needed || (st->st_mode & 07777) != mode) &&
            !chmod_node(parent, leaf, st, mode))
            msg_syserr(MSG_ERROR, errno, "failed to set permissions on %s", name.c_str());
        if (settings.times && (st->st_mtim.tv_sec != e.mtime || st->st_mtim.tv_nsec != 0)) {
            const struct timespec times[2] = {{0, UTIME_NOW}, {e.mtime, 0}};
            if (utimensat(parent, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
                msg_syserr(MSG_ERROR, errno, "failed to set times on %s", name.c_str());
        }
    }

    // The mode of the special file parent/leaf (status *st), never through
    // a link: fchmodat2 with AT_SYMLINK_NOFOLLOW, which changes the name's
    // own node; without it (older kernels), a FIFO is opened without
    // waiting and changed on its descriptor, once it is the node that was
    // checked. A device is not opened (opening one can act on it): without
    // fchmodat2 its mode stays (ENOTSUP).
    static bool chmod_node(int parent, const std::string& leaf, const struct stat* st,
                           mode_t mode) {
#ifdef __linux__
#ifndef SYS_fchmodat2
        constexpr long SYS_fchmodat2 = 452;  // the same number on every architecture
#endif
        if (syscall(SYS_fchmodat2, parent, leaf.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0)
            return true;
        if (errno != ENOSYS) return false;
#else
        // Elsewhere the call itself changes the node, not a link's target.
        if (fchmodat(parent, leaf.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
        if (errno != ENOTSUP && errno != EOPNOTSUPP) return false;
#endif
        if (!S_ISFIFO(st->st_mode)) {
            errno = ENOTSUP;
            return false;
        }
        unique_fd fd = open_leaf_for_attributes(parent, leaf);
        struct stat now;
        if (!fd.valid() || fstat(fd.get(), &now) != 0) return false;
        if (now.st_ino != st->st_ino || now.st_dev != st->st_dev) {
            errno = ESTALE;
            return false;
        }
        return fchmod(fd.get(), mode) == 0;
    }

    void consider_file(int index, const file_entry& e, const std::string& name) {
        std::string leaf;
        // A dry run (and --existing) creates nothing: a missing directory
        // means a missing file.
        const bool may_create = !settings.dry_run && !settings.existing;
        int parent = dest_.parent(name, &leaf, may_create);
        dest_status dest;
        unique_fd basis;
        struct stat st;
        if (parent < 0) {
            if (may_create || errno != ENOENT) {
                msg_syserr(MSG_ERROR, errno, "cannot open the directory holding %s", name.c_str());
                ++s_.failures;
                return;
            }
        } else if (look(index, parent, leaf, &st)) {
            dest.exists = true;
            dest.is_regular = S_ISREG(st.st_mode);
            dest.size = st.st_size;
            dest.mtime = st.st_mtime;
            if (S_ISDIR(st.st_mode)) {
                // --force: the sender's file replaces the directory and all in it.
                const bool removed =
                    settings.force && !settings.dry_run && remove_subtree(parent, leaf);
                // Descriptors held inside the removed tree must not serve later names.
                if (settings.force && !settings.dry_run) {
                    dest_.forget();
                    tree_changed();
                }
                if (!settings.force || (!settings.dry_run && !removed)) {
                    msg_printf(MSG_ERROR, "cannot write %s: a directory is in the way\n",
                               name.c_str());
                    ++s_.failures;
                    return;
                }
                dest = dest_status();
            }
        }
        // The destination copy is opened only when its contents are needed
        // (-c, or as the basis of a request): an up-to-date file costs one
        // stat and nothing else.
        const bool dest_basis = dest.is_regular;
        auto open_basis = [&] {
            if (dest_basis && !basis.valid()) basis = open_leaf_for_reading(parent, leaf);
        };
        bool compared = false;
        if (!dest.exists && s_.compare_root.valid() && !settings.existing &&
            compare_copy(e, name, &dest, &basis)) {
            // The copy in the --compare-dest directory decides and serves as
            // the basis; an identical one means there is nothing to do.
            compared = true;
        }
        auto same_checksum = [&] {
            open_basis();
            if (!basis.valid()) return false;
            bool same = same_contents_digest(basis.get(), e, s_.protocol);
            lseek(basis.get(), 0, SEEK_SET);
            return same;
        };
        if (!needs_transfer(e, dest, same_checksum)) {
            if (compared) {
                if (settings.verbose >= 2)
                    msg_printf(MSG_INFO, "%s is already up to date in %s\n", name.c_str(),
                               settings.compare_dest);
                return;
            }
            if (!dest.is_regular || settings.dry_run ||
                refresh_attributes(parent, leaf, name, e, st, &dest))
                return;
            // Not the copy that was looked at: whatever is there now is replaced.
            basis.reset();
        }
        if (settings.whole_file || !dest.is_regular)
            basis.reset();
        else
            open_basis();
        const bool from_compare = compared && basis.valid();
        request(index, std::move(basis), dest.size, from_compare, guess_basis(e, dest));
    }

    // Status of name's copy under --compare-dest, with its contents open;
    // false when there is no regular file.
    bool compare_copy(const file_entry&, const std::string& name, dest_status* dest,
                      unique_fd* basis) {
        std::string leaf;
        int dir = compare_.parent(name, &leaf, false);
        struct stat st;
        if (dir < 0 || stat_leaf(dir, leaf, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        unique_fd fd = open_leaf_for_reading(dir, leaf);
        if (!fd.valid()) return false;
        dest->exists = true;
        dest->is_regular = true;
        dest->size = st.st_size;
        dest->mtime = st.st_mtime;
        *basis = std::move(fd);
        return true;
    }

    // An up-to-date copy still takes the sender's owner, mode and time,
    // set on a descriptor of the file itself, never through its name (which
    // a link may have taken since it was looked at). seen is the status
    // looked at, perhaps long before. False when what stands there now is
    // not that copy (a link, a FIFO, another file): *dest then says what it
    // is, and the entry is handled as the changed entry it is. Something
    // that cannot be opened is reported and left alone.
    bool refresh_attributes(int dir, const std::string& leaf, const std::string& name,
                            const file_entry& e, const struct stat& seen, dest_status* dest) {
        uid_t uid;
        gid_t gid;
        const bool owners = wanted_ownership(s_, e, &uid, &gid);
        const mode_t mode = permitted_mode_bits(s_.policy, e.mode & 07777);
        auto owner_differs = [&](const struct stat& st) {
            return owners && ((uid != static_cast<uid_t>(-1) && uid != st.st_uid) ||
                              (gid != static_cast<gid_t>(-1) && gid != st.st_gid));
        };
        auto mode_differs = [&](const struct stat& st) {
            return settings.perms && (st.st_mode & 07777) != mode;
        };
        auto time_differs = [&](const struct stat& st) {
            return settings.times && st.st_mtime != e.mtime;
        };
        if (!owner_differs(seen) && !mode_differs(seen) && !time_differs(seen)) return true;
        unique_fd fd = open_leaf_for_attributes(dir, leaf);
        struct stat st;
        const int err = fd.valid() ? 0 : errno;
        if (err == ELOOP || err == ENOENT || err == ENXIO) {
            // A link, nothing at all, or a socket.
            *dest = dest_status();
            dest->exists = err != ENOENT;
            return false;
        }
        if (!fd.valid() || fstat(fd.get(), &st) != 0) {
            msg_syserr(MSG_ERROR, fd.valid() ? errno : err, "cannot open %s to set its attributes",
                       name.c_str());
            ++s_.failures;
            return true;
        }
        if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
            *dest = dest_status();
            dest->exists = true;
            dest->is_regular = S_ISREG(st.st_mode);
            dest->size = st.st_size;
            dest->mtime = st.st_mtime;
            return false;
        }
        bool touched = false;
        if (owner_differs(st)) {
            if (fchown(fd.get(), uid, gid) != 0 && errno != EPERM)
                msg_syserr(MSG_ERROR, errno, "failed to set the owner of %s", name.c_str());
            touched = true;
        }
        // A change of owner may clear set-id bits: the mode is set again then.
        if (settings.perms && (touched || mode_differs(st))) {
            fchmod(fd.get(), mode);
            touched = true;
        }
        if (time_differs(st)) {
            set_file_mtime(fd.get(), e.mtime);
            touched = true;
        }
        // Another name of the same file (a hard link) changed with it.
        if (touched && st.st_nlink > 1) tree_changed();
        return true;
    }

    // Second phase: the basis is opened again, as the first phase left it.
    void request(int32_t index) {
        const std::string& name = s_.names[static_cast<size_t>(index)];
        std::string leaf;
        unique_fd basis;
        int64_t size = 0;
        int parent = dest_.parent(name, &leaf, false);
        struct stat st;
        if (!settings.whole_file && parent >= 0 && stat_leaf(parent, leaf, &st) == 0 &&
            S_ISREG(st.st_mode)) {
            basis = open_leaf_for_reading(parent, leaf);
            size = st.st_size;
        }
        request(index, std::move(basis), size);
    }

    void request(int32_t index, unique_fd basis, int64_t size, bool compared = false,
                 basis_guess guess = basis_guess::changed) {
        if (s_.push_stopped) return;  // the receiver has said why
        const file_entry& e = *s_.list->entries[static_cast<size_t>(index)];
        if (s_.policy.max_file_bytes > 0 && e.size > s_.policy.max_file_bytes) {
            msg_printf(MSG_ERROR,
                       "refusing %s: its %lld bytes are over this module's max file size (%lld "
                       "bytes)\n",
                       s_.names[static_cast<size_t>(index)].c_str(), static_cast<long long>(e.size),
                       static_cast<long long>(s_.policy.max_file_bytes));
            ++s_.failures;
            return;
        }
        file_request req;
        req.pending = true;
        req.phase = phase_;
        req.basis_compared = compared;
        if (settings.dry_run) {
            record(index, req);
            std::lock_guard<std::recursive_mutex> out(s_.output_mutex);
            s_.io.write_int32(index);
            s_.io.flush_output();
            return;
        }
        // A module may send every file whole: then the set says nothing,
        // not even (through the block length) the copy's size.
        if (s_.policy.whole_files) {
            basis.reset();
            size = 0;
        }
        // The block length is ours to choose; the client follows the header.
        req.block_length = std::max(choose_block_length(size, block_size_request(), guess),
                                    s_.policy.min_block_length);
        if (basis.valid() && size > 0) {
            if (split_into_blocks(size, req.block_length, &req.count, &req.remainder))
                req.has_basis = true;
            else
                basis.reset();
        }
        record(index, req);
        send_set(index, req, basis.get(), size);
    }

    int32_t block_size_request() const {
        return settings.block_size != DEFAULT_BLOCK_SIZE ? settings.block_size : 0;
    }

    void record(int32_t index, const file_request& req) {
        std::lock_guard<std::mutex> lock(s_.mutex);
        s_.requests[static_cast<size_t>(index)] = req;
        s_.changed.notify_all();
    }

    // Index, header and one weak and strong sum per block of the basis.
    void send_set(int32_t index, const file_request& req, int fd, int64_t size) {
        const int sum_length = sum_length_for(s_.protocol, phase_);
        std::vector<char> sums;
        if (req.count > 0) {
            sums.resize(static_cast<size_t>(req.count) * static_cast<size_t>(4 + sum_length));
            compute_block_sums(fd, req, sum_length, s_.io.sum_seed, sums.data());
        }
        std::lock_guard<std::recursive_mutex> out(s_.output_mutex);
        s_.io.write_int32(index);
        s_.io.write_int32(req.count);
        s_.io.write_int32(req.block_length);
        s_.io.write_int32(req.remainder);
        // The weak sums are laid out little-endian exactly as write_int32
        // puts them on the wire, so the whole set goes out in large writes.
        const size_t piece = 1 << 16;
        for (size_t at = 0; at < sums.size(); at += piece)
            s_.io.write_bytes(
                std::span<const char>(sums).subspan(at, std::min(piece, sums.size() - at)));
        // Reads do not flush in the peer (see session.h): the request leaves now.
        s_.io.flush_output();
    }

    peer_session& s_;
    stat_ahead* ahead_ = nullptr;  // helpers looking ahead in the first phase
    dir_walker dest_;              // names under the destination
    dir_walker compare_;           // the same names under --compare-dest
    int phase_ = 0;
};

}  // namespace

void run_generator(peer_session& session) {
    generator(session).run();
}
