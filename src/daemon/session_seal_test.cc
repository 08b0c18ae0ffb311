#include "daemon/session_seal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

// Runs body in a child sealed as a session of module (its identity already
// the test's own); the child's status and what it wrote to the log pipe.
struct sealed_run {
    int status = 0;
    std::string log;
};

sealed_run run_sealed(const daemon_module& module, const std::function<int()>& body) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        session_identity id;  // the daemon's own user: nothing to change
        std::string reason;
        if (!seal_session(module, id, fds[1], &reason)) {
            ssize_t w = write(fds[1], reason.data(), reason.size());
            (void)w;
            _exit(100);
        }
        _exit(body());
    }
    close(fds[1]);
    sealed_run r;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.log.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

daemon_module module_named(const char* name, bool seccomp) {
    daemon_module m;
    m.name = name;
    m.seccomp = seccomp;
    return m;
}

// A call outside the list ends the session by SIGSYS, after a line that
// names the call's number; with "seccomp = no" the same call is made.
TEST(session_seal, a_call_outside_the_list_is_stopped_and_named) {
    auto outside = [] {
        // A session never changes its root; the call is refused before the
        // kernel looks at its argument.
        long rc = syscall(SYS_chroot, "/nonexistent-for-the-test");
        return rc == 0 ? 0 : 1;
    };
    sealed_run filtered = run_sealed(module_named("m", true), outside);
    ASSERT_TRUE(WIFSIGNALED(filtered.status)) << filtered.status << " " << filtered.log;
    EXPECT_EQ(WTERMSIG(filtered.status), SIGSYS);
    EXPECT_NE(filtered.log.find("] session stopped: system call " + std::to_string(SYS_chroot) +
                                " is not in the allow-list (\"seccomp = no\" lifts it)\n"),
              std::string::npos)
        << filtered.log;

    sealed_run open = run_sealed(module_named("m", false), outside);
    ASSERT_TRUE(WIFEXITED(open.status)) << open.status;
    EXPECT_EQ(WEXITSTATUS(open.status), 1);  // made, and failed on the missing directory
    EXPECT_EQ(open.log, "");
}

// What a session does on its ordinary paths goes through: threads, the
// temporary-file calls, random bytes, time; a new socket is answered with
// EACCES (only the system logger tries one), and no-new-privileges is set.
TEST(session_seal, the_sessions_own_calls_pass) {
    test_util::scoped_temp_dir dir;
    const std::string where = dir.path();
    sealed_run r = run_sealed(module_named("m", true), [&where] {
        int made = 0;
        std::thread helper([&made] { made = 1; });
        helper.join();
        if (made != 1) return 2;
        std::string temp = where + "/.file.XXXXXX";
        int fd = mkstemp(temp.data());
        if (fd < 0 || write(fd, "data", 4) != 4 || fchmod(fd, 0644) != 0 || fsync(fd) != 0)
            return 3;
        struct timespec times[2] = {{1, 0}, {2, 0}};
        if (futimens(fd, times) != 0 || close(fd) != 0) return 4;
        if (rename(temp.c_str(), (where + "/file").c_str()) != 0) return 5;
        if (symlink("file", (where + "/link").c_str()) != 0) return 6;
        if (unlink((where + "/link").c_str()) != 0) return 7;
        char bytes[16];
        if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) return 8;
        if (socket(AF_UNIX, SOCK_DGRAM, 0) != -1 || errno != EACCES) return 9;
        if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return 10;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << " " << r.log;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.log;
    EXPECT_EQ(test_util::read_file(where + "/file"), "data");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Threads only: a session that tried to start a process is stopped (the
// sanitizers' builds allow it, for their run-time's own helpers).
TEST(session_seal, no_process_is_started) {
    sealed_run r = run_sealed(module_named("m", true), [] {
        pid_t child = fork();
        if (child == 0) _exit(0);
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << " " << r.log;
    EXPECT_EQ(WTERMSIG(r.status), SIGSYS);
    EXPECT_NE(r.log.find("system call " + std::to_string(SYS_clone) + " "), std::string::npos)
        << r.log;
}
#endif

// The calls of a system-call group of systemd, its nested groups expanded,
// as systemd-analyze lists them; empty when the group is unknown.
void add_group_calls(const std::string& group, std::set<std::string>* calls) {
    test_util::run_result r =
        test_util::run_program({"systemd-analyze", "syscall-filter", "--no-pager", group});
    EXPECT_EQ(r.exit_code, 0) << group << r.err;
    std::istringstream in(r.out);
    bool first = true;
    for (std::string line; std::getline(in, line);) {
        size_t b = line.find_first_not_of(' ');
        if (b == std::string::npos || line[b] == '#') continue;
        std::string word = line.substr(b, line.find(' ', b) - b);
        if (first && word == group) {
            first = false;
            continue;
        }
        if (word[0] == '@')
            add_group_calls(word, calls);
        else
            calls->insert(word);
    }
}

// The service unit's filter (SystemCallFilter= of dist/dorva.service, an
// allow-list) holds every call the daemon's own filters allow, and the
// privileged side's chroot (the sessions' roots) and seccomp (loading those
// filters): else a session or login process would meet the unit's EPERM
// where its own filter lets the call through.
TEST(session_seal, service_unit_allows_every_sealed_call) {
    if (access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (scripts/bootstrap --tests)";
    std::optional<std::string> unit =
        test_util::read_file(std::string(DORVA_SOURCE_DIR) + "/dist/dorva.service");
    ASSERT_TRUE(unit.has_value());
    std::set<std::string> allowed;
    std::istringstream lines(*unit);
    int filters = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string key = "SystemCallFilter=";
        if (line.rfind(key, 0) != 0) continue;
        ++filters;
        std::istringstream words(line.substr(key.size()));
        for (std::string w; words >> w;) {
            ASSERT_NE(w[0], '~') << "a deny-list is not checked here: " << line;
            if (w[0] == '@')
                add_group_calls(w, &allowed);
            else
                allowed.insert(w);
        }
    }
    ASSERT_GT(filters, 0);
    ASSERT_GT(allowed.size(), 100u);
    std::vector<std::string> needed = sealed_call_names();
    ASSERT_GT(needed.size(), 50u);
    needed.insert(needed.end(), {"chroot", "seccomp"});
    for (const std::string& call : needed) EXPECT_TRUE(allowed.count(call)) << call;
}

}  // namespace
