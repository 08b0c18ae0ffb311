// The generator: walks the sorted file list, makes directories, decides
// for each regular file whether the destination copy is up to date, and
// requests the others with a checksum set of the copy it has. Runs on its own
// thread beside the receiver (see session.h for what the two share).
#pragma once

#include <cstdint>
#include <functional>

struct file_entry;
struct file_request;
struct peer_session;

// Smallest (and default) block length.
constexpr int32_t DEFAULT_BLOCK_LENGTH = 700;
// Largest block length chosen without -B, so that huge files still get sets
// of a reasonable number of blocks.
constexpr int32_t MAX_GROWN_BLOCK_LENGTH = 1 << 17;

// The block length for a file of size bytes: requested when it is non-zero
// (-B), otherwise about the square root of size, at least 700, a multiple of 8.
int32_t choose_block_length(int64_t size, int32_t requested);

// What the generator knows of the destination copy of one file.
struct dest_status {
    bool exists = false;      // something is there
    bool is_regular = false;  // and it is a regular file
    int64_t size = 0;
    int64_t mtime = 0;
};

// Whether the file must be requested, after -I, --size-only, -c, -u,
// --existing, --ignore-existing and --modify-window (read from settings).
// same_checksum is called only when -c needs the destination's digest.
bool needs_transfer(const file_entry& entry, const dest_status& dest,
                    const std::function<bool()>& same_checksum);

// The body of a checksum set for the basis open at fd, laid out as it goes on
// the wire: per block of req, 4 little-endian bytes of the weak sum and the
// leading sum_length bytes of the strong sum. Bytes the file no longer has
// count as zeros. Large files are summed by a few threads at once.
void compute_block_sums(int fd, const file_request& req, int sum_length, char* sums);

// The generator thread's body: both phases, ending each with -1.
void run_generator(peer_session& session);
