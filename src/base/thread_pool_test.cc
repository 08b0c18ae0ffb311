#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Counts how often each index ran.
struct index_counts {
    explicit index_counts(unsigned n) : hits(new std::atomic<int>[n]), count(n) {
        for (unsigned i = 0; i < n; ++i) hits[i] = 0;
    }
    void hit(unsigned i) {
        ASSERT_LT(i, count);
        hits[i].fetch_add(1);
    }
    // The indexes that did not run exactly once.
    std::vector<unsigned> wrong() const {
        std::vector<unsigned> out;
        for (unsigned i = 0; i < count; ++i)
            if (hits[i].load() != 1) out.push_back(i);
        return out;
    }
    std::unique_ptr<std::atomic<int>[]> hits;
    unsigned count;
};

// A gate that calls wait at until it is opened, or for ten seconds at most
// (a test that waits longer fails instead of hanging).
class gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(thread_pool_test, every_index_runs_exactly_once) {
    struct {
        unsigned threads, count;
    } cases[] = {{0, 5}, {1, 1}, {1, 100}, {2, 0}, {4, 3}, {4, 1000}, {8, 8}, {3, 100000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " calls");
        thread_pool pool(c.threads);
        EXPECT_EQ(pool.size(), c.threads);
        index_counts counts(c.count);
        pool.run(c.count, [&](unsigned i) { counts.hit(i); });
        EXPECT_EQ(counts.wrong(), std::vector<unsigned>{});
        // The same pool again: no index of the first run is left over.
        index_counts again(c.count);
        pool.run(c.count, [&](unsigned i) { again.hit(i); });
        EXPECT_EQ(again.wrong(), std::vector<unsigned>{});
    }
}

TEST(thread_pool_test, run_uses_the_workers_and_the_caller_at_once) {
    // Every call waits until all four have started: the run finishes only
    // if the three workers and the caller each hold one call at once.
    thread_pool pool(3);
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    std::set<std::thread::id> ids;
    bool all_met = true;
    pool.run(4, [&](unsigned) {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        ids.insert(std::this_thread::get_id());
        cv.notify_all();
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 4; }))
            all_met = false;
    });
    EXPECT_TRUE(all_met);
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
}

TEST(thread_pool_test, an_exception_is_thrown_again_after_every_started_call_returned) {
    for (unsigned threads : {0u, 1u, 4u}) {
        SCOPED_TRACE(threads);
        thread_pool pool(threads);
        std::atomic<int> running{0};
        std::atomic<int> seen_after{0};
        index_counts counts(1000);
        try {
            pool.run(1000, [&](unsigned i) {
                running.fetch_add(1);
                counts.hit(i);
                if (i == 7) {
                    running.fetch_sub(1);
                    throw std::runtime_error("call 7 failed");
                }
                std::this_thread::yield();
                running.fetch_sub(1);
            });
            ADD_FAILURE() << "run() returned normally";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "call 7 failed");
            seen_after = running.load();
        }
        EXPECT_EQ(seen_after.load(), 0);  // no call still running when run() threw
        for (unsigned i = 0; i < 1000; ++i) ASSERT_LE(counts.hits[i].load(), 1) << i;
        EXPECT_EQ(counts.hits[7].load(), 1);
        // The pool is still whole.
        index_counts next(500);
        pool.run(500, [&](unsigned i) { next.hit(i); });
        EXPECT_EQ(next.wrong(), std::vector<unsigned>{});
    }
}

TEST(thread_pool_test, busy_workers_leave_a_run_to_its_caller) {
    // The pool's only worker is held by a posted loop: a run must still
    // finish, on its caller alone. Should it wait for the worker instead,
    // the worker is let go after ten seconds, so that the test fails
    // rather than hangs.
    auto pool = std::make_unique<thread_pool>(1);
    gate release;
    gate entered;
    std::atomic<bool> waited{false};
    ASSERT_TRUE(pool->post([&] {
        entered.open();
        waited = release.wait();
    }));
    ASSERT_TRUE(entered.wait());
    index_counts counts(50);
    std::set<std::thread::id> ids;
    std::mutex mutex;
    gate finished;
    std::thread::id caller_id;
    std::thread caller([&] {
        caller_id = std::this_thread::get_id();
        pool->run(50, [&](unsigned i) {
            counts.hit(i);
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
        });
        finished.open();
    });
    const bool finished_while_busy = finished.wait();
    release.open();
    caller.join();
    EXPECT_TRUE(finished_while_busy);
    EXPECT_EQ(counts.wrong(), std::vector<unsigned>{});
    EXPECT_EQ(ids, std::set<std::thread::id>{caller_id});
    // The worker, free again, serves the next run's late helper or not;
    // either way each index once.
    index_counts after(50);
    pool->run(50, [&](unsigned i) { after.hit(i); });
    EXPECT_EQ(after.wrong(), std::vector<unsigned>{});
    pool.reset();
    EXPECT_TRUE(waited.load());
}

TEST(thread_pool_test, a_run_inside_a_call_of_the_same_pool_finishes) {
    for (unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        thread_pool pool(threads);
        index_counts outer(6);
        index_counts inner(6 * 40);
        pool.run(6, [&](unsigned i) {
            outer.hit(i);
            pool.run(40, [&](unsigned j) { inner.hit(i * 40 + j); });
        });
        EXPECT_EQ(outer.wrong(), std::vector<unsigned>{});
        EXPECT_EQ(inner.wrong(), std::vector<unsigned>{});
    }
}

TEST(thread_pool_test, runs_from_several_threads_at_once_keep_apart) {
    thread_pool pool(3);
    constexpr unsigned callers = 4, calls = 2000;
    std::vector<std::unique_ptr<index_counts>> counts;
    for (unsigned c = 0; c < callers; ++c) counts.push_back(std::make_unique<index_counts>(calls));
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            for (int round = 0; round < 5; ++round) {
                index_counts mine(calls);
                pool.run(calls, [&](unsigned i) { mine.hit(i); });
                if (mine.wrong().empty()) counts[c]->hit(static_cast<unsigned>(round));
            }
        });
    for (std::thread& t : threads) t.join();
    for (unsigned c = 0; c < callers; ++c)
        for (unsigned round = 0; round < 5; ++round)
            EXPECT_EQ(counts[c]->hits[round].load(), 1) << "caller " << c << " round " << round;
}

TEST(thread_pool_test, destruction_runs_what_is_queued_and_joins) {
    for (unsigned threads : {0u, 1u, 3u}) {
        SCOPED_TRACE(threads);
        std::atomic<int> done{0};
        auto alive = std::make_shared<int>(0);
        {
            thread_pool pool(threads);
            for (int i = 0; i < 20; ++i)
                EXPECT_EQ(pool.post([&done, alive] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    done.fetch_add(1);
                }),
                          threads > 0);
        }
        // Every task taken ran and is gone, with what it held, once the
        // pool is; a pool without workers took none.
        EXPECT_EQ(done.load(), threads > 0 ? 20 : 0);
        EXPECT_EQ(alive.use_count(), 1);
    }
}

TEST(thread_pool_test, a_pool_without_workers_refuses_a_posted_task) {
    thread_pool pool(0);
    EXPECT_EQ(pool.size(), 0u);
    bool ran = false;
    EXPECT_FALSE(pool.post([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

}  // namespace
