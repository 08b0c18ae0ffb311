// What every fuzz target shares: the program's ends turned into an exception
// the target catches, messages dropped, and a socket that hands a decoder the
// fuzzer's bytes followed by the end of the stream, as a peer that stops
// talking would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/io.h"

namespace fuzz {

// Thrown where the program would have ended: an orderly end is a normal
// outcome for malformed input, a crash or a sanitizer report is not.
struct program_end {
    int code;
};

// Once per process: ends become program_end, messages are counted and dropped.
void install_hooks();

// Messages the decoders wrote since the last call (error class only).
int take_error_count();

// Resets the process-wide error state between inputs.
void reset_error_state();

// A connected socket pair: the input waits on the far end, which is then
// shut for writing, so reads on fd() (or through io(), a fresh stream on
// it) see the bytes and then the end.
// Input beyond what the socket buffers hold is dropped (targets bound it).
class fed_socket {
  public:
    // io() speaks protocol (0: not known yet, as before the version exchange).
    explicit fed_socket(std::span<const uint8_t> input, int32_t protocol = 0);
    ~fed_socket();
    fed_socket(const fed_socket&) = delete;
    fed_socket& operator=(const fed_socket&) = delete;
    int fd() const { return near_; }
    stream& io() { return io_; }

  private:
    int near_ = -1;
    int far_ = -1;
    stream io_;
};

// Runs body; the code of the program's end, or -1 when body returned.
template <class F>
int run_to_end(F&& body) {
    try {
        body();
        return -1;
    } catch (const program_end& e) {
        return e.code;
    }
}

// As run_to_end, and after an end frees what body allocated and did not
// free: the program would have ended there, the fuzzer goes on. Only for a
// body whose allocations nothing outside it still holds.
template <class F>
int run_to_end_sweeping(F&& body);

// Records the allocations made while it lives; sweep() frees those left.
class allocation_sweeper {
  public:
    allocation_sweeper();
    ~allocation_sweeper();
    allocation_sweeper(const allocation_sweeper&) = delete;
    allocation_sweeper& operator=(const allocation_sweeper&) = delete;
    void sweep();
};

template <class F>
int run_to_end_sweeping(F&& body) {
    allocation_sweeper sweeper;
    int code = -1;
    try {
        body();
    } catch (const program_end& e) {
        code = e.code;
    }
    // After the handler, so that the exception object is gone already.
    if (code != -1) sweeper.sweep();
    return code;
}

// The largest input the targets feed through one socket.
constexpr size_t MAX_FED_BYTES = 64 * 1024;

}  // namespace fuzz
