// State that the generator thread and the receiver (the session's own
// thread) share during one receiving session.
//
// Threads: the generator decides per entry, makes directories and writes the
// requests with their checksum sets to out_fd; the receiver reads the answers
// from in_fd and rebuilds the files. They meet only through this record:
//
// - Fixed after start-up (written before the generator starts, then only
//   read): list, names, root, temp_root, backup_root, compare_root,
//   confined, in_fd, out_fd, the fixed fields of io, protocol, umask_bits, client_io_error, policy,
//   as_root.
// - Guarded by `mutex` (and signalled through `changed`): requests, redo,
//   first_phase_done, examined, phase_written.
// - Guarded by `output_mutex` (recursive, because an error raised while a
//   request is being written re-enters through the message sink): every
//   write to out_fd, from either thread.
// - Atomic: failures, push_stopped.
//
// The stream layer's reading side is used by the receiver alone and its
// writing side only under output_mutex; reads do not flush pending output
// in the peer (flush_before_read is off while both threads run), the
// generator flushes after every request instead, so the two never touch the
// same stream state. No code holds both mutexes in the order output -> mutex.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filelist/exclude.h"
#include "protocol/io.h"
#include "receiver/entry_names.h"
#include "receiver/paths.h"
#include "receiver/receive_policy.h"

struct file_list;

// What the generator asked for one entry in one phase; one is kept for
// every entry, so the fields are ordered to pack into 16 bytes.
struct file_request {
    int32_t count = 0;            // blocks in the set
    int32_t block_length = 0;     // their length
    int32_t remainder = 0;        // length of the last block when shorter, else 0
    int8_t phase = 0;             // the phase it was requested in
    bool pending = false;         // requested and not yet answered
    bool has_basis = false;       // the checksum set describes an existing copy
    bool basis_compared = false;  // the basis is the --compare-dest copy
};

struct peer_session {
    // Fixed after start-up.
    file_list* list = nullptr;
    exclude_list excludes;  // the client's patterns, with --delete
    entry_names names;      // per index: the name under root, "" for a cleared slot
    dest_root root;
    dest_root temp_root;     // --temp-dir, when given
    dest_root backup_root;   // --backup-dir, when given
    dest_root compare_root;  // --compare-dest, when given
    bool confined = false;   // a daemon module: option directories stay inside it
    int in_fd = -1;
    int out_fd = -1;
    // The connection to the client, on in_fd/out_fd: its own header says
    // which of its fields each thread may touch.
    stream io;
    int protocol = 26;  // the version both ends speak in this session
    mode_t umask_bits = 022;
    int client_io_error = 0;  // the client could not read some of its files
    receive_policy policy;    // what the push may create
    int root_depth = 0;       // levels of root below the module's top (daemon)
    // Whether owners can be given away: asked once, as the session starts
    // (after a daemon has taken its module's identity), not per file.
    bool as_root = geteuid() == 0;

    // Guarded by mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<file_request> requests;  // per index, the current phase's request
    std::vector<int32_t> redo;           // indexes that failed verification in the first phase
    bool first_phase_done = false;       // the receiver has read the first end marker
    int examined = 0;  // entries the generator has decided on (first phase), in steps
    bool phase_written[2] = {false, false};  // the generator has ended that phase

    // Every write to out_fd.
    std::recursive_mutex output_mutex;

    // Files that could not be written or verified.
    std::atomic<int> failures{0};
    // Set by the receiver past the module's max push size: the generator
    // asks for nothing more, the receiver writes nothing more.
    std::atomic<bool> push_stopped{false};
};

// Takes the output lock, waiting at most ms milliseconds (polling, so that
// no timed lock call is needed); false when it stayed taken.
inline bool lock_output_within(peer_session& s, int ms) {
    for (int waited = 0;; ++waited) {
        if (s.output_mutex.try_lock()) return true;
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Number of phases the session runs: two from protocol 13 on, else one.
inline int phase_count(int protocol) {
    return protocol >= 13 ? 2 : 1;
}
// Leading strong-checksum bytes sent per block in a phase.
inline int sum_length_for(int protocol, int phase) {
    return (protocol <= 13 || phase > 0) ? 16 : 2;
}
