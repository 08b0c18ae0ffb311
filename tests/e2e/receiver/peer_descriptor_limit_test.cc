// The peer under a low limit of open files: it holds a small, fixed number
// of descriptors whatever the tree (directories it walks, small files
// waiting for a helper, temporary files, bases, backups), so trees of many
// folders arrive whole. The peer is started through a wrapper that lowers
// its limit with `ulimit -n` before it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using test_util::random_bytes;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

struct limit_case {
    const char* label;
    int limit;                         // the peer's limit of open files
    int folders;                       // side by side under the top
    int files;                         // in each folder
    int depth;                         // folders nested this deep (1: flat)
    std::vector<std::string> options;  // besides -a
    bool stale_copies;                 // every third file already there, changed
    int in_the_way_depth = 0;          // a directory chain this deep where a file goes (--force)
    int extraneous_depth = 0;          // a chain this deep the client does not have (--delete)
};

// A chain of depth directories under top, with a file at the bottom.
void make_chain(const std::string& top, int depth) {
    std::string path = top;
    for (int i = 0; i < depth; ++i) path += "/x";
    write_file(path + "/file", "deep");
}

void PrintTo(const limit_case& c, std::ostream* os) {
    *os << c.label;
}

// The relative name of file f in folder d of a case.
std::string file_name(const limit_case& c, int d, int f) {
    std::string dir = "d" + std::to_string(d);
    for (int level = 1; level < c.depth; ++level) dir += "/l" + std::to_string(level);
    return dir + "/f" + std::to_string(f);
}

// Small files, the sizes of a source tree; a few larger than the
// in-memory limit of the peer so that the other road is taken too.
std::string contents(int d, int f) {
    const unsigned seed = static_cast<unsigned>(d * 1000 + f);
    if ((d + f) % 97 == 0) return random_bytes(300 * 1024, seed);
    return random_bytes(static_cast<size_t>((d * 31 + f * 17) % 3000), seed);
}

class peer_descriptor_limit : public ::testing::TestWithParam<limit_case> {
  protected:
    std::string limited_peer(int limit) {
        std::string path = tmp / "dorva-limited";
        write_file(path, "#!/bin/sh\nulimit -n " + std::to_string(limit) + " || exit 99\nexec '" +
                             std::string(DORVA_BIN) + "' \"$@\"\n");
        chmod(path.c_str(), 0755);
        return path;
    }

    scoped_temp_dir tmp;
};

TEST_P(peer_descriptor_limit, every_file_arrives_under_the_limit) {
    const limit_case& c = GetParam();
    const std::string src = tmp / "src";
    const std::string dst = tmp / "dst";
    for (int d = 0; d < c.folders; ++d)
        for (int f = 0; f < c.files; ++f) {
            write_file(src + "/" + file_name(c, d, f), contents(d, f));
            if (c.stale_copies && f % 3 == 0)
                write_file(dst + "/" + file_name(c, d, f), contents(d, f).substr(0, 100) + "old");
        }
    fs::create_directories(dst);
    if (c.in_the_way_depth) make_chain(dst + "/" + file_name(c, 0, 1), c.in_the_way_depth);
    if (c.extraneous_depth) make_chain(dst + "/gone", c.extraneous_depth);
    std::vector<std::string> argv = {DORVA_UP_BIN, "-e", LOCAL_SHELL,
                                     "--dorva-path=" + limited_peer(c.limit), "-a"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(src + "/");
    argv.push_back("localhost:" + dst);
    test_util::run_options o;
    o.timeout_seconds = 300;
    run_result r = run_program(argv, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.err.find("Too many open files"), std::string::npos) << r.err.substr(0, 2000);
    int missing = 0;
    int different = 0;
    for (int d = 0; d < c.folders; ++d)
        for (int f = 0; f < c.files; ++f) {
            std::optional<std::string> got = read_file(dst + "/" + file_name(c, d, f));
            if (!got)
                ++missing;
            else if (*got != contents(d, f))
                ++different;
        }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(different, 0);
    // Nothing more than the tree (no temporary file left behind).
    size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(dst); it != fs::recursive_directory_iterator();
         ++it)
        if (!it->is_directory() && it->path().string().find("/backup/") == std::string::npos)
            ++entries;
    EXPECT_EQ(entries, static_cast<size_t>(c.folders) * static_cast<size_t>(c.files));
    EXPECT_FALSE(fs::exists(dst + "/gone"));
}

// 128 is the number the peer documents as enough whatever the tree; one
// case asks for every descriptor-holding road at once, and the deep ones
// stay well inside it, whatever their depth.
const limit_case limit_cases[] = {
    {"folders_400_of_50_files_under_256", 256, 400, 50, 1, {}, false},
    {"folders_1000_of_20_files_under_256", 256, 1000, 20, 1, {}, false},
    {"nested_40_deep_under_64", 64, 30, 10, 40, {}, false},
    {"deep_directories_removed_under_64", 64, 5, 10, 2, {"--force", "--delete"}, false, 300, 300},
    {"stale_copies_backups_and_checksums_under_128",
     128,
     200,
     15,
     3,
     {"-c", "-b", "--backup-dir=backup", "--temp-dir=.", "-z"},
     true},
};

INSTANTIATE_TEST_SUITE_P(trees, peer_descriptor_limit, ::testing::ValuesIn(limit_cases),
                         [](const ::testing::TestParamInfo<limit_case>& param) {
                             return std::string(param.param.label);
                         });

}  // namespace
