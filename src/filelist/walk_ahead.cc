#include "filelist/walk_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/posix_win32.h"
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

walk_ahead::walk_ahead(const list_options& options)
    : options_(options),
      wanted_(options.walk_helpers < 0 ? helpers_for_machine()
                                       : static_cast<unsigned>(options.walk_helpers)) {}

walk_ahead::~walk_ahead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        ++signals_;
    }
    work_.notify_all();
    threads_.reset();
}

void walk_ahead::help() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (!read_queue_.empty()) {
            batch::dir_read* r = read_queue_.front();
            read_queue_.pop_front();
            r->now = batch::dir_read::state::reading;
            ++r->owner->users_;
            lock.unlock();
            r->owner->read(*r);
            lock.lock();
            r->now = r->dir ? batch::dir_read::state::ready : batch::dir_read::state::failed;
            --r->owner->users_;
            done_.notify_all();  // the walk may wait for this read, or for the batch's end
            continue;
        }
        batch* b = current_;
        const uint64_t seen = generation_;
        const uint64_t signalled = signals_;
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
        // The next batch mostly comes within a few microseconds: waiting
        // for it awake spares the walk a wakeup of every helper at each
        // directory, and the first chunks of each batch done by the walk.
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + IDLE_AWAKE;
        while (signals_.load(std::memory_order_acquire) == signalled &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        lock.lock();
        work_.wait(lock, [&] { return stop_ || signals_ != signalled; });
    }
}

bool walk_ahead::take_read(const std::string& path, DIR** dir, std::vector<std::string>* names,
                           bool* ended) {
    std::unique_lock<std::mutex> lock(mutex_);
    batch* b = current_;
    if (!b) return false;
    for (auto r = b->reads_.begin(); r != b->reads_.end(); ++r) {
        if (r->path != path) continue;
        done_.wait(lock, [&] { return r->now != batch::dir_read::state::reading; });
        const bool ready = r->now == batch::dir_read::state::ready;
        if (ready) {
            *dir = r->dir;
            r->dir = nullptr;
            *names = std::move(r->names);
            *ended = r->ended;
        }
        b->drop(r);
        return ready;
    }
    return false;
}

walk_ahead::batch::batch(walk_ahead* ahead, int dir_fd, const std::string& prefix,
                         const std::vector<std::string>& names, int top_depth)
    : ahead_(ahead),
      dir_fd_(dir_fd),
      prefix_(prefix),
      names_(names),
      top_depth_(top_depth),
      helped_(ahead && ahead->wanted_ > 0 && names.size() >= HELPED_FROM),
      reads_wanted_(helped_ && dir_fd >= 0 && ahead->options_.recursive) {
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
        ++ahead_->signals_;
    }
    if (!ahead_->threads_) {
        // Without threads the walk takes every chunk itself.
        ahead_->threads_.emplace(ahead_->wanted_);
        for (unsigned i = 0; i < ahead_->threads_->size(); ++i)
            ahead_->threads_->post([a = ahead_] { a->help(); });
    }
    ahead_->work_.notify_all();
}

walk_ahead::batch::~batch() {
    if (!helped_) return;
    std::unique_lock<std::mutex> lock(ahead_->mutex_);
    next_chunk_ = chunks_;  // nothing more is taken
    ahead_->current_ = outer_;
    ++ahead_->generation_;
    ++ahead_->signals_;
    ahead_->work_.notify_all();
    ahead_->done_.wait(lock, [&] { return users_ == 0; });
    while (!reads_.empty()) drop(reads_.begin());
}

void walk_ahead::batch::drop(std::list<dir_read>::iterator r) {
    if (r->now == dir_read::state::waiting) {
        auto& queue = ahead_->read_queue_;
        queue.erase(std::remove(queue.begin(), queue.end(), &*r), queue.end());
    }
    if (r->dir) closedir(r->dir);
    reads_.erase(r);
    --ahead_->reads_held_;
}

void walk_ahead::batch::plan_reads(size_t i) {
    // Reads the walk has passed by (a directory it left out) go.
    while (!reads_.empty() && reads_.front().index < i &&
           reads_.front().now != dir_read::state::reading)
        drop(reads_.begin());
    size_t planned = 0;
    for (const dir_read& r : reads_)
        if (r.index >= i) ++planned;
    bool asked = false;
    for (size_t j = std::max(read_scan_, i + 1);
         planned < READ_AHEAD && ahead_->reads_held_ < READS_HELD && j < names_.size() &&
         j < i + READ_SPAN;
         ++j) {
        if (!done_[j / CHUNK].load(std::memory_order_acquire)) break;
        read_scan_ = j + 1;
        const look& l = looks_[j];
        if (l.rc != 0 || !S_ISDIR(l.st.st_mode)) continue;
        dir_read& r = reads_.emplace_back();
        r.owner = this;
        r.index = j;
        r.name = names_[j];
        r.path.assign(prefix_).append(names_[j]);
        clean_path(r.path.data());
        r.path.resize(strlen(r.path.c_str()));
        ahead_->read_queue_.push_back(&r);
        ++ahead_->reads_held_;
        ++planned;
        asked = true;
    }
    if (asked) {
        ++ahead_->signals_;
        ahead_->work_.notify_all();
    }
}

void walk_ahead::batch::read(dir_read& r) const {
#ifndef _WIN32
    // As opendir(path) would open it, from the directory it is in.
    const int fd = openat(dir_fd_, r.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    while (r.names.size() < WINDOW) {
        errno = 0;
        const struct dirent* de = readdir(d);
        if (!de) {
            // A failed read is left to the walk, which reports it.
            if (errno != 0) {
                closedir(d);
                r.names.clear();
                return;
            }
            r.ended = true;
            break;
        }
        const char* name = dirent_name(de);
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) r.names.emplace_back(name);
    }
    r.dir = d;
#else
    (void)r;
#endif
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
    // Reads are planned now and then, and before every directory the walk
    // is about to enter.
    const look& l = looks_[i];
    if (reads_wanted_ && (i % CHUNK == 0 || (l.rc == 0 && S_ISDIR(l.st.st_mode)))) {
        std::lock_guard<std::mutex> lock(ahead_->mutex_);
        plan_reads(i);
    }
    return &l;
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
            const bool links = ahead_->options_.links;
            l.rc = fstatat(dir_fd_, name.c_str(), &l.st, links ? AT_SYMLINK_NOFOLLOW : 0);
            l.err = l.rc == 0 ? 0 : errno;
            if (l.rc != 0 || !links || !S_ISLNK(l.st.st_mode)) continue;
        }
#endif
        // The name exactly as the walk will make it (a link's depth below
        // the top counts its components).
        path.assign(prefix_).append(name);
        clean_path(path.data());
        path.resize(strlen(path.c_str()));
        errno = 0;
        l.rc = status_for_list(path.c_str(), &l.st, &l.target, ahead_->options_, top_depth_);
        l.err = l.rc == 0 ? 0 : errno;
    }
}
