// The Debian package of this build, made by CPack into a scratch directory:
// its control fields and dependencies, its files, and the programs and
// manual pages unpacked from it with dpkg -x, which must run as they are,
// down to a real push between the two unpacked programs.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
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

const std::string BUILD_DIR = DORVA_BUILD_DIR;

// The single .deb file in dir, or "" (with a failure) when there is not one.
std::string only_deb_in(const std::string& dir) {
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0)
                found.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    EXPECT_EQ(found.size(), 1u);
    return found.size() == 1 ? found[0] : "";
}

// The package names of a Depends field, without their version bounds.
std::set<std::string> dependency_names(const std::string& field) {
    std::set<std::string> names;
    size_t pos = 0;
    while (pos < field.size()) {
        size_t comma = field.find(',', pos);
        if (comma == std::string::npos) comma = field.size();
        std::string item = field.substr(pos, comma - pos);
        size_t b = item.find_first_not_of(' ');
        size_t e = item.find_first_of(" (\n", b);
        if (b != std::string::npos) names.insert(item.substr(b, e - b));
        pos = comma + 1;
    }
    return names;
}

class package_deb : public ::testing::Test {
  protected:
    // One package for every test of the suite: packing takes a second or two.
    static void SetUpTestSuite() {
        scratch_ = new scoped_temp_dir;
        run_options o;
        o.timeout_seconds = 300;
        pack_ =
            new run_result(run_program({"cpack", "-G", "DEB", "--config",
                                        BUILD_DIR + "/CPackConfig.cmake", "-B", *scratch_ / "out"},
                                       o));
        deb_ = new std::string(pack_->exit_code == 0 ? only_deb_in(*scratch_ / "out") : "");
    }
    static void TearDownTestSuite() {
        delete deb_;
        delete pack_;
        delete scratch_;
    }
    void SetUp() override {
        ASSERT_EQ(pack_->exit_code, 0) << pack_->out << pack_->err;
        ASSERT_FALSE(deb_->empty());
    }

    static std::string field(const std::string& name) {
        run_result r = run_program({"dpkg-deb", "-f", *deb_, name});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    static scoped_temp_dir* scratch_;
    static run_result* pack_;
    static std::string* deb_;
};

scoped_temp_dir* package_deb::scratch_ = nullptr;
run_result* package_deb::pack_ = nullptr;
std::string* package_deb::deb_ = nullptr;

TEST_F(package_deb, control_fields_name_the_package_and_its_libraries) {
    EXPECT_EQ(field("Package"), "dorva-up");
    EXPECT_EQ(field("Version"), "2.5.6");
    run_result arch = run_program({"dpkg", "--print-architecture"});
    EXPECT_EQ(field("Architecture") + "\n", arch.out);
    std::set<std::string> depends = dependency_names(field("Depends"));
    // What the programs link: the C and C++ runtimes, popt and zlib.
    for (const char* library : {"libc6", "libstdc++6", "libpopt0", "zlib1g"})
        EXPECT_TRUE(depends.count(library)) << library << " missing in " << field("Depends");
    EXPECT_FALSE(field("Maintainer").empty());
    EXPECT_FALSE(field("Description").empty());
}

// apt accepts the file and finds every dependency on this system; a
// simulation changes nothing and takes no lock.
TEST_F(package_deb, apt_can_install_it) {
    run_options o;
    o.env = {{"DEBIAN_FRONTEND", "noninteractive"}};
    o.timeout_seconds = 120;
    run_result r = run_program({"apt-get", "install", "-s", "-q", *deb_}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // A machine that has this very package already installed is told so.
    bool would_install = r.out.find("Inst dorva-up ") != std::string::npos ||
                         r.out.find("dorva-up is already the newest version") != std::string::npos;
    EXPECT_TRUE(would_install) << r.out << r.err;
}

TEST_F(package_deb, holds_programs_pages_and_completion) {
    run_result r = run_program({"dpkg-deb", "-c", *deb_});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct packed_file {
        const char* path;
        const char* mode;  // as dpkg-deb -c shows it
    };
    const packed_file files[] = {
        {"./usr/bin/dorva-up", "-rwxr-xr-x"},
        {"./usr/bin/dorva", "-rwxr-xr-x"},
        {"./usr/share/man/man1/dorva-up.1.gz", "-rw-r--r--"},
        {"./usr/share/man/man1/dorva.1.gz", "-rw-r--r--"},
        {"./usr/share/man/man5/dorvad.conf.5.gz", "-rw-r--r--"},
        {"./usr/share/bash-completion/completions/dorva-up", "-rw-r--r--"},
    };
    for (const packed_file& f : files) {
        size_t at = r.out.find(std::string(" ") + f.path + "\n");
        ASSERT_NE(at, std::string::npos) << f.path << " not in\n" << r.out;
        size_t line = r.out.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        EXPECT_EQ(r.out.compare(line, 10, f.mode), 0) << r.out.substr(line, at - line);
    }
    // Nothing outside /usr: the package owns no configuration it could
    // overwrite on an upgrade.
    for (size_t pos = 0; pos < r.out.size();) {
        size_t nl = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, nl - pos);
        EXPECT_NE(line.find(" ./usr/"), std::string::npos) << line;
        pos = nl == std::string::npos ? r.out.size() : nl + 1;
    }
}

TEST_F(package_deb, unpacked_programs_and_pages_work) {
    scoped_temp_dir root;
    run_result x = run_program({"dpkg", "-x", *deb_, root.path()});
    ASSERT_EQ(x.exit_code, 0) << x.err;

    struct version_case {
        const char* program;
        const char* first_line;
    };
    const version_case versions[] = {
        {"/usr/bin/dorva-up", "dorva-up version 2.5.6  protocol version 26\n"},
        {"/usr/bin/dorva", "dorva version 2.5.6  protocol version 26\n"},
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
