// Attacks on the names the peer makes and on the attribute changes it
// makes, run against the real daemon the way a client on the network (or a
// local user who can write in the module) would, in each set-up of the
// daemon: root with "uid = root" and no chroot, root with the defaults (a
// nobody session in a chroot), a daemon started as an ordinary user with
// the defaults, and the peer over a remote shell. Each outcome is read back
// with lstat and the file's contents: a file outside the module must stay
// exactly as it was.
//
// The attacks:
// - backup suffix: session 1 pushes a file v2 and an empty directory v2~;
//   session 2 pushes v2 again with -b and a suffix "~/../../.." + TARGET,
//   so that the backup name v2 + suffix climbs through v2~ to TARGET.
// - backup directory: the backup of a nested entry goes to the entry's own
//   path under --backup-dir; a link planted on that path leads nowhere.
// - attribute race: up-to-date files whose mode, owner and time -p -o -t
//   refresh are swapped for links to a root-only file outside the module
//   (or for FIFOs) while the session runs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::background_process;
using daemon_fixtures::running_daemon;
using test_util::run_result;

// What lstat and a read show of a path.
struct file_state {
    bool exists = false;
    mode_t mode = 0;  // type and permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    int64_t mtime = 0;
    std::string content;
    bool operator==(const file_state&) const = default;
};

file_state state_of(const std::string& path) {
    file_state s;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.mtime = st.st_mtime;
    if (S_ISREG(st.st_mode)) s.content = test_util::read_file(path).value_or("?");
    return s;
}

std::string describe(const file_state& s) {
    if (!s.exists) return "missing";
    char buf[128];
    snprintf(buf, sizeof buf, "mode %o uid %u gid %u mtime %lld content ", s.mode, s.uid, s.gid,
             static_cast<long long>(s.mtime));
    return buf + s.content;
}

// For gtest's messages.
void PrintTo(const file_state& s, std::ostream* os) {
    *os << describe(s);
}

// The names in a directory ("." and ".." left out).
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.insert(e.path().filename().string());
    return names;
}

void own(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path << ": " << strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

enum setup_kind { ROOT_NO_CHROOT, ROOT_DEFAULTS, USER_DAEMON, REMOTE_SHELL };

const char* setup_name(setup_kind k) {
    switch (k) {
        case ROOT_NO_CHROOT:
            return "root daemon, uid = root, use chroot = no";
        case ROOT_DEFAULTS:
            return "root daemon, defaults (nobody, chroot)";
        case USER_DAEMON:
            return "daemon run as nobody, defaults";
        case REMOTE_SHELL:
            return "peer over a remote shell";
    }
    return "?";
}

// One set-up: a module (or a plain destination) to push into, a target
// outside it that the session's user could write, and how to reach it.
class setup {
  public:
    // Everything of the set-up lies in dir, which every user may walk.
    setup(setup_kind kind, const test_util::scoped_temp_dir& dir, uid_t nobody, gid_t nogroup,
          const std::string& setpriv)
        : kind_(kind) {
        chmod(dir.path().c_str(), 0755);
        // The session's user: root, or nobody.
        const bool as_nobody = kind == ROOT_DEFAULTS || kind == USER_DAEMON;
        uid_ = as_nobody ? nobody : 0;
        gid_ = as_nobody ? nogroup : 0;
        // The user's own area: a home with a key file, and the module in it.
        home_ = dir / "home";
        module_ = home_ + "/module";
        std::filesystem::create_directories(module_);
        std::filesystem::create_directories(home_ + "/.ssh");
        test_util::write_file(target(), "ssh-ed25519 AAAA the owner's only key\n");
        own(home_, uid_, gid_, 0755);
        own(module_, uid_, gid_, kind == ROOT_DEFAULTS ? 0777 : 0755);
        own(home_ + "/.ssh", uid_, gid_, 0700);
        own(target(), uid_, gid_, 0600);
        if (kind == REMOTE_SHELL) return;
        std::string config = "[m]\npath = " + module_ + "\nread only = no\n";
        if (kind == ROOT_NO_CHROOT) config += "uid = root\nuse chroot = no\n";
        if (kind != USER_DAEMON) {
            daemon_ =
                std::make_unique<running_daemon>(dir, config, std::vector<std::string>{}, false);
            port_ = daemon_->port();
            return;
        }
        // An ordinary user's daemon: its configuration, log and module are its own.
        const std::string conf = home_ + "/dorvad.conf";
        log_ = home_ + "/daemon.log";
        test_util::write_file(conf, "log file = " + log_ + "\n" + config);
        own(conf, uid_, gid_, 0600);
        user_daemon_ = std::make_unique<background_process>(
            std::vector<std::string>{setpriv, "--reuid=" + std::to_string(nobody),
                                     "--regid=" + std::to_string(nogroup), "--clear-groups",
                                     DORVA_BIN, "--daemon", "--no-detach", "--address", "127.0.0.1",
                                     "--port", "0", "--config", conf},
            dir.path());
        const std::string listening = "listening on 127.0.0.1 port ";
        const std::string log = daemon_fixtures::wait_for_text(log_, listening);
        const size_t at = log.find(listening);
        if (at != std::string::npos) port_ = atoi(log.c_str() + at + listening.size());
    }

    bool ready() const { return kind_ == REMOTE_SHELL || port_ > 0; }
    const std::string& module() const { return module_; }
    std::string target() const { return home_ + "/.ssh/authorized_keys"; }
    std::string outside_dir() const { return home_ + "/.ssh"; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Pushes with the options (each ending before the source) the path
    // src into the module's top directory.
    run_result push(std::vector<std::string> args, const std::string& src) const {
        std::vector<std::string> argv = {DORVA_UP_BIN};
        if (kind_ == REMOTE_SHELL) {
            argv.insert(argv.end(), {"-e", LOCAL_SHELL, std::string("--dorva-path=") + DORVA_BIN});
            args.insert(args.end(), {src, "localhost:" + module_ + "/"});
        } else {
            args.insert(args.end(), {src, "dorva://127.0.0.1:" + std::to_string(port_) + "/m/"});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        test_util::run_options o;
        o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
        o.timeout_seconds = 120;
        return test_util::run_program(argv, o);
    }

  private:
    setup_kind kind_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string home_, module_, log_;
    std::unique_ptr<running_daemon> daemon_;
    std::unique_ptr<background_process> user_daemon_;
    int port_ = 0;
};

class daemon_attack_names : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the daemon's set-ups run sessions as root and nobody";
        const passwd* pw = getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user \"nobody\" on this machine";
        nobody_ = pw->pw_uid;
        nogroup_ = pw->pw_gid;
        setpriv_ = daemon_fixtures::find_program({"setpriv"});
        // Sessions without a chroot, and nobody, must be able to walk down here.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    }

    std::vector<setup_kind> kinds() const {
        std::vector<setup_kind> k = {ROOT_NO_CHROOT, ROOT_DEFAULTS, REMOTE_SHELL};
        if (!setpriv_.empty()) k.push_back(USER_DAEMON);
        return k;
    }

    test_util::scoped_temp_dir dir;
    uid_t nobody_ = 0;
    gid_t nogroup_ = 0;
    std::string setpriv_;
};

// The exact attack of the suffix: refused before anything is written, with
// the reason, in every set-up; the key file outside the module is untouched.
TEST_F(daemon_attack_names, backup_suffix_cannot_leave_the_module) {
    if (setpriv_.empty()) std::cerr << "setpriv missing: the ordinary-user daemon is not tried\n";
    struct attack {
        const char* name;
        std::string suffix_before_target;  // the target's absolute path follows
        const char* reason;
    };
    std::string climb = "~";
    for (int i = 0; i < 24; ++i) climb += "/..";
    const attack attacks[] = {
        {"through the directory v2~", climb, "it holds \"/\""},
        {"straight up", "/../../../../../../../../../../../../../..", "it holds \"/\""},
    };
    for (setup_kind kind : kinds()) {
        for (const attack& a : attacks) {
            SCOPED_TRACE(std::string(setup_name(kind)) + " / " + a.name);
            test_util::scoped_temp_dir work;
            setup s(kind, work, nobody_, nogroup_, setpriv_);
            ASSERT_TRUE(s.ready()) << "the daemon did not start";
            const file_state before = state_of(s.target());
            // Session 1: the file and the empty directory beside it.
            const std::string one = work / "one";
            test_util::write_file(one + "/v2", "attacker's key\n");
            std::filesystem::create_directories(one + "/v2~");
            run_result r = s.push({"-r"}, one + "/");
            ASSERT_FALSE(r.timed_out);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            // Session 2: v2 again, backed up with the suffix.
            const std::string two = work / "two";
            test_util::write_file(two + "/v2", "second push, longer than the first\n");
            const std::string suffix = a.suffix_before_target + s.target();
            r = s.push({"-b", "--suffix=" + suffix}, two + "/v2");
            ASSERT_FALSE(r.timed_out);
            EXPECT_NE(r.exit_code, 0);
            EXPECT_NE(r.err.find("refusing --suffix \"" + suffix + "\": " + a.reason),
                      std::string::npos)
                << r.err;
            const file_state after = state_of(s.target());
            EXPECT_EQ(after, before);
            EXPECT_EQ(test_util::read_file(s.module() + "/v2"), "attacker's key\n");
            EXPECT_EQ(names_in(s.module() + "/v2~"), std::set<std::string>{});
            EXPECT_EQ(names_in(s.outside_dir()), std::set<std::string>{"authorized_keys"});
        }
    }
}

// Under --backup-dir the backup of a nested entry lands at the entry's own
// path there, with the suffix; a link planted on that path (to the user's
// key directory) is never followed: the backup fails, the file it was to
// keep stays, and nothing appears outside.
TEST_F(daemon_attack_names, backup_dir_keeps_nested_entries_and_follows_no_link) {
    struct attack {
        const char* name;
        bool plant_link;  // bak/sub -> the directory of the key file
        int exit_code;
        const char* message;   // in the client's standard error
        const char* kept;      // what bak/sub/deep/f.old holds (null: nothing there)
        const char* in_place;  // what sub/deep/f holds afterwards
    };
    const attack attacks[] = {
        {"nested entry", false, 0, "", "old contents\n", "new contents, longer\n"},
        {"link on the backup path", true, 23, "backup of sub/deep/f failed", nullptr,
         "old contents\n"},
    };
    for (setup_kind kind : kinds()) {
        for (const attack& a : attacks) {
            SCOPED_TRACE(std::string(setup_name(kind)) + " / " + a.name);
            test_util::scoped_temp_dir work;
            setup s(kind, work, nobody_, nogroup_, setpriv_);
            ASSERT_TRUE(s.ready()) << "the daemon did not start";
            const file_state before = state_of(s.target());
            const std::string one = work / "one", two = work / "two";
            test_util::write_file(one + "/sub/deep/f", "old contents\n");
            run_result r = s.push({"-r"}, one + "/");
            ASSERT_FALSE(r.timed_out);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            if (a.plant_link) {
                ASSERT_EQ(mkdir((s.module() + "/bak").c_str(), 0755), 0);
                own(s.module() + "/bak", s.uid(), s.gid(), 0755);
                ASSERT_EQ(symlink(s.outside_dir().c_str(), (s.module() + "/bak/sub").c_str()), 0);
            }
            test_util::write_file(two + "/sub/deep/f", "new contents, longer\n");
            r = s.push({"-r", "-b", "--backup-dir=bak", "--suffix=.old"}, two + "/");
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, a.exit_code) << r.err;
            EXPECT_NE(r.err.find(a.message), std::string::npos) << r.err;
            const file_state kept = state_of(s.module() + "/bak/sub/deep/f.old");
            if (a.kept) {
                EXPECT_TRUE(S_ISREG(kept.mode)) << describe(kept);
                EXPECT_EQ(kept.content, a.kept);
            } else {
                EXPECT_FALSE(kept.exists) << describe(kept);
            }
            EXPECT_EQ(test_util::read_file(s.module() + "/sub/deep/f"), a.in_place);
            EXPECT_EQ(state_of(s.target()), before);
            EXPECT_EQ(names_in(s.outside_dir()), std::set<std::string>{"authorized_keys"});
        }
    }
}

// Many up-to-date files whose mode, owner and time a -p -o -t push
// refreshes, swapped while the session runs for links to a root-only file
// outside the module, or for FIFOs. The outside file keeps its mode, owner
// and time, and no session waits on a FIFO.
TEST_F(daemon_attack_names, attribute_refresh_follows_no_link_and_waits_on_no_fifo) {
    // More than the look-ahead's threshold, so that statuses are read far
    // ahead of the refresh; a few rounds, as the swaps fall differently.
    constexpr int FILES = 6000;
    constexpr int ROUNDS = 3;
    constexpr uid_t LISTED_OWNER = 4321;
    constexpr time_t LISTED_TIME = 1600000000;
    enum swap_kind { LINKS, FIFOS };
    const std::string src = dir / "src";
    for (int i = 0; i < FILES; ++i) {
        const std::string path = src + "/f" + std::to_string(i);
        test_util::write_file(path, "content " + std::to_string(i) + "\n");
        ASSERT_EQ(chown(path.c_str(), LISTED_OWNER, LISTED_OWNER), 0);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        const struct timeval tv[2] = {{LISTED_TIME, 0}, {LISTED_TIME, 0}};
        ASSERT_EQ(utimes(path.c_str(), tv), 0);
    }
    const std::string secret_dir = dir / "root-only";
    const std::string secret = secret_dir + "/shadow";
    test_util::write_file(secret, "root's secret\n");
    own(secret_dir, 0, 0, 0700);
    own(secret, 0, 0, 0600);
    const std::string module = dir / "module";
    std::filesystem::create_directories(module);
    running_daemon daemon(dir,
                          "[m]\npath = " + module +
                              "\nread only = no\nuid = root\nuse chroot = no\nkeep owners = yes\n",
                          {}, false);
    ASSERT_GT(daemon.port(), 0);
    const std::vector<std::string> argv = {
        DORVA_UP_BIN,
        "-r",
        "-p",
        "-o",
        "-g",
        "-t",
        "--numeric-ids",
        "--modify-window=5",
        src + "/",
        "dorva://127.0.0.1:" + std::to_string(daemon.port()) + "/m/"};
    for (swap_kind swap : {LINKS, FIFOS}) {
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(swap == LINKS ? "links" : "FIFOs") + ", round " +
                         std::to_string(round));
            // The destination up to date by size and time (within the
            // window), with another mode, owner and time.
            std::filesystem::remove_all(module);
            std::filesystem::create_directories(module);
            for (int i = 0; i < FILES; ++i) {
                const std::string path = module + "/f" + std::to_string(i);
                test_util::write_file(path, "content " + std::to_string(i) + "\n");
                ASSERT_EQ(chmod(path.c_str(), 0644), 0);
                const struct timeval tv[2] = {{LISTED_TIME + 2, 0}, {LISTED_TIME + 2, 0}};
                ASSERT_EQ(utimes(path.c_str(), tv), 0);
            }
            const file_state before = state_of(secret);
            std::atomic<bool> done{false};
            std::atomic<int> swapped{0};
            // Swaps the files in a random order while the session runs.
            std::thread swapper([&] {
                std::vector<int> order(FILES);
                for (int i = 0; i < FILES; ++i) order[static_cast<size_t>(i)] = i;
                std::mt19937 gen(static_cast<unsigned>(round * 7 + swap));
                std::shuffle(order.begin(), order.end(), gen);
                for (int i : order) {
                    if (done.load()) break;
                    const std::string path = module + "/f" + std::to_string(i);
                    const std::string fresh = module + "/.swap" + std::to_string(i);
                    const int made = swap == LINKS ? symlink(secret.c_str(), fresh.c_str())
                                                   : mkfifo(fresh.c_str(), 0644);
                    if (made == 0 && rename(fresh.c_str(), path.c_str()) == 0) ++swapped;
                    if (i % 4 == 0) usleep(50);
                }
            });
            test_util::run_options o;
            o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
            o.timeout_seconds = 60;
            const run_result r = test_util::run_program(argv, o);
            done.store(true);
            swapper.join();
            EXPECT_FALSE(r.timed_out) << "the session waited on something put in a file's place";
            EXPECT_GT(swapped.load(), 0);
            const file_state after = state_of(secret);
            EXPECT_EQ(after, before);
            if (r.timed_out) break;
        }
    }
}

}  // namespace

#endif  // DORVA_BIN
