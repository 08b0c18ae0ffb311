// Pump threads and rings behind the pipe descriptors of the remote shell.
//
// Every operation follows one pattern: lock, read the ring state, unlock, do
// the slow part (copy, blocking read or write, semaphore wait) without the
// lock, then lock again to move a position, adjust free_count and wake the
// other side. A waiter is on its list before the lock is released and wakers
// release semaphores under the lock, so a wake that lands between a waiter's
// unlock and its wait is kept by the semaphore count and never lost.
//
// A pump thread that ends (end of input, or a read or write error) records
// that in its ring, so the main thread's waits answer at once: a stream layer
// waiting for a dead remote shell gets an error to report instead of waiting
// for space or input that can never come.
#include "transport/nbio.h"

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "transport/platform.h"

namespace {

// Every registered descriptor, newest first. Per process, as the
// descriptors it is looked up by are.
nbio_entry* registry = nullptr;

nbio_entry* find_entry(int fd) {
    for (nbio_entry* e = registry; e; e = e->next)
        if (e->fd == fd) return e;
    return nullptr;
}

// Called with the ring's lock held.
void wake_list(nbio_waiter* list) {
    for (nbio_waiter* w = list; w; w = w->next) w->semaphore->release();
}

void push_waiter(nbio_waiter** list, nbio_waiter* w) {
    w->next = *list;
    *list = w;
}

void remove_waiter(nbio_waiter** list, nbio_waiter* w) {
    for (nbio_waiter** p = list; *p; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            w->next = nullptr;
            return;
        }
    }
}

int held_bytes(const nbio_ring* r) {
    return r->size - r->free_count;
}

// Marks the ring's pump thread as ended and wakes whoever waits on it.
void end_pump(nbio_ring* r, int err, nbio_waiter* wake) {
    r->ended = true;
    r->end_errno = err;
    wake_list(wake);
}

// The pump thread's wait for the other side, without a time limit. Called
// with the lock held; returns true with it released, or false (no semaphore
// could be made) with it still held.
bool own_wait(nbio_ring* r, nbio_waiter** list) {
    r->own_waiter.semaphore = new (std::nothrow) platform_semaphore;
    if (!r->own_waiter.semaphore || !r->own_waiter.semaphore->valid()) {
        delete r->own_waiter.semaphore;
        r->own_waiter.semaphore = nullptr;
        return false;
    }
    push_waiter(list, &r->own_waiter);
    r->lock->unlock();
    r->own_waiter.semaphore->wait(-1);
    r->lock->lock();
    remove_waiter(list, &r->own_waiter);
    delete r->own_waiter.semaphore;
    r->own_waiter.semaphore = nullptr;
    r->lock->unlock();
    return true;
}

// Reads the child's output into free space: whatever one read call returns,
// up to the contiguous free space (or the ring's read limit). Stops at end of
// input: every wait that begins afterwards answers at once.
void nbio_reader(void* arg) {
    auto* entry = static_cast<nbio_entry*>(arg);
    nbio_ring* r = entry->read_ring;
    for (;;) {
        r->lock->lock();
        int put = r->put_pos;
        int n = std::min(r->free_count, r->size - put);
        r->lock->unlock();
        if (r->read_limit > 0) n = std::min(n, r->read_limit);
        ssize_t got = platform_read(entry->fd, {r->buffer + put, static_cast<size_t>(n)});
        int err = errno;
        r->lock->lock();
        if (got <= 0) {
            end_pump(r, got < 0 ? err : 0, r->data_waiters);
            r->lock->unlock();
            return;
        }
        r->put_pos = (put + static_cast<int>(got)) % r->size;
        r->free_count -= static_cast<int>(got);
        wake_list(r->data_waiters);
        if (r->free_count == 0) {
            if (!own_wait(r, &r->space_waiters)) {
                end_pump(r, ENOMEM, r->data_waiters);
                r->lock->unlock();
                return;
            }
        } else {
            r->lock->unlock();
        }
    }
}

// Writes every contiguous run of held bytes to the child in one call.
void nbio_writer(void* arg) {
    auto* entry = static_cast<nbio_entry*>(arg);
    nbio_ring* r = entry->write_ring;
    for (;;) {
        r->lock->lock();
        int take = r->take_pos;
        int n = std::min(held_bytes(r), r->size - take);
        if (n == 0) {
            if (!own_wait(r, &r->data_waiters)) {
                end_pump(r, ENOMEM, r->space_waiters);
                r->lock->unlock();
                return;
            }
            continue;
        }
        r->lock->unlock();
        ssize_t done = platform_write(entry->fd, {r->buffer + take, static_cast<size_t>(n)});
        int err = errno;
        r->lock->lock();
        if (done <= 0) {
            // A write that moves nothing would be retried without end.
            end_pump(r, done < 0 ? err : EIO, r->space_waiters);
            r->lock->unlock();
            return;
        }
        r->take_pos = (take + static_cast<int>(done)) % r->size;
        r->free_count += static_cast<int>(done);
        if (r->free_count > 0) wake_list(r->space_waiters);
        r->lock->unlock();
    }
}

// Waits until count(ring) is positive, the pump has ended, or ms passed.
// -2 on the time limit; otherwise the count under the lock (the caller
// looks at `ended` when it is 0).
int wait_for(nbio_ring* r, nbio_waiter** list, int (*count)(const nbio_ring*), int ms) {
    // Most waits of a busy transfer find bytes or room at once: answer those
    // without making a semaphore.
    r->lock->lock();
    int ready = count(r);
    bool ended = r->ended;
    r->lock->unlock();
    if (ready > 0 || ended) return ready;
    auto* sem = new (std::nothrow) platform_semaphore;
    if (!sem || !sem->valid()) {
        delete sem;
        errno = ENOMEM;
        return -1;
    }
    nbio_waiter self{sem, nullptr};
    int64_t deadline = platform_monotonic_ms() + ms;
    r->lock->lock();
    int n = count(r);
    while (n == 0 && !r->ended) {
        push_waiter(list, &self);
        r->lock->unlock();
        int64_t left = deadline - platform_monotonic_ms();
        bool woken = left > 0 && sem->wait(static_cast<int>(left));
        r->lock->lock();
        remove_waiter(list, &self);
        if (!woken) {
            // A wake may have come in just as the time ran out.
            n = count(r);
            if (n == 0 && !r->ended) n = -2;
            break;
        }
        n = count(r);
    }
    r->lock->unlock();
    delete sem;
    return n;
}

int free_bytes(const nbio_ring* r) {
    return r->free_count;
}

// 0 when the pump thread is gone (stopped now, or ended by itself before),
// -1 when it could not be stopped.
int nbio_stop_thread(platform_thread* thread) {
    return platform_thread_stop(thread);
}

void destroy_ring(nbio_ring* r) {
    if (!r) return;
    delete r->own_waiter.semaphore;
    delete r->lock;
}

}  // namespace

int nbio_register(int fd, int read_size, int write_size, int read_limit) {
    if (find_entry(fd) || read_size < 0 || write_size < 0) {
        errno = EINVAL;
        return -1;
    }
    // One block: entry, read ring, write ring, read buffer, write buffer.
    size_t total = sizeof(nbio_entry) + (read_size ? sizeof(nbio_ring) : 0) +
                   (write_size ? sizeof(nbio_ring) : 0) + static_cast<size_t>(read_size) +
                   static_cast<size_t>(write_size);
    char* block = static_cast<char*>(::operator new(total, std::nothrow));
    if (!block) return -1;
    char* place = block;
    auto* entry = new (place) nbio_entry;
    place += sizeof(nbio_entry);
    entry->fd = fd;
    if (read_size) {
        entry->read_ring = new (place) nbio_ring;
        place += sizeof(nbio_ring);
    }
    if (write_size) {
        entry->write_ring = new (place) nbio_ring;
        place += sizeof(nbio_ring);
    }
    for (auto [r, size] :
         {std::pair{entry->read_ring, read_size}, std::pair{entry->write_ring, write_size}}) {
        if (!r) continue;
        r->size = size;
        r->read_limit = read_limit > 0 ? read_limit : 0;
        r->buffer = place;
        r->free_count = size;
        place += size;
    }
    bool ok = true;
    for (nbio_ring* r : {entry->read_ring, entry->write_ring})
        if (r && ok && !(r->lock = new (std::nothrow) platform_mutex)) ok = false;
    if (ok && entry->read_ring &&
        !(entry->read_ring->thread = platform_thread_start(nbio_reader, entry)))
        ok = false;
    if (ok && entry->write_ring &&
        !(entry->write_ring->thread = platform_thread_start(nbio_writer, entry)))
        ok = false;
    if (!ok) {
        // A reader already started is stopped before anything it uses goes.
        if (entry->read_ring && entry->read_ring->thread &&
            nbio_stop_thread(entry->read_ring->thread) < 0)
            return -1;  // the running thread still owns the block: keep it
        destroy_ring(entry->read_ring);
        destroy_ring(entry->write_ring);
        ::operator delete(block);
        return -1;
    }
    entry->next = registry;
    registry = entry;
    return 0;
}

int nbio_read(int fd, std::span<char> buffer) {
    nbio_entry* e = find_entry(fd);
    if (!e || !e->read_ring) {
        errno = EBADF;
        return -1;
    }
    nbio_ring* r = e->read_ring;
    r->lock->lock();
    int take = r->take_pos;
    int n = std::min(held_bytes(r), r->size - take);
    r->lock->unlock();
    if (n > 0 && static_cast<size_t>(n) > buffer.size()) n = static_cast<int>(buffer.size());
    if (n <= 0) return 0;
    memcpy(buffer.data(), r->buffer + take, static_cast<size_t>(n));
    r->lock->lock();
    r->take_pos = (take + n) % r->size;
    r->free_count += n;
    wake_list(r->space_waiters);
    r->lock->unlock();
    return n;
}

int nbio_write(int fd, std::span<const char> bytes) {
    nbio_entry* e = find_entry(fd);
    if (!e || !e->write_ring) {
        errno = EBADF;
        return -1;
    }
    nbio_ring* r = e->write_ring;
    r->lock->lock();
    if (r->ended) {
        errno = r->end_errno;
        r->lock->unlock();
        return -1;
    }
    int put = r->put_pos;
    int n = std::min(r->free_count, r->size - put);
    r->lock->unlock();
    if (n > 0 && static_cast<size_t>(n) > bytes.size()) n = static_cast<int>(bytes.size());
    if (n <= 0) return n;
    memcpy(r->buffer + put, bytes.data(), static_cast<size_t>(n));
    r->lock->lock();
    r->put_pos = (put + n) % r->size;
    r->free_count -= n;
    wake_list(r->data_waiters);
    r->lock->unlock();
    return n;
}

int nbio_wait_readable(int fd, int ms) {
    nbio_entry* e = find_entry(fd);
    if (!e || !e->read_ring) {
        errno = EBADF;
        return -1;
    }
    nbio_ring* r = e->read_ring;
    int n = wait_for(r, &r->data_waiters, held_bytes, ms);
    if (n != 0) return n;
    // Nothing held and the reader has ended: end of input, or its error.
    r->lock->lock();
    int err = r->end_errno;
    r->lock->unlock();
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int nbio_wait_writable(int fd, int ms) {
    nbio_entry* e = find_entry(fd);
    if (!e || !e->write_ring) {
        errno = EBADF;
        return -1;
    }
    nbio_ring* r = e->write_ring;
    r->lock->lock();
    bool ended = r->ended;
    int err = r->end_errno;
    r->lock->unlock();
    if (!ended) {
        int n = wait_for(r, &r->space_waiters, free_bytes, ms);
        if (n != 0) return n;
        r->lock->lock();
        ended = r->ended;
        err = r->end_errno;
        r->lock->unlock();
        if (!ended) return 0;
    }
    errno = err;
    return -1;
}

int nbio_close(int fd) {
    nbio_entry* e = find_entry(fd);
    if (!e) {
        errno = EBADF;
        return -1;
    }
    for (nbio_ring* r : {e->read_ring, e->write_ring}) {
        if (!r || !r->thread) continue;
        if (nbio_stop_thread(r->thread) < 0) return -1;
        r->thread = nullptr;
    }
    platform_close(fd);
    for (nbio_entry** p = &registry; *p; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            break;
        }
    }
    destroy_ring(e->read_ring);
    destroy_ring(e->write_ring);
    e->~nbio_entry();
    ::operator delete(static_cast<void*>(e));
    return 0;
}
