// The operating-system services the transports need, behind one small
// interface: a child process with two pipes, blocking descriptor reads and
// writes, threads, mutexes, a binary semaphore, sockets with timed waits,
// clocks and sleeps. Nothing outside this unit calls these services directly,
// so that a second implementation of this header is all another platform
// needs. Failures return -1 with errno set (sockets: socket_last_error()).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

// Process start-up: ignores SIGPIPE, so that writing to a peer that has gone
// shows up as a write error (EPIPE) instead of silently ending the program.
// Returns 0, or -1 when the socket library cannot be started.
int platform_startup();

// ---- Child process ---------------------------------------------------------

// Starts words[0] (searched in PATH) with the null-terminated word list as
// its arguments, never through a shell. Its standard input and output are
// pipes whose parent ends come back in *to_child and *from_child (both
// close-on-exec, so no other child inherits them); its standard error is
// ours. A program that cannot be started is reported here, in the parent.
// Returns the child's process id, or -1 with errno set.
int platform_spawn(char* const* words, int* to_child, int* from_child);

// The remote shell for a push when neither -e nor DORVA_RSH names one:
// "ssh", searched in PATH; on Windows the system's own OpenSSH client
// (System32\OpenSSH\ssh.exe) by its full path. "" when the system has none;
// *missing then holds the lines that say how to add it.
std::string platform_default_remote_shell(std::string* missing);

// The command line a Windows child is started with: each word in double
// quotes, its quotes written as \", words joined by one blank; backslashes are
// doubled only before a quote. Windows only.
std::string quote_command_line(char* const* words);

// Blocks until the child has ended. Returns the child id with the low eight
// bits of its exit code in bits 8..15 of *status (a child killed by signal s
// reports exit code 128 + s), or -1 with errno set.
int platform_wait_child(int child, int* status);

// ---- Secrets ---------------------------------------------------------------

// Reads a file that only its owner may read (a password file), at most max
// bytes. 0 with its bytes in *text; -1 with *why saying what is wrong: it
// cannot be opened or read, is no regular file, is longer than max, or lets
// others in (POSIX: any group or other permission bit; Windows: its access
// list lets anyone but the owner, SYSTEM and Administrators read it).
int platform_read_private_file(const char* path, size_t max, std::string* text, std::string* why);
// Asks for one line on the controlling terminal with prompt, echo off, at
// most max bytes kept. 1 with the line (without its end) in *answer; 0 when
// there is no terminal to ask (always on Windows); -1 when reading failed.
int platform_ask_terminal(const char* prompt, size_t max, std::string* answer);

// ---- Descriptors -----------------------------------------------------------

// One blocking read or write, retried on EINTR; the result of the call.
ssize_t platform_read(int fd, std::span<char> buffer);
ssize_t platform_write(int fd, std::span<const char> bytes);
int platform_close(int fd);
// Makes a pipe whose two ends are close-on-exec; fds[0] reads, fds[1] writes.
int platform_pipe(int fds[2]);

// ---- Threads ---------------------------------------------------------------

using platform_thread_fn = void (*)(void* arg);
struct platform_thread;  // opaque

// Starts fn(arg) on a new thread; null when no thread can be had.
platform_thread* platform_thread_start(platform_thread_fn fn, void* arg);
// True while the thread has not returned from its function.
bool platform_thread_running(platform_thread* thread);
// Stops the thread (cancelling it inside a blocking read, write or semaphore
// wait if it is still running), waits for it briefly and releases the handle.
// Returns 0 when the thread is gone, -1 when it could not be stopped (the
// handle is then kept).
int platform_thread_stop(platform_thread* thread);

// ---- Mutex and semaphore ---------------------------------------------------

// A plain mutex without time limit; lock() and unlock() as for std::mutex.
// On Windows a slim reader/writer lock of the system, taken exclusively: it
// waits without a kernel object, as a futex-based std::mutex does elsewhere
// (the runtime's std::mutex there makes an event for every contended wait).
class platform_mutex {
  public:
#ifdef _WIN32
    void lock();
    void unlock();

  private:
    void* srw_lock_ = nullptr;  // an SRWLOCK: one pointer, all zero when free
#else
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
#endif
};

// A semaphore with initial count 0 and maximum count 1. A release while the
// count is already 1 leaves it at 1, so several releases before a wait count
// as one.
class platform_semaphore {
  public:
    platform_semaphore();
    ~platform_semaphore();
    platform_semaphore(const platform_semaphore&) = delete;
    platform_semaphore& operator=(const platform_semaphore&) = delete;
    // False when the semaphore could not be made; nothing else may be called.
    bool valid() const { return valid_; }
    void release();
    // Waits until released (the count is taken back to 0) or until ms
    // milliseconds have passed (ms < 0: no limit). True when released.
    bool wait(int ms);

  private:
    struct impl;
    impl* impl_ = nullptr;
    bool valid_ = false;
};

// ---- Sockets ---------------------------------------------------------------

// Switches a socket to non-blocking mode; 0, or -1 with errno set.
int socket_set_nonblocking(int fd);
// Waits at most ms milliseconds until fd is readable (for_write false) or
// writable. 1 when ready, 0 when the time passed, -1 on failure with the
// socket error set (ENOTSOCK when fd is not a socket).
int socket_wait(int fd, bool for_write, int ms);
// recv / send with flags 0 (send never raises SIGPIPE).
ssize_t socket_recv(int fd, std::span<char> buffer);
ssize_t socket_send(int fd, std::span<const char> bytes);
// The error number of the last failed socket call of this thread.
int socket_last_error();
// Classes of socket error numbers that the stream layer tells apart.
bool socket_error_interrupted(int err);  // EINTR
bool socket_error_would_block(int err);  // EAGAIN / EWOULDBLOCK
bool socket_error_not_socket(int err);   // ENOTSOCK
// The system's text for an error number (sockets or otherwise).
const char* platform_error_text(int err);
// A connected pair of stream sockets (tests and in-process peers).
int platform_socketpair(int fds[2]);

// ---- TCP --------------------------------------------------------------------

// The resolver's answer for one host and port text (opaque).
struct platform_address_list;
// Resolves host and a numeric port text to stream-socket addresses of either
// family (IPv6 and IPv4), in the resolver's order. 0 with *list set, or the
// resolver's error code.
int platform_resolve_tcp(const char* host, const char* port_text, platform_address_list** list);
// The resolver's text for one of its error codes.
const char* platform_resolver_error_text(int code);
int platform_address_count(const platform_address_list* list);
// Makes a socket for the index-th address and connects it (blocking); the
// socket, or -1 with the socket error set (the socket is then closed).
int platform_connect_address(const platform_address_list* list, int index);
// Writes the index-th address as numeric text ("192.0.2.1", "2001:db8::1")
// into text (PLATFORM_ADDRESS_TEXT_SIZE bytes are enough); "" when there is none.
constexpr size_t PLATFORM_ADDRESS_TEXT_SIZE = 64;
void platform_address_text(const platform_address_list* list, int index, char* text, size_t size);
void platform_free_addresses(platform_address_list* list);
// A listening IPv4 socket on address (null: every local address) and port
// (0: the system picks one); the socket with the port in *bound_port, or -1
// with the socket error set.
int platform_listen_tcp4(const char* address, int port, int backlog, int* bound_port);
// Accepts one connection (close-on-exec, blocking); the socket with the
// peer's dotted address in address and its port in *port, or -1.
int platform_accept(int listen_fd, char* address, size_t address_size, int* port);

// ---- Time ------------------------------------------------------------------

// Wall-clock seconds since the epoch.
int64_t platform_time_seconds();
// Monotonic milliseconds, for measuring waits.
int64_t platform_monotonic_ms();
// Sleeps sec seconds and usec microseconds.
void platform_sleep(int64_t sec, int64_t usec);

// Switches a socket to non-blocking mode (never called for pump descriptors,
// which their threads serve).
inline void make_nonblocking(int fd) {
    socket_set_nonblocking(fd);
}
// Sleeps at least ms milliseconds by the clock.
inline void sleep_ms(int ms) {
    if (ms > 0) platform_sleep(ms / 1000, static_cast<int64_t>(ms % 1000) * 1000);
}
