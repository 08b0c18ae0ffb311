// Finishing small files beside the receiver. A small new file is received
// whole into memory and verified there; one of a few helper threads then
// writes it to a temporary file beside its target, gives it its attributes
// and renames it into place, while the receiver goes on reading the stream.
// Creating, writing and renaming many small files is work for the file
// system that parallel callers share well; one thread doing it all would set
// the pace of the whole session.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread_pool.h"
#include "receiver/paths.h"

struct file_entry;
struct peer_session;

// Files up to this many bytes are received into memory and finished by the helpers.
constexpr size_t SMALL_FILE_LIMIT = 256 * 1024;
// Bytes of files waiting for a helper at most; the receiver waits beyond it.
constexpr size_t INSTALL_QUEUE_BYTES = 8 << 20;
// Helper threads, started with the first file.
constexpr int INSTALL_THREADS = 4;
// Directories held open for queued files and those being finished, at most:
// files of one directory share one descriptor, and the receiver waits before
// a file of another directory when this many are held.
constexpr size_t INSTALL_DIRS = 16;
// How long the exit path waits for queued files to reach their place.
constexpr int INSTALL_DRAIN_MS = 5000;

// Threads: submit, wait_idle and the destructor belong to the receiver's
// thread; the helpers take jobs from the queue. The queue, its byte count,
// the held directories with their job counts, the jobs in progress and the
// stop flag are guarded by mutex_.
// Everything a job refers to (the session, the entry) outlives the installer.
class installer {
  public:
    explicit installer(peer_session& session, int threads = INSTALL_THREADS);
    // Finishes every queued file, then joins the helpers.
    ~installer();
    installer(const installer&) = delete;
    installer& operator=(const installer&) = delete;

    // Queues a verified file: its data goes to a temporary file in dir (the
    // caller's descriptor: a copy of it is held while files of the directory
    // wait), which then replaces leaf (`name` under the destination). Waits
    // while the queue is full. False, with errno, when no copy of dir could
    // be had: the file is not queued.
    bool submit(int dir, std::string leaf, const std::string& name, const file_entry& entry,
                std::vector<char> data);
    // Waits until every queued file is in place or has failed.
    void wait_idle();
    // Waits at most ms milliseconds for the same; false when files remain.
    bool drain(int ms);

  private:
    struct job {
        std::string leaf;
        std::string name;  // a copy: the session makes names when asked
        const file_entry* entry;
        std::vector<char> data;
    };
    // One directory that queued files lie in, with its files in the order
    // they came.
    struct held_dir {
        std::string key;  // the directory's part of the files' names
        unique_fd fd;
        std::deque<job> waiting;
        int jobs = 0;       // queued or in progress
        bool busy = false;  // a helper works in it
    };
    using dir_ref = std::list<held_dir>::iterator;
    void run();
    void finish(job& j, int dir);

    peer_session& s_;
    const int threads_;
    std::optional<thread_pool> helpers_;  // each worker runs run()
    std::mutex mutex_;
    std::condition_variable work_;  // for the helpers: a job was queued, or stop
    std::condition_variable done_;  // for the rest: room in the queue, or all done
    std::list<held_dir> dirs_;      // at most INSTALL_DIRS
    // The directories with files waiting and no helper in them, in the
    // order they became so: a helper takes the first, in no time however
    // many files wait.
    std::deque<dir_ref> ready_;
    size_t queued_ = 0;  // files waiting
    size_t queued_bytes_ = 0;
    int busy_ = 0;
    bool stop_ = false;
};

// For the exit path: lets the installer of the running session (if any)
// finish its queued files, waiting at most ms milliseconds.
void drain_pending_installs(int ms);
