// Two socket pairs, one per direction, so that each side's end of stream
// and failure stay separate: the input relay copies standard input into one
// pair and half-closes it at end of input (the session then sees the client
// close); the output relay copies the other pair to standard output and
// closes its end when standard output fails (the session's next write then
// fails and is reported).
//
// When standard input is a pipe (as a remote shell's usually is) the client's
// bytes, nearly all of a push, move into the socket with splice(2), kernel to
// kernel, instead of being read into this process and written out again; the
// pipe is also enlarged, so the client's writes and our moves wake each other
// less often. Elsewhere (a file, a terminal, a kernel without splice for the
// pair) large reads and writes keep the extra copy cheap. The output (our
// requests and checksum sets, a small part of the traffic) is always copied.
//
// At exit the session's output is shut down and the output relay is given a
// bounded time to pass on what is still queued, so that the last frames and
// the closing integer are never lost to _exit.
#include "receiver/stdio_relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/log.h"
#include "transport/platform.h"

namespace {

constexpr size_t RELAY_BUFFER_SIZE = 1 << 16;
// Most bytes one splice call asks for, and the size asked for the input pipe
// (the system may grant less; the pipe then keeps its size).
constexpr size_t SPLICE_PIECE = 1 << 20;
constexpr int INPUT_PIPE_SIZE = 1 << 20;
constexpr auto DRAIN_LIMIT = std::chrono::seconds(30);

std::mutex relay_mutex;
std::condition_variable relay_done_changed;
bool output_relay_running = false;  // guarded by relay_mutex
int session_out = -1;               // fixed once the relays run

bool is_socket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool write_all(int fd, std::span<const char> bytes) {
    const char* data = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        ssize_t done = write(fd, data, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

bool is_pipe(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

enum class splice_result { END, FAILED, UNSUPPORTED };

// Moves everything from the pipe from into the socket to with splice until
// the end of from or a failure. UNSUPPORTED when nothing could be moved this
// way, so the caller copies instead.
splice_result splice_all(int from, int to) {
    bool moved = false;
    while (true) {
        ssize_t got = splice(from, nullptr, to, nullptr, SPLICE_PIECE, SPLICE_F_MOVE);
        if (got > 0) {
            moved = true;
            continue;
        }
        if (got == 0) return splice_result::END;
        if (errno == EINTR) continue;
        if (!moved && (errno == EINVAL || errno == ENOSYS)) return splice_result::UNSUPPORTED;
        return splice_result::FAILED;
    }
}

// Copies with read and write until the end of from or a failure.
void copy_all(int from, int to) {
    std::vector<char> buf(RELAY_BUFFER_SIZE);
    while (true) {
        ssize_t got = read(from, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !write_all(to, std::span(buf).first(static_cast<size_t>(got)))) break;
    }
}

void copy_input(int from, int to) {
    if (!is_pipe(from) || splice_all(from, to) == splice_result::UNSUPPORTED) copy_all(from, to);
    shutdown(to, SHUT_WR);
}

void copy_output(int from, int to) {
    copy_all(from, to);
    close(from);
    std::lock_guard<std::mutex> lock(relay_mutex);
    output_relay_running = false;
    relay_done_changed.notify_all();
}

}  // namespace

stdio_relay_fds start_stdio_relay(int in_fd, int out_fd) {
    if (is_socket(in_fd) && is_socket(out_fd)) return {in_fd, out_fd};
    int in_pair[2], out_pair[2];
    if (platform_socketpair(in_pair) != 0 || platform_socketpair(out_pair) != 0) {
        msg_syserr(MSG_ERROR, errno, "socketpair failed");
        fatal(EXIT_IPC, "server", __LINE__);
    }
    {
        std::lock_guard<std::mutex> lock(relay_mutex);
        output_relay_running = true;
        session_out = out_pair[0];
    }
    // Best effort: a pipe that stays small only costs more wake-ups.
    if (is_pipe(in_fd) && fcntl(in_fd, F_GETPIPE_SZ) < INPUT_PIPE_SIZE)
        (void)fcntl(in_fd, F_SETPIPE_SZ, INPUT_PIPE_SIZE);
    try {
        std::thread(copy_input, in_fd, in_pair[1]).detach();
        std::thread(copy_output, out_pair[1], out_fd).detach();
    } catch (const std::system_error& e) {
        msg_printf(MSG_ERROR, "cannot start the relay threads: %s\n", e.what());
        fatal(EXIT_IPC, "server", __LINE__);
    }
    return {in_pair[0], out_pair[0]};
}

void drain_stdio_relay() {
    std::unique_lock<std::mutex> lock(relay_mutex);
    if (session_out < 0) return;
    shutdown(session_out, SHUT_WR);
    relay_done_changed.wait_for(lock, DRAIN_LIMIT, [] { return !output_relay_running; });
}
