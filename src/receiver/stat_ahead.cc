// Chunk c's results live in slot c % AHEAD_CHUNKS. A helper takes the next
// chunk from a counter, so every chunk is taken exactly once, in order, and
// starts on it only when the generator has left the chunk that used the slot
// before (c - AHEAD_CHUNKS) and that chunk's helper has finished writing
// (the slot's `done` names it). It then writes the slot and publishes it by
// setting `done` to c. The generator reads a slot only once `done` names
// its chunk, and nobody writes that slot again until the generator has
// moved on past it, so the results it reads stay still.
#include "receiver/stat_ahead.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "filelist/entry.h"
#include "filelist/flist.h"
#include "receiver/session.h"

void remove_leftovers_in(dir_walker& walker, const std::string& name) {
    const int dir = walker.dir(name, false);
    if (dir < 0) return;
    std::vector<std::string> removed;
    remove_abandoned_temps(dir, &removed);
    if (settings.verbose < 1) return;
    for (const std::string& leaf : removed)
        msg_printf(MSG_INFO, "removed %s/%s left by an ended session\n", name.c_str(),
                   shown_temp_name(leaf).c_str());
}

namespace {

unsigned chosen_helpers(const peer_session& s) {
    if (!s.list || s.list->count < stat_ahead::HELPED_FROM || !s.root.valid()) return 0;
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 ||
        (lim.rlim_cur != RLIM_INFINITY &&
         lim.rlim_cur < static_cast<rlim_t>(stat_ahead::DESCRIPTORS_NEEDED)))
        return 0;
    // One core for the generator, one for the receiver, the rest may help.
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores < 4) return 0;
    return std::min(stat_ahead::MAX_HELPERS, cores - 2);
}

}  // namespace

stat_ahead::stat_ahead(const peer_session& s, int helpers)
    : s_(s), scan_(!settings.dry_run && s.root.valid()) {
    const unsigned wanted = helpers >= 0 ? static_cast<unsigned>(helpers) : chosen_helpers(s);
    if (wanted == 0 || !s.list || s.list->count == 0) return;
    last_chunk_ = (s.list->count - 1) / CHUNK;
    slots_ = std::make_unique<chunk_slot[]>(AHEAD_CHUNKS);
    for (int i = 0; i < AHEAD_CHUNKS; ++i) slots_[i].done.store(i - AHEAD_CHUNKS);
    threads_.emplace(wanted);  // fewer helpers only help less
    for (unsigned t = 0; t < threads_->size(); ++t) threads_->post([this] { help(); });
}

stat_ahead::~stat_ahead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true);
    }
    moved_.notify_all();
    freed_.notify_all();
    threads_.reset();
}

void stat_ahead::reached(int index) {
    const int64_t chunk = index / CHUNK;
    if (chunk == chunk_) return;
    chunk_ = chunk;
    ready_ = false;
    if (helpers() == 0) return;
    generator_chunk_.store(chunk);
    // Helpers that wait for room are woken every WAKE_EVERY chunks, not at
    // every chunk: each wakeup then lets them look at several chunks, and
    // the generator pays for far fewer of them.
    if ((chunk % WAKE_EVERY == 0 || chunk == last_chunk_) && room_waiters_.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        moved_.notify_all();
    }
}

const stat_ahead::result* stat_ahead::ready_result(int index) {
    if (helpers() == 0 || index / CHUNK != chunk_) return nullptr;
    chunk_slot& slot = slots_[chunk_ % AHEAD_CHUNKS];
    if (!ready_) ready_ = slot.done.load(std::memory_order_acquire) == chunk_;
    return ready_ ? &slot.results[index % CHUNK] : nullptr;
}

bool stat_ahead::take(int index, struct stat* st, bool* missing) {
    const result* r = ready_result(index);
    if (!r || (r->what != seen::found && r->what != seen::missing) || r->era != era_.load())
        return false;
    *missing = r->what == seen::missing;
    if (!*missing) *st = r->st;
    return true;
}

bool stat_ahead::scanned(int index) {
    const result* r = ready_result(index);
    return r && r->what == seen::scanned;
}

void stat_ahead::changed() {
    // After the change itself: a helper that sees the new era looks at the
    // tree as it is now.
    era_.fetch_add(1);
}

void stat_ahead::help() {
    dir_walker walker(s_.root);
    uint64_t era_seen = era_.load();
    const int64_t chunks = (s_.list->count + CHUNK - 1) / CHUNK;
    while (true) {
        const int64_t chunk = next_chunk_.fetch_add(1);
        if (chunk >= chunks) return;
        chunk_slot& slot = slots_[chunk % AHEAD_CHUNKS];
        const auto room = [&] { return chunk < generator_chunk_.load() + AHEAD_CHUNKS; };
        const auto slot_free = [&] { return slot.done.load() == chunk - AHEAD_CHUNKS; };
        if (!room() || !slot_free()) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!room()) {
                room_waiters_.fetch_add(1);
                moved_.wait(lock, [&] { return stop_.load() || room(); });
                room_waiters_.fetch_sub(1);
            }
            if (!slot_free()) {
                slot_waiters_.fetch_add(1);
                freed_.wait(lock, [&] { return stop_.load() || slot_free(); });
                slot_waiters_.fetch_sub(1);
            }
        }
        if (stop_.load()) return;
        // A chunk the generator has left already is not worth a look.
        if (chunk >= generator_chunk_.load()) look_at_chunk(chunk, slot, walker, &era_seen);
        slot.done.store(chunk);
        if (slot_waiters_.load() > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            freed_.notify_all();
        }
    }
}

void stat_ahead::look_at_chunk(int64_t chunk, chunk_slot& slot, dir_walker& walker,
                               uint64_t* era_seen) {
    const int first = static_cast<int>(chunk * CHUNK);
    const int end = std::min(first + CHUNK, s_.list->count);
    std::string leaf;
    for (int i = first; i < end; ++i) {
        result& r = slot.results[i - first];
        r.what = seen::nothing;
        const file_entry* e = s_.list->entries[i];
        const std::string& name = s_.names[static_cast<size_t>(i)];
        if (!e->base_name() || name.empty()) continue;
        if (S_ISDIR(e->mode) && scan_) {
            remove_leftovers_in(walker, name);
            r.what = seen::scanned;
        }
        if (!S_ISREG(e->mode)) continue;
        r.era = era_.load();
        // Directories held from before a change may be gone from the tree.
        if (r.era != *era_seen) {
            walker.forget();
            *era_seen = r.era;
        }
        const int dir = walker.parent(name, &leaf, false);
        if (dir < 0) continue;
        if (fstatat(dir, leaf.c_str(), &r.st, AT_SYMLINK_NOFOLLOW) == 0)
            r.what = seen::found;
        else if (errno == ENOENT)
            r.what = seen::missing;
    }
}
