// The last stage of rebuilding a file: its bytes are added to the
// whole-file checksum and written to the temporary file. Large files go
// through two helper threads, one for the checksum and one for the writes,
// fed in order from a small fixed ring of chunks, so that neither stalls the
// thread that reads the client's stream; a file that fits in one chunk is
// handled on the caller's thread and never wakes a helper.
//
// Threads: the caller (the producer) owns begin/add/finish and the chunk it
// is filling; each helper owns the chunk it is working on. Everything else
// (the counters of chunks handed off, digested and written, the file's
// descriptor and the write result) is guarded by one mutex. The whole-file
// checksum state of the checksum unit is touched by one thread at a time:
// the producer between files, the digest helper in between.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/thread_pool.h"
#include "protocol/checksum.h"

// Bytes per chunk: also the size of each write of a large file.
constexpr size_t FILE_PIPELINE_CHUNK = 1 << 20;
// Chunks in the ring: the most memory held, whatever the file's size.
constexpr int FILE_PIPELINE_CHUNKS = 4;

class file_pipeline {
  public:
    // Every other call must come from the constructing thread, except
    // drain_writes.
    explicit file_pipeline(size_t chunk_size = FILE_PIPELINE_CHUNK,
                           int chunks = FILE_PIPELINE_CHUNKS);
    // Stops and joins the helpers.
    ~file_pipeline();
    file_pipeline(const file_pipeline&) = delete;
    file_pipeline& operator=(const file_pipeline&) = delete;

    // Starts a file: the checksum starts over with the session's seed, data
    // goes to fd (-1: nowhere), leaving zero runs as holes when sparse.
    void begin(int fd, bool sparse, int32_t seed);
    // The next bytes of the file, in order.
    void add(std::span<const char> bytes);
    // Waits until every byte is in the checksum and written; sets the final
    // length of a sparse file. Fills digest (SUM_LENGTH bytes); false when a
    // write failed, with its errno in *error.
    bool finish(char* digest, int* error);

    // For the exit path: waits at most ms milliseconds until what was handed
    // to the writer is written (and, when called on the producer's thread,
    // the chunk being filled too), so a kept partial file holds everything
    // that arrived.
    void drain_writes(int ms);

  private:
    struct chunk {
        std::unique_ptr<char[]> data;
        size_t fill = 0;
    };

    // Passes the chunk being filled to the helpers (or handles it here when
    // they cannot run) and waits for the next one to be free.
    void hand_off();
    void start_helpers();
    void digest_loop();
    void write_loop();
    // Writes the chunk to the current file here, recording a failure;
    // only while the writer helper is idle (mutex_ held).
    void write_here(const chunk& c);

    const size_t chunk_size_;
    std::vector<chunk> ring_;
    const std::thread::id producer_;  // the thread that constructed us

    std::mutex mutex_;
    std::condition_variable work_;  // helpers: a chunk was handed off or stop
    std::condition_variable room_;  // producer: a chunk was finished
    uint64_t handed_ = 0;           // chunks handed off so far (sequence numbers)
    uint64_t digested_ = 0;         // of which the digest helper is done with
    uint64_t written_ = 0;          // of which the writer is done with
    uint64_t file_first_ = 0;       // the current file's first chunk
    int fd_ = -1;
    bool sparse_ = false;
    int64_t offset_ = 0;  // bytes of the file written (the sparse writer's position)
    bool write_failed_ = false;
    int write_errno_ = 0;
    bool stop_ = false;
    bool helpers_started_ = false;
    bool helpers_unavailable_ = false;
    // Two workers, one running digest_loop() and one write_loop().
    std::optional<thread_pool> helpers_;
    // The file's checksum: the producer starts and ends it while the helpers
    // are idle, the digest helper feeds it in between.
    file_digest digest_;
};
