#include "filelist/walk_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/settings.h"
#include "base/util.h"
#include "filelist/flist.h"

namespace {

unsigned helpers_for_machine() {
#ifdef _WIN32
    // The Windows walk keeps to one thread: its status calls go by whole
    // path through the wide-character layer, untried from several threads.
    return 0;
#else
    // The walk's own thread and the peer's want a core each on a small
    // machine; from three cores on the rest may look ahead.
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores < 3) return 0;
    return std::min(walk_ahead::MAX_HELPERS, cores - 1);
#endif
}

}  // namespace

walk_ahead::walk_ahead(int helpers)
    : wanted_(helpers < 0 ? helpers_for_machine() : static_cast<unsigned>(helpers)) {}

walk_ahead::~walk_ahead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void walk_ahead::help() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        batch* b = current_;
        const uint64_t seen = generation_;
        size_t chunk;
        if (b && b->claim(&chunk)) {
            ++b->users_;
            lock.unlock();
            // Go on in this batch while it is the one served.
            do {
                b->look_at_chunk(chunk);
                b->mark_done(chunk);
            } while (generation_ == seen && b->claim(&chunk));
            lock.lock();
            if (--b->users_ == 0) done_.notify_all();
            continue;
        }
        work_.wait(lock, [&] { return stop_ || generation_ != seen; });
    }
}

walk_ahead::batch::batch(walk_ahead* ahead, int dir_fd, const std::string& prefix,
                         const std::vector<std::string>& names)
    : ahead_(ahead),
      dir_fd_(dir_fd),
      prefix_(prefix),
      names_(names),
      helped_(ahead && ahead->wanted_ > 0 && names.size() >= HELPED_FROM) {
    if (!helped_) return;
    looks_.resize(names.size());
    chunks_ = (names.size() + CHUNK - 1) / CHUNK;
    done_ = std::make_unique<std::atomic<bool>[]>(chunks_);
    for (size_t c = 0; c < chunks_; ++c) done_[c] = false;
    {
        std::lock_guard<std::mutex> lock(ahead_->mutex_);
        outer_ = ahead_->current_;
        ahead_->current_ = this;
        ++ahead_->generation_;
    }
    if (ahead_->threads_.empty()) {
        // Without threads the walk takes every chunk itself.
        try {
            for (unsigned i = 0; i < ahead_->wanted_; ++i)
                ahead_->threads_.emplace_back([a = ahead_] { a->help(); });
        } catch (const std::system_error&) {
        }
    }
    ahead_->work_.notify_all();
}

walk_ahead::batch::~batch() {
    if (!helped_) return;
    std::unique_lock<std::mutex> lock(ahead_->mutex_);
    next_chunk_ = chunks_;  // nothing more is taken
    ahead_->current_ = outer_;
    ++ahead_->generation_;
    ahead_->work_.notify_all();
    ahead_->done_.wait(lock, [&] { return users_ == 0; });
}

bool walk_ahead::batch::claim(size_t* chunk) {
    if (next_chunk_.load(std::memory_order_relaxed) >= chunks_) return false;
    *chunk = next_chunk_.fetch_add(1);
    return *chunk < chunks_;
}

void walk_ahead::batch::mark_done(size_t chunk) {
    done_[chunk].store(true);
    // Paired with the walk's store to waiting_ before it looks at done_
    // again under the lock: one of the two sees the other's store.
    if (waiting_.load()) {
        std::lock_guard<std::mutex> lock(ahead_->mutex_);
        ahead_->done_.notify_all();
    }
}

const walk_ahead::look* walk_ahead::batch::at(size_t i) {
    if (!helped_ || i >= names_.size()) return nullptr;
    const size_t needed = i / CHUNK;
    while (!done_[needed].load(std::memory_order_acquire)) {
        size_t chunk;
        if (claim(&chunk)) {
            look_at_chunk(chunk);
            done_[chunk].store(true, std::memory_order_release);
            continue;
        }
        std::unique_lock<std::mutex> lock(ahead_->mutex_);
        waiting_ = true;
        ahead_->done_.wait(lock, [&] { return done_[needed].load(); });
        waiting_ = false;
    }
    return &looks_[i];
}

void walk_ahead::batch::look_at_chunk(size_t chunk) {
    const size_t end = std::min(names_.size(), (chunk + 1) * CHUNK);
    std::string path;
    for (size_t i = chunk * CHUNK; i < end; ++i) {
        look& l = looks_[i];
        const std::string& name = names_[i];
        // The walk skips such a name before it asks.
        if (prefix_.size() + name.size() > static_cast<size_t>(MAX_PATH_CHARS)) {
            l.rc = -1;
            l.err = ENAMETOOLONG;
            continue;
        }
#ifndef _WIN32
        // Relative to the open directory: one name to resolve, not the
        // whole path. A link under -l needs its target and the tree's
        // rules, which go by path.
        if (dir_fd_ >= 0) {
            l.rc = fstatat(dir_fd_, name.c_str(), &l.st, settings.links ? AT_SYMLINK_NOFOLLOW : 0);
            l.err = l.rc == 0 ? 0 : errno;
            if (l.rc != 0 || !settings.links || !S_ISLNK(l.st.st_mode)) continue;
        }
#endif
        // The name exactly as the walk will make it (a link's depth below
        // the top counts its components).
        path.assign(prefix_).append(name);
        clean_path(path.data());
        path.resize(strlen(path.c_str()));
        errno = 0;
        l.rc = status_for_list(path.c_str(), &l.st, &l.target);
        l.err = l.rc == 0 ? 0 : errno;
    }
}
