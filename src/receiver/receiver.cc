// Each answer is checked against the request the generator recorded (index,
// phase, set header) before a byte of it is used, so a confused or hostile
// client cannot make us write an entry nobody asked for. The file is rebuilt
// by the shared token reader into a fresh temporary file in the target's own
// directory (so the final rename never crosses a file system), or in the
// --temp-dir directory, from where it is moved beside the target first, and
// renamed into place only after the whole-file checksum matched. The
// checksum and the writes run beside this thread (file_pipeline), so reading
// the client's stream never waits for either; the result is taken only once
// both have caught up with the file's last byte. When the file cannot be
// written the rest of its token stream is still read, so the
// session stays in step with the client. A small new file is gathered in
// memory instead and, once verified, written and renamed by the installer's
// helper threads, so that this thread never waits for the file system.
#include "receiver/receiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "base/stats.h"
#include "filelist/entry.h"
#include "protocol/checksum.h"
#include "protocol/fileio.h"
#include "protocol/io.h"
#include "protocol/token_reader.h"
#include "receiver/file_pipeline.h"
#include "receiver/installer.h"
#include "receiver/placement.h"
#include "receiver/session.h"

namespace {

// The temporary file being filled, for discard_unfinished_file.
// Descriptors are not owned: the receiver's, of the target's directory and
// of the directory holding the temporary file (the same, or --temp-dir).
struct unfinished_file {
    std::mutex mutex;
    int dir = -1;
    int temp_dir = -1;
    std::string temp_name;
    std::string leaf;
    std::string name;  // under the destination
    const peer_session* session = nullptr;
    file_pipeline* pipeline = nullptr;  // writes the file's data; lives with the receiver
} unfinished;

// How long the exit path waits for queued data to reach a partial file.
constexpr int PARTIAL_DRAIN_MS = 10000;

void note_unfinished(const peer_session* session, int dir, int temp_dir,
                     const std::string& temp_name, const std::string& leaf,
                     const std::string& name) {
    std::lock_guard<std::mutex> lock(unfinished.mutex);
    unfinished.session = session;
    unfinished.name = name;
    unfinished.dir = dir;
    unfinished.temp_dir = temp_dir;
    unfinished.temp_name = temp_name;
    unfinished.leaf = leaf;
}

class receiver {
  public:
    explicit receiver(peer_session& s)
        : s_(s), reader_(s.io), dest_(s.root), compare_(s.compare_root), installer_(s) {
        std::lock_guard<std::mutex> lock(unfinished.mutex);
        unfinished.pipeline = &pipeline_;
    }
    ~receiver() {
        std::lock_guard<std::mutex> lock(unfinished.mutex);
        unfinished.pipeline = nullptr;
    }

    void run() {
        const int phases = phase_count(s_.protocol);
        while (true) {
            int32_t index = s_.io.read_int32();
            if (index == -1) {
                if (++phase_ >= phases) break;
                std::lock_guard<std::mutex> lock(s_.mutex);
                s_.first_phase_done = true;
                s_.changed.notify_all();
                continue;
            }
            file_request req = take_request(index);
            if (settings.dry_run) continue;
            receive_file(index, req);
            stop_when_destination_failed();
        }
        // Directory attributes, deletions and the exit status come after
        // this: every file must be in place by then.
        installer_.wait_idle();
        stop_when_destination_failed();
        report_unanswered();
    }

  private:
    // A full or read-only destination ends the session at once: no later
    // file could be written, and one line has said why. Temporary files of
    // this thread are gone by now; the exit path discards the rest.
    static void stop_when_destination_failed() {
        if (session_stopped_by_write_error()) fatal(EXIT_FILE_IO, "receiver", __LINE__);
    }

    // A request the client never answered leaves its file as it was (the
    // answer of its first phase, if any, has been discarded): the session
    // must not end as if it had arrived. Counted only once the generator has
    // ended its last phase, so that every request it wrote is known.
    void report_unanswered() {
        const int last = phase_count(s_.protocol) - 1;
        std::vector<std::pair<size_t, int>> missing;  // index and phase
        {
            std::unique_lock<std::mutex> lock(s_.mutex);
            s_.changed.wait(lock, [&] { return s_.phase_written[last]; });
            for (size_t i = 0; i < s_.requests.size(); ++i) {
                file_request& req = s_.requests[i];
                if (!req.pending) continue;
                req.pending = false;
                missing.emplace_back(i, req.phase);
            }
        }
        for (const auto& [index, phase] : missing) {
            msg_printf(MSG_ERROR,
                       phase > 0 ? "ERROR: %s was requested again but not resent -- update "
                                   "discarded.\n"
                                 : "ERROR: %s was requested but not sent -- update discarded.\n",
                       s_.names[index].c_str());
            ++s_.failures;
        }
    }

    // The recorded request for an answer; anything else ends the session.
    file_request take_request(int32_t index) {
        if (index < 0 || index >= s_.list->count) {
            msg_printf(MSG_ERROR, "Invalid file index %d (count=%d)\n", index, s_.list->count);
            fatal(EXIT_STREAM_DATA, "receiver", __LINE__);
        }
        std::unique_lock<std::mutex> lock(s_.mutex);
        file_request& req = s_.requests[static_cast<size_t>(index)];
        // An answer can only follow its request; wait until the generator has
        // decided on this entry in the current phase (or ended the phase).
        s_.changed.wait(lock, [&] {
            if (req.pending && req.phase == phase_) return true;
            if (s_.phase_written[phase_]) return true;
            return phase_ == 0 && s_.examined > index;
        });
        if (!req.pending || req.phase != phase_) {
            msg_printf(MSG_ERROR, "answer for file index %d that was not requested\n", index);
            fatal(EXIT_STREAM_DATA, "receiver", __LINE__);
        }
        req.pending = false;
        return req;
    }

    // One file on its way in: where it goes, its basis and what it is
    // written into.
    struct incoming {
        const file_entry* entry = nullptr;
        std::string name;  // under the destination
        std::string leaf;
        int dir = -1;  // borrowed from the walker, which keeps it open for the names after
        unique_fd basis;
        int64_t basis_size = 0;
        bool target_exists = false;
        struct stat target_st;
        bool in_memory = false;      // gathered here, finished by the installer
        std::vector<char> gathered;  // the data of an in-memory file
        std::string temp_name;
        unique_fd temp;
        int temp_dir = -1;
        bool write_failed = false;
        int saved_errno = 0;  // of a failed write
        bool verified = true;
        int64_t rebuilt = 0;   // bytes the answer has rebuilt so far
        bool dropped = false;  // past a bound of the module: read, never written
    };

    void receive_file(int32_t index, const file_request& req) {
        incoming f;
        f.entry = s_.list->entries[index];
        f.name = s_.names[static_cast<size_t>(index)];
        check_set_header(req, f.name);
        f.dropped = s_.push_stopped;  // asked for before the push was stopped
        if (settings.verbose >= 2) msg_printf(MSG_INFO, "receiving %s\n", f.name.c_str());
        find_target_and_basis(f, req);
        prepare_output(f, req);
        rebuild(f, req);
        note_unfinished(nullptr, -1, -1, "", "", "");
        finish_file(f, index);
    }

    // The set header the answer repeats must be the one we requested.
    void check_set_header(const file_request& req, const std::string& name) {
        int32_t count = s_.io.read_int32();
        int32_t block_length = s_.io.read_int32();
        int32_t remainder = s_.io.read_int32();
        if (count != req.count || block_length != req.block_length || remainder != req.remainder) {
            msg_printf(MSG_ERROR,
                       "answer for %s does not match its request (count=%d n=%d rem=%d)\n",
                       name.c_str(), count, block_length, remainder);
            fatal(EXIT_STREAM_DATA, "receiver", __LINE__);
        }
    }

    // The target's directory and status, and the basis the set described
    // (the old copy, or the --compare-dest one).
    void find_target_and_basis(incoming& f, const file_request& req) {
        f.dir = dest_.parent(f.name, &f.leaf, true);
        if (f.dir >= 0) {
            f.target_exists = stat_leaf(f.dir, f.leaf, &f.target_st) == 0;
            if (req.has_basis && !req.basis_compared)
                f.basis = open_leaf_for_reading(f.dir, f.leaf);
        }
        if (req.has_basis && req.basis_compared) {
            std::string compare_leaf;
            int compare_dir = compare_.parent(f.name, &compare_leaf, false);
            if (compare_dir >= 0) f.basis = open_leaf_for_reading(compare_dir, compare_leaf);
        }
        struct stat basis_st;
        if (f.basis.valid() && fstat(f.basis.get(), &basis_st) == 0 && S_ISREG(basis_st.st_mode))
            f.basis_size = basis_st.st_size;
        else
            f.basis.reset();
    }

    // A fresh temporary file for the data, beside the target or in --temp-dir.
    void open_temp(incoming& f) {
        f.temp_dir = s_.temp_root.valid() ? s_.temp_root.fd() : f.dir;
        f.temp = create_temp_file(f.temp_dir, f.leaf, &f.temp_name);
        if (f.temp.valid()) {
            note_unfinished(&s_, f.dir, f.temp_dir, f.temp_name, f.leaf, f.name);
        } else {
            report_write_error(errno, "cannot create a temporary file for", f.name);
            f.write_failed = true;
        }
    }

    // A small new file is gathered in memory and, once verified, handed to
    // the installer's helpers; every other file goes into a temporary file.
    void prepare_output(incoming& f, const file_request& req) {
        const file_entry& e = *f.entry;
        f.in_memory = f.dir >= 0 && !f.target_exists && !req.has_basis && !s_.temp_root.valid() &&
                      !settings.sparse && !settings.partial && e.size >= 0 &&
                      e.size <= static_cast<int64_t>(SMALL_FILE_LIMIT);
        if (f.in_memory) f.gathered.reserve(static_cast<size_t>(e.size));
        if (f.dir < 0) {
            msg_syserr(MSG_ERROR, errno, "cannot open the directory holding %s", f.name.c_str());
            f.write_failed = true;
        } else if (!f.in_memory && !f.dropped) {
            open_temp(f);
        }
    }

    // Reads the token stream and the whole-file checksum. When the file
    // cannot be written the stream is still read, to stay in step.
    void rebuild(incoming& f, const file_request& req) {
        token_basis tb;
        window_ptr window(f.basis.valid() ? map_file(f.basis.get(), f.basis_size) : nullptr);
        // A set that described a basis we can no longer read leaves every
        // block reference unresolvable: the reader then rejects the stream.
        if (window) {
            tb.window = window.get();
            tb.count = req.count;
            tb.block_length = req.block_length;
            tb.remainder = req.remainder;
        }
        pipeline_.begin(f.write_failed || f.in_memory ? -1 : f.temp.get(), settings.sparse != 0,
                        s_.io.sum_seed);
        reader_.receive_file(settings.compress != 0, tb, [&](std::span<const char> bytes) {
            if (!within_push_limits(f, static_cast<int64_t>(bytes.size()))) return;
            if (f.in_memory) {
                if (f.gathered.size() + bytes.size() <= SMALL_FILE_LIMIT) {
                    f.gathered.insert(f.gathered.end(), bytes.begin(), bytes.end());
                    pipeline_.add(bytes);
                    return;
                }
                // More arrived than was announced: start the file over in a
                // temporary file, from its first byte.
                f.in_memory = false;
                char unused_sum[SUM_LENGTH];
                int unused_error;
                pipeline_.finish(unused_sum, &unused_error);
                open_temp(f);
                pipeline_.begin(f.write_failed ? -1 : f.temp.get(), false, s_.io.sum_seed);
                pipeline_.add(f.gathered);
                std::vector<char>().swap(f.gathered);
            }
            pipeline_.add(bytes);
        });
        window.reset();
        char ours[SUM_LENGTH];
        // From here the temporary file is finished with, one way or another.
        if (!pipeline_.finish(ours, &f.saved_errno)) f.write_failed = true;
        if (s_.protocol >= 14) {
            char theirs[SUM_LENGTH];
            s_.io.read_bytes(theirs);
            f.verified = memcmp(ours, theirs, SUM_LENGTH) == 0;
        }
    }

    // A module's bounds on what a push brings in, counted in rebuilt bytes
    // (what would be written, however little went over the wire). The
    // answer may rightly hold more than the list said, since the client
    // sends a file as it is when it sends it, so only these bounds apply.
    // Past the bound of one file the rest of its data is read and dropped.
    // Past the bound of the push the generator asks for nothing more and
    // every answer still on its way is read and dropped: the client ends in
    // step and reads the reason. False: drop these n bytes.
    bool within_push_limits(incoming& f, int64_t n) {
        const receive_policy& p = s_.policy;
        if (f.dropped) return false;
        f.rebuilt += n;
        pushed_bytes_ += n;
        if (p.max_push_bytes > 0 && pushed_bytes_ > p.max_push_bytes) {
            msg_printf(MSG_ERROR,
                       "stopping the push at %s: its files are over this module's max push "
                       "size (%lld bytes)\n",
                       f.name.c_str(), static_cast<long long>(p.max_push_bytes));
            s_.push_stopped = true;
            f.dropped = true;
            return false;
        }
        if (p.max_file_bytes <= 0 || f.rebuilt <= p.max_file_bytes) return true;
        msg_printf(MSG_ERROR, "refusing %s: it is over this module's max file size (%lld bytes)\n",
                   f.name.c_str(), static_cast<long long>(p.max_file_bytes));
        f.dropped = true;
        return false;
    }

    // The rebuilt file goes into place, is retried in the second phase, or
    // is discarded with its reason.
    void finish_file(incoming& f, int32_t index) {
        const std::string& name = f.name;
        if (f.dropped) {
            discard(f.temp_dir, f.temp_name);
            ++s_.failures;
            return;
        }
        if (f.write_failed) {
            discard(f.temp_dir, f.temp_name);
            if (f.saved_errno) report_write_error(f.saved_errno, "write failed on", name);
            ++s_.failures;
            return;
        }
        if (!f.verified) {
            discard(f.temp_dir, f.temp_name);
            if (phase_ == 0 && phase_count(s_.protocol) > 1) {
                if (settings.verbose >= 1)
                    msg_printf(MSG_INFO, "%s failed verification -- update retried\n",
                               name.c_str());
                std::lock_guard<std::mutex> lock(s_.mutex);
                s_.redo.push_back(index);
            } else {
                msg_printf(MSG_ERROR, "ERROR: %s failed verification -- update discarded.\n",
                           name.c_str());
                ++s_.failures;
            }
            return;
        }
        ++transfer_stats.transferred_count;  // for the daemon's log
        if (f.in_memory) {
            // The installer keeps its own copy of the walker's descriptor.
            if (!installer_.submit(f.dir, f.leaf, name, *f.entry, std::move(f.gathered))) {
                msg_syserr(MSG_ERROR, errno, "cannot open the directory holding %s", name.c_str());
                ++s_.failures;
            }
            return;
        }
        if (f.temp_dir != f.dir &&
            !bring_beside(f.dir, f.leaf, f.temp_dir, &f.temp, &f.temp_name, name))
            return;
        install_file(s_, f.dir, f.leaf, f.temp.get(), f.temp_name, *f.entry,
                     f.target_exists ? &f.target_st : nullptr, name);
    }

    // Moves a finished file from --temp-dir to a temporary name in the
    // target's directory, so that the last step is a rename in one directory.
    bool bring_beside(int dir, const std::string& leaf, int temp_dir, unique_fd* temp,
                      std::string* temp_name, const std::string& name) {
        std::string local_name;
        unique_fd local = create_temp_file(dir, leaf, &local_name);
        if (!local.valid() || !move_file(temp_dir, *temp_name, dir, local_name)) {
            msg_syserr(MSG_ERROR, errno, "cannot move %s from the temporary directory",
                       name.c_str());
            if (local.valid()) discard(dir, local_name);
            discard(temp_dir, *temp_name);
            ++s_.failures;
            return false;
        }
        // After a copy the name holds a new file: work on that one.
        unique_fd moved(open_when_free(
            [&] { return openat(dir, local_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC); }));
        if (!moved.valid()) {
            msg_syserr(MSG_ERROR, errno, "cannot open %s", shown_temp_name(local_name).c_str());
            discard(dir, local_name);
            ++s_.failures;
            return false;
        }
        *temp = std::move(moved);
        *temp_name = local_name;
        return true;
    }

    static void discard(int dir, const std::string& temp_name) {
        if (dir >= 0 && !temp_name.empty()) unlinkat(dir, temp_name.c_str(), 0);
    }

    peer_session& s_;
    token_reader reader_;
    dir_walker dest_;      // the targets' directories
    dir_walker compare_;   // bases under --compare-dest
    installer installer_;  // finishes the small files
    // Digests and writes what the reader rebuilds, beside this thread.
    file_pipeline pipeline_;
    int phase_ = 0;
    int64_t pushed_bytes_ = 0;  // rebuilt bytes of every answer so far
};

}  // namespace

void run_receiver(peer_session& session) {
    receiver(session).run();
}

void finish_directories(peer_session& s_) {
    if (!settings.perms && !settings.times && !settings.owner && !settings.group) return;
    dir_walker walker(s_.root);
    for (int i = s_.list->count - 1; i >= 0; --i) {
        const file_entry* e = s_.list->entries[i];
        // Names are made when asked: only a directory's is.
        if (!e->base_name() || !S_ISDIR(e->mode)) continue;
        const std::string name = s_.names[static_cast<size_t>(i)];
        if (name.empty()) continue;
        unique_fd d = walker.open_dir(name, false);
        if (!d.valid()) continue;
        // Only what differs is changed: in a tree that is already up to date
        // each change would still be a journalled inode update.
        struct stat st;
        const bool known = fstat(d.get(), &st) == 0;
        uid_t uid;
        gid_t gid;
        const bool chown_needed = wanted_ownership(s_, *e, &uid, &gid) &&
                                  (!known || (uid != static_cast<uid_t>(-1) && uid != st.st_uid) ||
                                   (gid != static_cast<gid_t>(-1) && gid != st.st_gid));
        if (chown_needed && fchown(d.get(), uid, gid) != 0 && errno != EPERM)
            msg_syserr(MSG_ERROR, errno, "failed to set the owner of %s", name.c_str());
        // A change of owner may clear set-id bits: the mode is set again then.
        const mode_t mode = permitted_mode_bits(s_.policy, e->mode & 07777);
        const bool chmod_needed = !known || chown_needed || (st.st_mode & 07777) != mode;
        if (settings.perms && chmod_needed && fchmod(d.get(), mode) != 0)
            msg_syserr(MSG_ERROR, errno, "failed to set permissions on %s", name.c_str());
        if (settings.times && (!known || st.st_mtim.tv_sec != e->mtime || st.st_mtim.tv_nsec != 0))
            set_file_mtime(d.get(), e->mtime);
    }
}

void discard_unfinished_file() {
    // Files already verified and queued still reach their place.
    drain_pending_installs(INSTALL_DRAIN_MS);
    std::lock_guard<std::mutex> lock(unfinished.mutex);
    if (unfinished.dir < 0) return;
    // An empty partial file would only replace the old copy with nothing.
    struct stat st;
    if (settings.partial && unfinished.pipeline)
        unfinished.pipeline->drain_writes(PARTIAL_DRAIN_MS);
    bool keep =
        settings.partial &&
        fstatat(unfinished.temp_dir, unfinished.temp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_size > 0;
    // Under -b the copy the partial file replaces is kept first; when that
    // fails the old copy stays and the partial data goes.
    struct stat old;
    if (keep && settings.backup && unfinished.session &&
        stat_leaf(unfinished.dir, unfinished.leaf, &old) == 0 && S_ISREG(old.st_mode) &&
        !make_backup(*unfinished.session, unfinished.dir, unfinished.leaf, unfinished.name))
        keep = false;
    if (!keep ||
        !move_file(unfinished.temp_dir, unfinished.temp_name, unfinished.dir, unfinished.leaf))
        unlinkat(unfinished.temp_dir, unfinished.temp_name.c_str(), 0);
    unfinished.dir = -1;
}
