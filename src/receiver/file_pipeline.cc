// The receiving thread only copies each piece into the current chunk; a full
// chunk gets a sequence number and both helpers take chunks in that order,
// the digest helper feeding the whole-file checksum and the writer writing
// (plainly or sparsely) at the file's end. A chunk is reused once both are
// done with it, so at most FILE_PIPELINE_CHUNKS chunks are ever held and the
// receiving thread waits only when the disk or the checksum falls that far
// behind. The helpers start with the first large file; small files (one
// chunk or less) are finished on the caller's thread, which costs less than
// waking two threads for a few kilobytes.
//
// finish() is the only place the result is read, after both helpers have
// caught up, so the checksum it returns covers exactly the bytes added and
// a write failure anywhere in the file is reported for that file.
#include "receiver/file_pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "protocol/checksum.h"
#include "receiver/placement.h"

namespace {

// n bytes at the file's end (*offset: where that is, for sparse writes).
bool write_out(int fd, bool sparse, std::span<const char> bytes, int64_t* offset) {
    if (sparse) return write_sparse(fd, bytes, offset);
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done == 0) errno = ENOSPC;
            return false;
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

}  // namespace

file_pipeline::file_pipeline(size_t chunk_size, int chunks)
    : chunk_size_(std::max<size_t>(chunk_size, 1)),
      ring_(static_cast<size_t>(std::max(chunks, 1))),
      producer_(std::this_thread::get_id()) {
    // Left uninitialised: a session of small files never touches most of it.
    for (chunk& c : ring_) c.data = std::make_unique_for_overwrite<char[]>(chunk_size_);
}

file_pipeline::~file_pipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    helpers_.reset();
}

void file_pipeline::begin(int fd, bool sparse, int32_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The previous file's finish() left both helpers idle.
    fd_ = fd;
    sparse_ = sparse;
    offset_ = 0;
    write_failed_ = false;
    write_errno_ = 0;
    file_first_ = handed_;
    digest_.begin(seed);
}

void file_pipeline::add(std::span<const char> bytes) {
    while (!bytes.empty()) {
        chunk& c = ring_[handed_ % ring_.size()];
        const size_t take = std::min(bytes.size(), chunk_size_ - c.fill);
        memcpy(c.data.get() + c.fill, bytes.data(), take);
        c.fill += take;
        bytes = bytes.subspan(take);
        if (c.fill == chunk_size_) hand_off();
    }
}

bool file_pipeline::finish(char* digest, int* error) {
    chunk& last = ring_[handed_ % ring_.size()];
    std::unique_lock<std::mutex> lock(mutex_);
    if (handed_ == file_first_ && last.fill > 0) {
        // Nothing of this file went to the helpers: they are idle.
        digest_.add({last.data.get(), last.fill});
        write_here(last);
        last.fill = 0;
    } else if (last.fill > 0) {
        lock.unlock();
        hand_off();
        lock.lock();
    }
    room_.wait(lock, [&] { return digested_ == handed_ && written_ == handed_; });
    if (!write_failed_ && sparse_ && fd_ >= 0 && !finish_sparse(fd_, offset_)) {
        write_failed_ = true;
        write_errno_ = errno;
    }
    digest_.finish(digest);
    *error = write_errno_;
    return !write_failed_;
}

void file_pipeline::drain_writes(int ms) {
    // The exit path may run on a thread that holds the lock already (a
    // signal arriving inside finish): take it only if it comes free in time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    while (!lock.owns_lock()) {
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.try_lock();
    }
    if (!room_.wait_until(lock, until, [&] { return written_ == handed_; })) return;
    // The chunk being filled is the producer's own: only its thread may
    // write it, now that the writer is idle.
    if (std::this_thread::get_id() == producer_) {
        chunk& last = ring_[handed_ % ring_.size()];
        write_here(last);
        last.fill = 0;
    }
}

void file_pipeline::hand_off() {
    if (!helpers_started_ && !helpers_unavailable_) start_helpers();
    std::unique_lock<std::mutex> lock(mutex_);
    chunk& c = ring_[handed_ % ring_.size()];
    if (helpers_unavailable_) {
        // No threads to be had: the same work, in order, on this one.
        digest_.add({c.data.get(), c.fill});
        write_here(c);
        c.fill = 0;
        return;
    }
    ++handed_;
    work_.notify_all();
    // The next chunk is free once both helpers are past its previous use.
    room_.wait(lock, [&] { return handed_ - std::min(digested_, written_) < ring_.size(); });
    ring_[handed_ % ring_.size()].fill = 0;
}

void file_pipeline::start_helpers() {
    helpers_.emplace(2);
    if (helpers_->size() < 2) {
        // Without both helpers everything stays on the caller's thread.
        helpers_.reset();
        helpers_unavailable_ = true;
        return;
    }
    helpers_->post([this] { digest_loop(); });
    helpers_->post([this] { write_loop(); });
    helpers_started_ = true;
}

void file_pipeline::digest_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || digested_ < handed_; });
        if (digested_ == handed_) return;
        const chunk& c = ring_[digested_ % ring_.size()];
        lock.unlock();
        digest_.add({c.data.get(), c.fill});
        lock.lock();
        ++digested_;
        room_.notify_all();
    }
}

void file_pipeline::write_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || written_ < handed_; });
        if (written_ == handed_) return;
        const chunk& c = ring_[written_ % ring_.size()];
        const int fd = write_failed_ ? -1 : fd_;
        const bool sparse = sparse_;
        int64_t offset = offset_;
        lock.unlock();
        bool ok = fd < 0 || write_out(fd, sparse, {c.data.get(), c.fill}, &offset);
        const int err = ok ? 0 : errno;
        lock.lock();
        offset_ = offset;
        if (!ok && !write_failed_) {
            write_failed_ = true;
            write_errno_ = err;
        }
        ++written_;
        room_.notify_all();
    }
}

void file_pipeline::write_here(const chunk& c) {
    if (fd_ < 0 || write_failed_) return;
    if (!write_out(fd_, sparse_, {c.data.get(), c.fill}, &offset_)) {
        write_failed_ = true;
        write_errno_ = errno;
    }
}
