// The run's counters, the closing summary and the per-file progress line.
// Counters are plain globals that the stream layer, the list builder and the
// sender add to; nothing here locks. The progress display reads a monotonic
// clock, so a wall-clock step never shows a negative rate, and differences
// are taken in 64-bit arithmetic before they are narrowed: a 32-bit product
// of seconds and 1000 would wrap on a long-running machine and could hide
// the first line of a file.
//
// The whole-push line of --progress-total is redrawn in place on a
// terminal (a carriage return before it, spaces over what is left of a
// longer line before); elsewhere it is a plain line at most once a second.
// A message printed while the line is on a terminal clears it first.
#include "base/stats.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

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

// The whole-push line is redrawn at most this often on a terminal, and
// printed at most this often elsewhere.
constexpr uint32_t PUSH_TERMINAL_INTERVAL_MS = 200;
constexpr uint32_t PUSH_PLAIN_INTERVAL_MS = 1000;
// Estimates beyond this many hours are shown as unknown.
constexpr double MAX_PUSH_HOURS = 99999.0;

struct push_progress_run {
    bool active = false;
    bool terminal = false;
    int64_t files_total = 0;
    int64_t bytes_total = 0;
    int64_t files_settled = 0;
    int64_t bytes_settled = 0;
    int64_t file_offset = 0;  // of the file being sent
    progress_time start{0, 0};
    progress_time last_draw{0, 0};
    size_t open_length = 0;  // characters of the line on the terminal; 0: none
};
push_progress_run push_run;

bool is_zero(progress_time t) {
    return t.seconds == 0 && t.microseconds == 0;
}

// "512 B", "1.50 kB" ... "8.00 EB"; units of 1024.
std::string human_size(double bytes) {
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    char text[64];
    if (bytes < 1024.0) {
        snprintf(text, sizeof text, "%.0f B", bytes);
        return text;
    }
    size_t unit = 0;
    bytes /= 1024.0;
    while (bytes >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1024.0;
        ++unit;
    }
    snprintf(text, sizeof text, "%.2f %s", bytes, units[unit]);
    return text;
}

void draw_push_line(bool last) {
    push_progress_run& r = push_run;
    const progress_time now = progress_clock();
    const push_progress_state state{r.files_settled, r.files_total, r.bytes_settled + r.file_offset,
                                    r.bytes_total, elapsed_ms(r.start, now)};
    const std::string line = format_push_progress(state);
    r.last_draw = now;
    if (!r.terminal) {
        msg_printf(MSG_INFO, "%s\n", line.c_str());
        return;
    }
    const int pad = r.open_length > line.size() ? static_cast<int>(r.open_length - line.size()) : 0;
    // The message is marked open only once written, so that printing it
    // does not clear it again.
    r.open_length = 0;
    msg_printf(MSG_INFO, "\r%s%*s%s", line.c_str(), pad, "", last ? "\n" : "");
    msg_flush(MSG_INFO);
    if (!last && !settings.quiet) r.open_length = line.size() + static_cast<size_t>(pad);
}

void maybe_draw_push_line() {
    const uint32_t interval =
        push_run.terminal ? PUSH_TERMINAL_INTERVAL_MS : PUSH_PLAIN_INTERVAL_MS;
    if (elapsed_ms(push_run.last_draw, progress_clock()) >= interval) draw_push_line(false);
}

}  // namespace

std::string format_push_progress(const push_progress_state& s) {
    const int64_t to_go = s.files_total > s.files_done ? s.files_total - s.files_done : 0;
    const double done = static_cast<double>(s.bytes_done);
    const double left = s.bytes_total > s.bytes_done
                            ? static_cast<double>(s.bytes_total) - static_cast<double>(s.bytes_done)
                            : 0.0;
    std::string rate_text = "-- B/s";
    double rate = 0.0;
    if (s.elapsed_ms > 0) {
        rate = done * 1000.0 / s.elapsed_ms;
        rate_text = human_size(rate) + "/s";
    }
    std::string left_text = "--:--:--";
    if (left == 0.0 && to_go == 0) {
        left_text = "0:00:00";
    } else if (rate > 0.0 && left / rate / 3600.0 < MAX_PUSH_HOURS) {
        const auto seconds = static_cast<int64_t>(left / rate);
        char text[32];
        snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d", seconds / 3600,
                 static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
        left_text = text;
    }
    char text[256];
    snprintf(text, sizeof text,
             "files %" PRId64 "/%" PRId64 ", %" PRId64 " to go  %s of %s  %s  %s left",
             s.files_done, s.files_total, to_go, human_size(done).c_str(),
             human_size(static_cast<double>(s.bytes_total)).c_str(), rate_text.c_str(),
             left_text.c_str());
    return text;
}

void push_progress_start(int64_t files_total, int64_t bytes_total) {
    if (!settings.progress_total) return;
    push_run = push_progress_run{};
    push_run.active = true;
    push_run.terminal = isatty(fileno(stdout)) != 0;
    push_run.files_total = files_total;
    push_run.bytes_total = bytes_total;
    push_run.start = progress_clock();
    draw_push_line(false);
}

void push_progress_settled(int64_t files_done, int64_t bytes_done) {
    if (!push_run.active) return;
    push_run.files_settled = files_done;
    push_run.bytes_settled = bytes_done;
    push_run.file_offset = 0;
    maybe_draw_push_line();
}

void push_progress_end() {
    if (!push_run.active) return;
    push_run.files_settled = push_run.files_total;
    push_run.bytes_settled = push_run.bytes_total;
    push_run.file_offset = 0;
    draw_push_line(true);
    push_run.active = false;
}

void push_progress_clear_line() {
    if (push_run.open_length == 0) return;
    const std::string blank = "\r" + std::string(push_run.open_length, ' ') + "\r";
    push_run.open_length = 0;
    fwrite(blank.data(), 1, blank.size(), stdout);
    // Out before the message, which may reach a console by another way.
    fflush(stdout);
}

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
    // With the per-file lines on a terminal the whole-push line waits for
    // the end of the file, so that the two do not take turns on one line.
    if (push_run.active && !(settings.progress && push_run.terminal)) {
        push_run.file_offset = offset;
        maybe_draw_push_line();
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
