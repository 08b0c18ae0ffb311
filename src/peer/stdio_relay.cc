// Two socket pairs, one per direction, so that each side's end of stream
// and failure stay separate: the input relay copies standard input into one
// pair and half-closes it at end of input (the session then sees the client
// close); the output relay copies the other pair to standard output and
// closes its end when standard output fails (the session's next write then
// fails and is reported). Large reads keep the extra copy cheap.
//
// At exit the session's output is shut down and the output relay is given a
// bounded time to pass on what is still queued, so that the last frames and
// the closing integer are never lost to _exit.
#include "peer/stdio_relay.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/log.h"
#include "transport/platform.h"

namespace {

constexpr size_t RELAY_BUFFER_SIZE = 1 << 16;
constexpr auto DRAIN_LIMIT = std::chrono::seconds(30);

std::mutex relay_mutex;
std::condition_variable relay_done_changed;
bool output_relay_running = false;  // guarded by relay_mutex
int session_out = -1;               // fixed once the relays run

bool is_socket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t done = write(fd, data, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

void copy_input(int from, int to) {
    std::vector<char> buf(RELAY_BUFFER_SIZE);
    while (true) {
        ssize_t got = read(from, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !write_all(to, buf.data(), static_cast<size_t>(got))) break;
    }
    shutdown(to, SHUT_WR);
}

void copy_output(int from, int to) {
    std::vector<char> buf(RELAY_BUFFER_SIZE);
    while (true) {
        ssize_t got = read(from, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !write_all(to, buf.data(), static_cast<size_t>(got))) break;
    }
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
