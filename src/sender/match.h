// Block matching: finds the peer's blocks anywhere in a local file and sends
// the file as literal data and block references, then its whole-file checksum.
#pragma once

#include <cstdint>
#include <vector>

struct file_window;
struct stream;

// Size of the pieces in which literal data is flushed and digested.
constexpr int64_t LITERAL_PIECE = 32768;
// Strong-checksum bytes kept per chunk (only block_sum_length are compared).
constexpr int STRONG_SUM_BYTES = 16;

// One block of the peer's file.
struct chunk {
    int64_t offset;                     // position in the peer's file
    int32_t len;                        // n, or rem for a short last block
    uint32_t sum1;                      // weak rolling checksum
    char strong_sum[STRONG_SUM_BYTES];  // leading block_sum_length bytes received
};

// The checksum set of one file, as the peer described its copy.
struct sum_set {
    int32_t count;              // number of chunks
    int32_t rem;                // length of the last chunk when shorter than n, else 0
    int32_t n;                  // block length
    std::vector<chunk> chunks;  // count records in file order
};

// One chunk in the tag-sorted index; sum1 is kept beside it so that the walk
// over a tag's entries compares weak sums without touching the chunks.
struct tag_entry {
    uint16_t tag;         // tag of the chunk's weak checksum
    int32_t chunk_index;  // position of the chunk in the set
    uint32_t sum1;        // copy of the chunk's weak checksum
};

// Slots in the tag table, one per 16-bit tag.
constexpr int TAG_TABLE_SIZE = 65536;

// Per-file state, reset by match_sums.
struct match_file_state {
    int64_t last_match;     // end of the data already sent, literal or matched
    int32_t false_alarms;   // weak matches whose strong checksum differed
    int32_t tag_hits;       // offsets whose tag had entries (counted from verbosity 2 on)
    int32_t matches;        // blocks referenced
    int64_t literal_count;  // literal bytes sent for this file
    int64_t file_length;    // length handed to match_sums
    int32_t seed;           // the session's checksum seed
    int32_t sum_bytes;      // leading strong-checksum bytes compared, at most 16
};
extern match_file_state match_state;

// Lets the byte loop use the processor's vector unit where it has one
// (tests turn it off to compare both loops).
extern bool match_vector_scan;

// Totals over the run.
extern int32_t total_matches;
extern int32_t total_tag_hits;
extern int32_t total_false_alarms;

// Sends the token stream and whole-file checksum of a file of len bytes
// (window null for an empty file).
void match_sums(stream& io, const sum_set* set, file_window* window, int64_t len);
// Builds the tag entries of the set and the run's tag table.
void build_hash_table(const sum_set* set);
// Slides the rolling checksum over the file and flushes every match.
void hash_search(stream& io, const sum_set* set, file_window* window, int64_t len);
// Sends the data from last_match up to offset, then the token (block index,
// TOKEN_END or TOKEN_LITERAL).
void flush_match(stream& io, const sum_set* set, file_window* window, int64_t offset,
                 int32_t token);
// Prints the run's totals (verbosity 2 and up).
void report_match_totals();
// Bytes of file window the search of set wants: enough that the strong sums
// of several blocks that may follow a match can be computed at once.
int64_t match_window_size(const sum_set& set);
