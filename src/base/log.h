// Messages, exit codes and the one way out of the program.
//
// Every line shown to a user passes through msg_write; every exit passes
// through _exit_cleanup, which flushes output still owed to the peer (through
// a hook that the stream layer registers, so this unit includes nothing of
// it), promotes a clean exit to EXIT_PARTIAL_TRANSFER when errors were seen,
// prints the error line and ends the process with _exit.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>
#include <string_view>

// Message classes.
constexpr int MSG_ERROR = 1;  // standard error; sets error_reported
constexpr int MSG_INFO = 2;   // standard output; silenced by --quiet
constexpr int MSG_LOG = 3;    // dropped

// Exit codes.
constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_PROTOCOL_VERSION = 2;
constexpr int EXIT_FILE_SELECTION = 3;
constexpr int EXIT_NOT_SUPPORTED = 4;
constexpr int EXIT_PROTOCOL_START = 5;
constexpr int EXIT_SOCKET_IO = 10;
constexpr int EXIT_FILE_IO = 11;
constexpr int EXIT_STREAM_DATA = 12;
constexpr int EXIT_DIAGNOSTICS = 13;
constexpr int EXIT_IPC = 14;
constexpr int EXIT_INTERRUPTED = 20;
constexpr int EXIT_WAIT_FAILED = 21;
constexpr int EXIT_NO_MEMORY = 22;
constexpr int EXIT_PARTIAL_TRANSFER = 23;
constexpr int EXIT_IO_TIMEOUT = 30;
constexpr int EXIT_SHELL_FAILED = 124;
constexpr int EXIT_SHELL_KILLED = 125;
constexpr int EXIT_COMMAND_NOT_RUN = 126;
constexpr int EXIT_COMMAND_NOT_FOUND = 127;

// Size of a message buffer; a message holds at most 1023 characters.
constexpr int MSG_BUFFER_SIZE = 1024;

// Set to 1 by every error-class message that is written (from any thread).
extern std::atomic<int> error_reported;
// Set to 1 by the file list and the sender whenever a local file or directory
// cannot be read or walked; sent to the peer after the file list, and turns a
// clean exit into code 23. It lives here because the exit routine reads it.
extern int io_error_flag;

// Name shown in the exit line and in messages that name the program
// ("dorva-up" for the client, "dorva" for the receiving peer).
extern const char* program_name;

// One finished message of len bytes; buf has room for a zero after them.
void msg_write(int cls, char* buf, int len);
// Formats like printf and writes. Longer than 1023 characters loses its
// middle, marked "...": the start and the end (the reason) are kept.
void msg_printf(int cls, const char* format, ...) __attribute__((format(printf, 2, 3)));
void msg_vprintf(int cls, const char* format, va_list ap);
// Formats, appends ": ", the system's text for errnum and a newline, writes;
// cut in its middle like msg_printf when too long.
void msg_syserr(int cls, int errnum, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Flushes the stream of a class.
void msg_flush(int cls);

// Text that came from the other side (daemon lines, message frames, a
// proxy's status line, a client's words in the daemon's log) made fit for a
// terminal: each control byte other than newline and tab (0x00-0x1F, 0x7F)
// becomes a backslash and three octal digits, ESC "\033"; every other byte,
// backslashes and UTF-8 included, is kept. Bytes are rewritten one by one,
// so text that arrives in pieces may be escaped piece by piece.
std::string escape_peer_text(std::string_view text);

// Returns the table text of an exit code, or nullptr.
const char* exit_code_message(int code);
// Prints "%s error: %s (code %d) at %s(%d)\n".
void print_exit_error(int code, const char* file, int line);

// Ends the program; returns only when nested more than ten deep.
void _exit_cleanup(int code, const char* file, int line);
// _exit_cleanup that never returns: past the re-entry limit it ends the
// process itself with the code.
[[noreturn]] void fatal(int code, const char* unit, int line);
// Flushes standard output and standard error and ends the process with code
// at once: no exit line, no promotion to 23, no flush of the peer's output.
// For the few ends that bypass the exit routine on purpose (a daemon that
// answers "@DORVAD: EXIT", a daemon's finished connection process).
[[noreturn]] void exit_without_cleanup(int code);

// Registered by the stream layer: writes output still owed to the peer.
using exit_flush_hook = void (*)();
void set_exit_flush_hook(exit_flush_hook hook);

// Registered by a program that routes its messages elsewhere (the receiving
// peer sends them to the client as message frames). Returns true when it took
// the message; false lets msg_write print it locally.
using msg_sink_hook = bool (*)(int cls, std::string_view text);
void set_msg_sink_hook(msg_sink_hook hook);

// Registered by a process that holds something shared with others (a
// daemon's connection process and its place in the connection counters):
// called on every way out through the exit routine or exit_without_cleanup,
// before the peer's last output is flushed (which may wait for a slow
// peer), so that the resources come back at once.
using exit_release_hook = void (*)();
void set_exit_release_hook(exit_release_hook hook);

// Registered only by harnesses that must outlive an end of the program (the
// fuzz targets): called with the final code just before the process would
// end, after the exit line; it may throw to unwind back into the harness.
using exit_intercept_hook = void (*)(int code);
void set_exit_intercept_hook(exit_intercept_hook hook);
