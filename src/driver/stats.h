// The run's counters, the closing summary and the per-file progress line.
#pragma once

#include <cstdint>
#include <ctime>

struct transfer_stats_record {
    int64_t total_file_size;        // sum of the lengths of the listed files
    int64_t transferred_file_size;  // sum of the lengths of the requested files
    int64_t bytes_written;          // bytes sent to the peer
    int64_t bytes_read;             // bytes received from the peer
    int64_t literal_bytes;          // file data sent as literal data
    int64_t matched_bytes;          // file data covered by matched blocks
    int32_t file_list_size;         // bytes written while the file list was sent
    int32_t file_count;             // entries in the file list
    int32_t transferred_count;      // requested files
};

extern transfer_stats_record transfer_stats;
// Start of the run, seconds since the epoch.
extern time_t program_start_time;

// The statistics block (--stats) and the two summary lines, then flushes.
void print_summary();
// Called per token run of a file; prints at most every 250 ms with --progress.
void progress_update(int64_t offset, int64_t length);
// Called after the last token of a file; prints the final line.
void progress_finish(int64_t length);
