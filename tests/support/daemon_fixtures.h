// Fixtures of the daemon, proxy and OpenSSH end-to-end tests: a server
// process started and stopped by the test, a scripted daemon or proxy on a
// loopback port, raw loopback clients, and waits that are always bounded.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

extern char** environ;

namespace daemon_fixtures {

inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The first executable of the names in the usual system directories, or "".
inline std::string find_program(const std::vector<std::string>& names) {
    const char* dirs[] = {"/usr/sbin", "/usr/bin",        "/sbin",
                          "/bin",      "/usr/local/sbin", "/usr/local/bin"};
    for (const std::string& n : names)
        for (const char* d : dirs) {
            std::string p = std::string(d) + "/" + n;
            if (access(p.c_str(), X_OK) == 0) return p;
        }
    return "";
}

// A program running in the background for one test, with its standard
// output and error in files; stopped (TERM, then KILL) when it goes away.
class background_process {
  public:
    background_process(const std::vector<std::string>& argv, const std::string& log_dir,
                       const std::map<std::string, std::string>& env = {}) {
        out_path_ = log_dir + "/bg-" + std::to_string(counter()++) + ".out";
        int fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        test_util::spawn_options spawn;
        spawn.out_fd = spawn.err_fd = fd;
        spawn.env = env;
        pid_ = test_util::spawn_program(argv, spawn);
        close(fd);
    }
    ~background_process() { stop(); }
    background_process(const background_process&) = delete;
    background_process& operator=(const background_process&) = delete;

    pid_t pid() const { return pid_; }
    // What it printed so far.
    std::string output() const { return test_util::read_file(out_path_).value_or(""); }
    // True while it runs.
    bool running() {
        if (pid_ < 0) return false;
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            exit_status_ = status;
            return false;
        }
        return true;
    }
    std::optional<int> exit_status() const { return exit_status_; }
    void stop() {
        if (pid_ < 0) return;
        kill(pid_, SIGTERM);
        int64_t end = now_ms() + 5000;
        int status = 0;
        while (now_ms() < end) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exit_status_ = status;
                return;
            }
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    pid_t pid_ = -1;
    std::string out_path_;
    std::optional<int> exit_status_;
};

// Waits (bounded) until the file holds the text; returns its content.
inline std::string wait_for_text(const std::string& path, const std::string& text,
                                 int timeout_ms = 10000) {
    int64_t end = now_ms() + timeout_ms;
    std::string content;
    do {
        content = test_util::read_file(path).value_or("");
        if (content.find(text) != std::string::npos) return content;
        usleep(20000);
    } while (now_ms() < end);
    ADD_FAILURE() << "\"" << text << "\" did not appear in " << path << ":\n" << content;
    return content;
}

// A port on 127.0.0.1 that was free a moment ago (for servers that cannot
// be asked to pick one themselves).
inline int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(sa.sin_port);
}

// Waits (bounded) until something accepts connections on 127.0.0.1:port.
inline bool wait_for_port(int port, int timeout_ms = 10000) {
    int64_t end = now_ms() + timeout_ms;
    do {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(fd);
        if (ok) return true;
        usleep(20000);
    } while (now_ms() < end);
    return false;
}

// A client connection to 127.0.0.1:port from the loopback address source
// (any of 127.0.0.0/8 is ours); -1 when it cannot connect.
inline int connect_from(int port, const char* source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A raw client connection to 127.0.0.1:port; -1 when it cannot connect.
inline int connect_loopback(int port, const char* address = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t k = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// Reads until the peer closes or timeout_ms pass.
inline std::string read_until_closed(int fd, int timeout_ms = 10000) {
    std::string out;
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        int64_t left = end - now_ms();
        if (left <= 0) return out;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return out;
        char buf[4096];
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k <= 0) return out;
        out.append(buf, static_cast<size_t>(k));
    }
}

// Reads one line (without its line feed), bounded in time.
inline std::optional<std::string> read_line(int fd, int timeout_ms = 10000) {
    std::string line;
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        int64_t left = end - now_ms();
        if (left <= 0) return std::nullopt;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char c;
        if (recv(fd, &c, 1, 0) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

// A scripted server on 127.0.0.1 (address may be another loopback address):
// for every connection it plays the steps (send a text, or read one line
// and record it), then records whatever else arrives until the client
// closes, and closes.
class scripted_server {
  public:
    struct step {
        enum kind_type { SAY, HEAR, HANG_UP } kind;
        std::string text;  // what SAY sends
    };
    static step say(std::string t) { return {step::SAY, std::move(t)}; }
    static step hear() { return {step::HEAR, ""}; }
    static step hang_up() { return {step::HANG_UP, ""}; }

    explicit scripted_server(std::vector<step> steps, const char* address = "127.0.0.1")
        : steps_(std::move(steps)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sa.sin_addr);
        socklen_t len = sizeof sa;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listen_fd_, 8) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            ADD_FAILURE() << "scripted server cannot listen: " << strerror(errno);
            return;
        }
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~scripted_server() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }
    // Everything the clients sent, lines read by steps included, in order;
    // waits (bounded) until every accepted connection has been finished.
    std::string received() {
        int64_t end = now_ms() + 10000;
        while (finished_ < connections_ && now_ms() < end) usleep(5000);
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

  private:
    void serve() {
        while (!stopping_) {
            pollfd p = {listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            bool ok = true;
            bool hung_up = false;
            for (const step& s : steps_) {
                if (!ok) break;
                if (s.kind == step::SAY) {
                    ok = send_all(fd, s.text);
                } else if (s.kind == step::HEAR) {
                    auto line = read_line(fd, 10000);
                    ok = line.has_value();
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (line) received_ += *line + "\n";
                } else {
                    hung_up = true;
                    break;
                }
            }
            // Whatever is left, until the client closes; a hang-up takes only
            // what has already arrived.
            std::string rest = read_until_closed(fd, hung_up ? 100 : 10000);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_ += rest;
            }
            close(fd);
            ++finished_;
        }
    }

    std::vector<step> steps_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> finished_{0};
    std::mutex mutex_;
    std::string received_;
};

// Global "uid" and "gid" keys naming the test's own user and group: a daemon
// started by the test runs its sessions as the test does, root or not,
// instead of as the unprivileged user a root daemon picks by default.
// The login user of the test daemons: a number no account on the machine
// has, which a root daemon's login process takes without any entry in the
// user database.
inline const std::string TEST_LOGIN_USER = "64999";

inline std::string login_user_key() {
    return "login user = " + TEST_LOGIN_USER + "\n";
}

inline std::string own_identity_keys() {
    return "uid = " + std::to_string(geteuid()) + "\ngid = " + std::to_string(getegid()) + "\n" +
           login_user_key();
}

// Our daemon on a loopback port it picks itself, with a configuration
// written for the test; stopped with the object. Its sessions run as the
// test's own user unless own_identity is false (the configuration then says).
// It listens on address ("" for every address of both families).
class running_daemon {
  public:
    running_daemon(const test_util::scoped_temp_dir& dir, const std::string& config_body,
                   const std::vector<std::string>& extra_args = {}, bool own_identity = true,
                   const std::string& address = "127.0.0.1") {
        log_path_ = dir / "daemon.log";
        config_path_ = dir / "dorvad.conf";
        test_util::write_file(config_path_,
                              "log file = " + log_path_ + "\n" +
                                  (own_identity ? own_identity_keys() : login_user_key()) +
                                  config_body);
        std::vector<std::string> argv = {DORVA_BIN, "--daemon", "--no-detach", "--port",
                                         "0",       "--config", config_path_};
        if (!address.empty()) argv.insert(argv.begin() + 3, {"--address", address});
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        process_ = std::make_unique<background_process>(argv, dir.path());
        const std::string listening =
            "listening on " + (address.empty() ? std::string("*") : address) + " port ";
        std::string log = wait_for_text(log_path_, listening);
        size_t at = log.find(listening);
        if (at != std::string::npos) port_ = atoi(log.c_str() + at + listening.size());
    }
    int port() const { return port_; }
    std::string log() const { return test_util::read_file(log_path_).value_or(""); }
    const std::string& config_path() const { return config_path_; }
    const std::string& log_path() const { return log_path_; }
    background_process& process() { return *process_; }

  private:
    std::string log_path_;
    std::string config_path_;
    std::unique_ptr<background_process> process_;
    int port_ = 0;
};

// Every "CONF" in text replaced by value.
inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Splits off the exit routine's last line "PROGRAM error: TEXT (code N) at
// UNIT(LINE)\n" of a standard error text; returns the text before it and
// stores "PROGRAM error: TEXT (code N) at UNIT" in *exit_line ("" when the
// text does not end with such a line).
inline std::string split_exit_line(const std::string& err, std::string* exit_line) {
    exit_line->clear();
    if (err.empty() || err.back() != '\n') return err;
    size_t start = err.rfind('\n', err.size() - 2);
    start = start == std::string::npos ? 0 : start + 1;
    std::string last = err.substr(start, err.size() - start - 1);
    size_t paren = last.rfind('(');
    if (last.find(" error: ") == std::string::npos || paren == std::string::npos ||
        last.back() != ')')
        return err;
    for (size_t i = paren + 1; i + 1 < last.size(); ++i)
        if (last[i] < '0' || last[i] > '9') return err;
    *exit_line = last.substr(0, paren);
    return err.substr(0, start);
}

}  // namespace daemon_fixtures

namespace daemon_fixtures {

// An OpenSSH server on a free loopback port with a throwaway host key, a
// throwaway client key and its own authorized-keys file; the machine's own
// OpenSSH files are never read for keys nor changed. sshd wants its
// privilege-separation directory under /run: when the system has none, the
// server runs in a private mount namespace with a scratch /run of its own.
// extra_config is added to the server's configuration.
class running_sshd {
  public:
    explicit running_sshd(const test_util::scoped_temp_dir& dir,
                          const std::string& extra_config = "") {
        sshd_ = find_program({"sshd"});
        ssh_ = find_program({"ssh"});
        std::string keygen = find_program({"ssh-keygen"});
        std::string unshare = find_program({"unshare"});
        if (sshd_.empty() || ssh_.empty() || keygen.empty()) {
            skip_ = "OpenSSH (sshd, ssh, ssh-keygen) is not installed";
            return;
        }
        if (geteuid() != 0) {
            skip_ = "the OpenSSH tests run as root (sshd changes to the logged-in user)";
            return;
        }
        bool have_run_dir = access("/run/sshd", F_OK) == 0;
        if (!have_run_dir &&
            (unshare.empty() || test_util::run_program({unshare, "-m", "true"}).exit_code != 0)) {
            // No private mount namespace here (a chroot, say): make the one
            // empty directory the package's service would make. It stays:
            // the servers of tests running at the same time need it too, and
            // one taking it away would break their logins.
            if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
                skip_ = "no /run/sshd, and neither a private one nor a new one can be made";
                return;
            }
            have_run_dir = true;
        }
        host_key_ = dir / "ssh_host_key";
        client_key_ = dir / "client_key";
        for (const std::string& k : {host_key_, client_key_}) {
            test_util::run_result r =
                test_util::run_program({keygen, "-q", "-t", "ed25519", "-N", "", "-f", k});
            if (r.exit_code != 0) {
                ADD_FAILURE() << "ssh-keygen failed: " << r.err;
                return;
            }
        }
        std::string authorized = dir / "authorized_keys";
        test_util::write_file(authorized, test_util::read_file(client_key_ + ".pub").value_or(""));
        port_ = free_loopback_port();
        std::string config = dir / "sshd_config";
        test_util::write_file(
            config, "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                        host_key_ + "\nAuthorizedKeysFile " + authorized +
                        "\nPidFile none\nUsePAM no\nStrictModes no\n"
                        "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                        "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\n"
                        "LogLevel VERBOSE\n" +
                        extra_config);
        std::vector<std::string> argv;
        if (have_run_dir) {
            argv = {sshd_, "-D", "-e", "-f", config};
        } else {
            argv = {unshare,
                    "-m",
                    "sh",
                    "-c",
                    "mount -t tmpfs tmpfs /run && mkdir -m 0755 /run/sshd && exec \"$@\"",
                    "sh",
                    sshd_,
                    "-D",
                    "-e",
                    "-f",
                    config};
        }
        process_ = std::make_unique<background_process>(argv, dir.path());
        if (!wait_for_port(port_)) {
            ADD_FAILURE() << "sshd did not start:\n" << process_->output();
            return;
        }
        ready_ = true;
    }
    // Why the tests cannot run here ("" when they can).
    const std::string& skip_reason() const { return skip_; }
    bool ready() const { return ready_; }
    // The remote-shell command for -e.
    std::string shell_command() const {
        return ssh_ + " -p " + std::to_string(port_) + " -i " + client_key_ +
               " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
               " -o LogLevel=ERROR";
    }
    std::string log() const { return process_ ? process_->output() : ""; }
    ~running_sshd() { process_.reset(); }

  private:
    std::string sshd_, ssh_, host_key_, client_key_, skip_;
    int port_ = 0;
    bool ready_ = false;
    std::unique_ptr<background_process> process_;
};

}  // namespace daemon_fixtures

namespace daemon_fixtures {

// tinyproxy on a free loopback port, allowing CONNECT to the given ports
// only, in the foreground with its log on standard error.
class running_tinyproxy {
  public:
    running_tinyproxy(const test_util::scoped_temp_dir& dir,
                      const std::vector<int>& connect_ports) {
        std::string program = find_program({"tinyproxy"});
        if (program.empty()) {
            skip_ = "tinyproxy is not installed";
            return;
        }
        port_ = free_loopback_port();
        std::string config = "Port " + std::to_string(port_) +
                             "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n"
                             "LogLevel Info\n";
        for (int p : connect_ports) config += "ConnectPort " + std::to_string(p) + "\n";
        std::string path = dir / "tinyproxy.conf";
        test_util::write_file(path, config);
        process_ = std::make_unique<background_process>(
            std::vector<std::string>{program, "-d", "-c", path}, dir.path());
        if (!wait_for_port(port_)) {
            ADD_FAILURE() << "tinyproxy did not start:\n" << process_->output();
            return;
        }
        ready_ = true;
    }
    const std::string& skip_reason() const { return skip_; }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string log() const { return process_ ? process_->output() : ""; }

  private:
    std::string skip_;
    int port_ = 0;
    bool ready_ = false;
    std::unique_ptr<background_process> process_;
};

// The value of one "Label:" line of a /proc/PID/status text, blanks
// trimmed; "<none>" when the text has no such line.
inline std::string proc_status_field(const std::string& status, const std::string& label) {
    size_t at = ("\n" + status).find("\n" + label + ":");
    if (at == std::string::npos) return "<none>";
    size_t start = status.find_first_not_of(" \t", at + label.size() + 1);
    size_t end = status.find('\n', at);
    return start == std::string::npos || start > end ? "" : status.substr(start, end - start);
}

// The pid of the process that logged the first line holding text (the log
// writes "[PID] " before each line's own words); -1 when none did.
inline int logged_pid(const std::string& log, const std::string& text) {
    size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    size_t open = log.rfind('[', at);
    return open == std::string::npos ? -1 : atoi(log.c_str() + open + 1);
}

// Plays the client's line exchange up to the binary protocol and returns
// the connection, or -1 (with *answer holding the daemon's last line). The
// session then waits for the file list for as long as the connection stays
// open.
inline int start_raw_session(int port, const std::string& module, std::string* answer) {
    int fd = connect_loopback(port);
    if (fd < 0) return -1;
    send_all(fd, "@DORVAD: 26\n" + module + "\n");
    for (;;) {
        std::optional<std::string> line = read_line(fd);
        *answer = line.value_or("(closed)");
        if (line && *line == "@DORVAD: OK") break;
        if (!line || line->rfind("@ERROR", 0) == 0) {
            close(fd);
            return -1;
        }
    }
    send_all(fd, "--server\n-r\n.\n" + module + "\n\n");
    return fd;
}

#ifdef DORVA_UP_BIN
// The set-up of the tests that need a root daemon handing its sessions to
// other users: a scratch directory that every session may walk, with
// modules below it that every user may write into, and the client pushing
// there with nothing of the caller's environment.
class root_daemon_test : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: a daemon changes user only as root";
        const passwd* pw = getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user \"nobody\" on this machine";
        nobody_uid = pw->pw_uid;
        nobody_gid = pw->pw_gid;
        // Sessions without a chroot must be able to walk to the modules.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    }

    // A fresh module directory that every user may write into.
    std::string make_module(const std::string& name) {
        std::string path = dir / ("modules/" + name);
        std::filesystem::create_directories(path);
        chmod((dir / "modules").c_str(), 0755);
        chmod(path.c_str(), 0777);
        return path;
    }

    test_util::run_result push(const std::vector<std::string>& args, int timeout_seconds = 120) {
        std::vector<std::string> argv = {DORVA_UP_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        test_util::run_options o;
        o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
        o.timeout_seconds = timeout_seconds;
        return test_util::run_program(argv, o);
    }

    std::string url(int port, const std::string& path) {
        return "dorva://127.0.0.1:" + std::to_string(port) + "/" + path;
    }

    test_util::scoped_temp_dir dir;
    uid_t nobody_uid = 0;
    gid_t nobody_gid = 0;
};
#endif

}  // namespace daemon_fixtures
