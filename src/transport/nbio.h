// The pipe pump layer: makes a blocking pipe descriptor look non-blocking
// with timed waits. Each registered direction gets one pump thread that does
// the blocking read or write and trades bytes with the main thread through a
// ring buffer; waiters sleep on private semaphores that the other side
// releases when the ring changes.
//
// Threads and locks. Only the main thread calls the functions below; the
// registry is touched by the main thread alone and has no lock. Each ring has
// its own mutex (`lock`); no path ever holds two.
//   Fixed after nbio_register returns (read without the lock): nbio_entry::fd,
//   read_ring, write_ring, next; nbio_ring::size, buffer, thread, read_limit.
//   Guarded by the ring's `lock`: put_pos, take_pos, free_count,
//   data_waiters, space_waiters, own_waiter's list membership, ended,
//   end_errno.
//   Ring bytes: the producer writes only free bytes and the consumer reads
//   only held bytes, outside the lock; positions move only afterwards.
#pragma once

#include <span>

#include "transport/buffer_sizes.h"

struct platform_thread;
class platform_semaphore;
class platform_mutex;

// Ring sizes: transport/buffer_sizes.h.

// One waiter: a private semaphore (count 0, maximum 1) on a ring's list.
struct nbio_waiter {
    platform_semaphore* semaphore = nullptr;
    nbio_waiter* next = nullptr;
};

// One served direction of a descriptor.
struct nbio_ring {
    platform_thread* thread = nullptr;     // the pump thread (reader or writer)
    platform_mutex* lock = nullptr;        // guards the fields below
    int size = 0;                          // capacity in bytes
    char* buffer = nullptr;                // size bytes
    int put_pos = 0;                       // producer's next byte, 0 <= put_pos < size
    int take_pos = 0;                      // consumer's next byte, 0 <= take_pos < size
    int free_count = 0;                    // free bytes; held = size - free_count
    nbio_waiter* data_waiters = nullptr;   // waiting for bytes to take
    nbio_waiter* space_waiters = nullptr;  // waiting for free space
    nbio_waiter own_waiter;                // the pump thread's wait record
    int read_limit = 0;  // largest read of the reader thread; 0: all contiguous free space
    // The pump thread has ended: at end of input (end_errno 0) or on a read
    // or write error (end_errno is its error number). Waits then answer at
    // once instead of timing out without end.
    bool ended = false;
    int end_errno = 0;
};

// One registered descriptor.
struct nbio_entry {
    int fd = -1;
    nbio_ring* read_ring = nullptr;   // present when a read size was given
    nbio_ring* write_ring = nullptr;  // present when a write size was given
    nbio_entry* next = nullptr;       // registry link, newest first
};

// Registers fd with a read ring of read_size and a write ring of write_size
// bytes (0: that direction unserved) and starts their pump threads. 0, or -1
// when fd is already registered or memory, a mutex or a thread is lacking.
// read_limit caps every read of the reader thread at that many bytes
// (NBIO_SMALL_READ_LIMIT: one-byte reads); 0, the default, lets it take
// whatever is available up to the contiguous free space.
int nbio_register(int fd, int read_size, int write_size, int read_limit = 0);
// Copies held bytes (only up to the ring's end) without waiting; the count,
// 0 when none are held, -1 (errno EBADF) without a read ring.
int nbio_read(int fd, std::span<char> buffer);
// Accepts bytes into free space (only up to the ring's end) without waiting;
// the count, 0 when full, -1 without a write ring (EBADF) or once the writer
// thread has ended (errno of its failed write).
int nbio_write(int fd, std::span<const char> bytes);
// Bytes held (> 0); 0 when nothing is held and the input has ended; -2 when
// ms milliseconds passed without input; -1 without a read ring (EBADF), when
// no semaphore can be made, or when the reader ended on a read error with
// nothing held (errno of that error).
int nbio_wait_readable(int fd, int ms);
// Free bytes (> 0); 0 when woken without free space; -2 on the time limit;
// -1 without a write ring (EBADF), when no semaphore can be made, or once the
// writer thread has ended (errno of its failed write).
int nbio_wait_writable(int fd, int ms);
// Stops the pump threads, closes fd and forgets it. 0, or -1 when fd is not
// registered or a pump thread cannot be stopped.
int nbio_close(int fd);
