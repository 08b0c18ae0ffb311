// A scripted receiving peer for the sender's tests. The code under test runs
// in a forked child on one end of two socketpairs (so its process-wide state
// and its exit code are its own); the test plays the peer on the other ends:
// it sends prepared request bytes, collects every byte the child answers and
// what it printed, and waits for it with a bound. Checksum sets are computed
// with the shared checksum code over real basis bytes, and answers are
// rebuilt with the shared token reader.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "protocol/checksum.h"
#include "protocol/compat.h"
#include "protocol/fileio.h"
#include "protocol/io.h"
#include "protocol/token_reader.h"
#include "protocol/transfer.h"

namespace sender_peer {

// Little-endian wire integer, as the stream layer writes it.
inline void put_int32(std::string& out, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

inline int32_t get_int32(const std::string& in, size_t at) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
    return static_cast<int32_t>(u);
}

// The negotiated values of the stream a sender test runs on.
struct session_values {
    int32_t protocol = 26;
    int32_t seed = 0;
    int32_t sum_length = 2;  // leading strong-checksum bytes per block
};

// Header and chunks of the checksum set of basis cut into blocks of n bytes,
// each chunk with sum_bytes leading bytes of its strong checksum (computed
// with seed).
inline std::string checksum_set_bytes(const std::string& basis, int32_t n, int sum_bytes,
                                      int32_t seed) {
    std::string out;
    const auto len = static_cast<int64_t>(basis.size());
    const int32_t count = n > 0 ? static_cast<int32_t>((len + n - 1) / n) : 0;
    const int32_t rem = n > 0 ? static_cast<int32_t>(len % n) : 0;
    put_int32(out, count);
    put_int32(out, n);
    put_int32(out, rem);
    for (int32_t i = 0; i < count; ++i) {
        const int64_t off = int64_t{i} * n;
        const auto l = static_cast<int32_t>(std::min<int64_t>(n, len - off));
        put_int32(out, static_cast<int32_t>(
                           rolling_checksum({basis.data() + off, static_cast<size_t>(l)})));
        char strong[SUM_LENGTH];
        get_checksum2({basis.data() + off, static_cast<size_t>(l)}, seed, strong);
        out.append(strong, static_cast<size_t>(sum_bytes));
    }
    return out;
}

// The whole-file checksum the sender must send for data under seed.
inline std::string file_sum_of(const std::string& data, int32_t seed) {
    char out[SUM_LENGTH];
    file_digest digest;
    digest.begin(seed);
    for (size_t at = 0; at < data.size(); at += 32768) {
        const size_t piece = std::min<size_t>(32768, data.size() - at);
        digest.add({data.data() + at, static_cast<size_t>(piece)});
    }
    digest.finish(out);
    return std::string(out, SUM_LENGTH);
}

struct child_result {
    int exit_code = -1;      // exit status, or 128 + signal
    bool timed_out = false;  // killed after the time limit
    std::string answer;      // every byte the child wrote to the peer
    std::string out;         // its standard output
    std::string err;         // its standard error
};

// Runs body(out_fd, in_fd) in a child that reads request from in_fd; then
// flushes the stream layer and leaves through the exit routine with code 0
// (which turns into 23 after a file error). Parent state is untouched.
inline child_result run_child(const std::string& request, const session_values& values,
                              const std::function<void(stream& io)>& body,
                              int timeout_seconds = 30) {
    child_result result;
    int to_child[2], from_child[2], out_pipe[2], err_pipe[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_child) ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from_child) ||
        pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
        ADD_FAILURE() << "cannot make the pipes";
        return result;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(to_child[0]);
        close(from_child[0]);
        signal(SIGPIPE, SIG_IGN);
        stream io(to_child[1], from_child[1]);
        io.peer_protocol = values.protocol;
        io.sum_seed = values.seed;
        io.block_sum_length = values.sum_length;
        // The rest as the client takes it from its command line.
        io.configure(make_transfer(settings));
        body(io);
        io.flush_output();
        _exit_cleanup(EXIT_OK, "sender_peer", __LINE__);
        _exit(EXIT_OK);
    }
    close(to_child[1]);
    close(from_child[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    int write_fd = to_child[0];
    fcntl(write_fd, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (request.empty()) shutdown(write_fd, SHUT_WR);
    struct source {
        int fd;
        std::string* sink;
    } sources[] = {
        {from_child[0], &result.answer}, {out_pipe[0], &result.out}, {err_pipe[0], &result.err}};
    int open_sources = 3;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (open_sources > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[4];
        int nfds = 0;
        for (auto& s : sources)
            if (s.fd >= 0) fds[nfds++] = pollfd{s.fd, POLLIN, 0};
        const bool writing = written < request.size();
        if (writing) fds[nfds++] = pollfd{write_fd, POLLOUT, 0};
        if (poll(fds, static_cast<nfds_t>(nfds),
                 static_cast<int>(std::min<long long>(left, 1000))) < 0)
            continue;
        for (int f = 0; f < nfds; ++f) {
            if (!fds[f].revents) continue;
            if (writing && fds[f].fd == write_fd) {
                const ssize_t w =
                    write(write_fd, request.data() + written, request.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 && errno != EAGAIN) written = request.size();  // the child has gone
                if (written == request.size()) shutdown(write_fd, SHUT_WR);
                continue;
            }
            for (auto& s : sources) {
                if (s.fd != fds[f].fd) continue;
                char buf[65536];
                const ssize_t r = read(s.fd, buf, sizeof buf);
                if (r > 0) {
                    s.sink->append(buf, static_cast<size_t>(r));
                } else if (r == 0 || errno != EINTR) {
                    close(s.fd);
                    s.fd = -1;
                    --open_sources;
                }
            }
        }
    }
    for (auto& s : sources)
        if (s.fd >= 0) close(s.fd);
    close(write_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Reads an answer byte string from the front, as the peer would.
class answer_reader {
  public:
    explicit answer_reader(const std::string& bytes) : bytes_(bytes) {}
    void read(char* buffer, int n) {
        if (n < 0 || pos_ + static_cast<size_t>(n) > bytes_.size())
            throw std::runtime_error("answer ends too early");
        std::memcpy(buffer, bytes_.data() + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
    }
    int32_t int32() {
        char b[4];
        read(b, 4);
        return get_int32(std::string(b, 4), 0);
    }
    std::string bytes(int n) {
        std::string s(static_cast<size_t>(n), '\0');
        read(s.data(), n);
        return s;
    }
    bool at_end() const { return pos_ == bytes_.size(); }
    size_t left() const { return bytes_.size() - pos_; }

  private:
    const std::string& bytes_;
    size_t pos_ = 0;
};

// One plain-stream item: a literal piece (its length) or a block reference.
struct plain_item {
    bool literal;
    int32_t value;  // piece length, or block index
    bool operator==(const plain_item&) const = default;
};

// Reads a plain token stream up to its end token; returns its items.
inline std::vector<plain_item> read_plain_tokens(answer_reader& in) {
    std::vector<plain_item> items;
    for (;;) {
        const int32_t t = in.int32();
        if (t == 0) return items;
        if (t > 0) {
            in.bytes(t);
            items.push_back({true, t});
        } else {
            items.push_back({false, -(t + 1)});
        }
    }
}

// Rebuilds one file from its token stream with the shared token reader,
// taking referenced blocks from the basis file at basis_path.
inline std::string rebuild(answer_reader& in, bool compressed, const std::string& basis_path,
                           int32_t count, int32_t n, int32_t rem) {
    std::string out;
    const int fd = open(basis_path.c_str(), O_RDONLY | O_CLOEXEC);
    file_window* window = nullptr;
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > 0) window = map_file(fd, st.st_size);
    }
    token_basis basis;
    basis.window = window;
    basis.count = count;
    basis.block_length = n;
    basis.remainder = rem;
    token_reader reader(
        [&in](std::span<char> buffer) { in.read(buffer.data(), static_cast<int>(buffer.size())); });
    reader.receive_file(compressed, basis, [&out](std::span<const char> data) {
        out.append(data.data(), data.size());
    });
    if (window) unmap_window(window);
    if (fd >= 0) close(fd);
    return out;
}

}  // namespace sender_peer
