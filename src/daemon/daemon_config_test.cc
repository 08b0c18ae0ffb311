/*
 * Pins down the daemon's configuration format by parsing short texts held in memory and comparing
 * the resulting config, or the whole error message, with what is expected. Where a table holds
 * several texts, each row is parsed into a fresh config and error string, so nothing left by one
 * row can satisfy the next. Module settings are read after parsing, when the global defaults have
 * already been merged into them; host lists are followed further, to the decision on a client's
 * address. Only the load test touches the disk. Messages are compared in full, so a change of
 * wording in the parser has to be made here too.
 */
#include "daemon/daemon_config.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include "test_util.h"

namespace {

TEST(daemon_config, full_file_with_comments_and_defaults) {
    const char* text =
        "# global part\n"
        "; another comment\n"
        "port = 8873\n"
        "Address   =  127.0.0.1  \r\n"
        "log file = /var/log/dorvad.log\n"
        "max connections = 4\n"
        "Max  Connections Per Address = 3\n"
        "login timeout = 15\n"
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
    // The module's own "max connections = 2" must not leak back into the global limit of 4: after
    // a section header the same key name sets the module's value.
    EXPECT_EQ(c.max_connections, 4);
    EXPECT_EQ(c.max_per_address, 3);
    EXPECT_EQ(c.login_timeout, 15);
    // Fatal on failure, because the references below index the vector and would run past its end
    // if a section were lost.
    ASSERT_EQ(c.modules.size(), 2u);
    const daemon_module& b = c.modules[0];
    EXPECT_EQ(b.name, "backup");
    // The path was written as /srv/backup/ and comes out without its trailing slash.
    EXPECT_EQ(b.path, "/srv/backup");
    EXPECT_EQ(b.comment, "nightly copies");
    EXPECT_FALSE(b.read_only);
    // Commas and blanks both separate names, and the doubled comma after carol adds no empty user.
    EXPECT_EQ(b.auth_users, (std::vector<std::string>{"alice", "bob", "carol", "dave"}));
    EXPECT_EQ(b.secrets_file, "/etc/dorvad.secrets");
    EXPECT_EQ(b.max_connections, 2);
    EXPECT_EQ(b.timeout, 60);  // the global timeout is the default
    const daemon_module& p = c.modules[1];
    EXPECT_TRUE(p.read_only);  // read only unless said otherwise
    EXPECT_TRUE(p.auth_users.empty());
    EXPECT_EQ(p.timeout, 5);
    // Compares addresses, not contents: the result must point into c.modules itself. Code that
    // works out a module's index by subtracting modules.data() depends on that, and the pointer
    // lasts only as long as the vector is neither changed nor moved.
    EXPECT_EQ(find_module(c, "pub"), &c.modules[1]);
    EXPECT_EQ(find_module(c, "nope"), nullptr);
}

// An empty text is a valid configuration, not a fault: it has no modules, and each number checked
// here falls back to its constant.
TEST(daemon_config, empty_file_gives_defaults) {
    daemon_config c;
    std::string error;
    ASSERT_TRUE(parse_daemon_config("", "e.conf", &c, &error)) << error;
    EXPECT_EQ(c.port, DEFAULT_DAEMON_PORT);
    EXPECT_EQ(c.max_connections, DEFAULT_MAX_CONNECTIONS);
    EXPECT_EQ(c.timeout, DEFAULT_DAEMON_TIMEOUT);
    EXPECT_EQ(c.max_per_address, DEFAULT_MAX_PER_ADDRESS);
    EXPECT_EQ(c.login_timeout, DEFAULT_LOGIN_TIMEOUT);
    EXPECT_TRUE(c.hosts_allow.empty());
    EXPECT_TRUE(c.hosts_deny.empty());
    EXPECT_TRUE(c.modules.empty());
}

// A text that must be refused and the complete message for it, with the file name and the line of
// the fault, counted from 1.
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
        {"max connections per address = 0\n",
         "c.conf:1: invalid max connections per address \"0\""},
        {"login timeout = 0\n", "c.conf:1: invalid login timeout \"0\""},
        {"login timeout = 601\n", "c.conf:1: invalid login timeout \"601\""},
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
        {"[m]\npath=/x\nallow devices = 2\n", "c.conf:3: expected yes or no for \"allow devices\""},
        {"[m]\npath=/x\nkeep owners =\n", "c.conf:3: expected yes or no for \"keep owners\""},
        {"allow devices = yes\n", "c.conf:1: unknown global key \"allow devices\""},
        {"use chroot = no\n", "c.conf:1: unknown global key \"use chroot\""},
        {"hosts allow = 127.0.0.1, 10.0.0.300\n",
         "c.conf:1: invalid address or range \"10.0.0.300\" in \"hosts allow\""},
        {"port = 1\nHosts  Deny = 10.0.0.0/33\n",
         "c.conf:2: invalid address or range \"10.0.0.0/33\" in \"hosts deny\""},
        {"[m]\npath=/x\nhosts allow = localhost\n",
         "c.conf:3: invalid address or range \"localhost\" in \"hosts allow\""},
        {"[m]\npath=/x\nhosts deny = 192.0.2.0/24;10.0.0.1\n",
         "c.conf:3: invalid address or range \"192.0.2.0/24;10.0.0.1\" in \"hosts deny\""},
        {"[m]\npath=/x\nhosts deny = ::1/129\n",
         "c.conf:3: invalid address or range \"::1/129\" in \"hosts deny\""},
        {"syslog facility = local8\n", "c.conf:1: unknown syslog facility \"local8\""},
        {"syslog facility = kern\n", "c.conf:1: unknown syslog facility \"kern\""},
        {"syslog facility =\n", "c.conf:1: unknown syslog facility \"\""},
        {"log file = /l\nsyslog facility = daemon\n",
         "c.conf:2: \"log file\" and \"syslog facility\" exclude each other"},
        {"syslog facility = daemon\nport = 1\nlog file = /l\n",
         "c.conf:3: \"log file\" and \"syslog facility\" exclude each other"},
        {"[m]\npath=/x\nsyslog facility = daemon\n",
         "c.conf:3: unknown module key \"syslog facility\""},
    };
    for (const bad_case& t : cases) {
        daemon_config c;
        std::string error;
        // Not fatal, so one wrong row does not hide the results of the rows after it; the text is
        // printed because the rows have no names.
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
        // Three states: 1 for yes, 0 for no, and -1 when the module does not say, so that "not
        // set" stays distinct from a written "no".
        int use_chroot;
        bool devices, fifos, setuid, owners;
        // The default lets the rows for modules without this key leave the last value out.
        bool unsafe_links = false;
    };
    // The section [all] spells yes in three ways, as yes, true and 1, and each must switch its
    // allowance on. [root] replaces only the uid, so its gid must still be the global 65534.
    const char* text =
        "uid = nobody\n"
        "gid = 65534\n"
        "[plain]\npath = /a\n"
        "[root]\npath = /b\nuid = root\nUse  Chroot = no\n"
        "[all]\npath = /c\nuid = 1000\ngid = staff\nuse chroot = yes\nallow devices = yes\n"
        "Allow FIFOs = true\nallow setuid = 1\nkeep owners = yes\n"
        "[some]\npath = /d\nallow devices = no\nallow fifos = yes\n"
        "[links]\npath = /e\nAllow Unsafe Links = yes\n";
    const module_case expected[] = {
        {"plain", "nobody", "65534", -1, false, false, false, false},
        {"root", "root", "65534", 0, false, false, false, false},
        {"all", "1000", "staff", 1, true, true, true, true},
        {"some", "nobody", "65534", -1, false, true, false, false},
        {"links", "nobody", "65534", -1, false, false, false, false, true},
    };
    daemon_config c;
    std::string error;
    ASSERT_TRUE(parse_daemon_config(text, "p.conf", &c, &error)) << error;
    EXPECT_EQ(c.uid, "nobody");
    EXPECT_EQ(c.gid, "65534");
    // Ties the table to the text: the loop looks modules up by name, so without this count a
    // module added to the text but not to the table would go unchecked.
    ASSERT_EQ(c.modules.size(), std::size(expected));
    for (const module_case& e : expected) {
        SCOPED_TRACE(e.name);
        const daemon_module* m = find_module(c, e.name);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->uid, e.uid);
        EXPECT_EQ(m->gid, e.gid);
        EXPECT_EQ(m->use_chroot, e.use_chroot);
        EXPECT_EQ(m->allow_devices, e.devices);
        EXPECT_EQ(m->allow_fifos, e.fifos);
        EXPECT_EQ(m->allow_setuid, e.setuid);
        EXPECT_EQ(m->keep_owners, e.owners);
        EXPECT_EQ(m->allow_unsafe_links, e.unsafe_links);
    }
    // Without the global keys a module names nobody: the daemon decides.
    ASSERT_TRUE(parse_daemon_config("[m]\npath = /a\n", "p.conf", &c, &error)) << error;
    // The config still held five modules and the uid nobody from the first parse. An empty uid at
    // index 0 therefore also shows that parsing starts afresh: had the new module been appended,
    // index 0 would be "plain" with nobody.
    EXPECT_EQ(c.modules.at(0).uid, "");
    EXPECT_EQ(c.modules.at(0).gid, "");
}

// Numbers end at 4294967294, because 4294967295 is (uid_t)-1, which calls such as setresuid take
// as "leave unchanged". Names may be 32 characters long but not 33, as the last two rows show, and
// a hyphen may stand inside a name but not begin it. A colon is refused; it separates the fields
// of the passwd file.
TEST(daemon_config, identity_names_and_numbers) {
    const std::pair<const char*, bool> cases[] = {
        {"nobody", true},
        {"www-data", true},
        {"0", true},
        {"4294967294", true},
        {"_apt", true},
        {"a.b", true},
        {"4294967295", false},
        {"99999999999", false},
        {"", false},
        {"-1", false},
        {"-x", false},
        {"a b", false},
        {"a/b", false},
        {"ab:c", false},
        {"abcdefghijabcdefghijabcdefghijab", true},
        {"abcdefghijabcdefghijabcdefghijabc", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(valid_identity_name(text), ok) << text;
}

// Zero is a value of its own and must not be mistaken for "not set". A global 0 is handed down as
// 0 instead of turning back into the default, and a module's 0 stands against a nonzero global
// value.
TEST(daemon_config, idle_limit_defaults_and_zero_written_out) {
    const struct {
        const char* text;
        int global;
        int module;
    } cases[] = {
        {"[m]\npath = /x\n", DEFAULT_DAEMON_TIMEOUT, DEFAULT_DAEMON_TIMEOUT},
        {"timeout = 0\n[m]\npath = /x\n", 0, 0},
        {"timeout = 30\n[m]\npath = /x\n", 30, 30},
        {"[m]\npath = /x\ntimeout = 0\n", DEFAULT_DAEMON_TIMEOUT, 0},
        {"timeout = 0\n[m]\npath = /x\ntimeout = 5\n", 0, 5},
    };
    for (const auto& t : cases) {
        daemon_config c;
        std::string error;
        ASSERT_TRUE(parse_daemon_config(t.text, "t.conf", &c, &error)) << error;
        EXPECT_EQ(c.timeout, t.global) << t.text;
        EXPECT_EQ(c.modules.at(0).timeout, t.module) << t.text;
    }
}

// A module's list replaces the global list of the same key as a whole and is never merged with it,
// and the two keys are inherited separately: [own_allow] drops the global allow list but keeps the
// global deny list. Writing "hosts allow =" with no value is a replacement too, by an empty list.
TEST(daemon_config, host_lists_inherited_or_replaced) {
    const char* text =
        "hosts allow = 127.0.0.1, 192.0.2.0/24\n"
        "hosts deny = 127.0.0.0/8\n"
        "[inherits]\npath = /a\n"
        "[own_allow]\npath = /b\nhosts allow = 198.51.100.7\n"
        "[no_allow]\npath = /c\nhosts allow =\n"
        "[own_both]\npath = /d\nhosts allow = ::1\nhosts deny = 0.0.0.0/0\n";
    daemon_config c;
    std::string error;
    ASSERT_TRUE(parse_daemon_config(text, "t.conf", &c, &error)) << error;
    const struct {
        const char* module;
        const char* client;
        bool allowed;
    } cases[] = {
        {"inherits", "127.0.0.1", true},   // in allow, though also in deny
        {"inherits", "127.0.0.2", false},  // in deny only
        {"inherits", "192.0.2.9", true},
        {"inherits", "198.51.100.7", false},  // in neither, and allow is set
        {"own_allow", "198.51.100.7", true},
        {"own_allow", "192.0.2.9", false},  // the global allow no longer counts
        {"own_allow", "127.0.0.1", false},  // the global deny still does
        {"no_allow", "203.0.113.1", true},  // no allow list: only deny applies
        {"no_allow", "127.0.0.5", false},
        {"own_both", "::1", true},
        {"own_both", "192.0.2.9", false},
    };
    for (const auto& t : cases) {
        // Modules occur in several rows, so the client is needed as well to tell which row failed.
        SCOPED_TRACE(std::string(t.module) + " " + t.client);
        const daemon_module* m = find_module(c, t.module);
        ASSERT_NE(m, nullptr);
        host_address a;
        // Fatal, since a decision on an address that was not parsed would say nothing about the
        // lists.
        ASSERT_TRUE(parse_host_address(t.client, &a));
        EXPECT_EQ(host_allowed(m->hosts_allow, m->hosts_deny, a), t.allowed);
    }
}

TEST(daemon_config, warns_of_modules_open_to_anyone) {
    const struct {
        const char* text;
        // The whole list is compared, so an empty one demands that there is no warning, and an
        // additional warning fails as well.
        std::vector<std::string> warnings;
    } cases[] = {
        {"[m]\npath = /x\n", {}},  // read only
        {"[m]\npath = /x\nread only = no\n",
         {"module m is writable with neither auth users nor hosts allow: anyone who reaches "
          "the daemon may push to it"}},
        {"[m]\npath = /x\nread only = no\nhosts deny = 10.0.0.0/8\n",
         {"module m is writable with neither auth users nor hosts allow: anyone who reaches "
          "the daemon may push to it"}},
        {"[m]\npath = /x\nread only = no\nauth users = a\nsecrets file = /s\n", {}},
        {"[m]\npath = /x\nread only = no\nhosts allow = 10.0.0.0/8\n", {}},
        {"hosts allow = 10.0.0.1\n[m]\npath = /x\nread only = no\n", {}},
    };
    for (const auto& t : cases) {
        daemon_config c;
        std::string error;
        ASSERT_TRUE(parse_daemon_config(t.text, "t.conf", &c, &error)) << error;
        EXPECT_EQ(daemon_config_warnings(c), t.warnings) << t.text;
    }
}

// The facility names map to the system's own codes, in any case; without the
// key nothing goes to syslog.
TEST(daemon_config, syslog_facility_names) {
    // No facility is -1 and not 0, because 0 is the value of LOG_KERN in syslog.h.
    const struct {
        const char* text;
        int facility;
    } cases[] = {
        {"syslog facility = daemon\n", LOG_DAEMON},     {"Syslog Facility = LOCAL0\n", LOG_LOCAL0},
        {"syslog facility = local7\n", LOG_LOCAL7},     {"syslog facility = user\n", LOG_USER},
        {"syslog facility = authpriv\n", LOG_AUTHPRIV}, {"port = 1\n", -1},
    };
    for (const auto& t : cases) {
        daemon_config c;
        std::string error;
        ASSERT_TRUE(parse_daemon_config(t.text, "c.conf", &c, &error)) << t.text << error;
        EXPECT_EQ(c.syslog_facility, t.facility) << t.text;
        // Choosing a facility must not fill in a log file as well, since the two keys exclude each
        // other.
        EXPECT_TRUE(c.log_file.empty()) << t.text;
    }
}

TEST(daemon_config, user_lists_split_at_commas_and_blanks) {
    // The leading blank, the double blank, the tab before a comma and the final comma would each
    // yield an empty name if every separator ended one.
    EXPECT_EQ(split_user_list(" a,b  c\t,d,"), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Separators alone must give an empty list and not a list of empty names: the login code takes
    // auth_users.empty() to mean that a module needs no login.
    EXPECT_TRUE(split_user_list(" , ").empty());
}

TEST(daemon_config, load_reads_the_file_or_names_it) {
    // The directory belongs to this test alone, so missing.conf is certain not to exist in it.
    test_util::scoped_temp_dir dir;
    test_util::write_file(dir / "d.conf", "[m]\npath = /tmp\n");
    daemon_config c;
    std::string error;
    ASSERT_TRUE(load_daemon_config(dir / "d.conf", &c, &error)) << error;
    EXPECT_EQ(c.modules.at(0).path, "/tmp");
    EXPECT_FALSE(load_daemon_config(dir / "missing.conf", &c, &error));
    // A file that cannot be read has no line to blame, so the message carries the full path and
    // the system's reason instead of a line number.
    EXPECT_EQ(error,
              "cannot read config file " + (dir / "missing.conf") + ": No such file or directory");
}

// What a module lets a client learn and bring in: the block-length floor,
// whole files, and the push limits, with their defaults, units and bounds.
TEST(daemon_config, checksum_and_push_limit_keys) {
    // The keys to add to a bare module, and the five settings expected afterwards, including those
    // the keys do not mention, which must keep their defaults.
    struct key_case {
        const char* keys;
        int min_block_size;
        bool whole_files;
        int64_t max_file_size, max_push_size;
        int max_entries;
    };
    // Units are powers of 1024 and may be in lower case: 10k is 10 * 1024 = 10240, and 3G is 3 <<
    // 30. The expected values are built as int64_t because 3 << 30 does not fit in an int. Both
    // ends of the ranges are accepted, 1 and 16777216, for the block size as for the entries.
    const key_case cases[] = {
        {"", 700, false, 0, 0, 10000000},
        {"min block size = 1\nwhole files = yes\n", 1, true, 0, 0, 10000000},
        {"Min Block Size = 16777216\n", 16777216, false, 0, 0, 10000000},
        {"max file size = 1048576\nmax push size = 3G\n", 700, false, 1048576, int64_t{3} << 30,
         10000000},
        {"max file size = 10k\nmax push size = 2T\nmax entries = 1\n", 700, false, 10240,
         int64_t{2} << 40, 1},
        {"max file size = 0\nmax entries = 16777216\n", 700, false, 0, 0, 16777216},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.keys);
        daemon_config config;
        std::string error;
        ASSERT_TRUE(parse_daemon_config(std::string("[m]\npath = /m\n") + c.keys, "k.conf", &config,
                                        &error))
            << error;
        const daemon_module& m = config.modules.at(0);
        EXPECT_EQ(m.min_block_size, c.min_block_size);
        EXPECT_EQ(m.whole_files, c.whole_files);
        EXPECT_EQ(m.max_file_size, c.max_file_size);
        EXPECT_EQ(m.max_push_size, c.max_push_size);
        EXPECT_EQ(m.max_entries, c.max_entries);
    }
    // The values just outside each range, and sizes that are malformed or too large. 4294967296T
    // is 2^32 * 2^40 = 2^72; multiplied out in 64 bits it would wrap to 0, so the limit has to be
    // checked before the unit is applied. 9999999999999999 would fit in 64 bits and is refused all
    // the same, so the bound lies below that of the type. K is a unit without a number.
    const struct {
        const char* line;
        const char* error;
    } faults[] = {
        {"min block size = 0", "k.conf:3: invalid min block size \"0\""},
        {"min block size = 16777217", "k.conf:3: invalid min block size \"16777217\""},
        {"whole files = some", "k.conf:3: expected yes or no for \"whole files\""},
        {"max file size = -1", "k.conf:3: invalid max file size \"-1\""},
        {"max file size = 1X", "k.conf:3: invalid max file size \"1X\""},
        {"max file size = K", "k.conf:3: invalid max file size \"K\""},
        {"max push size = 4294967296T", "k.conf:3: invalid max push size \"4294967296T\""},
        {"max push size = 9999999999999999",
         "k.conf:3: invalid max push size \"9999999999999999\""},
        {"max entries = 0", "k.conf:3: invalid max entries \"0\""},
        {"max entries = 16777217", "k.conf:3: invalid max entries \"16777217\""},
    };
    for (const auto& f : faults) {
        daemon_config config;
        std::string error;
        EXPECT_FALSE(parse_daemon_config(std::string("[m]\npath = /m\n") + f.line + "\n", "k.conf",
                                         &config, &error))
            << f.line;
        EXPECT_EQ(error, f.error);
    }
}

}  // namespace
