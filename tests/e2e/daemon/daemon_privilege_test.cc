// Who a daemon session runs as and what a push may create in a module, as
// the system reports it: the same tree (a set-id program, a device node, a
// named pipe, a file of a foreign owner) pushed with -a into modules of
// different settings, read back with stat; the user, groups and root
// directory of a live session read from /proc; and the refusals of a daemon
// that is not root. Everything here needs root: only root can start a
// daemon that changes user, make a device node or give files away.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::logged_pid;
using daemon_fixtures::start_raw_session;

using daemon_fixtures::running_daemon;
using test_util::run_result;

// A user and group id without names on this machine.
constexpr uid_t FOREIGN_ID = 4321;

class daemon_privilege : public daemon_fixtures::root_daemon_test {
  protected:
    // The tree every push sends.
    void make_source() {
        const std::string src = dir / "src";
        std::filesystem::create_directories(src);
        test_util::write_file(src + "/setid", "#!/bin/sh\n");
        ASSERT_EQ(chmod((src + "/setid").c_str(), 06755), 0);
        test_util::write_file(src + "/foreign", "someone else's\n");
        ASSERT_EQ(chown((src + "/foreign").c_str(), FOREIGN_ID, FOREIGN_ID), 0);
        ASSERT_EQ(mknod((src + "/device").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0)
            << strerror(errno);
        ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
    }
};

// Whose an entry that landed is.
enum owner_kind { NOBODY, ROOT, FOREIGN };

struct landing {
    const char* name;
    bool present;
    mode_t type;  // S_IFREG, S_IFCHR, S_IFIFO
    mode_t perm;  // the permission bits, set-id bits included
    owner_kind owner;
};

struct module_case {
    const char* module;
    const char* keys;  // the module's own keys
    int exit_code;
    std::vector<const char*> refused;  // lines the client and the log show
    std::vector<landing> landed;
};

const char* const DEVICE_REFUSED =
    "refusing device node \"device\": not allowed in this module (allow devices)";
const char* const FIFO_REFUSED =
    "refusing named pipe \"fifo\": not allowed in this module (allow fifos)";

TEST_F(daemon_privilege, what_a_push_creates_follows_the_module) {
    make_source();
    const module_case cases[] = {
        // Defaults: a nobody session, nothing special made, set-id bits gone.
        {"plain",
         "",
         23,
         {DEVICE_REFUSED, FIFO_REFUSED},
         {{"setid", true, S_IFREG, 0755, NOBODY},
          {"foreign", true, S_IFREG, 0644, NOBODY},
          {"device", false, 0, 0, NOBODY},
          {"fifo", false, 0, 0, NOBODY}}},
        // Owners are not honoured without root, whatever the module says;
        // a nobody session may make a named pipe when allowed.
        {"nobody_allowed",
         "keep owners = yes\nallow fifos = yes\nallow setuid = yes\n",
         23,
         {DEVICE_REFUSED},
         {{"setid", true, S_IFREG, 06755, NOBODY},
          {"foreign", true, S_IFREG, 0644, NOBODY},
          {"device", false, 0, 0, NOBODY},
          {"fifo", true, S_IFIFO, 0644, NOBODY}}},
        // A root session alone keeps nothing special either.
        {"root",
         "uid = root\n",
         23,
         {DEVICE_REFUSED, FIFO_REFUSED},
         {{"setid", true, S_IFREG, 0755, ROOT},
          {"foreign", true, S_IFREG, 0644, ROOT},
          {"device", false, 0, 0, ROOT},
          {"fifo", false, 0, 0, ROOT}}},
        {"root_devices",
         "uid = root\nallow devices = yes\n",
         23,
         {FIFO_REFUSED},
         {{"setid", true, S_IFREG, 0755, ROOT},
          {"device", true, S_IFCHR, 0644, ROOT},
          {"fifo", false, 0, 0, ROOT}}},
        {"root_fifos",
         "uid = root\nallow fifos = yes\n",
         23,
         {DEVICE_REFUSED},
         {{"device", false, 0, 0, ROOT}, {"fifo", true, S_IFIFO, 0644, ROOT}}},
        {"root_setuid",
         "uid = root\nallow setuid = yes\n",
         23,
         {DEVICE_REFUSED, FIFO_REFUSED},
         {{"setid", true, S_IFREG, 06755, ROOT}, {"foreign", true, S_IFREG, 0644, ROOT}}},
        {"root_owners",
         "uid = root\nkeep owners = yes\n",
         23,
         {DEVICE_REFUSED, FIFO_REFUSED},
         {{"setid", true, S_IFREG, 0755, ROOT}, {"foreign", true, S_IFREG, 0644, FOREIGN}}},
        // Everything allowed, with and without the chroot.
        {"root_all",
         "uid = root\nallow devices = yes\nallow fifos = yes\nallow setuid = yes\n"
         "keep owners = yes\n",
         0,
         {},
         {{"setid", true, S_IFREG, 06755, ROOT},
          {"foreign", true, S_IFREG, 0644, FOREIGN},
          {"device", true, S_IFCHR, 0644, ROOT},
          {"fifo", true, S_IFIFO, 0644, ROOT}}},
        {"root_all_no_chroot",
         "uid = root\nuse chroot = no\nallow devices = yes\nallow fifos = yes\n"
         "allow setuid = yes\nkeep owners = yes\n",
         0,
         {},
         {{"setid", true, S_IFREG, 06755, ROOT},
          {"foreign", true, S_IFREG, 0644, FOREIGN},
          {"device", true, S_IFCHR, 0644, ROOT},
          {"fifo", true, S_IFIFO, 0644, ROOT}}},
    };
    std::string config;
    for (const module_case& c : cases)
        config += std::string("[") + c.module + "]\npath = " + make_module(c.module) +
                  "\nread only = no\n" + c.keys;
    running_daemon daemon(dir, config, {}, false);
    ASSERT_GT(daemon.port(), 0);

    for (const module_case& c : cases) {
        SCOPED_TRACE(c.module);
        run_result r = push({"-a", dir / "src/", url(daemon.port(), c.module)});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        for (const char* line : c.refused) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        if (c.refused.empty()) {
            EXPECT_EQ(r.err.find("refusing"), std::string::npos) << r.err;
        }
        for (const landing& l : c.landed) {
            SCOPED_TRACE(l.name);
            struct stat st;
            std::string path = dir / (std::string("modules/") + c.module + "/" + l.name);
            bool present = lstat(path.c_str(), &st) == 0;
            ASSERT_EQ(present, l.present);
            if (!present) continue;
            EXPECT_EQ(st.st_mode & S_IFMT, l.type);
            EXPECT_EQ(st.st_mode & 07777, l.perm);
            if (l.type == S_IFCHR) {
                EXPECT_EQ(st.st_rdev, makedev(1, 3));
            }
            const uid_t uid = l.owner == NOBODY ? nobody_uid : l.owner == ROOT ? 0 : FOREIGN_ID;
            const gid_t gid = l.owner == NOBODY ? nobody_gid : l.owner == ROOT ? 0 : FOREIGN_ID;
            EXPECT_EQ(st.st_uid, uid);
            EXPECT_EQ(st.st_gid, gid);
        }
    }
    // Each refusal is in the log too, once per push that met it.
    const std::string log = daemon.log();
    size_t refusals = 0;
    for (size_t at = log.find("refused device node \"device\": not allowed in this module");
         at != std::string::npos; at = log.find("refused device node \"device\"", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 6u) << log;
    EXPECT_NE(log.find("refused named pipe \"fifo\": not allowed in this module"),
              std::string::npos)
        << log;
}

// Over a remote shell the peer is the user who logged in (root here), and
// nothing of the daemon's narrowing applies.
TEST_F(daemon_privilege, remote_shell_push_makes_what_the_user_may) {
    make_source();
    std::string dest = make_module("shell");
    run_result r = push({"-a", "-e", LOCAL_SHELL, "--dorva-path=" + std::string(DORVA_BIN),
                         dir / "src/", "host:" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat((dest + "/setid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
    ASSERT_EQ(lstat((dest + "/foreign").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, FOREIGN_ID);
    ASSERT_EQ(lstat((dest + "/device").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(lstat((dest + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A module directory the session's user may not write into: the push is
// refused before the file list, in one line that names the path and the
// user (the log says the same), and nothing lands. Only write permission is
// missing in one case, search permission in the other; a module the user
// may write (uid = root) still takes the push.
TEST_F(daemon_privilege, module_not_writable_by_the_session_user_refuses_writes) {
    test_util::write_file(dir / "src/a.txt", "alpha\n");
    test_util::write_file(dir / "src/sub/b.txt", "beta\n");
    struct closed_case {
        const char* name;
        mode_t mode;
        const char* user;  // "" : the default user of a root daemon
        bool refused;
    };
    const closed_case cases[] = {
        {"readable", 0755, "", true},
        {"searchless", 0752, "", true},
        {"rootmod", 0755, "root", false},
    };
    for (const closed_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = make_module(c.name);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);  // root's
        test_util::scoped_temp_dir run;
        running_daemon daemon(run,
                              std::string("[") + c.name + "]\npath = " + path +
                                  "\nread only = no\n" + (*c.user ? "uid = " : "") + c.user +
                                  (*c.user ? "\n" : ""),
                              {}, false);
        ASSERT_GT(daemon.port(), 0);
        run_result r = push({"-r", dir / "src/", url(daemon.port(), c.name)});
        if (!c.refused) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_TRUE(std::filesystem::exists(path + "/sub/b.txt"));
            continue;
        }
        const std::string line =
            std::string("module ") + c.name + ": " + path + " is not writable by user nobody";
        EXPECT_EQ(r.exit_code, 5) << r.err;
        EXPECT_NE(r.err.find("@ERROR: " + line + "\n"), std::string::npos) << r.err;
        // One line for the whole push, not one per file.
        EXPECT_EQ(r.err.find("a.txt"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
        EXPECT_NE(daemon_fixtures::wait_for_text(daemon.log_path(), line).find(line),
                  std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(path + "/a.txt"));
    }
}

// --- A live session as the system sees it ---------------------------------

struct process_identity {
    std::vector<unsigned> uids;  // real, effective, saved, file system
    std::vector<unsigned> gids;
    std::vector<unsigned> groups;
    std::string root;
};

std::vector<unsigned> numbers_after(const std::string& status, const std::string& label) {
    std::vector<unsigned> out;
    size_t at = status.find("\n" + label);
    if (at == std::string::npos) return out;
    std::istringstream line(
        status.substr(at + label.size() + 1, status.find('\n', at + 1) - at - label.size() - 1));
    for (unsigned n; line >> n;) out.push_back(n);
    return out;
}

process_identity identity_of(int pid) {
    process_identity id;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string status = "\n" + test_util::read_file(proc + "/status").value_or("");
    id.uids = numbers_after(status, "Uid:");
    id.gids = numbers_after(status, "Gid:");
    id.groups = numbers_after(status, "Groups:");
    std::error_code ec;
    id.root = std::filesystem::read_symlink(proc + "/root", ec).string();
    return id;
}

TEST_F(daemon_privilege, sessions_run_as_the_configured_user_and_root) {
    const passwd* d = getpwnam("daemon");
    const group* ng = getgrnam("nogroup");
    if (!d || !ng) GTEST_SKIP() << "no user \"daemon\" or group \"nogroup\" on this machine";
    struct identity_case {
        const char* module;
        const char* keys;
        unsigned uid;
        unsigned gid;
        bool chroot;
    };
    const identity_case cases[] = {
        {"plain", "", nobody_uid, nobody_gid, true},
        {"root", "uid = root\nuse chroot = no\n", 0, 0, false},
        {"root_chroot", "uid = 0\n", 0, 0, true},
        {"named", "uid = daemon\ngid = nogroup\nuse chroot = no\n",
         static_cast<unsigned>(d->pw_uid), static_cast<unsigned>(ng->gr_gid), false},
        {"numbers", "uid = 4321\ngid = 4321\n", FOREIGN_ID, FOREIGN_ID, true},
    };
    // Sessions that are ending may still count for 127.0.0.1 when the
    // next one starts.
    std::string config = "max connections per address = 16\n";
    for (const identity_case& c : cases)
        config += std::string("[") + c.module + "]\npath = " + make_module(c.module) +
                  "\nread only = no\n" + c.keys;
    running_daemon daemon(dir, config, {}, false);
    ASSERT_GT(daemon.port(), 0);
    for (const identity_case& c : cases) {
        SCOPED_TRACE(c.module);
        std::string answer;
        int fd = start_raw_session(daemon.port(), c.module, &answer);
        ASSERT_GE(fd, 0) << answer;
        // The session is waiting for the file list now.
        std::string log = daemon_fixtures::wait_for_text(
            daemon.log_path(), std::string("module ") + c.module + ": session runs as");
        int pid = logged_pid(log, std::string("] module ") + c.module + ": session runs as");
        ASSERT_GT(pid, 0) << log;
        process_identity id = identity_of(pid);
        EXPECT_EQ(id.uids, std::vector<unsigned>(4, c.uid));
        EXPECT_EQ(id.gids, std::vector<unsigned>(4, c.gid));
        EXPECT_EQ(id.groups, std::vector<unsigned>{c.gid});
        EXPECT_EQ(id.root, c.chroot ? dir / (std::string("modules/") + c.module) : "/");
        close(fd);
    }
}

// What cannot be had ends the start with the reason, on the client's
// screen and in the log, before any file is touched.
TEST_F(daemon_privilege, identities_that_cannot_be_had_are_refused_with_the_reason) {
    struct refusal_case {
        const char* module;
        const char* keys;
        const char* answer;
    };
    const refusal_case cases[] = {
        {"ghost", "uid = no-such-user-here\n",
         "@ERROR: module ghost: unknown user \"no-such-user-here\""},
        {"ghost_group", "gid = no-such-group-here\n",
         "@ERROR: module ghost_group: unknown group \"no-such-group-here\""},
        {"bare", "uid = 4321\n",
         "@ERROR: module bare: user 4321 has no entry in the user database: set \"gid\""},
    };
    std::string config;
    for (const refusal_case& c : cases)
        config += std::string("[") + c.module + "]\npath = " + make_module(c.module) +
                  "\nread only = no\n" + c.keys;
    running_daemon daemon(dir, config, {}, false);
    ASSERT_GT(daemon.port(), 0);
    test_util::write_file(dir / "src/a.txt", "alpha\n");
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.module);
        std::string answer;
        EXPECT_LT(start_raw_session(daemon.port(), c.module, &answer), 0);
        EXPECT_EQ(answer, c.answer);
        // The real client shows the line and ends with the start's code.
        run_result r = push({"-r", dir / "src/", url(daemon.port(), c.module)});
        EXPECT_EQ(r.exit_code, 5) << r.err;
        EXPECT_NE(r.err.find(c.answer), std::string::npos) << r.err;
        EXPECT_FALSE(
            std::filesystem::exists(dir / (std::string("modules/") + c.module + "/a.txt")));
        EXPECT_NE(daemon.log().find(std::string(c.answer).substr(strlen("@ERROR: "))),
                  std::string::npos);
    }
}

// A daemon that is not root runs its sessions as itself and refuses a
// module that asks for another user, group or a chroot.
TEST_F(daemon_privilege, daemon_not_started_as_root_cannot_change_user) {
    std::string setpriv = daemon_fixtures::find_program({"setpriv"});
    if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    struct stdio_case {
        const char* module;
        const char* keys;
        const char* answer;  // the daemon's last line
    };
    const std::string nobody = std::to_string(nobody_uid);
    const stdio_case cases[] = {
        {"own", "", "@DORVAD: OK"},
        {"own_named", "uid = nobody\n", "@DORVAD: OK"},
        {"other", "uid = root\n",
         "@ERROR: module other: cannot run as user root: the daemon does not run as root"},
        {"other_group", "gid = 0\n",
         "@ERROR: module other_group: cannot run as group 0: the daemon does not run as root"},
        {"chroot", "use chroot = yes\n",
         "@ERROR: module chroot: cannot use chroot: the daemon does not run as root"},
    };
    std::string config;
    for (const stdio_case& c : cases)
        config += std::string("[") + c.module + "]\npath = " + make_module(c.module) +
                  "\nread only = no\n" + c.keys;
    test_util::write_file(dir / "dorvad.conf", config);
    ASSERT_EQ(chmod((dir / "dorvad.conf").c_str(), 0644), 0);
    for (const stdio_case& c : cases) {
        SCOPED_TRACE(c.module);
        test_util::run_options o;
        o.input = std::string("@DORVAD: 26\n") + c.module + "\n";
        o.timeout_seconds = 20;
        run_result r = test_util::run_program(
            {setpriv, "--reuid=" + nobody, "--regid=" + std::to_string(nobody_gid),
             "--clear-groups", DORVA_BIN, "--config", dir / "dorvad.conf", "--server", "--daemon",
             "."},
            o);
        ASSERT_FALSE(r.timed_out);
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        const size_t nl = out.rfind('\n');
        std::string last = out.substr(nl == std::string::npos ? 0 : nl + 1);
        EXPECT_EQ(last, c.answer) << r.out << r.err;
    }
}

}  // namespace

#endif  // DORVA_BIN
