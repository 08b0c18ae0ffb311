#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace test_util {

pid_t ended_process_id() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "no child to end: " << strerror(errno);
        return -1;
    }
    return child;
}

scoped_temp_dir::scoped_temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/dorva-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
        return;
    }
    path_ = buf.data();
}

scoped_temp_dir::~scoped_temp_dir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Make everything removable first: tests create unreadable directories.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
}

scoped_env::scoped_env(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

scoped_env::~scoped_env() {
    if (old_)
        setenv(name_, old_->c_str(), 1);
    else
        unsetenv(name_);
}

void put_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t k = write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(k, 0) << strerror(errno);
        done += static_cast<size_t>(k);
    }
}

std::string take_available(int fd, int ms) {
    std::string out;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return out;
        char buf[4096];
        ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0) return out;
        out.append(buf, static_cast<size_t>(k));
    }
}

pid_t spawn_program(const std::vector<std::string>& argv, const spawn_options& options) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, options.in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (options.out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, options.out_fd, 1);
    if (options.err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, options.err_fd, 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = strchr(*e, '=');
        if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    // Each program runs in a session of its own, without a controlling
    // terminal: none asks the terminal of whoever runs the tests for a
    // password, and each leads its own process group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
        return -1;
    }
    return pid;
}

run_result run_program(const std::vector<std::string>& argv, const run_options& options) {
    run_result result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    spawn_options spawn;
    spawn.in_fd = in_pipe[0];
    spawn.out_fd = out_pipe[1];
    spawn.err_fd = err_pipe[1];
    spawn.env = options.env;
    spawn.unset_env = options.unset_env;
    spawn.cwd = options.cwd;
    pid_t pid = spawn_program(argv, spawn);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    size_t in_off = 0;
    int in_fd = in_pipe[1];
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        int pr = poll(fds, n, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w =
                    write(in_fd, options.input.data() + in_off, options.input.size() - in_off);
                if (w > 0) in_off += static_cast<size_t>(w);
                if (w < 0 && errno != EAGAIN) in_off = options.input.size();
                if (in_off >= options.input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string& dest = fds[i].fd == out_fd ? result.out : result.err;
            if (r > 0) {
                dest.append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = 128 + WTERMSIG(status);
    return result;
}

namespace {

// A numeric address of either family and a port as a socket address; its
// length, or 0 when the text is not a numeric address.
socklen_t socket_address(const std::string& address, int port, sockaddr_storage* sa) {
    *sa = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(sa);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(sa);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof *v4;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof *v6;
    }
    return 0;
}

}  // namespace

int listen_tcp(const std::string& address, int* port) {
    sockaddr_storage sa;
    socklen_t len = socket_address(address, 0, &sa);
    if (len == 0) return -1;
    int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(sa.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&sa)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    return fd;
}

int connect_tcp(const std::string& address, int port) {
    sockaddr_storage sa;
    socklen_t len = socket_address(address, port, &sa);
    if (len == 0) return -1;
    int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

std::string host_name_missing(const std::string& name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) return "the name " + name + " does not resolve here: " + gai_strerror(rc);
    freeaddrinfo(found);
    return "";
}

std::string ipv6_loopback_missing() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("no IPv6 sockets here: ") + strerror(errno);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    std::string why;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        why = std::string("no IPv6 loopback address here (bind to ::1: ") + strerror(errno) + ")";
    close(fd);
    return why;
}

}  // namespace test_util
