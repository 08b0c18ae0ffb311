// Message routines and the exit routine. Messages go through stdio so that a
// message without a line end stays buffered until a later flush, as progress
// lines rely on; the exit routine flushes both streams itself before _exit so
// that no static destructor ever runs beside the pump threads.
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "base/settings.h"
#include "base/stats.h"
#include "base/util.h"
#ifdef _WIN32
#include "base/win32/utf8_calls.h"
#endif

std::atomic<int> error_reported{0};
int io_error_flag = 0;
const char* program_name = "dorva-up";

namespace {

int exit_reentry = 0;
exit_flush_hook flush_hook = nullptr;
msg_sink_hook sink_hook = nullptr;
exit_intercept_hook intercept_hook = nullptr;
exit_release_hook release_hook = nullptr;

// Gives the intercept hook the end of the program; the exit that unwinds
// through it is over, so the next one starts from a clean re-entry count.
void intercept_exit(int code) {
    if (!intercept_hook) return;
    exit_reentry = 0;
    intercept_hook(code);
}

struct exit_code_entry {
    int code;
    const char* text;
};

const exit_code_entry exit_code_table[] = {
    {EXIT_USAGE, "syntax or usage error"},
    {EXIT_PROTOCOL_VERSION, "protocol incompatibility"},
    {EXIT_FILE_SELECTION, "errors selecting input/output files, dirs"},
    {EXIT_NOT_SUPPORTED, "requested action not supported"},
    {EXIT_PROTOCOL_START, "error starting client-server protocol"},
    {EXIT_SOCKET_IO, "error in socket IO"},
    {EXIT_FILE_IO, "error in file IO"},
    {EXIT_STREAM_DATA, "error in dorva protocol data stream"},
    {EXIT_DIAGNOSTICS, "errors with program diagnostics"},
    {EXIT_IPC, "error in IPC code"},
    {EXIT_INTERRUPTED, "received SIGUSR1 or SIGINT"},
    {EXIT_WAIT_FAILED, "some error returned by waitpid()"},
    {EXIT_NO_MEMORY, "error allocating core memory buffers"},
    {EXIT_PARTIAL_TRANSFER, "some files could not be transferred"},
    {EXIT_IO_TIMEOUT, "timeout in data send/receive"},
    {EXIT_SHELL_FAILED, "remote shell failed"},
    {EXIT_SHELL_KILLED, "remote shell killed"},
    {EXIT_COMMAND_NOT_RUN, "remote command could not be run"},
    {EXIT_COMMAND_NOT_FOUND, "remote command not found"},
    {0, nullptr},
};

}  // namespace

void set_exit_flush_hook(exit_flush_hook hook) {
    flush_hook = hook;
}
void set_msg_sink_hook(msg_sink_hook hook) {
    sink_hook = hook;
}
void set_exit_intercept_hook(exit_intercept_hook hook) {
    intercept_hook = hook;
}
void set_exit_release_hook(exit_release_hook hook) {
    release_hook = hook;
}

void msg_write(int cls, char* buf, int len) {
    if (settings.quiet && cls == MSG_INFO) return;
    if (len < 0) fatal(EXIT_DIAGNOSTICS, "log", __LINE__);
    buf[len] = '\0';
    if (cls == MSG_LOG) return;
    FILE* stream;
    if (cls == MSG_ERROR) {
        error_reported = 1;
        stream = stderr;
    } else if (cls == MSG_INFO) {
        stream = stdout;
    } else {
        fatal(EXIT_DIAGNOSTICS, "log", __LINE__);
    }
    if (sink_hook && sink_hook(cls, std::string_view(buf, static_cast<size_t>(len)))) return;
    push_progress_clear_line();
#ifdef _WIN32
    // A console shows the names as wide characters; a file or a pipe gets
    // the UTF-8 bytes, as on every other system.
    if (len > 0 && utf8_console_write(stream, std::string_view(buf, static_cast<size_t>(len))))
        return;
#endif
    if (len > 0 && fwrite(buf, 1, static_cast<size_t>(len), stream) != static_cast<size_t>(len)) {
        _exit_cleanup(EXIT_DIAGNOSTICS, "log", __LINE__);
        return;
    }
    if (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n')) fflush(stream);
}

namespace {

// Writes text as one message. Text longer than a message can hold loses
// its middle, marked "...": the start (what failed) and the end (the
// system's reason and the line end) are kept, so a long name is what gets
// cut, in its middle.
void write_fitted(int cls, std::string text) {
    constexpr size_t limit = MSG_BUFFER_SIZE - 1;
    constexpr std::string_view marker = "...";
    if (text.size() > limit) {
        const size_t head = (limit - marker.size()) / 2;
        const size_t tail = limit - marker.size() - head;
        text = text.substr(0, head) + std::string(marker) + text.substr(text.size() - tail);
    }
    char buf[MSG_BUFFER_SIZE];
    memcpy(buf, text.data(), text.size());
    msg_write(cls, buf, static_cast<int>(text.size()));
}

// The whole of a printf-style text, however long.
std::string format_all(const char* format, va_list ap) {
    va_list again;
    va_copy(again, ap);
    char small[MSG_BUFFER_SIZE];
    const int len = vsnprintf(small, sizeof small, format, ap);
    if (len < 0) {
        va_end(again);
        fatal(EXIT_DIAGNOSTICS, "log", __LINE__);
    }
    if (static_cast<size_t>(len) < sizeof small) {
        va_end(again);
        return std::string(small, static_cast<size_t>(len));
    }
    std::string text(static_cast<size_t>(len) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(static_cast<size_t>(len));
    return text;
}

}  // namespace

void msg_vprintf(int cls, const char* format, va_list ap) {
    // Nearly every message fits the buffer: it goes out from the stack with
    // nothing allocated (the exit line is also printed from the interrupt
    // handler). Only a longer one is made whole and cut.
    va_list again;
    va_copy(again, ap);
    char buf[MSG_BUFFER_SIZE];
    const int len = vsnprintf(buf, sizeof buf, format, ap);
    if (len >= 0 && static_cast<size_t>(len) < sizeof buf)
        msg_write(cls, buf, len);
    else
        write_fitted(cls, format_all(format, again));
    va_end(again);
}

void msg_printf(int cls, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    msg_vprintf(cls, format, ap);
    va_end(ap);
}

void msg_syserr(int cls, int errnum, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = format_all(format, ap);
    va_end(ap);
    text += ": ";
    text += strerror(errnum);
    text += '\n';
    write_fitted(cls, std::move(text));
}

std::string escape_peer_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7F) || c == '\n' || c == '\t') {
            out += c;
            continue;
        }
        const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                              static_cast<char>('0' + ((byte >> 3) & 7)),
                              static_cast<char>('0' + (byte & 7))};
        out.append(octal, sizeof octal);
    }
    return out;
}

void msg_flush(int cls) {
    switch (cls) {
        case MSG_LOG:
            return;
        case MSG_ERROR:
            fflush(stderr);
            return;
        case MSG_INFO:
            fflush(stdout);
            return;
        default:
            fatal(EXIT_DIAGNOSTICS, "log", __LINE__);
    }
}

const char* exit_code_message(int code) {
    for (const exit_code_entry* e = exit_code_table; e->text; ++e)
        if (e->code == code) return e->text;
    return nullptr;
}

void print_exit_error(int code, const char* file, int line) {
    const char* text = exit_code_message(code);
    msg_printf(MSG_ERROR, "%s error: %s (code %d) at %s(%d)\n", program_name,
               text ? text : "unexplained error", code, file, line);
}

void _exit_cleanup(int code, const char* file, int line) {
    if (exit_reentry > 10) return;
    ++exit_reentry;
    int final_code = code;
    if (settings.verbose >= 4)
        msg_printf(MSG_INFO, "_exit_cleanup(code=%d, file=%s, line=%d): entered\n", code, file,
                   line);
    // The session is over whatever follows: what it holds of shared
    // resources comes back before the last output, which may wait for a
    // slow or silent peer.
    if (release_hook) release_hook();
    if (flush_hook) flush_hook();
    if (final_code == 0 && (io_error_flag || error_reported)) final_code = EXIT_PARTIAL_TRANSFER;
    if (final_code != 0) print_exit_error(final_code, file, line);
    if (settings.verbose >= 3)
        msg_printf(MSG_INFO, "_exit_cleanup(code=%d, file=%s, line=%d): about to call exit(%d)\n",
                   code, file, line, final_code);
    fflush(stdout);
    fflush(stderr);
    intercept_exit(final_code);
    _exit(final_code);
}

void fatal(int code, const char* unit, int line) {
    _exit_cleanup(code, unit, line);
    // Only reached past the re-entry limit, from inside a failing exit.
    intercept_exit(code);
    _exit(code);
}

void exit_without_cleanup(int code) {
    fflush(stdout);
    fflush(stderr);
    if (release_hook) release_hook();
    intercept_exit(code);
    _exit(code);
}
