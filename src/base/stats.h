// The run's counters, the closing summary and the per-file progress line.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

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

// A clock reading for the progress display: seconds and microseconds.
struct progress_time {
    int64_t seconds;
    int64_t microseconds;
};

// Progress state of the file being sent; all zero between files.
extern int64_t last_printed_offset;    // offset of the last line printed
extern progress_time last_print_time;  // when that line was printed
extern progress_time file_start_time;  // first progress call of the file; zero: not yet
extern int64_t file_start_offset;      // offset passed with that first call

// The statistics block (--stats) and the two summary lines, then flushes.
void print_summary();
// Called per token run of a file; prints at most every 250 ms with --progress.
void progress_update(int64_t offset, int64_t length);
// Called after the last token of a file; prints the final line.
void progress_finish(int64_t length);
// Prints one progress line; last marks the final line of a file.
void print_progress_line(int64_t offset, int64_t length, progress_time now, bool last);
// Milliseconds from a to b, as an unsigned 32-bit number.
uint32_t elapsed_ms(progress_time a, progress_time b);
// The progress clock (monotonic, microsecond resolution).
progress_time progress_clock();

// The whole push in one line (--progress-total): files and bytes of the
// list that are done (sent, or found up to date by the peer) against the
// list's totals, the rate so far and the time left at that rate.
struct push_progress_state {
    int64_t files_done;
    int64_t files_total;
    int64_t bytes_done;
    int64_t bytes_total;
    uint32_t elapsed_ms;  // since the first file was served
};
// The line's text, without a line end.
std::string format_push_progress(const push_progress_state& state);
// Starts the whole-push line for a list of files_total files and
// bytes_total bytes; nothing happens without --progress-total.
void push_progress_start(int64_t files_total, int64_t bytes_total);
// The files and bytes settled so far (sent or skipped as up to date).
void push_progress_settled(int64_t files_done, int64_t bytes_done);
// Prints the last line, with everything done, and ends it with a newline.
void push_progress_end();
// Blanks the whole-push line when it is open on a terminal; called before
// any other message is printed.
void push_progress_clear_line();
