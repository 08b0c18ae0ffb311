// The run's counters, the closing summary and the per-file progress line.
// Counters are plain globals that the stream layer, the list builder and the
// sender add to; nothing here locks. The progress display reads a monotonic
// clock, so a wall-clock step never shows a negative rate, and differences
// are taken in 64-bit arithmetic before they are narrowed: a 32-bit product
// of seconds and 1000 would wrap on a long-running machine and could hide
// the first line of a file.
#include "base/stats.h"

#include <cstdio>

#include "base/log.h"
#include "base/settings.h"

transfer_stats_record transfer_stats;
time_t program_start_time;

int64_t last_printed_offset;
progress_time last_print_time;
progress_time file_start_time;
int64_t file_start_offset;

namespace {

// Lines are printed at most this often, and only after this many bytes.
constexpr uint32_t PROGRESS_INTERVAL_MS = 250;
constexpr int64_t PROGRESS_MIN_BYTES = 1000;
// Largest remaining time shown (about 68 years), so its fields stay ints.
constexpr double MAX_REMAINING_SECONDS = 2147483647.0;

bool is_zero(progress_time t) {
    return t.seconds == 0 && t.microseconds == 0;
}

}  // namespace

progress_time progress_clock() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec / 1000)};
}

uint32_t elapsed_ms(progress_time a, progress_time b) {
    int64_t ms = (b.seconds - a.seconds) * 1000 + (b.microseconds - a.microseconds) / 1000;
    if (ms > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(ms);
}

void print_summary() {
    time_t now = time(nullptr);
    const transfer_stats_record& s = transfer_stats;
    if (settings.stats) {
        msg_printf(MSG_INFO, "\nNumber of files: %d\n", s.file_count);
        msg_printf(MSG_INFO, "Number of files transferred: %d\n", s.transferred_count);
        msg_printf(MSG_INFO, "Total file size: %.0f bytes\n",
                   static_cast<double>(s.total_file_size));
        msg_printf(MSG_INFO, "Total transferred file size: %.0f bytes\n",
                   static_cast<double>(s.transferred_file_size));
        msg_printf(MSG_INFO, "Literal data: %.0f bytes\n", static_cast<double>(s.literal_bytes));
        msg_printf(MSG_INFO, "Matched data: %.0f bytes\n", static_cast<double>(s.matched_bytes));
        msg_printf(MSG_INFO, "File list size: %d\n", s.file_list_size);
        msg_printf(MSG_INFO, "Total bytes written: %.0f\n", static_cast<double>(s.bytes_written));
        msg_printf(MSG_INFO, "Total bytes read: %.0f\n\n", static_cast<double>(s.bytes_read));
    }
    if (settings.verbose >= 1 || settings.stats) {
        double moved = static_cast<double>(s.bytes_written) + static_cast<double>(s.bytes_read);
        double seconds = static_cast<double>(now - program_start_time) + 0.5;
        msg_printf(MSG_INFO, "wrote %.0f bytes  read %.0f bytes  %.2f bytes/sec\n",
                   static_cast<double>(s.bytes_written), static_cast<double>(s.bytes_read),
                   moved / seconds);
        // An empty run moved nothing: show a speedup of 0 rather than inf.
        double speedup = moved > 0 ? static_cast<double>(s.total_file_size) / moved : 0.0;
        msg_printf(MSG_INFO, "total size is %.0f  speedup is %.2f\n",
                   static_cast<double>(s.total_file_size), speedup);
    }
    fflush(stdout);
    fflush(stderr);
}

void progress_update(int64_t offset, int64_t length) {
    progress_time now = progress_clock();
    if (is_zero(file_start_time)) {
        file_start_time = now;
        file_start_offset = offset;
    }
    if (settings.progress && offset > last_printed_offset + PROGRESS_MIN_BYTES &&
        elapsed_ms(last_print_time, now) > PROGRESS_INTERVAL_MS) {
        print_progress_line(offset, length, now, false);
        last_printed_offset = offset;
        last_print_time = now;
    }
}

void progress_finish(int64_t length) {
    if (settings.progress) print_progress_line(length, length, progress_clock(), true);
    last_printed_offset = 0;
    file_start_offset = 0;
    last_print_time = {0, 0};
    file_start_time = {0, 0};
}

void print_progress_line(int64_t offset, int64_t length, progress_time now, bool last) {
    int percent = 100;
    if (offset != length && length > 0)
        percent =
            static_cast<int>(static_cast<double>(offset) * 100.0 / static_cast<double>(length));
    uint32_t elapsed = elapsed_ms(file_start_time, now);
    double rate = 0.0;
    if (elapsed != 0)
        rate = static_cast<double>(offset - file_start_offset) * 1000.0 / elapsed / 1024.0;
    double remaining = 0.0;
    if (last)
        remaining = elapsed / 1000;
    else if (rate != 0.0)
        remaining = static_cast<double>(length - offset) / rate / 1000.0;
    // A crawling rate on a huge file must not overflow the int fields.
    if (remaining > MAX_REMAINING_SECONDS) remaining = MAX_REMAINING_SECONDS;
    const char* unit = "kB/s";
    if (rate > 1048576.0) {
        rate /= 1048576.0;
        unit = "GB/s";
    } else if (rate > 1024.0) {
        rate /= 1024.0;
        unit = "MB/s";
    }
    int seconds = static_cast<int>(remaining) % 60;
    int minutes = static_cast<int>(remaining / 60) % 60;
    int hours = static_cast<int>(remaining / 3600);
    msg_printf(MSG_INFO, "%12.0f %3d%% %7.2f%s %4d:%02d:%02d%s", static_cast<double>(offset),
               percent, rate, unit, hours, minutes, seconds, last ? "\n" : "\r");
}
