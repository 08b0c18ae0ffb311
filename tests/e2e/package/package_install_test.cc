// `cmake --install` of this build under a scratch prefix: each file in its
// usual place with its mode, the pages and the completions as in the source
// tree, and the installed client able to show its version. (The Debian
// packages, made from the same install tree, are tested in
// package_deb_test.cc.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <optional>
#include <string>

#include "test_util.h"

namespace {

using test_util::read_file;
using test_util::run_options;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;

// The contents of a gzip file, or nothing when it is not one.
std::optional<std::string> gunzip_file(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    bool ok = n == 0 && gzdirect(f) == 0;
    gzclose(f);
    if (!ok) return std::nullopt;
    return out;
}

TEST(package_install, puts_every_file_in_its_usual_place) {
    scoped_temp_dir prefix;
    run_options o;
    o.timeout_seconds = 120;
    run_result r =
        run_program({"cmake", "--install", DORVA_BUILD_DIR, "--prefix", prefix.path()}, o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    struct installed_file {
        const char* path;    // under the prefix
        const char* source;  // the file it copies, "" for a program
        bool compressed;     // a gzip copy of the source
        mode_t mode;
    };
    const installed_file files[] = {
        {"bin/dorva-up", "", false, 0755},
        {"bin/dorva", "", false, 0755},
        {"share/man/man1/dorva-up.1.gz", "man/dorva-up.1", true, 0644},
        {"share/man/man1/dorva.1.gz", "man/dorva.1", true, 0644},
        {"share/man/man5/dorvad.conf.5.gz", "man/dorvad.conf.5", true, 0644},
        {"share/man/man5/dorva.conf.5.gz", "man/dorva.conf.5", true, 0644},
        {"share/bash-completion/completions/dorva-up", "completion/dorva-up.bash", false, 0644},
        {"share/bash-completion/completions/dorva", "completion/dorva.bash", false, 0644},
    };
    for (const installed_file& f : files) {
        std::string path = prefix / f.path;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 0777, f.mode) << path;
        if (*f.source) {
            std::optional<std::string> installed =
                f.compressed ? gunzip_file(path) : read_file(path);
            ASSERT_TRUE(installed.has_value()) << path;
            EXPECT_EQ(installed, read_file(std::string(DORVA_SOURCE_DIR) + "/" + f.source)) << path;
        }
    }

    // The configuration's page under the file's name and under the
    // package's: man finds the same page by both.
    for (const char* name : {"dorvad.conf", "dorva.conf"}) {
        run_options m;
        m.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}};
        run_result page = run_program({"man", "-M", prefix / "share/man", "5", name}, m);
        EXPECT_EQ(page.exit_code, 0) << name << page.err;
        EXPECT_NE(page.out.find("configuration file of the dorva daemon"), std::string::npos)
            << name << page.out;
        EXPECT_NE(page.out.find("\nMODULE KEYS\n"), std::string::npos) << name;
    }

    run_result v = run_program({prefix / "bin/dorva-up", "--version"});
    EXPECT_EQ(v.exit_code, 0) << v.err;
    EXPECT_EQ(v.out.rfind("dorva-up version 2.5.6  protocol version 26\n", 0), 0u) << v.out;
}

}  // namespace
