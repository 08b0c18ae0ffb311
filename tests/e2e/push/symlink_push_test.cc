// Symbolic links, link loops and long paths in real pushes: the client
// started through the local stand-in for the remote shell (or over TCP to our
// daemon), our peer on the far side, the destination read back with lstat and
// readlink.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using daemon_fixtures::running_daemon;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

// What one name of the destination is: "link:TARGET", "file:DATA", "dir" or
// "missing".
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

// A link of the source tree and what it becomes in each kind of push.
struct link_case {
    const char* name;
    std::string target;
    std::string followed;     // without -l
    std::string with_links;   // -l
    std::string safe_links;   // -l --safe-links
    std::string copy_unsafe;  // -l --copy-unsafe-links
    bool unsafe;              // leads out of the tree (refused by a strict module)
};

class symlink_push : public testing::Test {
  protected:
    void SetUp() override {
        src = tmp / "src";
        dst = tmp / "dst";
        write_file(src + "/file.txt", "data");
        write_file(src + "/dir/inner.txt", "inner");
        write_file(tmp / "outside.txt", "outside");
        for (const link_case& c : cases())
            ASSERT_EQ(symlink(c.target.c_str(), (src + "/" + c.name).c_str()), 0) << c.name;
    }

    std::vector<link_case> cases() const {
        const std::string abs = tmp / "outside.txt";
        const std::string missing = "missing";
        return {
            {"rel", "file.txt", "file:data", "link:file.txt", "link:file.txt", "link:file.txt",
             false},
            {"dir/up", "../file.txt", "file:data", "link:../file.txt", "link:../file.txt",
             "link:../file.txt", false},
            {"abs", abs, "file:outside", "link:" + abs, missing, "file:outside", true},
            {"dangling", "nowhere", missing, "link:nowhere", "link:nowhere", "link:nowhere", false},
            {"todir", "dir", "dir", "link:dir", "link:dir", "link:dir", false},
            {"outside", "../outside.txt", "file:outside", "link:../outside.txt", missing,
             "file:outside", true},
        };
    }

    run_result push(const std::vector<std::string>& options, const std::string& dest = "") {
        std::vector<std::string> argv = {DORVA_UP_BIN};
        // Over the remote shell unless a daemon's URL is given.
        if (dest.empty())
            argv.insert(argv.end(), {"-e", LOCAL_SHELL, std::string("--dorva-path=") + DORVA_BIN});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(src + "/");
        argv.push_back(dest.empty() ? "localhost:" + dst : dest);
        test_util::run_options o;
        o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
        o.timeout_seconds = 120;
        return run_program(argv, o);
    }

    scoped_temp_dir tmp;
    std::string src, dst;
};

TEST_F(symlink_push, links_are_followed_without_l_and_kept_with_it) {
    struct push_kind {
        const char* label;
        std::vector<std::string> options;
        std::string link_case::*expected;
        int exit_code;
    };
    const push_kind kinds[] = {
        // The dangling link cannot be followed: an error of that file only.
        {"followed", {"-r"}, &link_case::followed, 23},
        {"links", {"-rl"}, &link_case::with_links, 0},
        {"safe links", {"-rlv", "--safe-links"}, &link_case::safe_links, 0},
        {"copy unsafe links", {"-rl", "--copy-unsafe-links"}, &link_case::copy_unsafe, 0},
    };
    for (const push_kind& k : kinds) {
        SCOPED_TRACE(k.label);
        fs::remove_all(dst);
        run_result r = push(k.options);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.err;
        EXPECT_EQ(what_is(dst + "/file.txt"), "file:data");
        EXPECT_EQ(what_is(dst + "/dir/inner.txt"), "file:inner");
        for (const link_case& c : cases())
            EXPECT_EQ(what_is(dst + "/" + c.name), c.*k.expected) << c.name;
        if (k.expected == &link_case::followed) {
            EXPECT_EQ(what_is(dst + "/todir/inner.txt"), "file:inner");
            EXPECT_NE(r.err.find("dangling"), std::string::npos) << r.err;
        }
        if (k.expected == &link_case::safe_links) {
            EXPECT_NE(
                r.out.find("ignoring unsafe symlink \"abs\" -> \"" + tmp / "outside.txt" + "\"\n"),
                std::string::npos)
                << r.out;
        }
    }
}

// What is in the way of a link gives way to it; a full directory only with
// --force. A link with the right target stays as it is; -t sets the link's
// own time.
TEST_F(symlink_push, links_replace_what_is_in_the_way) {
    write_file(dst + "/rel", "a file");
    fs::create_directories(dst + "/todir");
    ASSERT_EQ(symlink("elsewhere", (dst + "/dangling").c_str()), 0);
    write_file(dst + "/outside/full", "x");
    fs::create_directories(dst + "/dir");
    ASSERT_EQ(symlink("../file.txt", (dst + "/dir/up").c_str()), 0);
    struct stat before;
    ASSERT_EQ(lstat((dst + "/dir/up").c_str(), &before), 0);

    run_result r = push({"-rlt"});
    EXPECT_EQ(r.exit_code, 23) << r.err;
    EXPECT_NE(r.err.find("cannot replace outside by a symbolic link: a directory is in the way"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(what_is(dst + "/outside/full"), "file:x");
    for (const link_case& c : cases()) {
        if (std::string(c.name) == "outside") continue;
        EXPECT_EQ(what_is(dst + "/" + c.name), c.with_links) << c.name;
        struct stat s, d;
        ASSERT_EQ(lstat((src + "/" + c.name).c_str(), &s), 0);
        ASSERT_EQ(lstat((dst + "/" + c.name).c_str(), &d), 0);
        EXPECT_EQ(d.st_mtime, s.st_mtime) << c.name;
    }
    struct stat after;
    ASSERT_EQ(lstat((dst + "/dir/up").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    r = push({"-rlt", "--force"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(what_is(dst + "/outside"), "link:../outside.txt");
}

// A link to an ancestor, followed: the loop is named once and not entered;
// the rest of the tree arrives and the push ends as a clean one.
TEST_F(symlink_push, link_loop_is_named_once_and_not_entered) {
    for (const link_case& c : cases()) fs::remove(src + "/" + c.name);
    write_file(src + "/a/b/leaf", "leaf");
    ASSERT_EQ(symlink("../..", (src + "/a/b/back").c_str()), 0);
    run_result r = push({"-r"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string line = "skipping directory loop a/b/back: it is . again\n";
    size_t at = r.out.find(line);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("loop", r.out.find(line) + line.size()), std::string::npos) << r.out;
    EXPECT_EQ(what_is(dst + "/a/b/leaf"), "file:leaf");
    EXPECT_EQ(what_is(dst + "/a/b/back"), "dir");
    EXPECT_EQ(what_is(dst + "/a/b/back/a"), "missing");
    EXPECT_EQ(what_is(dst + "/file.txt"), "file:data");
}

TEST_F(symlink_push, path_of_3900_characters_is_pushed_whole) {
    std::string rel;
    while (rel.size() < 3900 - 201)
        rel += std::string(200, static_cast<char>('a' + rel.size() % 26)) + "/";
    rel += std::string(3900 - rel.size(), 'z');
    ASSERT_EQ(rel.size(), 3900u);
    const std::string data = test_util::random_bytes(5000, 7);
    write_file(src + "/" + rel, data);
    for (const link_case& c : cases()) fs::remove(src + "/" + c.name);
    run_result r = push({"-r"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("too long"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dst + "/" + rel), data);
}

// A module refuses links that lead out of it, each with a line on the client
// and in the log, unless "allow unsafe links" says otherwise.
TEST_F(symlink_push, daemon_module_refuses_unsafe_links_unless_allowed) {
    fs::create_directories(tmp / "strict");
    fs::create_directories(tmp / "lenient");
    running_daemon daemon(tmp, "[strict]\npath = " + tmp / "strict" +
                                   "\nread only = no\n[lenient]\npath = " + tmp / "lenient" +
                                   "\nread only = no\nallow unsafe links = yes\n");
    ASSERT_GT(daemon.port(), 0);
    // The lenient module first: the log then holds refusals of the strict one only.
    for (const std::string module : {"lenient", "strict"}) {
        SCOPED_TRACE(module);
        const bool strict = module == "strict";
        run_result r =
            push({"-rl"}, "dorva://127.0.0.1:" + std::to_string(daemon.port()) + "/" + module);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, strict ? 23 : 0) << r.err;
        for (const link_case& c : cases()) {
            const bool refused = strict && c.unsafe;
            EXPECT_EQ(what_is(tmp / (module + "/" + c.name)), refused ? "missing" : c.with_links)
                << c.name;
            const std::string line = "refusing symbolic link \"" + std::string(c.name) + "\"";
            EXPECT_EQ(r.err.find(line) != std::string::npos, refused) << r.err;
            EXPECT_EQ(daemon.log().find("refused symbolic link \"" + std::string(c.name) + "\"") !=
                          std::string::npos,
                      refused)
                << daemon.log();
        }
    }
}

}  // namespace

// -lR keeps the path of each argument: its leading directories go as the
// directories the argument lies in, also where a part of the path is a
// link, and an argument beneath a name already listed as a link is refused,
// so that no file ever lands beneath a link on the receiver.
TEST(symlink_relative_push, implied_directories_through_a_link) {
    scoped_temp_dir tmp;
    const std::string rel = tmp / "rel";
    write_file(rel + "/a/real/file", "data");
    ASSERT_EQ(symlink("real", (rel + "/a/link").c_str()), 0);
    const struct {
        const char* label;
        std::vector<std::string> args;
        int exit_code;
        std::string link;  // what a/link becomes
        std::string file;  // what a/link/file becomes (seen through a link too)
        std::string error;
    } cases[] = {
        {"file below the link", {"a/link/file"}, 0, "dir", "file:data", ""},
        {"implied directory first", {"a/link/file", "a/link"}, 0, "dir", "file:data", ""},
        {"link first",
         {"a/link", "a/link/file"},
         23,
         "link:real",
         "missing",
         "skipping a/link/file: a/link is listed as a symbolic link\n"},
        {"link from the walk",
         {"a", "a/link/file"},
         23,
         "link:real",
         "file:data",
         "skipping a/link/file: a/link is listed as a symbolic link\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string dst = tmp / "dst";
        fs::remove_all(dst);
        fs::create_directories(dst);
        std::vector<std::string> argv = {DORVA_UP_BIN, "-e", LOCAL_SHELL,
                                         std::string("--dorva-path=") + DORVA_BIN, "-rlR"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("localhost:" + dst);
        test_util::run_options o;
        o.cwd = rel;
        o.timeout_seconds = 120;
        const run_result r = run_program(argv, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (!c.error.empty()) {
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        }
        EXPECT_EQ(what_is(dst + "/a/link"), c.link);
        EXPECT_EQ(what_is(dst + "/a/link/file"), c.file);
        // A file beneath the link would have landed in the link's target.
        if (c.link != "dir" && c.args.front() != "a") {
            EXPECT_EQ(what_is(dst + "/a/real"), "missing");
        }
    }
}
