// A small pool of worker threads that its owner makes for a piece of work
// and drops when done; there is no instance shared by the whole process.
//
// Two ways to use it:
// - run(count, call): fork-join. call(0) .. call(count - 1) each run once,
//   on the workers and on the calling thread, which takes indexes too and
//   returns only when every call it started has returned. The first
//   exception a call throws is thrown again from run() once all have
//   returned; the indexes not yet taken by then are skipped.
// - post(task): a task for one worker, for work that keeps a worker busy
//   on its own loop (a look-ahead helper waiting for its owner's batches).
//   The task must not throw (as on a std::thread, the program ends). The
//   owner tells such loops to stop by its own means; the pool's destructor
//   waits for every task posted to return.
//
// Threads: run() and post() may be called from any thread, also at once
// and from inside a call or task of the same pool. A run() never waits for
// a worker to come free: the calling thread takes every index that no free
// worker takes, so a pool whose workers are all busy (on posted loops, or
// on the outer run whose call makes this one) still finishes it. The
// destructor must not be called from one of the pool's own threads; it
// runs what is still queued, then joins every worker.
// Workers start with the program's signals (SIGINT, SIGTERM, SIGHUP, SIGUSR1,
// SIGUSR2, SIGALRM) blocked, so their handlers run on the owner's threads.
//
// A worker the system cannot start leaves the pool smaller; a pool of no
// workers runs every call of run() on the caller, and post() refuses its
// task (a loop run in its place would never give the caller back).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class thread_pool {
  public:
    // Starts up to threads workers (0 is allowed).
    explicit thread_pool(unsigned threads);
    ~thread_pool();
    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    // The workers that started.
    unsigned size() const { return static_cast<unsigned>(workers_.size()); }

    void run(unsigned count, const std::function<void(unsigned)>& call);
    // False, the task dropped unrun, when the pool has no worker.
    bool post(std::function<void()> task);

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;             // a task was queued, or stop
    std::deque<std::function<void()>> queue_;  // under the lock
    bool stop_ = false;                        // under the lock
    std::vector<std::thread> workers_;         // fixed once the constructor returns
};
