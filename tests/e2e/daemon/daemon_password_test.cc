// A daemon login with the real client and daemon, for each way the client
// finds its password: a password file (only while private), the terminal
// (a pseudo-terminal here, read without echo), none at all (one line, no
// login sent); and a refused login that names the user nobody typed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace fs = std::filesystem;
using daemon_fixtures::running_daemon;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

namespace {

const std::string PASSWORD = "s3cret-Pa55word";

class daemon_password : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(tmp / "src/file", "payload\n");
        fs::create_directories(tmp / "module");
        write_file(tmp / "secrets", "alice:" + PASSWORD + "\n");
        ASSERT_EQ(chmod((tmp / "secrets").c_str(), 0600), 0);
        daemon = std::make_unique<running_daemon>(
            tmp, "[m]\npath = " + (tmp / "module") +
                     "\nread only = no\nauth users = alice\nsecrets file = " + (tmp / "secrets") +
                     "\n");
        ASSERT_GT(daemon->port(), 0);
    }

    std::string destination(const std::string& user) const {
        return "dorva://" + user + "127.0.0.1:" + std::to_string(daemon->port()) + "/m/in";
    }

    // A push without a terminal, DORVA_PASSWORD as given ("<unset>": none).
    run_result push(const std::vector<std::string>& args, const std::string& password,
                    const std::string& user_variable = "tester") {
        std::vector<std::string> argv = {DORVA_UP_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        test_util::run_options o;
        o.timeout_seconds = 60;
        o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "LOGNAME"};
        if (password == "<unset>")
            o.unset_env.push_back("DORVA_PASSWORD");
        else
            o.env["DORVA_PASSWORD"] = password;
        o.env["USER"] = user_variable;
        return run_program(argv, o);
    }

    scoped_temp_dir tmp;
    std::unique_ptr<running_daemon> daemon;
};

TEST_F(daemon_password, password_file_logs_in_only_while_private) {
    const std::string file = tmp / "password";
    write_file(file, PASSWORD + "\n");
    struct {
        mode_t mode;
        int exit_code;
    } cases[] = {{0600, 0}, {0640, 5}, {0604, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        fs::remove_all(tmp / "module/in");
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        // The file wins over a wrong DORVA_PASSWORD.
        run_result r =
            push({"--password-file=" + file, "-r", tmp / "src/", destination("alice@")}, "wrong");
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.exit_code == 0) {
            EXPECT_EQ(read_file(tmp / "module/in/file"), "payload\n");
            continue;
        }
        std::string exit_line;
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(daemon_fixtures::split_exit_line(r.err, &exit_line),
                  "dorva-up: password file \"" + file + "\" refused: its mode " + mode +
                      " lets group or others in; only its owner may read it (chmod 600)\n");
        EXPECT_FALSE(fs::exists(tmp / "module/in/file"));
    }
    // A refused file sends no login: the daemon saw no failed one.
    EXPECT_EQ(daemon->log().find("auth failed"), std::string::npos) << daemon->log();
}

TEST_F(daemon_password, no_password_and_no_terminal_is_one_line) {
    run_result r = push({"-r", tmp / "src/", destination("alice@")}, "<unset>");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 5);
    std::string exit_line;
    EXPECT_EQ(daemon_fixtures::split_exit_line(r.err, &exit_line),
              "no password given: set DORVA_PASSWORD or use --password-file\n");
    EXPECT_EQ(daemon->log().find("auth failed"), std::string::npos) << daemon->log();
}

TEST_F(daemon_password, refused_login_names_the_user_taken_from_the_environment) {
    run_result r = push({"-r", tmp / "src/", destination("")}, PASSWORD, "root");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 5);
    std::string exit_line;
    EXPECT_EQ(daemon_fixtures::split_exit_line(r.err, &exit_line),
              "@ERROR: auth failed on module m\n"
              "dorva-up: the login was tried as user \"root\" (from USER); to log in as another, "
              "write USER@ before the host\n");
}

// Everything the terminal shows until it closes, answering the prompt once;
// bounded: gives up after 30 s without output.
std::string converse(int master, const std::string& prompt, const std::string& answer) {
    std::string seen;
    bool answered = false;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return seen + "<no output for 30 s>";
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return seen;  // EIO once the other side has closed
        seen.append(buf, static_cast<size_t>(n));
        if (!answered && seen.find(prompt) != std::string::npos) {
            const std::string line = answer + "\n";
            if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                return seen + "<answer not written>";
            answered = true;
        }
    }
}

// Starts `dorva-up -r SOURCE DESTINATION` with no password at hand and a
// new pseudo-terminal as its controlling terminal (*master its other end).
// The child's pid, or -1.
pid_t push_on_a_terminal(const std::string& source, const std::string& destination, int* master) {
    std::vector<std::string> args = {DORVA_UP_BIN, "-r", source, destination};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        unsetenv("DORVA_PASSWORD");
        unsetenv("DORVA_RSH");
        unsetenv("DORVA_PROXY");
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

TEST_F(daemon_password, prompt_on_the_terminal_reads_without_echo) {
    int master = -1;
    const pid_t pid = push_on_a_terminal(tmp / "src/", destination("alice@"), &master);
    ASSERT_GE(pid, 0) << strerror(errno);
    const std::string seen = converse(master, "Password for alice on module m: ", PASSWORD);
    int status = 0;
    // A client still waiting for its answer is not waited for in vain.
    if (seen.find("<no output for 30 s>") != std::string::npos) kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    EXPECT_NE(seen.find("Password for alice on module m: "), std::string::npos) << seen;
    EXPECT_EQ(seen.find(PASSWORD), std::string::npos) << "the password was echoed: " << seen;
    EXPECT_EQ(read_file(tmp / "module/in/file"), "payload\n");
}

// An interrupt while the prompt waits ends the run with 20 and leaves the
// terminal echoing again.
TEST_F(daemon_password, interrupted_prompt_gives_the_terminal_back) {
    int master = -1;
    const pid_t pid = push_on_a_terminal(tmp / "src/", destination("alice@"), &master);
    ASSERT_GE(pid, 0) << strerror(errno);
    std::string seen;
    while (seen.find("Password for alice on module m: ") == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        char buf[512];
        ssize_t n = poll(&p, 1, 30000) == 1 ? read(master, buf, sizeof buf) : -1;
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(seen.find("Password for alice on module m: "), std::string::npos) << seen;
    // The prompt is written before echo goes off: wait until it is off.
    struct termios t;
    for (int i = 0; i < 500 && tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO); ++i) usleep(10000);
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_FALSE(t.c_lflag & ECHO) << "echo is on while the password is read";
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 20);
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO) << "the terminal was left without echo";
    close(master);
    EXPECT_FALSE(fs::exists(tmp / "module/in/file"));
}

}  // namespace

#endif
