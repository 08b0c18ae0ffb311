// Looks at the destination copies of a long list's regular files ahead of
// the generator, on a few helper threads, so that the generator, which must
// take the entries one by one in order, finds most of them looked at
// already: an up-to-date file then costs it no call at all.
//
// The helpers take the list in chunks, in order, never more than
// AHEAD_CHUNKS chunks beyond the one the generator is in; each holds its own
// walker under the destination (names reached as everywhere, never through
// a link) and never creates or changes anything, except that it removes
// the temporary files that ended sessions left in the list's directories
// (the generator leaves those to it). A status is only a
// hint: when the generator changes the tree in a way that could alter what a
// later name shows (it removed or moved something), it calls changed() and
// every status taken before is dropped.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_pool.h"
#include "receiver/paths.h"

struct peer_session;

// Removes the temporary files that killed sessions of ours left in the
// directory name of the list (see remove_abandoned_temps), reached through
// walker, which keeps it; under -v says which.
void remove_leftovers_in(dir_walker& walker, const std::string& name);

class stat_ahead {
  public:
    // Entries per chunk, and chunks a helper may be ahead of the generator.
    static constexpr int CHUNK = 64;
    static constexpr int AHEAD_CHUNKS = 64;
    // Helpers waiting for room are woken when the generator enters every
    // WAKE_EVERY-th chunk.
    static constexpr int WAKE_EVERY = 16;
    // Lists shorter than this are looked at by the generator alone.
    static constexpr int HELPED_FROM = 4096;
    // At most this many helpers, each holding at most
    // dir_walker::CACHED_DIRS + 1 descriptors ...
    static constexpr unsigned MAX_HELPERS = 10;
    // ... and only where the limit of open files leaves this many.
    static constexpr long DESCRIPTORS_NEEDED = 1024;

    // Starts helpers for the session's list: none when the list is short,
    // the machine has few cores or the descriptor limit is tight (then
    // take() always says no). helpers overrides the choice when >= 0.
    explicit stat_ahead(const peer_session& s, int helpers = -1);
    ~stat_ahead();
    stat_ahead(const stat_ahead&) = delete;
    stat_ahead& operator=(const stat_ahead&) = delete;

    unsigned helpers() const { return threads_ ? threads_->size() : 0; }

    // The generator has reached index; called for every index, in order.
    void reached(int index);
    // The status of the name at index (the one reached last), as
    // fstatat(..., AT_SYMLINK_NOFOLLOW) would give it: true with *st, or
    // true with *missing set when there is nothing; false when no helper
    // has looked (the caller looks itself).
    bool take(int index, struct stat* st, bool* missing);
    // Whether a helper has removed the leftovers in the directory at index
    // (the one reached last; see remove_leftovers_in).
    bool scanned(int index);
    // The generator removed or moved something under the destination.
    void changed();

  private:
    enum class seen : uint8_t { nothing, found, missing, scanned };
    struct result {
        seen what = seen::nothing;
        uint64_t era = 0;  // changed() calls before the look
        struct stat st;
    };
    struct chunk_slot {
        std::atomic<int64_t> done;  // the chunk whose results the slot holds
        result results[CHUNK];
    };

    // Where the helper's chunk is, or the generator's, when ready.
    const result* ready_result(int index);
    void help();
    void look_at_chunk(int64_t chunk, chunk_slot& slot, dir_walker& walker, uint64_t* era_seen);

    const peer_session& s_;
    const bool scan_;  // leftovers are removed (not in a dry run)
    std::unique_ptr<chunk_slot[]> slots_;
    std::atomic<int64_t> next_chunk_{0};
    std::atomic<int64_t> generator_chunk_{0};
    std::atomic<uint64_t> era_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> room_waiters_{0};  // helpers waiting for the generator
    std::atomic<int> slot_waiters_{0};  // helpers waiting for a slot's writer
    std::mutex mutex_;
    std::condition_variable moved_;       // the generator moved on, or stop
    std::condition_variable freed_;       // a slot was written, or stop
    std::optional<thread_pool> threads_;  // each worker runs help()
    // The generator's own view.
    int64_t chunk_ = -1;
    int64_t last_chunk_ = 0;
    bool ready_ = false;
};
