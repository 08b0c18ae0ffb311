#include "peer/daemon_config.h"

#include <gtest/gtest.h>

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
    ASSERT_EQ(c.modules.size(), 2u);
    const daemon_module& b = c.modules[0];
    EXPECT_EQ(b.name, "backup");
    EXPECT_EQ(b.path, "/srv/backup");
    EXPECT_EQ(b.comment, "nightly copies");
    EXPECT_FALSE(b.read_only);
    EXPECT_EQ(b.auth_users, (std::vector<std::string>{"alice", "bob", "carol", "dave"}));
    EXPECT_EQ(b.secrets_file, "/etc/dorvad.secrets");
    EXPECT_EQ(b.max_connections, 2);
    EXPECT_EQ(b.timeout, 60);  // the global timeout is the default
    const daemon_module& p = c.modules[1];
    EXPECT_TRUE(p.read_only);  // read only unless said otherwise
    EXPECT_TRUE(p.auth_users.empty());
    EXPECT_EQ(p.timeout, 5);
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
    };
    for (const bad_case& t : cases) {
        daemon_config c;
        std::string error;
        EXPECT_FALSE(parse_daemon_config(t.text, "c.conf", &c, &error)) << t.text;
        EXPECT_EQ(error, t.error) << t.text;
    }
}

TEST(daemon_config, user_lists_split_at_commas_and_blanks) {
    EXPECT_EQ(split_user_list(" a,b  c\t,d,"), (std::vector<std::string>{"a", "b", "c", "d"}));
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
    EXPECT_EQ(error,
              "cannot read config file " + (dir / "missing.conf") + ": No such file or directory");
}

}  // namespace
