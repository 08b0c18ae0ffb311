// What a daemon session still holds once it is sealed, and the daemon's own
// files: a live session's capabilities, flags, filter and descriptors read
// from /proc while it waits for the file list; a push that uses every path
// of the peer under the filter; links planted where the pid and log files
// go; a second daemon on the same pid file; secrets files open to their
// group, at start and at login. The daemon is the real one, started by the
// test as root (sessions change user only then).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "protocol/clientserver.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::logged_pid;
using daemon_fixtures::proc_status_field;
using daemon_fixtures::start_raw_session;

namespace fs = std::filesystem;
using daemon_fixtures::running_daemon;
using test_util::read_file;
using test_util::run_result;
using test_util::write_file;

// Root daemons whose sessions go to other users; the sealed session is
// read from /proc while it waits.
class daemon_seal : public daemon_fixtures::root_daemon_test {};

// What each descriptor of a process leads to.
std::vector<std::string> descriptor_targets(int pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.push_back(fs::read_symlink(e.path(), ec).string());
    return out;
}

// Capability bits as /proc shows them.
constexpr unsigned long long bit(int cap) {
    return 1ull << cap;
}
constexpr int CAP_CHOWN_BIT = 0, CAP_DAC_OVERRIDE_BIT = 1, CAP_FOWNER_BIT = 3, CAP_FSETID_BIT = 4,
              CAP_MKNOD_BIT = 27;
constexpr unsigned long long ROOT_SESSION =
    bit(CAP_CHOWN_BIT) | bit(CAP_DAC_OVERRIDE_BIT) | bit(CAP_FOWNER_BIT) | bit(CAP_FSETID_BIT);

std::string cap_text(unsigned long long mask) {
    char text[17];
    snprintf(text, sizeof text, "%016llx", mask);
    return text;
}

TEST_F(daemon_seal, a_live_session_holds_only_what_its_module_needs) {
    struct seal_case {
        const char* module;
        const char* keys;
        unsigned long long caps;  // effective and permitted
        const char* seccomp;      // the Seccomp: field
    };
    const seal_case cases[] = {
        {"plain", "", 0, "2"},
        {"root", "uid = root\nuse chroot = no\n", ROOT_SESSION, "2"},
        {"root_devices", "uid = root\nallow devices = yes\n", ROOT_SESSION | bit(CAP_MKNOD_BIT),
         "2"},
        {"unfiltered", "seccomp = no\n", 0, "0"},
    };
    const std::string pid_file = dir / "dorvad.pid";
    std::string config = "pid file = " + pid_file + "\n";
    for (const seal_case& c : cases)
        config += std::string("[") + c.module + "]\npath = " + make_module(c.module) +
                  "\nread only = no\n" + c.keys;
    running_daemon daemon(dir, config, {}, false);
    ASSERT_GT(daemon.port(), 0);
    for (const seal_case& c : cases) {
        SCOPED_TRACE(c.module);
        std::string answer;
        int fd = start_raw_session(daemon.port(), c.module, &answer);
        ASSERT_GE(fd, 0) << answer;
        std::string log = daemon_fixtures::wait_for_text(
            daemon.log_path(), std::string("module ") + c.module + ": session sealed");
        int pid = logged_pid(log, std::string("] module ") + c.module + ": session sealed");
        ASSERT_GT(pid, 0) << log;
        const std::string status =
            read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
        EXPECT_EQ(proc_status_field(status, "NoNewPrivs"), "1");
        EXPECT_EQ(proc_status_field(status, "Seccomp"), c.seccomp);
        EXPECT_EQ(proc_status_field(status, "CapBnd"), cap_text(0));
        EXPECT_EQ(proc_status_field(status, "CapEff"), cap_text(c.caps));
        EXPECT_EQ(proc_status_field(status, "CapPrm"), cap_text(c.caps));
        EXPECT_EQ(proc_status_field(status, "CapInh"), cap_text(0));
        EXPECT_EQ(proc_status_field(status, "CapAmb"), cap_text(0));
        // Neither the log nor the pid file, and of the listener's own pipes
        // (those it holds both ends of) only the one its log lines go
        // through. What the daemon's starter left open is not counted.
        std::map<std::string, int> listener_pipes;
        for (const std::string& t : descriptor_targets(daemon.process().pid()))
            if (t.rfind("pipe:", 0) == 0) ++listener_pipes[t];
        int shared = 0;
        for (const std::string& t : descriptor_targets(pid)) {
            EXPECT_NE(t, daemon.log_path());
            EXPECT_NE(t, pid_file);
            shared += listener_pipes[t] == 2;
        }
        EXPECT_EQ(shared, 1);
        close(fd);
    }
    EXPECT_EQ(daemon.log().find("session stopped"), std::string::npos) << daemon.log();
}

// Over a remote shell: "--server --daemon ." serves a module and is sealed
// like a TCP session (its log file kept: there is no listener); plain
// "--server" is the logged-in user's own program and runs unfiltered.
TEST_F(daemon_seal, over_a_remote_shell_only_the_daemon_form_is_sealed) {
    const std::string log_path = dir / "shell.log";
    write_file(dir / "shell.conf", "log file = " + log_path + "\n[m]\npath = " + make_module("m") +
                                       "\nread only = no\n");
    struct shell_case {
        const char* name;
        std::vector<std::string> args;
        const char* seccomp;
        const char* no_new_privs;
        const char* bounding;
    };
    const shell_case cases[] = {
        {"daemon over the shell",
         {"--config", dir / "shell.conf", "--server", "--daemon", "."},
         "2",
         "1",
         "0000000000000000"},
        {"plain server", {"--server", "-r", ".", dir / "modules/m"}, "0", "0", "(ours)"},
    };
    for (const shell_case& c : cases) {
        SCOPED_TRACE(c.name);
        int to_peer[2], from_peer[2];
        // Only the child's ends may reach it: an end of its own input's
        // pipe would keep it from ever seeing the end.
        ASSERT_EQ(pipe2(to_peer, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(from_peer, O_CLOEXEC), 0);
        std::vector<std::string> argv = {DORVA_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test_util::spawn_options o;
        o.in_fd = to_peer[0];
        o.out_fd = from_peer[1];
        pid_t pid = test_util::spawn_program(argv, o);
        close(to_peer[0]);
        close(from_peer[1]);
        ASSERT_GT(pid, 0);
        if (std::string(c.seccomp) == "2") {
            test_util::put_all(to_peer[1], "@DORVAD: 26\nm\n");
            std::string said;
            for (int i = 0; i < 100 && said.find("@DORVAD: OK\n") == std::string::npos; ++i)
                said += test_util::take_available(from_peer[0], 50);
            ASSERT_NE(said.find("@DORVAD: OK\n"), std::string::npos) << said;
            test_util::put_all(to_peer[1], "--server\n-r\n.\nm\n\n");
            daemon_fixtures::wait_for_text(log_path, "module m: session sealed");
        } else {
            // Its answer to the protocol version: the session is running.
            test_util::put_all(to_peer[1], test_util::le32(26));
            std::string said;
            for (int i = 0; i < 100 && said.size() < 4; ++i)
                said += test_util::take_available(from_peer[0], 50);
            ASSERT_GE(said.size(), 4u);
        }
        const std::string status =
            read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
        EXPECT_EQ(proc_status_field(status, "Seccomp"), c.seccomp);
        EXPECT_EQ(proc_status_field(status, "NoNewPrivs"), c.no_new_privs);
        if (std::string(c.seccomp) == "2") {
            EXPECT_EQ(proc_status_field(status, "CapBnd"), c.bounding);
        } else {
            EXPECT_EQ(proc_status_field(status, "CapBnd"),
                      proc_status_field(read_file("/proc/self/status").value_or(""), "CapBnd"));
        }
        close(to_peer[1]);
        close(from_peer[0]);
        int st = 0;
        waitpid(pid, &st, 0);
    }
}

// --- One push along every path of the peer, under the filter -------------

constexpr size_t LARGE = (19 << 20) + 777;  // summed and rebuilt by the helper threads
constexpr int SMALL_FILES = 400;            // through the installer's helpers

void make_tree(const std::string& src, bool devices) {
    fs::create_directories(src + "/many");
    for (int i = 0; i < SMALL_FILES; ++i)
        write_file(src + "/many/f" + std::to_string(i),
                   "small file " + std::to_string(i) + "\n" + std::string(i % 97, 'x'));
    write_file(src + "/large", test_util::random_bytes(LARGE, 7));
    write_file(src + "/changing", "first version\n");
    write_file(src + "/doomed", "deleted by the second push\n");
    ASSERT_EQ(link((src + "/changing").c_str(), (src + "/hard").c_str()), 0);
    ASSERT_EQ(symlink("many/f1", (src + "/link").c_str()), 0);
    if (devices) {
        ASSERT_EQ(mknod((src + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    }
}

// The second push: edited in place, one file gone.
void change_tree(const std::string& src) {
    SCOPED_TRACE("changing the tree");
    std::string large = read_file(src + "/large").value_or("");
    for (size_t at = 4096; at + 100 < large.size(); at += large.size() / 5)
        large.replace(at, 100, std::string(100, 'e'));
    write_file(src + "/large", large);
    // Same size: a later time tells the client that it changed.
    struct timespec later[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src + "/large").c_str(), later, 0), 0);
    write_file(src + "/changing", "second version, longer\n");
    unlink((src + "/doomed").c_str());
    write_file(src + "/many/f3", "changed\n");
}

TEST_F(daemon_seal, a_push_with_every_feature_passes_under_the_filter) {
    struct push_case {
        const char* module;
        const char* keys;
        bool devices;
    };
    const push_case cases[] = {
        {"root", "uid = root\nuse chroot = no\nallow devices = yes\n", true},
        {"plain", "", false},
    };
    // The nobody session sets the times and mode of the module's top too.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_EQ(chown(make_module("plain").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::string config;
    for (const push_case& c : cases)
        config += std::string("[") + c.module + "]\npath = " + make_module(c.module) +
                  "\nread only = no\n" + c.keys;
    running_daemon daemon(dir, config, {}, false);
    ASSERT_GT(daemon.port(), 0);
    for (const push_case& c : cases) {
        SCOPED_TRACE(c.module);
        const std::string src = dir / (std::string("src-") + c.module);
        const std::string dest = dir / (std::string("modules/") + c.module);
        make_tree(src, c.devices);
        // The client has no -H: the hard-linked pair goes as two files;
        // -a leaves links out.
        const std::vector<std::string> flags = {"-a", "-l", "-z", "--delete", "-b", "--partial"};
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            if (round == 1) change_tree(src);
            std::vector<std::string> args = flags;
            args.push_back(src + "/");
            args.push_back(url(daemon.port(), c.module));
            run_result r = push(args);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << daemon.log();
        }
        // Every regular file, the backups besides.
        std::map<std::string, std::string> want = test_util::files_under(src);
        std::map<std::string, std::string> got = test_util::files_under(dest);
        EXPECT_EQ(got.count("changing~"), 1u);
        EXPECT_EQ(got["changing~"], "first version\n");
        EXPECT_EQ(got["hard"], "second version, longer\n");
        EXPECT_EQ(got.count("doomed~"), 1u);
        for (const auto& [name, data] : want) EXPECT_TRUE(got[name] == data) << name;
        EXPECT_FALSE(fs::exists(dest + "/doomed"));
        struct stat a;
        EXPECT_EQ(fs::read_symlink(dest + "/link").string(), "many/f1");
        if (c.devices) {
            ASSERT_EQ(lstat((dest + "/null").c_str(), &a), 0);
            EXPECT_TRUE(S_ISCHR(a.st_mode));
            EXPECT_EQ(a.st_rdev, makedev(1, 3));
        }
    }
    const std::string log = daemon.log();
    EXPECT_EQ(log.find("session stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("ended by signal"), std::string::npos) << log;
    EXPECT_NE(log.find("module root: session sealed"), std::string::npos) << log;
}

// --- The daemon's own files ----------------------------------------------

// A link planted where the pid or the log file goes stops the start, and
// what it points at is not touched.
TEST_F(daemon_seal, links_at_the_pid_and_log_paths_refuse_the_start) {
    struct link_case {
        const char* file;  // "pid file" or "log file"
        const char* message;
    };
    const link_case cases[] = {
        {"pid file", "dorva: cannot open pid file "},
        {"log file", "dorva: cannot open log file "},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string target = dir / "precious";
        const std::string planted = dir / "planted";
        write_file(target, "root's own data\n");
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        unlink(planted.c_str());
        ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
        write_file(dir / "dorvad.conf", std::string(c.file) + " = " + planted +
                                            "\nport = 0\naddress = 127.0.0.1\n" +
                                            daemon_fixtures::login_user_key() +
                                            "[m]\npath = " + make_module("m") + "\n");
        test_util::run_options o;
        o.timeout_seconds = 20;
        run_result r = test_util::run_program(
            {DORVA_BIN, "--daemon", "--no-detach", "--config", dir / "dorvad.conf"}, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 11) << r.err;
        EXPECT_NE(r.err.find(c.message + planted + ": Too many levels of symbolic links\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(target), "root's own data\n");
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(fs::is_symlink(planted));
    }
}

TEST_F(daemon_seal, a_second_daemon_on_the_same_pid_file_refuses_to_start) {
    const std::string pid_file = dir / "dorvad.pid";
    running_daemon first(
        dir, "pid file = " + pid_file + "\n[m]\npath = " + make_module("m") + "\nread only = no\n");
    ASSERT_GT(first.port(), 0);
    const std::string first_pid = std::to_string(first.process().pid()) + "\n";
    EXPECT_EQ(read_file(pid_file), first_pid);
    write_file(dir / "second.conf", "pid file = " + pid_file + "\nport = 0\naddress = 127.0.0.1\n" +
                                        daemon_fixtures::login_user_key() +
                                        "[m]\npath = " + (dir / "modules/m") + "\n");
    test_util::run_options o;
    o.timeout_seconds = 20;
    for (bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "detaching" : "in the foreground");
        std::vector<std::string> argv = {DORVA_BIN, "--daemon", "--config", dir / "second.conf"};
        if (!detach) argv.push_back("--no-detach");
        run_result r = test_util::run_program(argv, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 11) << r.err;
        EXPECT_EQ(
            r.err.rfind("dorva: another daemon (pid " + std::to_string(first.process().pid()) +
                            ") holds " + pid_file + "\n",
                        0),
            0u)
            << r.err;
        EXPECT_EQ(read_file(pid_file), first_pid);
        EXPECT_TRUE(first.process().running());
    }
    // The first one still serves, and removes its file when it stops.
    std::string answer;
    int fd = start_raw_session(first.port(), "m", &answer);
    EXPECT_GE(fd, 0) << answer;
    if (fd >= 0) close(fd);
    first.process().stop();
    EXPECT_FALSE(fs::exists(pid_file));
}

// A secrets file its group may read or write is refused at the login too,
// when it became so after the start; 0600 logs in.
TEST_F(daemon_seal, secrets_open_to_group_or_others_are_refused_at_login) {
    struct mode_case {
        mode_t mode;
        const char* reason;  // empty: the login passes
    };
    const mode_case cases[] = {
        {0600, ""},
        {0640, "is accessible by its group: refused"},
        {0660, "is accessible by its group: refused"},
        {0620, "is accessible by its group: refused"},
        {0604, "is accessible by others: refused"},
        {0602, "is accessible by others: refused"},
    };
    const std::string secrets = dir / "secrets";
    const std::string config = "[sec]\npath = " + make_module("sec") +
                               "\nread only = no\nauth users = alice\nsecrets file = " + secrets +
                               "\n";
    for (const mode_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode));
        write_file(secrets, "alice:wonderland\n");
        ASSERT_EQ(chmod(secrets.c_str(), 0600), 0);
        // A daemon of its own for each case: failures from one address make
        // the next answers wait.
        test_util::scoped_temp_dir run;
        running_daemon d(run, config);
        ASSERT_GT(d.port(), 0);
        ASSERT_EQ(chmod(secrets.c_str(), c.mode), 0);
        int fd = daemon_fixtures::connect_loopback(d.port());
        ASSERT_GE(fd, 0);
        daemon_fixtures::send_all(fd, "@DORVAD: 26\nsec\n");
        daemon_fixtures::read_line(fd);
        std::string challenge = daemon_fixtures::read_line(fd).value_or("").substr(18);
        daemon_fixtures::send_all(
            fd, "alice " + challenge_digest("wonderland", challenge.c_str()) + "\n");
        std::string reason = c.reason;
        EXPECT_EQ(daemon_fixtures::read_line(fd),
                  reason.empty() ? "@DORVAD: OK"
                                 : "@ERROR: module sec: the server cannot check passwords (see "
                                   "its log)");
        close(fd);
        if (!reason.empty()) {
            std::string log = daemon_fixtures::wait_for_text(d.log_path(), reason);
            EXPECT_NE(log.find("secrets file " + secrets + " " + reason), std::string::npos) << log;
        }
    }
}

}  // namespace

#endif
