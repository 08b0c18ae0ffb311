// What the file list selects, seen from the destination: real pushes of small
// trees through the local remote-shell stand-in to our receiving peer, with
// the argument forms, the pattern options and the per-directory .cvsignore
// files, and the runs whose unreadable parts end with code 23 while the rest
// still arrives.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

// Every path under root, relative to it.
std::set<std::string> tree_of(const std::string& root) {
    // Directories go into the set as well as files, so an expected tree must list "sub" beside
    // "sub/inner.c", and a directory that arrives empty still shows.
    std::set<std::string> out;
    // With the error code passed in, a missing or unreadable root gives an empty or shortened set
    // instead of an exception, and the comparison in the test then fails with both sets printed.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

class flist_push : public ::testing::Test {
  protected:
    // Runs before each test on a fresh temporary directory. The names are picked so that the
    // patterns and ignore rules below each have something to hit, and a space and two non-ASCII
    // bytes must survive the trip.
    void SetUp() override {
        src = tmp / "src";
        dst = tmp / "dst";
        fs::create_directories(dst);
        write_file(src + "/keep.c", "c");
        write_file(src + "/drop.o", "o");
        write_file(src + "/notes.txt", "t");
        write_file(src + "/sub/inner.c", "i");
        write_file(src + "/sub/core", "k");
        write_file(src + "/sub/name with space", "s");
        write_file(src + "/sub/caf\xC3\xA9", "e");
        write_file(src + "/CVS/Entries", "e");
    }
    // dorva-up OPTIONS... SOURCES... localhost:DST, run in the temporary directory.
    run_result push(std::vector<std::string> words, const test_util::run_options& base = {}) {
        // The path option is built by joining adjacent literals, so DORVA_BIN has to stay a string
        // literal macro.
        std::vector<std::string> argv = {DORVA_UP_BIN, "-e", LOCAL_SHELL,
                                         "--dorva-path=" DORVA_BIN};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.push_back("localhost:" + dst);
        // The caller's environment is kept, but its working directory and timeout are overwritten.
        // Relative words such as "src/" or "pats" resolve only because the run starts in tmp.
        test_util::run_options options = base;
        options.cwd = tmp.path();
        options.timeout_seconds = 60;
        return run_program(argv, options);
    }
    scoped_temp_dir tmp;
    std::string src, dst;
};

TEST_F(flist_push, patterns_and_argument_forms_select_the_tree) {
    struct select_case {
        const char* what;
        std::vector<std::string> words;
        std::set<std::string> tree;
    };
    const std::set<std::string> all = {
        "keep.c",      "drop.o",     "notes.txt",           "sub",
        "sub/inner.c", "sub/core",   "sub/name with space", "sub/caf\xC3\xA9",
        "CVS",         "CVS/Entries"};
    // Without the trailing slash the directory itself is sent, so the ten paths gain a "src/"
    // prefix and "src" becomes an eleventh entry.
    std::set<std::string> under_src = {"src"};
    for (const auto& p : all) under_src.insert("src/" + p);
    const select_case cases[] = {
        {"contents of src/", {"-r", "src/"}, all},
        {"src itself", {"-r", "src"}, under_src},
        {"no recursion", {"src/keep.c", "src/notes.txt"}, {"keep.c", "notes.txt"}},
        {"first match decides",
         {"-r", "--include=*/", "--include=*.c", "--exclude=*", "src/"},
         {"keep.c", "sub", "sub/inner.c", "CVS"}},
        {"directory-only pattern",
         {"-r", "--exclude=sub/", "--exclude=CVS/", "src/"},
         {"keep.c", "drop.o", "notes.txt"}},
        {"anchored and slash patterns",
         {"-r", "--exclude=/keep.c", "--exclude=sub/*.c", "--exclude=Entries", "src/"},
         {"drop.o", "notes.txt", "sub", "sub/core", "sub/name with space", "sub/caf\xC3\xA9",
          "CVS"}},
        {"bang clears what came before",
         {"-r", "--exclude=*.c", "--exclude=!", "--exclude=*.txt", "src/"},
         {"keep.c", "drop.o", "sub", "sub/inner.c", "sub/core", "sub/name with space",
          "sub/caf\xC3\xA9", "CVS", "CVS/Entries"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // These pushes delete nothing at the destination, so files left from the previous case
        // would show up in the next tree.
        fs::remove_all(dst);
        fs::create_directories(dst);
        run_result r = push(c.words);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(tree_of(dst), c.tree);
    }
}

TEST_F(flist_push, pattern_files_and_cvs_ignores) {
    // Whole lines are patterns (spaces included); "+ " lines include.
    write_file(tmp / "pats",
               "# comment\n;also a comment\n\nnotes.txt\nname with space\n+ core\ncor*\n*.o\n");
    // The first run has no -C, so this file is plain data there: it is copied and inner.c still
    // arrives. The second run obeys it.
    write_file(src + "/sub/.cvsignore", "inner.c\n");
    // Matches "cor*" and is dropped in the first run, while core is saved by the earlier "+ core".
    write_file(src + "/sub/cord", "c");
    write_file(tmp / "home/.cvsignore", "keep.c\n");
    run_result r = push({"-r", "--exclude-from=pats", "src/"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tree_of(dst),
              (std::set<std::string>{"keep.c", "sub", "sub/inner.c", "sub/core", "sub/.cvsignore",
                                     "sub/caf\xC3\xA9", "CVS", "CVS/Entries"}));

    fs::remove_all(dst);
    fs::create_directories(dst);
    test_util::run_options env;
    env.env["HOME"] = tmp / "home";
    // Two patterns in one value: notes.txt stays behind only if the value is split at the space.
    env.env["CVSIGNORE"] = "notes.txt *.none";
    r = push({"-r", "-C", "src/"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // keep.c is dropped through the HOME file and inner.c through sub/.cvsignore. No file or
    // variable set here names drop.o, core or CVS; -C alone excludes them.
    EXPECT_EQ(tree_of(dst), (std::set<std::string>{"sub", "sub/.cvsignore", "sub/cord",
                                                   "sub/name with space", "sub/caf\xC3\xA9"}));
}

TEST_F(flist_push, unreadable_parts_end_with_23_and_the_rest_arrives) {
    // Two components are needed because one name may hold at most 255 bytes on common Linux file
    // systems: 4 + 200 + 1 + 60 gives a path of 265.
    std::string d200(200, 'd');
    write_file(src + "/" + d200 + "/ok", "fine");
    // Past 258 characters with its directory: well within the system's limit.
    const std::string longer = "src/" + d200 + "/" + std::string(60, 'n');
    write_file(tmp / longer, "longer than 258 characters with the directory");
    run_result r = push({"-r", "src", "nothere"});
    EXPECT_EQ(r.exit_code, 23) << r.err;
    EXPECT_NE(r.err.find("link_stat nothere : No such file or directory\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("File name too long"), std::string::npos) << r.err;
    std::set<std::string> got = tree_of(dst);
    EXPECT_TRUE(got.count("src/keep.c"));
    EXPECT_TRUE(got.count("src/" + d200 + "/ok"));
    EXPECT_TRUE(got.count(longer));
}

}  // namespace
