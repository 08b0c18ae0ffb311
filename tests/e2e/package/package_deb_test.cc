// The Debian packages dorva-up and dorva, built once from a clean copy of
// the source tree by dpkg-buildpackage (the ctest fixture package_build runs
// tests/tools/build-packages): their control fields and dependencies, their
// files and modes, the hardening of the programs, and the two packages
// unpacked into a scratch root with dpkg -x, where the programs, pages and
// example configuration must work as they are, down to a real push between
// the two unpacked programs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using test_util::read_file;
using test_util::run_options;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

const std::string PACKAGE_DIR = DORVA_PACKAGE_DIR;
const std::string VERSION = DORVA_VERSION;

// The package file of one binary package, or "" (with a failure).
std::string deb_of(const std::string& package) {
    std::vector<std::string> found;
    if (DIR* d = opendir(PACKAGE_DIR.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(package + "_", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".deb") == 0)
                found.push_back(PACKAGE_DIR + "/" + name);
        }
        closedir(d);
    }
    EXPECT_EQ(found.size(), 1u) << package << " in " << PACKAGE_DIR;
    return found.size() == 1 ? found[0] : "";
}

// The package names of a Depends or Recommends field, without versions.
std::set<std::string> names_in_field(const std::string& field) {
    std::set<std::string> names;
    size_t pos = 0;
    while (pos < field.size()) {
        size_t comma = field.find(',', pos);
        if (comma == std::string::npos) comma = field.size();
        std::string item = field.substr(pos, comma - pos);
        size_t b = item.find_first_not_of(" \n");
        size_t e = item.find_first_of(" (\n", b);
        if (b != std::string::npos) names.insert(item.substr(b, e - b));
        pos = comma + 1;
    }
    return names;
}

std::string field(const std::string& deb, const std::string& name) {
    run_result r = run_program({"dpkg-deb", "-f", deb, name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// Path -> mode of every file (not directory) that dpkg-deb -c lists.
std::map<std::string, std::string> files_of(const std::string& deb) {
    run_result r = run_program({"dpkg-deb", "-c", deb});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> files;
    for (const std::string& line : lines_of(r.out)) {
        size_t at = line.find(" ./");
        if (line.empty() || line[0] == 'd' || at == std::string::npos) continue;
        files[line.substr(at + 1)] = line.substr(0, 10);
    }
    return files;
}

class package_deb : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::optional<std::string> why = read_file(PACKAGE_DIR + "/skipped"))
            GTEST_SKIP() << "packages not built: " << *why;
        client_ = deb_of("dorva-up");
        peer_ = deb_of("dorva");
        ASSERT_FALSE(client_.empty());
        ASSERT_FALSE(peer_.empty());
    }
    std::string client_;
    std::string peer_;
};

TEST_F(package_deb, control_fields_name_each_package_and_its_libraries) {
    run_result arch = run_program({"dpkg", "--print-architecture"});
    for (const std::string& deb : {client_, peer_}) {
        // The upstream version of the build, with a Debian revision.
        std::string version = field(deb, "Version");
        EXPECT_EQ(version.rfind(VERSION + "-", 0), 0u) << version;
        EXPECT_GT(version.size(), VERSION.size() + 1) << version;
        EXPECT_EQ(field(deb, "Architecture") + "\n", arch.out);
        std::set<std::string> depends = names_in_field(field(deb, "Depends"));
        // What both programs link: the C and C++ runtimes and zlib.
        for (const char* library : {"libc6", "libstdc++6", "zlib1g"})
            EXPECT_TRUE(depends.count(library)) << library << " missing in " << deb;
        EXPECT_FALSE(field(deb, "Maintainer").empty());
        EXPECT_FALSE(field(deb, "Description").empty());
    }
    EXPECT_EQ(field(client_, "Package"), "dorva-up");
    EXPECT_EQ(field(peer_, "Package"), "dorva");
    EXPECT_TRUE(names_in_field(field(client_, "Depends")).count("libpopt0"));
    EXPECT_EQ(names_in_field(field(client_, "Recommends")),
              std::set<std::string>{"openssh-client"});
}

TEST_F(package_deb, each_package_holds_exactly_its_files) {
    const std::map<std::string, std::string> client_files = {
        {"./usr/bin/dorva-up", "-rwxr-xr-x"},
        {"./usr/share/man/man1/dorva-up.1.gz", "-rw-r--r--"},
        {"./usr/share/bash-completion/completions/dorva-up", "-rw-r--r--"},
        {"./usr/share/doc/dorva-up/copyright", "-rw-r--r--"},
        {"./usr/share/doc/dorva-up/changelog.Debian.gz", "-rw-r--r--"},
        {"./usr/share/lintian/overrides/dorva-up", "-rw-r--r--"},
    };
    const std::map<std::string, std::string> peer_files = {
        {"./usr/bin/dorva", "-rwxr-xr-x"},
        {"./usr/share/man/man1/dorva.1.gz", "-rw-r--r--"},
        {"./usr/share/man/man5/dorvad.conf.5.gz", "-rw-r--r--"},
        {"./usr/share/man/man5/dorva.conf.5.gz -> dorvad.conf.5.gz", "lrwxrwxrwx"},
        {"./usr/share/bash-completion/completions/dorva", "-rw-r--r--"},
        {"./usr/share/doc/dorva/examples/dorvad.conf", "-rw-r--r--"},
        {"./usr/share/doc/dorva/README.Debian", "-rw-r--r--"},
        {"./usr/share/doc/dorva/copyright", "-rw-r--r--"},
        {"./usr/share/doc/dorva/changelog.Debian.gz", "-rw-r--r--"},
        {"./usr/share/lintian/overrides/dorva", "-rw-r--r--"},
        {"./lib/systemd/system/dorva.service", "-rw-r--r--"},
        {"./etc/logrotate.d/dorva", "-rw-r--r--"},
        {"./etc/dorvad.conf", "-rw-r--r--"},
    };
    // The daemon's configuration and the rotation of its log, both
    // conffiles, and no link that enables a service.
    EXPECT_EQ(files_of(client_), client_files);
    EXPECT_EQ(files_of(peer_), peer_files);
    scoped_temp_dir control;
    run_result r = run_program({"dpkg-deb", "-e", peer_, control.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(control / "conffiles"), "/etc/dorvad.conf\n/etc/logrotate.d/dorva\n");
}

// The maintainer scripts, if any, neither enable nor start a service: the
// daemon runs only once an administrator has configured it. (What they do
// when run is tested in package_recipe_test.cc.)
TEST_F(package_deb, no_service_is_enabled_or_started) {
    for (const std::string& deb : {client_, peer_}) {
        scoped_temp_dir control;
        run_result r = run_program({"dpkg-deb", "-e", deb, control.path()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
            std::optional<std::string> text = read_file(control / script);
            if (!text) continue;
            for (const char* word : {"deb-systemd-invoke start", "deb-systemd-invoke restart",
                                     "update-rc.d", "invoke-rc.d"})
                EXPECT_EQ(text->find(word), std::string::npos)
                    << deb << " " << script << ": " << word;
            // A unit is enabled again on an upgrade only when the
            // administrator had enabled it.
            std::vector<std::string> lines = lines_of(*text);
            for (size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].find("deb-systemd-helper enable") == std::string::npos) continue;
                bool guarded = false;
                for (size_t back = 1; back <= 3 && back <= i; ++back)
                    guarded |= lines[i - back].find("was-enabled") != std::string::npos;
                EXPECT_TRUE(guarded) << deb << " " << script << " enables a unit: " << lines[i];
            }
        }
    }
}

// The installed unit, as systemd-analyze rates its sandbox without a
// running systemd: exposure at most 3.5 (--threshold=35 fails above it).
TEST_F(package_deb, service_exposure_is_at_most_3_5) {
    if (access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (scripts/bootstrap --tests)";
    scoped_temp_dir root;
    run_result x = run_program({"dpkg", "-x", peer_, root.path()});
    ASSERT_EQ(x.exit_code, 0) << x.err;
    const std::string unit = root.path() + "/lib/systemd/system/dorva.service";
    run_result r = run_program(
        {"systemd-analyze", "security", "--offline=yes", "--threshold=35", "--no-pager", unit});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Overall exposure level for dorva.service: "), std::string::npos)
        << r.out << r.err;
}

// A fault in the configuration ends the unit's daemon with the one exit
// status the unit does not restart for; other failures are restarted, at
// most StartLimitBurst times in StartLimitIntervalSec.
TEST_F(package_deb, service_does_not_restart_a_configuration_fault) {
    scoped_temp_dir root;
    run_result x = run_program({"dpkg", "-x", peer_, root.path()});
    ASSERT_EQ(x.exit_code, 0) << x.err;
    std::optional<std::string> unit = read_file(root / "lib/systemd/system/dorva.service");
    ASSERT_TRUE(unit.has_value());
    std::map<std::string, std::string> keys;
    for (const std::string& line : lines_of(*unit)) {
        size_t eq = line.find('=');
        if (!line.empty() && line[0] != '#' && eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(keys["Restart"], "on-failure");
    EXPECT_FALSE(keys["StartLimitIntervalSec"].empty());
    EXPECT_FALSE(keys["StartLimitBurst"].empty());
    ASSERT_FALSE(keys["RestartPreventExitStatus"].empty());
    const std::string& command = keys["ExecStart"];
    ASSERT_EQ(command.rfind("/usr/bin/dorva ", 0), 0u) << command;
    const std::vector<std::string> faults = {
        "port = 873\n[m]\nread only = no\n",   // a module without its path
        "[m]\npath = /srv\nreadonly = no\n",   // an unknown key
        "[m]\npath = /srv\nauth users = a\n",  // no secrets file
    };
    for (const std::string& text : faults) {
        write_file(root / "bad.conf", text);
        std::vector<std::string> argv = {root.path() + "/usr/bin/dorva"};
        std::istringstream words(command.substr(command.find(' ')));
        for (std::string w; words >> w;) argv.push_back(w);
        argv.insert(argv.end(), {"--port", "0", "--config", root / "bad.conf"});
        run_options o;
        o.timeout_seconds = 20;
        run_result r = run_program(argv, o);
        EXPECT_EQ(std::to_string(r.exit_code), keys["RestartPreventExitStatus"]) << text << r.err;
    }
}

// Both programs are position-independent, with read-only relocations bound
// at start-up, and call the fortified variants of the C library's functions:
// the Debian build flags reached the compiler and the linker.
TEST_F(package_deb, programs_are_hardened) {
    scoped_temp_dir root;
    for (const std::string& deb : {client_, peer_}) {
        run_result x = run_program({"dpkg", "-x", deb, root.path()});
        ASSERT_EQ(x.exit_code, 0) << x.err;
    }
    for (const char* program : {"/usr/bin/dorva-up", "/usr/bin/dorva"}) {
        std::string path = root.path() + program;
        run_result header = run_program({"readelf", "-h", "-l", "-d", "-W", path});
        ASSERT_EQ(header.exit_code, 0) << header.err;
        EXPECT_NE(header.out.find("DYN (Position-Independent Executable file)"), std::string::npos)
            << program;
        EXPECT_NE(header.out.find("GNU_RELRO"), std::string::npos) << program;
        bool now = header.out.find("(BIND_NOW)") != std::string::npos ||
                   header.out.find("Flags: NOW") != std::string::npos;
        EXPECT_TRUE(now) << program << " is not bound at start-up\n" << header.out;
        run_result symbols = run_program({"readelf", "--dyn-syms", "-W", path});
        ASSERT_EQ(symbols.exit_code, 0) << symbols.err;
        EXPECT_NE(symbols.out.find("_chk"), std::string::npos)
            << program << " has no fortified calls";
    }
}

// debian/copyright gives the licence of the source's LICENSE: the same
// copyright line and the same text, word for word.
TEST(package_licence, debian_copyright_agrees_with_the_licence_file) {
    std::optional<std::string> licence = read_file(std::string(DORVA_SOURCE_DIR) + "/LICENSE");
    std::optional<std::string> copyright =
        read_file(std::string(DORVA_SOURCE_DIR) + "/debian/copyright");
    ASSERT_TRUE(licence.has_value());
    ASSERT_TRUE(copyright.has_value());
    std::vector<std::string> licence_lines = lines_of(*licence);
    ASSERT_GT(licence_lines.size(), 2u);
    // "Copyright (c) YEARS HOLDER", then an empty line, then the text.
    const std::string prefix = "Copyright (c) ";
    ASSERT_EQ(licence_lines[0].rfind(prefix, 0), 0u) << licence_lines[0];
    EXPECT_EQ(licence_lines[1], "");
    EXPECT_NE(copyright->find("\nFiles: *\nCopyright: " + licence_lines[0].substr(prefix.size()) +
                              "\nLicense: Expat\n"),
              std::string::npos)
        << *copyright;
    // The stand-alone paragraph "License: Expat": its text, one space in
    // front of each line and "." for an empty one.
    size_t at = copyright->find("\n\nLicense: Expat\n");
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> text;
    for (const std::string& line : lines_of(copyright->substr(at + 17))) {
        if (line.empty() || line[0] != ' ') break;
        text.push_back(line == " ." ? "" : line.substr(1));
    }
    EXPECT_EQ(text, std::vector<std::string>(licence_lines.begin() + 2, licence_lines.end()));
}

TEST_F(package_deb, copyright_and_changelog_are_debian_files) {
    scoped_temp_dir root;
    for (const std::string& deb : {client_, peer_}) {
        run_result x = run_program({"dpkg", "-x", deb, root.path()});
        ASSERT_EQ(x.exit_code, 0) << x.err;
    }
    for (const char* package : {"dorva-up", "dorva"}) {
        std::string doc = root.path() + "/usr/share/doc/" + package;
        std::optional<std::string> copyright = read_file(doc + "/copyright");
        ASSERT_TRUE(copyright.has_value()) << package;
        EXPECT_EQ(
            copyright->rfind(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
            0u);
        EXPECT_NE(copyright->find("\nFiles: *\n"), std::string::npos);
        EXPECT_NE(copyright->find("\nLicense: "), std::string::npos);
        run_result log = run_program({"gzip", "-dc", doc + "/changelog.Debian.gz"});
        ASSERT_EQ(log.exit_code, 0) << log.err;
        EXPECT_EQ(log.out.rfind("dorva-up (" + VERSION + "-", 0), 0u) << log.out;
    }
}

// apt accepts both files together and finds every dependency on this
// system; a simulation changes nothing and takes no lock.
TEST_F(package_deb, apt_can_install_both) {
    run_options o;
    o.env = {{"DEBIAN_FRONTEND", "noninteractive"}};
    o.timeout_seconds = 120;
    run_result r = run_program({"apt-get", "install", "-s", "-q", client_, peer_}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* package : {"dorva-up", "dorva"}) {
        // A machine that has the very package installed already is told so.
        bool would_install =
            r.out.find(std::string("Inst ") + package + " ") != std::string::npos ||
            r.out.find(std::string(package) + " is already the newest version") !=
                std::string::npos;
        EXPECT_TRUE(would_install) << package << "\n" << r.out << r.err;
    }
}

TEST_F(package_deb, unpacked_programs_pages_and_example_work) {
    scoped_temp_dir root;
    for (const std::string& deb : {client_, peer_}) {
        run_result x = run_program({"dpkg", "-x", deb, root.path()});
        ASSERT_EQ(x.exit_code, 0) << x.err;
    }

    struct version_case {
        const char* program;
        std::string first_line;
    };
    const version_case versions[] = {
        {"/usr/bin/dorva-up", "dorva-up version " + VERSION + "  protocol version 26\n"},
        {"/usr/bin/dorva", "dorva version " + VERSION + "  protocol version 26\n"},
    };
    for (const version_case& v : versions) {
        run_result r = run_program({root.path() + v.program, "--version"});
        EXPECT_EQ(r.exit_code, 0) << v.program << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), v.first_line);
    }

    for (const char* page : {"/usr/share/man/man1/dorva-up.1.gz", "/usr/share/man/man1/dorva.1.gz",
                             "/usr/share/man/man5/dorvad.conf.5.gz"}) {
        run_options o;
        o.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}};
        run_result r = run_program({"man", "--warnings=w", "-l", root.path() + page}, o);
        EXPECT_EQ(r.exit_code, 0) << page;
        EXPECT_EQ(r.err, "") << page;
        EXPECT_NE(r.out.find("\nNAME\n"), std::string::npos) << page;
    }

    // The completions register for their commands.
    for (const char* command : {"dorva-up", "dorva"}) {
        std::string file = root.path() + "/usr/share/bash-completion/completions/" + command;
        run_result r =
            run_program({"bash", "--norc", "--noprofile", "-c",
                         std::string("source \"$1\" && complete -p ") + command, "bash", file});
        EXPECT_EQ(r.exit_code, 0) << command << r.err;
        EXPECT_NE(r.out.find(std::string(" ") + command + "\n"), std::string::npos) << r.out;
    }

    // The example configuration, its files moved under a scratch directory,
    // is accepted: the daemon goes on to greet the client.
    scoped_temp_dir conf;
    std::filesystem::create_directories(conf / "var/log");
    std::optional<std::string> example =
        read_file(root.path() + "/usr/share/doc/dorva/examples/dorvad.conf");
    ASSERT_TRUE(example.has_value());
    std::string text = *example;
    for (size_t at = 0; (at = text.find("= /", at)) != std::string::npos; at += 2)
        text.replace(at, 3, "= " + conf.path() + "/");
    write_file(conf / "dorvad.conf", text);
    run_options daemon_options;
    daemon_options.timeout_seconds = 20;
    run_result daemon = run_program({root.path() + "/usr/bin/dorva", "--config",
                                     conf / "dorvad.conf", "--server", "--daemon", "."},
                                    daemon_options);
    EXPECT_EQ(daemon.out.rfind("@DORVAD: ", 0), 0u) << daemon.out << daemon.err;
    EXPECT_EQ(daemon.err.find("dorvad.conf:"), std::string::npos) << daemon.err;

    // The two unpacked programs carry a push between them.
    scoped_temp_dir work;
    write_file(work / "src/a.txt", "alpha\n");
    write_file(work / "src/sub/b.bin", test_util::random_bytes(50000, 7));
    run_result push = run_program({root.path() + "/usr/bin/dorva-up", "-e", LOCAL_SHELL,
                                   "--dorva-path=" + root.path() + "/usr/bin/dorva", "-r",
                                   work / "src/", "localhost:" + work / "dest/"});
    EXPECT_EQ(push.exit_code, 0) << push.err;
    EXPECT_EQ(read_file(work / "dest/a.txt"), read_file(work / "src/a.txt"));
    EXPECT_EQ(read_file(work / "dest/sub/b.bin"), read_file(work / "src/sub/b.bin"));
}

}  // namespace
