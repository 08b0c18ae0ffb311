// The generator: walks the sorted file list, makes directories, decides
// for each regular file whether the destination copy is up to date, and
// requests the others with a checksum set of the copy it has. Runs on its own
// thread beside the receiver (see session.h for what the two share).
#pragma once

#include <cstdint>
#include <functional>

#include "base/settings.h"

struct file_entry;
struct file_request;
struct peer_session;

// The smallest (and default) block length is the client's default block
// size, DEFAULT_BLOCK_SIZE.
// Largest block length chosen without -B, so that huge files still get sets
// of a reasonable number of blocks.
constexpr int32_t MAX_GROWN_BLOCK_LENGTH = 1 << 17;

// What the generator can tell about the basis before it reads it.
enum class basis_guess {
    changed,      // its size or time differs from the sender's, or -c found it different
    likely_same,  // size and time agree: only -I asks for it
};

// The block length for a basis of size bytes: requested when it is non-zero
// (-B), otherwise a multiple of 8 from 700 to MAX_GROWN_BLOCK_LENGTH that
// grows with the square root of size: 0.66 times the root for a changed
// file (a change of one byte then costs at most 1.44 times what blocks of
// the root cost, 128 scattered changes of 40 KiB in 512 MiB about 9% less),
// twice the root for one that is likely unchanged (half the checksum set and
// tokens, and half the blocks to check on both ends).
int32_t choose_block_length(int64_t size, int32_t requested,
                            basis_guess guess = basis_guess::changed);

// The header of a checksum set that cuts size bytes into blocks of
// block_length (> 0): false when the count would not fit a 32-bit integer.
bool split_into_blocks(int64_t size, int32_t block_length, int32_t* count, int32_t* remainder);

// What the generator knows of the destination copy of one file.
struct dest_status {
    bool exists = false;      // something is there
    bool is_regular = false;  // and it is a regular file
    int64_t size = 0;
    int64_t mtime = 0;
};

// How the destination copy described by dest stands to entry, from size and
// time alone (and -c, read from settings), for a file that is to be requested.
basis_guess guess_basis(const file_entry& entry, const dest_status& dest);

// Whether the file must be requested, after -I, --size-only, -c, -u,
// --existing, --ignore-existing and --modify-window (read from settings).
// same_checksum is called only when -c needs the destination's digest.
bool needs_transfer(const file_entry& entry, const dest_status& dest,
                    const std::function<bool()>& same_checksum);

// The body of a checksum set for the basis open at fd, laid out as it goes on
// the wire: per block of req, 4 little-endian bytes of the weak sum and the
// leading sum_length bytes of the strong sum (seeded with seed). Bytes the file no longer has
// count as zeros. Large files are summed by a few threads at once.
void compute_block_sums(int fd, const file_request& req, int sum_length, int32_t seed, char* sums);

// The generator thread's body: both phases, ending each with -1.
void run_generator(peer_session& session);
