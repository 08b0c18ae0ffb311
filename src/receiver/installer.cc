// The queue is bounded by bytes and by directories, so memory and
// descriptors stay few whatever the tree: the files of one directory share
// one copy of its descriptor, closed when the last of them is in place, and
// the receiver blocks in submit when the helpers fall behind. Every file is
// still written under a fresh temporary name and renamed only when complete,
// so a target never holds a half-written file. Helpers start with the
// process's signals blocked: the interrupt handler runs on the main thread,
// and it lets queued files (already verified) reach their place before the
// process ends.
#include "receiver/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <system_error>

#include "base/log.h"
#include "receiver/placement.h"
#include "receiver/session.h"

namespace {

// The installer of the session being received, for the exit path.
std::mutex active_mutex;
installer* active = nullptr;
// Set on the helpers: one of them ending the process cannot wait for itself.
thread_local bool on_helper = false;

bool write_all(int fd, std::span<const char> bytes) {
    const char* data = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t done = write(fd, data, std::min<size_t>(n, 1 << 20));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done == 0) errno = ENOSPC;
            return false;
        }
        data += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

}  // namespace

installer::installer(peer_session& session, int threads)
    : s_(session), threads_(threads < 1 ? 1 : threads) {
    std::lock_guard<std::mutex> lock(active_mutex);
    active = this;
}

installer::~installer() {
    {
        std::lock_guard<std::mutex> lock(active_mutex);
        if (active == this) active = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    helpers_.reset();
}

bool installer::submit(int dir, std::string leaf, const std::string& name, const file_entry& entry,
                       std::vector<char> data) {
    if (!helpers_) {
        // The pool's workers leave the signals to the session's thread.
        helpers_.emplace(static_cast<unsigned>(threads_));
        for (unsigned i = 0; i < helpers_->size(); ++i) helpers_->post([this] { run(); });
        if (helpers_->size() == 0) {
            helpers_.reset();
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no helper thread for finishing small files");
        }
    }
    const size_t bytes = data.size();
    // The name up to its leaf names the directory (the walker reached it by
    // that path), which is all the helpers need to keep apart.
    const size_t cut = name.size() >= leaf.size() ? name.size() - leaf.size() : 0;
    const std::string_view dir_key = std::string_view(name).substr(0, cut);
    std::unique_lock<std::mutex> lock(mutex_);
    // One file larger than the bound still goes, alone.
    done_.wait(lock, [&] { return queued_ == 0 || queued_bytes_ + bytes <= INSTALL_QUEUE_BYTES; });
    auto held = std::find_if(dirs_.begin(), dirs_.end(),
                             [&](const held_dir& d) { return d.key == dir_key; });
    if (held == dirs_.end()) {
        // Only this thread adds directories or jobs: the room it waited for stays.
        done_.wait(lock, [&] { return dirs_.size() < INSTALL_DIRS; });
        lock.unlock();
        unique_fd copy(open_when_free([dir] { return fcntl(dir, F_DUPFD_CLOEXEC, 0); }));
        if (!copy.valid()) return false;
        lock.lock();
        held = dirs_.insert(dirs_.end(), held_dir{std::string(dir_key), std::move(copy), {}});
    }
    ++held->jobs;
    held->waiting.push_back(job{std::move(leaf), name, &entry, std::move(data)});
    if (!held->busy && held->waiting.size() == 1) ready_.push_back(held);
    ++queued_;
    queued_bytes_ += bytes;
    lock.unlock();
    work_.notify_one();
    return true;
}

void installer::wait_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return queued_ == 0 && busy_ == 0; });
}

bool installer::drain(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::milliseconds(ms),
                          [&] { return queued_ == 0 && busy_ == 0; });
}

// Files of one directory are finished one at a time, in order: creating and
// renaming take the directory's lock, and helpers spinning on it would cost
// more than they save. Files in other directories go ahead meanwhile.
void installer::run() {
    on_helper = true;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        work_.wait(lock, [&] { return !ready_.empty() || (stop_ && queued_ == 0); });
        if (ready_.empty()) {
            // Stopping, and nothing left: the others may wait for files
            // that were in this one's directory.
            work_.notify_all();
            return;
        }
        const dir_ref dir = ready_.front();
        ready_.pop_front();
        job j = std::move(dir->waiting.front());
        dir->waiting.pop_front();
        --queued_;
        queued_bytes_ -= j.data.size();
        ++busy_;
        dir->busy = true;
        // Wake one more helper only when there is work it could take: each
        // one woken for nothing costs a futex round.
        const bool more = !ready_.empty();
        lock.unlock();
        if (more) work_.notify_one();
        done_.notify_all();  // room for the receiver
        finish(j, dir->fd.get());
        j = job{};
        lock.lock();
        dir->busy = false;
        if (!dir->waiting.empty()) ready_.push_back(dir);
        if (--dir->jobs == 0) {
            dirs_.erase(dir);    // its last file is in place: the copy is closed
            done_.notify_all();  // room for another directory
        }
        --busy_;
        if (queued_ == 0 && busy_ == 0) done_.notify_all();
    }
}

void installer::finish(job& j, int dir) {
    const std::string& name = j.name;
    std::string temp_name;
    // Once the destination is full every later file would fail the same
    // way: the receiver ends the session, nothing more is tried.
    if (session_stopped_by_write_error()) {
        ++s_.failures;
        return;
    }
    unique_fd temp = create_temp_file(dir, j.leaf, &temp_name);
    if (!temp.valid()) {
        report_write_error(errno, "cannot create a temporary file for", name);
        ++s_.failures;
        return;
    }
    if (!write_all(temp.get(), j.data)) {
        const int err = errno;
        unlinkat(dir, temp_name.c_str(), 0);
        report_write_error(err, "write failed on", name);
        ++s_.failures;
        return;
    }
    install_file(s_, dir, j.leaf, temp.get(), temp_name, *j.entry, nullptr, name);
}

void drain_pending_installs(int ms) {
    if (on_helper) return;
    std::lock_guard<std::mutex> lock(active_mutex);
    if (active) active->drain(ms);
}
