#include "base/thread_pool.h"

#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace {

// One run(). The indexes are taken with one counter. A helper queued for
// it joins only while the run is open; the caller closes it once it has
// taken its own share and waits for the helpers inside, so a helper that a
// busy pool starts late finds the run closed and touches nothing of the
// caller's. The record is shared with the queued helpers for that reason.
struct fork_join {
    const std::function<void(unsigned)>* call;
    const unsigned count;
    std::atomic<unsigned> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable left;
    bool closed = false;       // under mutex
    unsigned inside = 0;       // helpers taking indexes, under mutex
    std::exception_ptr error;  // the first one thrown, under mutex

    fork_join(const std::function<void(unsigned)>& c, unsigned n) : call(&c), count(n) {}

    void take_indexes() {
        for (unsigned i; !failed.load(std::memory_order_relaxed) &&
                         (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            try {
                (*call)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error) error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }

    void help() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed) return;
            ++inside;
        }
        take_indexes();
        std::lock_guard<std::mutex> lock(mutex);
        if (--inside == 0 && closed) left.notify_one();
    }
};

}  // namespace

thread_pool::thread_pool(unsigned threads) {
    workers_.reserve(threads);
#ifndef _WIN32
    // The workers start with the program's signals blocked (they inherit the
    // mask), so that its handlers always run on the thread that set them up.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
#endif
    for (unsigned i = 0; i < threads; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // a smaller pool only takes longer
        }
    }
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
}

thread_pool::~thread_pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void thread_pool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopped, and nothing left to run
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
    }
}

bool thread_pool::post(std::function<void()> task) {
    if (workers_.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void thread_pool::run(unsigned count, const std::function<void(unsigned)>& call) {
    if (count == 0) return;
    auto job = std::make_shared<fork_join>(call, count);
    const unsigned helpers = std::min(size(), count - 1);
    if (helpers > 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (unsigned i = 0; i < helpers; ++i) queue_.emplace_back([job] { job->help(); });
        }
        if (helpers == 1)
            wake_.notify_one();
        else
            wake_.notify_all();
    }
    job->take_indexes();
    std::unique_lock<std::mutex> lock(job->mutex);
    job->closed = true;
    job->left.wait(lock, [&job] { return job->inside == 0; });
    // Taken out of the record, which a late helper may be the last to drop:
    // the exception is then this thread's alone.
    std::exception_ptr error = std::move(job->error);
    job->error = nullptr;
    lock.unlock();
    if (error) std::rethrow_exception(error);
}
