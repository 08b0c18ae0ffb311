// The whole-file checksum beside the matcher.
//
// MD4 runs at about a gigabyte a second, as fast as the rest of the sending
// path together, so hashing in the matcher's thread halves what one file can
// go out at. Here the matcher copies the bytes it sent into one of a few
// fixed slots (a copy costs a tenth of the hash) and a helper thread hashes
// full slots in order. Hashing a copy, not the file again, keeps the rule
// that the checksum covers exactly the bytes sent, whatever happens to the
// file meanwhile; the fixed slots keep memory the same for any file size.
//
// The bytes collect in the first slot until it is full, so a small file is
// hashed at the end in the caller's thread and never waits on the helper,
// and a run of small files never starts it. The helper is started once and
// lives for the process (it waits on a semaphore when idle). A forked child
// finds the helper missing (threads do not survive fork) and makes a new one.
// The lock and the two semaphores are the platform layer's, which wait
// without a kernel object where the system's own condition variables would
// use one (the Windows runtime's, for every hand-over).
#include "sender/sent_digest.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "protocol/checksum.h"
#include "protocol/compat.h"
#include "protocol/io.h"
#include "transport/platform.h"

bool sent_digest_threaded = true;

namespace {

// Full slots are whole 64-byte blocks, so only the last piece pads.
static_assert(SENT_DIGEST_SLOT % 64 == 0);

struct pipeline {
    platform_mutex lock;
    // Released after each change of queued: the helper waits on work_ready
    // for queued > 0, the matcher on slot_freed for fewer queued. Each has
    // one waiter, and a release nobody waits for yet is kept for the next
    // wait, so no hand-over is missed.
    platform_semaphore work_ready;
    platform_semaphore slot_freed;
    std::unique_ptr<char[]> slots[SENT_DIGEST_SLOTS];
    int64_t lengths[SENT_DIGEST_SLOTS] = {};
    int queued = 0;        // slots handed over and not hashed yet (under lock)
    int next_to_hash = 0;  // the helper's next slot
    // The helper's while slots are queued; the matcher's otherwise.
    md4_context ctx{};
    bool helper_running = false;
    bool helper_failed = false;
    // The matcher's alone.
    int filling = 0;
    int64_t fill = 0;
    bool file_uses_helper = false;  // decided when the first slot fills
    bool decided = false;
#ifndef _WIN32
    pid_t owner = 0;
#endif
};

pipeline* current = nullptr;

// Waits on sem, with the lock of guard released meanwhile, until ready().
template <typename Ready>
void wait_until(std::unique_lock<platform_mutex>& guard, platform_semaphore& sem, Ready ready) {
    while (!ready()) {
        guard.unlock();
        sem.wait(-1);
        guard.lock();
    }
}

void helper_loop(pipeline* p) {
    std::unique_lock<platform_mutex> guard(p->lock);
    for (;;) {
        wait_until(guard, p->work_ready, [p] { return p->queued > 0; });
        const int slot = p->next_to_hash;
        const int64_t len = p->lengths[slot];
        guard.unlock();
        md4_update(&p->ctx, {p->slots[slot].get(), static_cast<size_t>(len)});
        guard.lock();
        p->next_to_hash = (slot + 1) % SENT_DIGEST_SLOTS;
        --p->queued;
        p->slot_freed.release();
    }
}

// True when the helper runs (started now if need be); a system that gives
// no thread leaves the hashing to the caller.
bool helper_available(pipeline* p) {
    if (p->helper_running) return true;
    if (p->helper_failed) return false;
    if (!p->work_ready.valid() || !p->slot_freed.valid()) {
        p->helper_failed = true;
        return false;
    }
    // The platform's threads leave the interrupt signals to the main thread.
    if (platform_thread_start([](void* arg) { helper_loop(static_cast<pipeline*>(arg)); }, p))
        p->helper_running = true;
    else
        p->helper_failed = true;
    return p->helper_running;
}

pipeline* the_pipeline() {
#ifndef _WIN32
    // After fork the helper of the parent is gone and its lock may be held
    // forever: leave that record alone and start over.
    if (current && current->owner != getpid()) current = nullptr;
#endif
    if (!current) {
        current = new pipeline;
        for (auto& s : current->slots) s.reset(new char[SENT_DIGEST_SLOT]);
#ifndef _WIN32
        current->owner = getpid();
#endif
    }
    return current;
}

// Hashes or hands over the filling slot's first len bytes and makes the
// next slot ready to fill.
void hand_over(pipeline* p, int64_t len) {
    if (!p->decided) {
        p->decided = true;
        // Under DORVA_SMALL_BUFFERS=1 the matcher hashes in place, so that
        // tests can compare the bytes sent both ways.
        p->file_uses_helper =
            sent_digest_threaded && !small_buffers_selected() && helper_available(p);
    }
    if (!p->file_uses_helper) {
        md4_update(&p->ctx, {p->slots[p->filling].get(), static_cast<size_t>(len)});
        p->fill = 0;
        return;
    }
    std::unique_lock<platform_mutex> guard(p->lock);
    p->lengths[p->filling] = len;
    ++p->queued;
    p->work_ready.release();
    p->filling = (p->filling + 1) % SENT_DIGEST_SLOTS;
    // The slots in flight are the ones before this one, so it is free as
    // soon as fewer than all of them are queued.
    wait_until(guard, p->slot_freed, [p] { return p->queued < SENT_DIGEST_SLOTS; });
    p->fill = 0;
}

}  // namespace

void sent_digest_begin(int32_t seed) {
    pipeline* p = the_pipeline();
    md4_begin(&p->ctx);
    p->fill = 0;
    p->decided = false;
    p->file_uses_helper = false;
    char bytes[4];
    const auto s = static_cast<uint32_t>(seed);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(s >> (8 * i));
    sent_digest_add(bytes);
}

void sent_digest_add(std::span<const char> bytes) {
    pipeline* p = current;
    while (!bytes.empty()) {
        const size_t take = std::min(bytes.size(), static_cast<size_t>(SENT_DIGEST_SLOT - p->fill));
        std::memcpy(p->slots[p->filling].get() + p->fill, bytes.data(), take);
        p->fill += static_cast<int64_t>(take);
        bytes = bytes.subspan(take);
        if (p->fill == SENT_DIGEST_SLOT) hand_over(p, SENT_DIGEST_SLOT);
    }
}

void sent_digest_finish(char* out) {
    pipeline* p = current;
    if (!p->file_uses_helper) {
        md4_update(&p->ctx, {p->slots[p->filling].get(), static_cast<size_t>(p->fill)});
    } else {
        // The last piece, perhaps empty, ends the message; then wait for all.
        std::unique_lock<platform_mutex> guard(p->lock);
        p->lengths[p->filling] = p->fill;
        ++p->queued;
        p->work_ready.release();
        p->filling = (p->filling + 1) % SENT_DIGEST_SLOTS;
        wait_until(guard, p->slot_freed, [p] { return p->queued == 0; });
    }
    p->fill = 0;
    md4_result(&p->ctx, out);
}
