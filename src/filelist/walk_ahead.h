// Takes the status of the names the walk reads from a directory ahead of
// it, on a few helper threads: the walk must make and send the entries one
// by one in the order the directory gives them, and finds most of them
// looked at already. On a tree of small files nearly all of a push's time
// before the peer can start is these calls.
//
// The walk reads up to WINDOW names of a directory at a time into a batch;
// the helpers take the batch in chunks, in order. A batch of an inner
// directory (the walk recursing from inside an outer batch) becomes the one
// the helpers serve until it ends, after which they go back to the outer
// one. The walk itself takes the next chunk when the one it needs is not
// done yet. The helpers only look: every message and every decision stays
// with the walk, which gets what the look gave, errno included.
//
// The helpers also read ahead the names of the next few subdirectories of
// a batch the walk is in (READ_AHEAD at most, each with its directory held
// open), which the walk takes when it enters them: reading a large
// directory costs about as much as looking at its names.
//
// Threads: the walk's thread makes and ends batches and calls at(); the
// helpers run help(). A batch's directory, prefix and names never change
// while it lives; a look is written by the one thread that took its chunk
// and read by the walk only after that chunk's done flag (release/acquire).
// Chunks are taken with one atomic counter. mutex_ guards the current
// batch, the stop flag and each batch's count of helpers inside it; the
// walk takes it only to wait for a chunk, the helpers only between
// batches and to wake a waiting walk.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_pool.h"

struct list_options;

class walk_ahead {
  public:
    // Names read from a directory into one batch at most.
    static constexpr size_t WINDOW = 4096;
    // Names per chunk a helper takes.
    static constexpr size_t CHUNK = 16;
    // Batches of fewer names are looked at by the walk alone.
    static constexpr size_t HELPED_FROM = 32;
    // At most this many helpers.
    static constexpr unsigned MAX_HELPERS = 6;
    // Subdirectories read ahead of the walk at most, per batch, among the
    // next READ_SPAN names.
    static constexpr size_t READ_AHEAD = 4;
    static constexpr size_t READ_SPAN = 256;
    // Reads held at once in all batches, each an open directory: a deep
    // tree holds no more descriptors than before but these.
    static constexpr size_t READS_HELD = 8;
    // How long a helper with nothing to do stays awake for more.
    static constexpr std::chrono::microseconds IDLE_AWAKE{200};

    // What status_for_list gave for one name.
    struct look {
        int rc = -1;
        int err = 0;
        struct stat st;
        std::string target;
    };

    // The names of one directory, read by the walk, with their looks.
    class batch {
      public:
        // dir_fd is the directory's open descriptor (-1: none, when the
        // names are looked up by prefix + name); prefix is the directory's
        // path as the walk names it, ending in '/'. Both outlive the batch.
        // top_depth is the depth of the walk's argument (status_for_list).
        batch(walk_ahead* ahead, int dir_fd, const std::string& prefix,
              const std::vector<std::string>& names, int top_depth);
        ~batch();
        batch(const batch&) = delete;
        batch& operator=(const batch&) = delete;

        // The look at names[i], taken by a helper or by the walk now; null
        // when nobody looks ahead in this batch (the walk looks itself).
        // Called for i in order.
        const look* at(size_t i);

      private:
        friend class walk_ahead;
        // A subdirectory's first window of names, read ahead.
        struct dir_read {
            enum class state : uint8_t { waiting, reading, ready, failed };
            batch* owner = nullptr;
            size_t index = 0;
            std::string name;  // in the batch's directory
            std::string path;  // as the walk names the directory
            state now = state::waiting;
            DIR* dir = nullptr;
            std::vector<std::string> names;
            bool ended = false;  // every name of the directory is in names
        };
        void plan_reads(size_t i);  // under the lock
        void read(dir_read& r) const;
        void drop(std::list<dir_read>::iterator r);  // under the lock
        bool claim(size_t* chunk);
        void look_at_chunk(size_t chunk);
        void mark_done(size_t chunk);

        walk_ahead* ahead_;
        const int dir_fd_;
        const std::string& prefix_;
        const std::vector<std::string>& names_;
        const int top_depth_;
        const bool helped_;
        const bool reads_wanted_;  // subdirectories are read ahead
        std::vector<look> looks_;
        // Taking chunks and marking them done needs no lock; the walk takes
        // it only to wait, and the helpers to wake it.
        std::unique_ptr<std::atomic<bool>[]> done_;  // per chunk
        size_t chunks_ = 0;
        std::atomic<size_t> next_chunk_{0};
        std::atomic<bool> waiting_{false};
        int users_ = 0;  // helpers inside the batch, under the lock
        batch* outer_ = nullptr;
        std::list<dir_read> reads_;  // under the lock, in index order
        size_t read_scan_ = 0;       // the next name considered for reading
    };

    // Looks as the walk of options would (which outlive this); its
    // walk_helpers < 0 lets the machine's cores choose, 0 looks at nothing
    // ahead. The threads start with the first batch long enough.
    explicit walk_ahead(const list_options& options);
    ~walk_ahead();
    walk_ahead(const walk_ahead&) = delete;
    walk_ahead& operator=(const walk_ahead&) = delete;

    unsigned helpers() const { return wanted_; }

    // The walk enters the directory path, an entry of the current batch:
    // when its names were read ahead, true with the open directory (the
    // caller closes it), its first names and whether they are all.
    bool take_read(const std::string& path, DIR** dir, std::vector<std::string>* names,
                   bool* ended);

  private:
    void help();

    const list_options& options_;
    const unsigned wanted_;
    std::mutex mutex_;
    std::condition_variable work_;  // the current batch changed, or stop
    std::condition_variable done_;  // a chunk is done, or a batch's helpers left
    batch* current_ = nullptr;      // under the lock
    // Reads asked for, of any batch, under the lock; helpers take them first.
    std::deque<batch::dir_read*> read_queue_;
    size_t reads_held_ = 0;                // reads planned and not yet dropped, under the lock
    std::atomic<uint64_t> generation_{0};  // changed under the lock
    // Bumped under the lock with every call on work_: a helper awake
    // without the lock sees that there is something new.
    std::atomic<uint64_t> signals_{0};
    bool stop_ = false;
    std::optional<thread_pool> threads_;  // each worker runs help()
};
