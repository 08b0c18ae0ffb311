/*
 * Feeds short configuration texts to the daemon's config parser and checks either the parsed
 * fields or the exact error message. The parser takes the text and a file name as separate
 * arguments, so nearly all tests work without a file; in them the name shows up only as the prefix
 * of an error. Faults, module settings and identity names are kept in tables that one loop walks.
 * The helpers that split user lists and judge identity names are also called directly, and the
 * last test alone goes through the disk.
 */
#include "peer/daemon_config.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

TEST(daemon_config, full_file_with_comments_and_defaults) {
    // The odd spellings are deliberate: keys match despite upper case or doubled blanks ("Read
    // Only"), and the \r of a CRLF line end must not stay in the address.
    const char* text =
        "# global part\n"
        "; another comment\n"
        "port = 8873\n"
        "Address   =  127.0.0.1  \r\n"
        "log file = /var/log/dorvad.log\n"
        "max connections = 4\n"
        "timeout = 60\n"
        "\n"
        "[backup]\n"
        "  path = /srv/backup/\n"
        "  comment = nightly copies\n"
        "  Read  Only = no\n"
        "  auth users = alice, bob carol,,dave\n"
        "  secrets file = /etc/dorvad.secrets\n"
        "  max connections = 2\n"
        "[pub]\n"
        "path = /srv/pub\n"
        "timeout = 5\n";
    daemon_config c;
    std::string error;
    ASSERT_TRUE(parse_daemon_config(text, "t.conf", &c, &error)) << error;
    EXPECT_EQ(c.port, 8873);
    EXPECT_EQ(c.address, "127.0.0.1");
    EXPECT_EQ(c.log_file, "/var/log/dorvad.log");
    EXPECT_EQ(c.max_connections, 4);
    // Stops the test here on a wrong count, because modules[0] and modules[1] are indexed below
    // without a check.
    ASSERT_EQ(c.modules.size(), 2u);
    const daemon_module& b = c.modules[0];
    EXPECT_EQ(b.name, "backup");
    // The text says "/srv/backup/": the parser drops the trailing slash.
    EXPECT_EQ(b.path, "/srv/backup");
    EXPECT_EQ(b.comment, "nightly copies");
    EXPECT_FALSE(b.read_only);
    // Commas and blanks both separate names, and the ",," before dave adds no empty one.
    EXPECT_EQ(b.auth_users, (std::vector<std::string>{"alice", "bob", "carol", "dave"}));
    EXPECT_EQ(b.secrets_file, "/etc/dorvad.secrets");
    // The same key means two things by position: 4 before the first section is the daemon's limit,
    // 2 inside [backup] is that module's own and leaves the global one alone.
    EXPECT_EQ(b.max_connections, 2);
    EXPECT_EQ(b.timeout, 60);  // the global timeout is the default
    const daemon_module& p = c.modules[1];
    EXPECT_TRUE(p.read_only);  // read only unless said otherwise
    EXPECT_TRUE(p.auth_users.empty());
    EXPECT_EQ(p.timeout, 5);
    // Compares addresses, not contents: the lookup must return a pointer into the config's own
    // vector, so it lives no longer than that vector's elements.
    EXPECT_EQ(find_module(c, "pub"), &c.modules[1]);
    EXPECT_EQ(find_module(c, "nope"), nullptr);
}

TEST(daemon_config, empty_file_gives_defaults) {
    daemon_config c;
    std::string error;
    ASSERT_TRUE(parse_daemon_config("", "e.conf", &c, &error)) << error;
    EXPECT_EQ(c.port, DEFAULT_DAEMON_PORT);
    EXPECT_EQ(c.max_connections, DEFAULT_MAX_CONNECTIONS);
    EXPECT_TRUE(c.modules.empty());
}

// One faulty text and the whole message it must give, file name and line included.
struct bad_case {
    const char* text;
    const char* error;
};

TEST(daemon_config, faults_name_the_line) {
    const bad_case cases[] = {
        {"port = 80\nfrobnicate = 1\n", "c.conf:2: unknown global key \"frobnicate\""},
        {"[m]\npath = /x\ncolour = red\n", "c.conf:3: unknown module key \"colour\""},
        {"# c\n[m]\ncomment = no path\n[n]\npath = /y\n", "c.conf:2: module \"m\" has no path"},
        {"[m]\ncomment = last module\n", "c.conf:1: module \"m\" has no path"},
        {"[m]\npath = relative/dir\n", "c.conf:2: module path must be an absolute directory"},
        {"[m]\npath = /x\nread only = maybe\n", "c.conf:3: expected yes or no for \"read only\""},
        {"port = 99999\n", "c.conf:1: invalid port \"99999\""},
        {"port = 8x\n", "c.conf:1: invalid port \"8x\""},
        {"max connections = 0\n", "c.conf:1: invalid max connections \"0\""},
        {"[m]\npath=/x\ntimeout = -1\n", "c.conf:3: invalid timeout \"-1\""},
        {"just words\n", "c.conf:1: expected \"key = value\" or \"[module]\""},
        {"[m\npath = /x\n", "c.conf:1: section header without \"]\""},
        {"[a/b]\npath = /x\n", "c.conf:1: invalid module name \"a/b\""},
        {"[]\n", "c.conf:1: invalid module name \"\""},
        {"[m]\npath=/x\n[m]\npath=/y\n", "c.conf:3: module \"m\" defined twice"},
        {"[m]\npath=/x\nauth users = alice\n",
         "c.conf:1: module \"m\" has auth users but no secrets file"},
        {"uid =\n", "c.conf:1: invalid uid \"\""},
        {"uid = a b\n", "c.conf:1: invalid uid \"a b\""},
        {"uid = 4294967295\n", "c.conf:1: invalid uid \"4294967295\""},
        {"[m]\npath=/x\ngid = -5\n", "c.conf:3: invalid gid \"-5\""},
        {"[m]\npath=/x\nuid = root;\n", "c.conf:3: invalid uid \"root;\""},
        {"[m]\npath=/x\nuse chroot = maybe\n", "c.conf:3: expected yes or no for \"use chroot\""},
        {"[m]\npath=/x\nallow devices = 2\n",
         "c.conf:3: expected yes or no for \"allow devices\""},
        {"[m]\npath=/x\nkeep owners =\n", "c.conf:3: expected yes or no for \"keep owners\""},
        {"allow devices = yes\n", "c.conf:1: unknown global key \"allow devices\""},
        {"use chroot = no\n", "c.conf:1: unknown global key \"use chroot\""},
    };
    for (const bad_case& t : cases) {
        // Fresh for each row, so that no row depends on what an earlier failed parse left behind.
        daemon_config c;
        std::string error;
        EXPECT_FALSE(parse_daemon_config(t.text, "c.conf", &c, &error)) << t.text;
        EXPECT_EQ(error, t.error) << t.text;
    }
}

// Who sessions run as and what a push may create: the global uid and gid
// are the defaults of the modules that follow, each module may say
// otherwise, and every allowance is off unless set.
TEST(daemon_config, session_identity_and_allowances) {
    struct module_case {
        const char* name;
        const char* uid;
        const char* gid;
        // Three states: -1 when the key is absent, 0 for no, 1 for yes.
        int use_chroot;
        bool devices, fifos, setuid, owners;
    };
    const char* text =
        "uid = nobody\n"
        "gid = 65534\n"
        "[plain]\npath = /a\n"
        "[root]\npath = /b\nuid = root\nUse  Chroot = no\n"
        "[all]\npath = /c\nuid = 1000\ngid = staff\nuse chroot = yes\nallow devices = yes\n"
        "Allow FIFOs = true\nallow setuid = 1\nkeep owners = yes\n"
        "[some]\npath = /d\nallow devices = no\nallow fifos = yes\n";
    // [root] sets only uid, so its gid is still the global 65534; [all] replaces both.
    const module_case expected[] = {
        {"plain", "nobody", "65534", -1, false, false, false, false},
        {"root", "root", "65534", 0, false, false, false, false},
        {"all", "1000", "staff", 1, true, true, true, true},
        {"some", "nobody", "65534", -1, false, true, false, false},
    };
    daemon_config c;
    std::string error;
    ASSERT_TRUE(parse_daemon_config(text, "p.conf", &c, &error)) << error;
    EXPECT_EQ(c.uid, "nobody");
    EXPECT_EQ(c.gid, "65534");
    ASSERT_EQ(c.modules.size(), std::size(expected));
    for (const module_case& e : expected) {
        SCOPED_TRACE(e.name);
        const daemon_module* m = find_module(c, e.name);
        // Guards the dereferences below; a failure ends the whole test, not just this row.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->uid, e.uid);
        EXPECT_EQ(m->gid, e.gid);
        EXPECT_EQ(m->use_chroot, e.use_chroot);
        EXPECT_EQ(m->allow_devices, e.devices);
        EXPECT_EQ(m->allow_fifos, e.fifos);
        EXPECT_EQ(m->allow_setuid, e.setuid);
        EXPECT_EQ(m->keep_owners, e.owners);
    }
    // Without the global keys a module names nobody: the daemon decides.
    ASSERT_TRUE(parse_daemon_config("[m]\npath = /a\n", "p.conf", &c, &error)) << error;
    // c still held [plain] with uid "nobody" before this second parse, so the empty value also
    // shows that a parse replaces earlier contents.
    EXPECT_EQ(c.modules.at(0).uid, "");
    EXPECT_EQ(c.modules.at(0).gid, "");
}

TEST(daemon_config, identity_names_and_numbers) {
    // The limits are tested from both sides: 4294967294 passes and 4294967295, which is (uid_t)-1
    // with 32-bit ids, does not; a name of 32 characters passes and one of 33 does not. A dash is
    // fine inside a name but not at its start.
    const std::pair<const char*, bool> cases[] = {
        {"nobody", true},      {"www-data", true},   {"0", true},          {"4294967294", true},
        {"_apt", true},        {"a.b", true},        {"4294967295", false}, {"99999999999", false},
        {"", false},           {"-1", false},        {"-x", false},         {"a b", false},
        {"a/b", false},        {"ab:c", false},
        {"abcdefghijabcdefghijabcdefghijab", true},
        {"abcdefghijabcdefghijabcdefghijabc", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(valid_identity_name(text), ok) << text;
}

TEST(daemon_config, user_lists_split_at_commas_and_blanks) {
    EXPECT_EQ(split_user_list(" a,b  c\t,d,"), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Separators alone give an empty list, not a list of empty names.
    EXPECT_TRUE(split_user_list(" , ").empty());
}

TEST(daemon_config, load_reads_the_file_or_names_it) {
    test_util::scoped_temp_dir dir;
    test_util::write_file(dir / "d.conf", "[m]\npath = /tmp\n");
    daemon_config c;
    std::string error;
    ASSERT_TRUE(load_daemon_config(dir / "d.conf", &c, &error)) << error;
    EXPECT_EQ(c.modules.at(0).path, "/tmp");
    EXPECT_FALSE(load_daemon_config(dir / "missing.conf", &c, &error));
    // A file that cannot be read has no line to name, so the message carries the path and the
    // system's error text instead.
    EXPECT_EQ(error,
              "cannot read config file " + (dir / "missing.conf") + ": No such file or directory");
}

}  // namespace
