// The two Debian packages installed with dpkg into a throwaway Debian root
// (debootstrap's minbase, made once by the ctest fixture debian_root and
// copied for each run), and the recipe "A first daemon" of the installed
// dorva(1) typed into it as the page shows it, up to the first push. The
// root has no systemd: where the recipe says "systemctl enable --now
// dorva", the test runs the installed unit's ExecStart line with its UMask,
// in a network namespace of the test's own, so that port 873 is private.
// What the maintainer scripts ask of systemd is recorded by a stand-in
// systemctl and deb-systemd-invoke put in the root for that part.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

namespace {

using test_util::read_file;
using test_util::run_options;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

const std::string PACKAGE_DIR = DORVA_PACKAGE_DIR;
const std::string ROOT_DIR = DORVA_DEBIAN_ROOT;

std::string deb_of(const std::string& package) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(PACKAGE_DIR)) {
        std::string name = e.path().filename();
        if (name.rfind(package + "_", 0) == 0 && e.path().extension() == ".deb")
            found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 1u) << package << " in " << PACKAGE_DIR;
    return found.size() == 1 ? found[0] : "";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The loopback interface of a fresh network namespace is down.
bool bring_loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

// /proc inside the root, as a system has it; unmounted before the root's
// copy is removed.
struct proc_mount {
    std::string at;
    ~proc_mount() {
        if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
    }
};

// The command blocks of the page's section "A first daemon", as man shows
// them (the indented lines of each example, in order).
std::vector<std::string> recipe_blocks(const std::string& page) {
    run_options o;
    o.env = {{"MANWIDTH", "200"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}};
    run_result r = run_program({"man", "-l", page}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> blocks;
    bool in_section = false, in_block = false;
    const std::string indent(14, ' ');
    for (const std::string& line : lines_of(r.out)) {
        if (line == "   A first daemon") {
            in_section = true;
            continue;
        }
        if (!in_section) continue;
        if (line.rfind("   ", 0) == 0 && line.size() > 3 && line[3] != ' ') break;  // next part
        if (line.rfind(indent, 0) == 0) {
            if (!in_block) blocks.emplace_back();
            blocks.back() += line.substr(indent.size()) + "\n";
            in_block = true;
        } else {
            in_block = false;
        }
    }
    return blocks;
}

class package_recipe : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::optional<std::string> why = read_file(PACKAGE_DIR + "/skipped"))
            GTEST_SKIP() << "packages not built: " << *why;
        if (std::optional<std::string> why = read_file(ROOT_DIR + "/skipped"))
            GTEST_SKIP() << "no Debian root: " << *why;
        ASSERT_TRUE(std::filesystem::exists(ROOT_DIR + "/root/.made")) << ROOT_DIR;
        // Port 873 and the root's /proc belong to this test alone.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            if (errno == EPERM)
                GTEST_SKIP() << "no namespaces of its own here: " << strerror(errno);
            FAIL() << "unshare: " << strerror(errno);
        }
        // Nothing mounted here may reach the machine's own mounts. Inside a
        // chroot the root is no mount point, and that cannot be promised.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            if (errno == EINVAL)
                GTEST_SKIP() << "the root is not a mount point (a chroot?): its mounts cannot "
                                "be kept to this test";
            FAIL() << "cannot make the mounts private: " << strerror(errno);
        }
        ASSERT_TRUE(bring_loopback_up());
        root_ = work_ / "root";
        run_result cp = run_program({"cp", "-a", ROOT_DIR + "/root", root_}, timeout(300));
        ASSERT_EQ(cp.exit_code, 0) << cp.err;
        ASSERT_EQ(mount("proc", (root_ + "/proc").c_str(), "proc", 0, nullptr), 0);
        proc_.at = root_ + "/proc";
        // As in any chroot: no service is started by a maintainer script.
        write_file(root_ + "/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n");
        chmod((root_ + "/usr/sbin/policy-rc.d").c_str(), 0755);
        for (const char* package : {"dorva-up", "dorva"}) {
            std::string deb = deb_of(package);
            ASSERT_FALSE(deb.empty());
            std::filesystem::copy_file(deb, root_ + "/tmp/" + package + ".deb");
        }
    }

    static run_options timeout(int seconds) {
        run_options o;
        o.timeout_seconds = seconds;
        return o;
    }

    // A shell script run as root inside the root.
    run_result in_root(const std::string& script, int seconds = 120) {
        run_options o = timeout(seconds);
        o.env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                 {"LC_ALL", "C.UTF-8"},
                 {"DEBIAN_FRONTEND", "noninteractive"},
                 {"HOME", "/root"}};
        o.unset_env = {"DORVA_PASSWORD", "DORVA_RSH", "LANGUAGE"};
        return run_program({"chroot", root_, "/bin/sh", "-ec", script}, o);
    }

    // Stand-ins for systemd's commands, which log how they were called, and
    // the directory by which maintainer scripts know systemd runs.
    void record_systemd_calls(bool on) {
        const std::string bin = root_ + "/usr/local/sbin/";
        for (const char* command : {"systemctl", "deb-systemd-invoke"}) {
            std::string path = bin + command;
            if (!on) {
                unlink(path.c_str());
                continue;
            }
            write_file(path, std::string("#!/bin/sh\necho \"") + command +
                                 " $*\" >>/root/systemd-calls\n");
            chmod(path.c_str(), 0755);
        }
        if (on)
            std::filesystem::create_directories(root_ + "/run/systemd/system");
        else
            std::filesystem::remove_all(root_ + "/run/systemd");
    }
    // The calls that would change the service's state, since the last look.
    std::vector<std::string> service_calls() {
        std::string path = root_ + "/root/systemd-calls";
        std::vector<std::string> calls;
        for (const std::string& line : lines_of(read_file(path).value_or("")))
            if (line.rfind("deb-systemd-invoke ", 0) == 0) calls.push_back(line);
        unlink(path.c_str());
        return calls;
    }

    std::string passwd_entry(const std::string& user) {
        run_result r = in_root("getent passwd " + user);
        return r.exit_code == 0 ? r.out : "";
    }

    scoped_temp_dir work_;
    std::string root_;
    proc_mount proc_;
};

TEST_F(package_recipe, as_the_page_says_then_upgrade_remove_and_purge) {
    // --- A fresh install: users, a conffile without modules, nothing started.
    record_systemd_calls(true);
    run_result install = in_root("dpkg -i /tmp/dorva-up.deb /tmp/dorva.deb");
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    EXPECT_EQ(service_calls(), std::vector<std::string>{});
    for (const char* user : {"dorva", "dorva-login"}) {
        // name:x:uid:gid:gecos:home:shell, a system user with no home.
        std::vector<std::string> f;
        std::istringstream in(passwd_entry(user));
        for (std::string part; std::getline(in, part, ':');) f.push_back(part);
        ASSERT_EQ(f.size(), 7u) << user;
        EXPECT_LT(std::stoi(f[2]), 1000) << user;
        EXPECT_EQ(f[5], "/nonexistent") << user;
        EXPECT_EQ(f[6], "/usr/sbin/nologin\n") << user;
        EXPECT_EQ(in_root(std::string("getent group ") + user).exit_code, 0) << user;
    }
    run_result conffiles = in_root("dpkg-query -W -f='${Conffiles}' dorva");
    EXPECT_NE(conffiles.out.find(" /etc/dorvad.conf "), std::string::npos) << conffiles.out;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(
        root_ + "/etc/systemd/system/multi-user.target.wants/dorva.service")));
    // The packaged configuration is taken and serves no module at all.
    run_options list;
    list.input = "@DORVAD: 26\n\n";
    list.timeout_seconds = 20;
    run_result modules =
        run_program({"chroot", root_, "/usr/bin/dorva", "--server", "--daemon", "."}, list);
    EXPECT_EQ(modules.out, "@DORVAD: 26\n@DORVAD: EXIT\n") << modules.err;

    // An upgrade (the same version again) restarts the daemon only if it
    // runs: try-restart, never start.
    run_result upgrade = in_root("dpkg -i /tmp/dorva.deb");
    ASSERT_EQ(upgrade.exit_code, 0) << upgrade.out << upgrade.err;
    EXPECT_EQ(service_calls(),
              std::vector<std::string>{"deb-systemd-invoke try-restart dorva.service"});
    record_systemd_calls(false);

    // --- The recipe, as the installed page shows it.
    std::vector<std::string> blocks = recipe_blocks(root_ + "/usr/share/man/man1/dorva.1.gz");
    ASSERT_EQ(blocks.size(), 2u);
    std::string server = blocks[0];
    const std::string start_line = "systemctl enable --now dorva\n";
    ASSERT_GE(server.size(), start_line.size());
    ASSERT_EQ(server.substr(server.size() - start_line.size()), start_line) << server;
    server.resize(server.size() - start_line.size());
    for (char c : server + blocks[1])
        ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << "not as typed:\n" << server;
    run_result steps = in_root(server);
    ASSERT_EQ(steps.exit_code, 0) << server << steps.out << steps.err;
    struct stat st;
    ASSERT_EQ(stat((root_ + "/etc/dorvad.secrets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    // "systemctl enable --now dorva": the unit's ExecStart line, with its
    // umask, in the root.
    std::optional<std::string> unit = read_file(root_ + "/lib/systemd/system/dorva.service");
    ASSERT_TRUE(unit.has_value());
    std::vector<std::string> exec = {"chroot", root_};
    mode_t unit_umask = 0;
    for (const std::string& line : lines_of(*unit)) {
        if (line.rfind("ExecStart=", 0) == 0) {
            std::istringstream words(line.substr(10));
            for (std::string w; words >> w;) exec.push_back(w);
        } else if (line.rfind("UMask=", 0) == 0) {
            unit_umask = static_cast<mode_t>(std::stoi(line.substr(6), nullptr, 8));
        }
    }
    ASSERT_EQ(exec.size(), 5u) << *unit;
    EXPECT_EQ(unit_umask, 0022u);
    mode_t old_umask = umask(unit_umask);
    auto daemon = std::make_unique<daemon_fixtures::background_process>(exec, work_.path());
    umask(old_umask);
    const std::string log_path = root_ + "/var/log/dorvad.log";
    std::string log = daemon_fixtures::wait_for_text(log_path, "listening on * port 873");
    ASSERT_NE(log.find("listening on * port 873"), std::string::npos) << daemon->output();
    EXPECT_EQ(log.find("warning"), std::string::npos) << log;

    // Step 5: the push.
    run_result push = in_root(blocks[1]);
    ASSERT_EQ(push.exit_code, 0) << blocks[1] << push.out << push.err;
    const std::string doc = root_ + "/usr/share/doc/dorva/";
    const std::string module = root_ + "/srv/backup/";
    std::vector<std::string> pushed;
    for (const char* name : {"copyright", "README.Debian", "examples/dorvad.conf"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(read_file(module + name), read_file(doc + name));
        ASSERT_EQ(lstat((module + name).c_str(), &st), 0);
        struct stat dorva_st;
        ASSERT_EQ(stat(module.c_str(), &dorva_st), 0);
        EXPECT_EQ(st.st_uid, dorva_st.st_uid);  // the sessions' user
        EXPECT_NE(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        pushed.push_back(module + name);
    }
    // "localhost" is ::1 first, then 127.0.0.1.
    log = daemon_fixtures::wait_for_text(log_path, "status 0");
    EXPECT_NE(log.find(" user alice to module backup: "), std::string::npos) << log;

    // The two faults an administrator meets first, each told to the client
    // in one line, and a push without -p, whose files get the umask's modes.
    struct fault_case {
        const char* name;
        const char* before;  // in the root, before the push
        const char* after;   // putting it right again
        const char* push;
        int exit_code;
        const char* client_line;
    };
    const char* client =
        "DORVA_PASSWORD=wonderland dorva-up -r /usr/share/doc/dorva-up/ "
        "alice@localhost::backup/up/";
    const fault_case faults[] = {
        {"directory not the sessions' user's", "chown root:root /srv/backup",
         "chown dorva:dorva /srv/backup", client, 5,
         "@ERROR: module backup: /srv/backup is not writable by user dorva"},
        {"secrets file open to its group", "chmod 640 /etc/dorvad.secrets",
         "chmod 600 /etc/dorvad.secrets", client, 5,
         "@ERROR: module backup: the server cannot check passwords (see its log)"},
        {"no fault, no -p", "true", "true", client, 0, ""},
    };
    for (const fault_case& f : faults) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(in_root(f.before).exit_code, 0);
        run_result r = in_root(f.push);
        EXPECT_EQ(r.exit_code, f.exit_code) << r.out << r.err;
        if (*f.client_line) {
            EXPECT_NE(r.err.find(std::string(f.client_line) + "\n"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("auth failed"), std::string::npos) << r.err;
        } else {
            ASSERT_EQ(stat((module + "up/copyright").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            ASSERT_EQ(stat((module + "up").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
        }
        ASSERT_EQ(in_root(f.after).exit_code, 0);
    }
    log = read_file(log_path).value_or("");
    EXPECT_NE(log.find("/etc/dorvad.secrets is accessible by its group: refused"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("module backup: /srv/backup is not writable by user dorva"),
              std::string::npos)
        << log;
    daemon->stop();
    EXPECT_EQ(daemon->exit_status(), std::optional<int>(0));

    // --- Removal stops the service; purge removes the package's files and
    // the logs, and keeps the module, the secrets file and the users.
    write_file(root_ + "/var/log/dorvad.log.1", "rotated\n");
    record_systemd_calls(true);
    run_result remove = in_root("dpkg -r dorva");
    ASSERT_EQ(remove.exit_code, 0) << remove.out << remove.err;
    EXPECT_EQ(service_calls(), std::vector<std::string>{"deb-systemd-invoke stop dorva.service"});
    EXPECT_TRUE(std::filesystem::exists(log_path));
    EXPECT_TRUE(std::filesystem::exists(root_ + "/etc/dorvad.conf"));
    run_result purge = in_root("dpkg --purge dorva");
    ASSERT_EQ(purge.exit_code, 0) << purge.out << purge.err;
    EXPECT_EQ(service_calls(), std::vector<std::string>{});
    record_systemd_calls(false);
    for (const char* gone : {"/var/log/dorvad.log", "/var/log/dorvad.log.1", "/etc/dorvad.conf",
                             "/usr/bin/dorva", "/lib/systemd/system/dorva.service"})
        EXPECT_FALSE(std::filesystem::exists(root_ + gone)) << gone;
    for (const std::string& kept : pushed) EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    EXPECT_TRUE(std::filesystem::exists(root_ + "/etc/dorvad.secrets"));
    for (const char* user : {"dorva", "dorva-login"}) EXPECT_NE(passwd_entry(user), "") << user;
    // The client's package is untouched.
    EXPECT_TRUE(std::filesystem::exists(root_ + "/usr/bin/dorva-up"));
}

}  // namespace
