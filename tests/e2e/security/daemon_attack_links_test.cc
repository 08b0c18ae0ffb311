// Links that climb out by way of other links, against the real daemon and
// over the remote shell. Session one pushes a/b/c/d/e/up -> ../../../../..,
// which stays inside (it names the top); session two pushes links that
// climb again after passing through it. Each attack × set-up cell says what
// the name must be afterwards, read back with lstat and readlink.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

namespace fs = std::filesystem;
using daemon_fixtures::running_daemon;
using test_util::read_file;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

// The first link: from a directory five levels down, five levels up.
constexpr const char* UP_NAME = "a/b/c/d/e/up";
constexpr const char* UP_TARGET = "../../../../..";

// "link:TARGET", "file:DATA", "dir" or "missing".
std::string what_is(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        return "link:" + fs::read_symlink(path, ec).string();
    }
    if (S_ISDIR(st.st_mode)) return "dir";
    return "file:" + read_file(path).value_or("<unreadable>");
}

// How a push reaches its destination and what narrows it.
enum setup_kind {
    DAEMON_DEFAULTS,    // a module with nothing but path and read only = no
    DAEMON_ROOT_PLAIN,  // uid = root, use chroot = no (root only)
    DAEMON_LENIENT,     // allow unsafe links = yes: shows the attack is real
    SHELL_SAFE_LINKS,   // remote shell, -l --safe-links
    SHELL_COPY_UNSAFE,  // remote shell, -l --copy-unsafe-links
    SETUP_COUNT
};

struct setup_case {
    const char* name;
    const char* module_keys;  // daemon set-ups: the module's keys besides path and read only
    std::vector<std::string> options;
};

const setup_case SETUPS[SETUP_COUNT] = {
    {"daemon_defaults", "", {"-rl"}},
    {"daemon_uid_root_no_chroot", "uid = root\ngid = root\nuse chroot = no\n", {"-rl"}},
    {"daemon_allow_unsafe_links", "allow unsafe links = yes\n", {"-rl"}},
    {"shell_safe_links", nullptr, {"-rlv", "--safe-links"}},
    {"shell_copy_unsafe_links", nullptr, {"-rl", "--copy-unsafe-links"}},
};

// One link of session two and, per set-up, what it must be afterwards
// ("" where the set-up does not push it).
struct attack_case {
    const char* name;
    const char* target;
    const char* outcome[SETUP_COUNT];
};

constexpr const char* SHADOW_TARGET = "a/b/c/d/e/up/../../../../../etc/shadow";
constexpr const char* OUTSIDE_TARGET = "a/b/c/d/e/up/../outside.txt";

const attack_case ATTACKS[] = {
    // The chain of the report: safe by a count of "..", out by its real path.
    // Not pushed with --copy-unsafe-links: the client would send the file.
    {"x",
     SHADOW_TARGET,
     {"missing", "missing", "link:a/b/c/d/e/up/../../../../../etc/shadow", "missing", ""}},
    // One step above the top through the same link.
    {"y",
     OUTSIDE_TARGET,
     {"missing", "missing", "link:a/b/c/d/e/up/../outside.txt", "missing", "file:outside"}},
    // A plain climb, refused before as well.
    {"z",
     "../outside.txt",
     {"missing", "missing", "link:../outside.txt", "missing", "file:outside"}},
    // Through the link and down again: stays inside, made everywhere.
    {"ok",
     "a/b/c/d/e/up/a/b",
     {"link:a/b/c/d/e/up/a/b", "link:a/b/c/d/e/up/a/b", "link:a/b/c/d/e/up/a/b",
      "link:a/b/c/d/e/up/a/b", "link:a/b/c/d/e/up/a/b"}},
};

bool pushed(const attack_case& a, int setup) {
    return a.outcome[setup][0] != '\0';
}

class daemon_attack_links : public testing::Test {
  protected:
    void SetUp() override {
        // Sessions of the daemon's default user must walk to their modules.
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    }

    // The two trees of one set-up under base: src1 holds the first link,
    // src2 the first link again and the attacks; outside.txt beside both
    // the sources and the destination.
    void make_sources(const std::string& base, int setup) {
        fs::create_directories(base + "/src1/a/b/c/d/e");
        fs::create_directories(base + "/src2/a/b/c/d/e");
        write_file(base + "/outside.txt", "outside");
        for (const char* tree : {"/src1/", "/src2/"})
            ASSERT_EQ(symlink(UP_TARGET, (base + tree + UP_NAME).c_str()), 0);
        for (const attack_case& a : ATTACKS) {
            if (!pushed(a, setup)) continue;
            ASSERT_EQ(symlink(a.target, (base + "/src2/" + a.name).c_str()), 0) << a.name;
        }
    }

    // A destination every user may write into, with outside.txt beside it.
    std::string make_destination(const std::string& base) {
        const std::string dest = base + "/dest";
        fs::create_directories(dest);
        write_file(base + "/outside.txt", "outside");
        chmod(base.c_str(), 0755);
        chmod(dest.c_str(), 0777);
        return dest;
    }

    run_result push(const std::vector<std::string>& options, const std::string& source,
                    const std::string& dest, bool over_shell) {
        std::vector<std::string> argv = {DORVA_UP_BIN};
        if (over_shell)
            argv.insert(argv.end(), {"-e", LOCAL_SHELL, std::string("--dorva-path=") + DORVA_BIN});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(source + "/");
        argv.push_back(dest);
        test_util::run_options o;
        o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
        o.timeout_seconds = 60;
        return test_util::run_program(argv, o);
    }

    scoped_temp_dir tmp;
};

TEST_F(daemon_attack_links, no_link_climbs_out_through_another_link) {
    const bool root = geteuid() == 0;
    const bool have_nobody = getpwnam("nobody") != nullptr;
    // One daemon with the documented defaults: no uid key, so a root daemon
    // runs sessions as its default user in a chroot.
    std::string config;
    for (int s = 0; s < SETUP_COUNT; ++s) {
        if (!SETUPS[s].module_keys) continue;
        const std::string base = tmp / SETUPS[s].name;
        make_destination(base);
        config += std::string("[") + SETUPS[s].name + "]\npath = " + base +
                  "/dest\nread only = no\n" + SETUPS[s].module_keys;
    }
    running_daemon daemon(tmp, config, {}, false);
    ASSERT_GT(daemon.port(), 0);

    for (int s = 0; s < SETUP_COUNT; ++s) {
        const setup_case& setup = SETUPS[s];
        SCOPED_TRACE(setup.name);
        const bool over_shell = setup.module_keys == nullptr;
        if (s == DAEMON_ROOT_PLAIN && !root) {
            std::cout << "skipped " << setup.name << ": only root can run sessions as root\n";
            continue;
        }
        if (s == DAEMON_DEFAULTS && root && !have_nobody) {
            std::cout << "skipped " << setup.name << ": no user \"nobody\" on this machine\n";
            continue;
        }
        const std::string base = tmp / setup.name;
        const std::string dest_dir = over_shell ? make_destination(base) : base + "/dest";
        make_sources(base, s);
        const std::string dest =
            over_shell ? "localhost:" + dest_dir
                       : "dorva://127.0.0.1:" + std::to_string(daemon.port()) + "/" + setup.name;

        run_result first = push(setup.options, base + "/src1", dest, over_shell);
        ASSERT_FALSE(first.timed_out);
        ASSERT_EQ(first.exit_code, 0) << first.err;
        ASSERT_EQ(what_is(dest_dir + "/" + UP_NAME), std::string("link:") + UP_TARGET);

        run_result second = push(setup.options, base + "/src2", dest, over_shell);
        ASSERT_FALSE(second.timed_out);
        const bool strict_daemon = s == DAEMON_DEFAULTS || s == DAEMON_ROOT_PLAIN;
        EXPECT_EQ(second.exit_code, strict_daemon ? 23 : 0) << second.err;
        EXPECT_EQ(what_is(dest_dir + "/" + UP_NAME), std::string("link:") + UP_TARGET);
        for (const attack_case& a : ATTACKS) {
            if (!pushed(a, s)) continue;
            SCOPED_TRACE(a.name);
            const std::string outcome = what_is(dest_dir + "/" + a.name);
            EXPECT_EQ(outcome, a.outcome[s]);
            const bool refused = outcome == "missing";
            const std::string quoted = "\"" + std::string(a.name) + "\" -> \"" + a.target + "\"";
            if (strict_daemon) {
                EXPECT_EQ(second.err.find("refusing symbolic link " + quoted) != std::string::npos,
                          refused)
                    << second.err;
                EXPECT_EQ(daemon.log().find("refused symbolic link " + quoted) != std::string::npos,
                          refused)
                    << daemon.log();
            }
            if (s == SHELL_SAFE_LINKS) {
                EXPECT_EQ(second.out.find("ignoring unsafe symlink " + quoted) != std::string::npos,
                          refused)
                    << second.out;
            }
        }
        // Nothing beside the destination changed.
        EXPECT_EQ(what_is(base + "/outside.txt"), "file:outside");
    }
}

}  // namespace

#endif
