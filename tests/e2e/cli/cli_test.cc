// The client's command line end to end: golden texts for help, version,
// usage and refusals, and the classification of sources and destination,
// observed through a stand-in remote shell that records the words it got.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

extern char** environ;

namespace {

using test_util::run_options;
using test_util::run_program;
using test_util::run_result;

// The source position of the exit line is our own and moves with the code.
// Every " at UNIT(LINE)" before a line end becomes " at UNIT(N)".
std::string without_line_numbers(const std::string& text) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t at = text.find(" at ", pos);
        if (at == std::string::npos) break;
        size_t open = at + 4;
        while (open < text.size() && (isalnum(static_cast<unsigned char>(text[open])) ||
                                      text[open] == '_' || text[open] == '.'))
            ++open;
        size_t close = open + 1;
        while (close < text.size() && isdigit(static_cast<unsigned char>(text[close]))) ++close;
        bool position = open > at + 4 && open < text.size() && text[open] == '(' &&
                        close > open + 1 && text.compare(close, 2, ")\n") == 0;
        if (!position) {
            out.append(text, pos, at + 4 - pos);
            pos = at + 4;
            continue;
        }
        out.append(text, pos, open + 1 - pos);
        out += "N";
        pos = close;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

run_result run_client(const std::vector<std::string>& args, const run_options& options = {}) {
    std::vector<std::string> argv = {DORVA_UP_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    run_options o = options;
    o.unset_env.insert(o.unset_env.end(), {"DORVA_RSH", "POSIXLY_CORRECT", "POSIX_ME_HARDER"});
    o.timeout_seconds = 30;
    return run_program(argv, o);
}

// Golden cases, in the groups of tests/golden (help/, usage/, options/):
// GROUP/NAME.cmd holds the arguments one per line; GROUP/NAME.out,
// GROUP/NAME.err and GROUP/NAME.code the expected standard output, standard
// error and exit code. UPDATE_GOLDEN=1 rewrites the expectations in place
// from the program.
TEST(cli_golden_test, help_version_usage_and_refusals) {
    const std::string dir = GOLDEN_DIR;
    const bool update = getenv("UPDATE_GOLDEN") && std::string(getenv("UPDATE_GOLDEN")) == "1";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.path().extension() == ".cmd")
            names.push_back(std::filesystem::relative(e.path(), dir).replace_extension());
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 10u);
    for (const std::string& name : names) {
        auto cmd = test_util::read_file(dir + "/" + name + ".cmd");
        ASSERT_TRUE(cmd) << name;
        run_result r = run_client(lines_of(*cmd));
        ASSERT_FALSE(r.timed_out) << name;
        std::string out = without_line_numbers(r.out);
        std::string err = without_line_numbers(r.err);
        std::string code = std::to_string(r.exit_code) + "\n";
        if (update) {
            test_util::write_file(dir + "/" + name + ".out", out);
            test_util::write_file(dir + "/" + name + ".err", err);
            test_util::write_file(dir + "/" + name + ".code", code);
            continue;
        }
        EXPECT_EQ(out, test_util::read_file(dir + "/" + name + ".out").value_or("<missing>"))
            << name;
        EXPECT_EQ(err, test_util::read_file(dir + "/" + name + ".err").value_or("<missing>"))
            << name;
        EXPECT_EQ(code, test_util::read_file(dir + "/" + name + ".code").value_or("<missing>"))
            << name;
    }
}

// A stand-in remote shell: writes its process id to $RECORD.pid, records
// its arguments, one per line, in $RECORD, then sleeps $FAKE_SLEEP seconds
// (default none) and exits.
class fake_shell_test : public testing::Test {
  protected:
    void SetUp() override {
        shell_ = tmp_ / "fake-shell";
        record_ = tmp_ / "record";
        test_util::write_file(shell_,
                              "#!/bin/sh\n"
                              "echo $$ > \"$RECORD.pid\"\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD\"\n"
                              "[ -n \"$FAKE_SLEEP\" ] && exec sleep \"$FAKE_SLEEP\"\n"
                              "exit 0\n");
        ASSERT_EQ(chmod(shell_.c_str(), 0755), 0);
        test_util::write_file(tmp_ / "src/file", "data");
    }

    run_options options() const {
        run_options o;
        o.env["RECORD"] = record_;
        o.cwd = tmp_.path();
        return o;
    }

    // The words the shell was started with, or "<not started>".
    std::string recorded() const {
        auto text = test_util::read_file(record_);
        if (!text) return "<not started>";
        std::string words;
        for (const auto& line : lines_of(*text)) words += (words.empty() ? "" : " ") + line;
        return words;
    }

    test_util::scoped_temp_dir tmp_;
    std::string shell_;
    std::string record_;
};

TEST_F(fake_shell_test, destination_forms_start_the_shell_with_their_words) {
    struct {
        std::vector<std::string> args;  // "SH" stands for the stand-in shell
        const char* words;
    } cases[] = {
        {{"-e", "SH", "src", "host:dest"}, "host dorva --server . dest"},
        {{"-e", "SH", "src", "bob@host:backup"}, "-l bob host dorva --server . backup"},
        {{"-avz", "--delete", "-e", "SH", "src", "bob@host:backup"},
         "-l bob host dorva --server -vogDtprz --delete . backup"},
        {{"-e", "SH -l alice", "src", "bob@host:p"}, "-l alice -l bob host dorva --server . p"},
        {{"-e", "SH  -p 22", "src", "host:"}, "-p 22 host dorva --server ."},
        // A drive letter counts as a host.
        {{"-e", "SH", "src", "c:/backup"}, "c dorva --server . /backup"},
        // Sources after the first may hold a colon: they are local paths.
        {{"-e", "SH", "src", "x:y", "host:d"}, "host dorva --server . d"},
        {{"-n", "-e", "SH", "src", "host:d"}, "host dorva --server -vn . d"},
        {{"--dorva-path=/opt/dorva", "-B1024", "--suffix=.old", "-e", "SH", "src", "h:d"},
         "h /opt/dorva --server -B1024 --suffix .old . d"},
        // HOST::MODULE with --rsh: a daemon started by the remote shell.
        {{"-e", "SH", "src", "host::mod/dir"}, "host dorva --server --daemon ."},
        {{"-e", "SH -l alice", "src", "bob@host::mod"}, "-l alice host dorva --server --daemon ."},
        {{"-e", "SH", "src", "bob@host::mod"}, "-l bob host dorva --server --daemon ."},
        // An IPv6 literal reaches the shell without its brackets.
        {{"-e", "SH", "src", "[::1]:dest"}, "::1 dorva --server . dest"},
        {{"-e", "SH", "src", "bob@[2001:db8::1]:b"}, "-l bob 2001:db8::1 dorva --server . b"},
        {{"-e", "SH", "src", "[::1]::mod"}, "::1 dorva --server --daemon ."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        for (auto& a : args) {
            if (a == "SH")
                a = shell_;
            else if (a.rfind("SH ", 0) == 0)
                a = shell_ + a.substr(2);
        }
        unlink(record_.c_str());
        run_result r = run_client(args, options());
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(recorded(), c.words) << args.back();
        EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << args.back() << r.err;
    }
}

TEST_F(fake_shell_test, shell_from_environment_and_trace_at_verbosity_four) {
    run_options o = options();
    o.env["DORVA_RSH"] = shell_;
    std::vector<std::string> argv = {DORVA_UP_BIN, "-vvvv", "src", "bob@host:dest"};
    run_result r = run_program(argv, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(recorded(), "-l bob host dorva --server -vvvv . dest");
    EXPECT_NE(r.out.find("cmd= machine=host user=bob path=dest\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cmd=" + shell_ + " -l bob host dorva --server -vvvv . dest \n"),
              std::string::npos)
        << r.out;

    // -q silences every information line, the traces included.
    argv = {DORVA_UP_BIN, "-q", "-vvvv", "src", "bob@host:dest"};
    r = run_program(argv, o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(recorded(), "-l bob host dorva --server -vvvv . dest");
}

// Without -e and DORVA_RSH the remote shell is ssh, found in PATH.
TEST_F(fake_shell_test, default_shell_is_ssh_from_the_path) {
    std::filesystem::create_directories(tmp_ / "bin");
    ASSERT_EQ(symlink(shell_.c_str(), (tmp_ / "bin/ssh").c_str()), 0);
    run_options o = options();
    o.env["PATH"] = tmp_ / "bin";
    run_result r = run_client({"src", "bob@host:dest"}, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(recorded(), "-l bob host dorva --server . dest") << r.err;
    // DORVA_RSH still decides first.
    unlink(record_.c_str());
    o.env["DORVA_RSH"] = shell_ + " -p 22";
    r = run_program({DORVA_UP_BIN, "src", "host:dest"}, o);
    EXPECT_EQ(recorded(), "-p 22 host dorva --server . dest") << r.err;
}

TEST_F(fake_shell_test, tcp_daemon_forms_start_no_shell) {
    // Only --rsh chooses the shell for HOST::MODULE; DORVA_RSH does not.
    run_options o = options();
    o.env["DORVA_RSH"] = shell_;
    const std::vector<std::vector<std::string>> cases = {
        {"src", "127.0.0.1::mod/dir"},
        {"src", "dorva://127.0.0.1:1/mod"},
        {"DORVA://127.0.0.1:1/mod", "src"},
        {"dorva://127.0.0.1:1/mod"},
        {"127.0.0.1::mod"},
    };
    for (const auto& args : cases) {
        unlink(record_.c_str());
        std::vector<std::string> argv = {DORVA_UP_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        run_result r = run_program(argv, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(recorded(), "<not started>") << args.back();
        EXPECT_NE(r.exit_code, 0) << args.back();
    }
}

TEST_F(fake_shell_test, refusals_name_their_reason_print_usage_and_start_nothing) {
    const std::string local = "dorva-up: a local copy is not supported: the destination ";
    struct {
        std::vector<std::string> args;
        std::string reason;  // the first line on standard error
    } cases[] = {
        {{"-e", "SH", "src", "dir/a:b"},
         local + "\"dir/a:b\" has no host (a \"/\" stands before its \":\")"},
        {{"-e", "SH", "src", "dest"},
         local + "\"dest\" has no host (write HOST:DEST: was the colon forgotten?)"},
        {{"-e", "SH", "host:src", "dest"},
         "dorva-up: a remote source is not supported: \"host:src\" names a host (dorva-up only "
         "pushes)"},
        {{"-e", "SH", "host:src", "h2:dest"},
         "dorva-up: a remote source is not supported: \"host:src\" names a host (dorva-up only "
         "pushes)"},
        {{"-e", "SH", "host::m", "h2:dest"},
         "dorva-up: a remote source is not supported: \"host::m\" names a host (dorva-up only "
         "pushes)"},
        {{"-e", "SH", "host:dest"},
         "dorva-up: no source given: \"host:dest\" is the destination; name what to push before "
         "it"},
        {{"-e", "SH", "host::mod"},
         "dorva-up: no source given: \"host::mod\" is the destination; name what to push before "
         "it"},
        {{"-e", "SH", "src/"},
         "dorva-up: no destination given: \"src/\" is a source; add [USER@]HOST:DEST after it"},
        {{"-e", "SH", "-v"}, "dorva-up: no source and no destination given"},
        {{"-e", "SH", "src", "[::1"},
         local + "\"[::1\" has no host (write HOST:DEST: was the colon forgotten?)"},
        {{"-e", "SH", "src", "[]::m"},
         local + "\"[]::m\" has no host (write HOST:DEST: was the colon forgotten?)"},
        {{"-e", "SH", "src", "[::1]x:d"},
         local + "\"[::1]x:d\" has no host (write HOST:DEST: was the colon forgotten?)"},
        {{"-e", "SH", "[::1]:src", "h2:d"},
         "dorva-up: a remote source is not supported: \"[::1]:src\" names a host (dorva-up only "
         "pushes)"},
        {{"src", "dorva://[::1/mod"},
         "dorva-up: the daemon address \"dorva://[::1/mod\" has a malformed host (an IPv6 "
         "address is written [ADDR])"},
        {{"dorva://[]:1/mod", "src"},
         "dorva-up: the daemon address \"dorva://[]:1/mod\" has a malformed host (an IPv6 "
         "address is written [ADDR])"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            if (a == "SH") a = shell_;
        run_result r = run_client(args, options());
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1) << args.back();
        EXPECT_EQ(r.out, "") << args.back();
        // The reason first, then the usage text as --help prints it.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.reason) << args.back();
        EXPECT_NE(r.err.find("\nUsage: dorva-up [OPTION]... SRC [SRC]... [USER@]HOST:DEST\n"),
                  std::string::npos)
            << args.back();
        EXPECT_TRUE(without_line_numbers(r.err).ends_with(
            "\n -h, --help                  show this help screen\n\n"
            "dorva-up error: syntax or usage error (code 1) at main(N)\n"))
            << r.err;
        EXPECT_EQ(recorded(), "<not started>") << args.back();
    }
}

TEST_F(fake_shell_test, terminate_signal_ends_with_20) {
    run_options o = options();
    o.env["FAKE_SLEEP"] = "20";
    // The client waits on the shell (or reads from it) until the signal.
    std::string script = tmp_ / "send-term";
    test_util::write_file(script,
                          "#!/bin/sh\n"
                          "\"$@\" & pid=$!\n"
                          "i=0; while [ ! -s \"$RECORD\" ] && [ $i -lt 200 ]; do sleep 0.05; "
                          "i=$((i+1)); done\n"
                          "kill -TERM $pid; wait $pid; code=$?\n"
                          "kill \"$(cat \"$RECORD.pid\")\" 2>/dev/null\n"
                          "exit $code\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    std::vector<std::string> argv = {script, DORVA_UP_BIN, "-e", shell_, "src", "host:dest"};
    run_result r = run_program(argv, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 20) << r.err;
    EXPECT_TRUE(without_line_numbers(r.err).ends_with(
        "dorva-up error: received SIGUSR1 or SIGINT (code 20) at main(N)\n"))
        << r.err;
}

// A daemon stand-in on 127.0.0.1: accepts one connection, reads the
// greeting, answers with its own, reads the module line and refuses it.
class fake_daemon {
  public:
    fake_daemon() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "cannot listen on loopback";
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_daemon() {
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // What the client sent before the refusal; waits for the session to end.
    std::string transcript() {
        if (thread_.joinable()) thread_.join();
        return transcript_;
    }

  private:
    // One line from c, at most 10 s; false at the end or on time-out.
    static bool read_line(int c, std::string& line) {
        line.clear();
        for (char ch;;) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1 || read(c, &ch, 1) != 1) return false;
            if (ch == '\n') return true;
            line += ch;
        }
    }
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string line;
        if (read_line(c, line)) {
            transcript_ += line + "|";
            const char hello[] = "@DORVAD: 26\n";
            if (write(c, hello, sizeof hello - 1) > 0 && read_line(c, line)) {
                transcript_ += line + "|";
                const char no[] = "@ERROR: Unknown module\n";
                if (write(c, no, sizeof no - 1) < 0) transcript_ += "<write failed>";
            }
        }
        close(c);
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string transcript_;
};

TEST_F(fake_shell_test, daemon_urls_connect_to_their_port_and_module) {
    struct {
        std::vector<std::string> args;  // PORT stands for the stand-in's port
        const char* module;
    } cases[] = {
        {{"src", "dorva://127.0.0.1:PORT/mod/dir"}, "mod"},
        {{"DORVA://127.0.0.1:PORT/mod", "src"}, "mod"},
        {{"dorva://127.0.0.1:PORT/solo"}, "solo"},
        {{"src", "dorva://bob@127.0.0.1:PORT/m/a:b"}, "m"},
        {{"src", "dorva://127.0.0.1:PORT"}, ""},
        // The port ends at the first character that is not a digit.
        {{"src", "dorva://127.0.0.1:PORTxyz/odd"}, "odd"},
    };
    for (const auto& c : cases) {
        fake_daemon daemon;
        std::vector<std::string> args = c.args;
        for (auto& a : args) {
            size_t at = a.find("PORT");
            if (at != std::string::npos) a.replace(at, 4, std::to_string(daemon.port()));
        }
        run_options o = options();
        o.env["DORVA_RSH"] = shell_;  // never used for a daemon over TCP
        unlink(record_.c_str());
        run_result r = run_client(args, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(daemon.transcript(), std::string("@DORVAD: 26|") + c.module + "|") << args.back();
        EXPECT_EQ(r.exit_code, 5) << args.back() << r.err;
        EXPECT_NE(r.err.find("@ERROR: Unknown module\n"), std::string::npos) << r.err;
        EXPECT_EQ(recorded(), "<not started>");
    }
}

TEST_F(fake_shell_test, daemon_over_the_remote_shell) {
    // A shell that plays the daemon on its pipes and refuses the module.
    std::string daemon_shell = tmp_ / "daemon-shell";
    test_util::write_file(daemon_shell,
                          "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD\"\n"
                          "read greeting; echo \"$greeting\" >> \"$RECORD\"\n"
                          "echo '@DORVAD: 26'\n"
                          "read module; echo \"$module\" >> \"$RECORD\"\n"
                          "echo '@ERROR: Unknown module'\n");
    ASSERT_EQ(chmod(daemon_shell.c_str(), 0755), 0);
    run_result r = run_client({"-e", daemon_shell, "src", "bob@host::mod/dir"}, options());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(recorded(), "-l bob host dorva --server --daemon . @DORVAD: 26 mod");
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_NE(r.err.find("@ERROR: Unknown module\n"), std::string::npos) << r.err;
}

}  // namespace
