// Pushes of files large enough for the receiving peer's bulk paths: the
// basis sums made in pieces by several threads, and a rebuilt file that
// wraps the digest and write ring many times (plainly and sparsely). The
// destination must equal the source, and the statistics must show that the
// peer's sums let the sender match what did not change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using test_util::read_file;
using test_util::stat_value;
using test_util::write_file;

constexpr size_t LARGE = (18 << 20) + 4321;  // past the size summed by several threads

std::string edited(std::string s) {
    for (size_t at = 5000; at + 3000 < s.size(); at += s.size() / 7)
        s.replace(at, 3000, test_util::random_bytes(3000, static_cast<unsigned>(at)));
    return s;
}

// Zero runs of several megabytes between random stretches.
std::string with_holes(std::string s) {
    for (size_t at = 1 << 20; at + (3 << 20) < s.size(); at += 6 << 20)
        s.replace(at, 3 << 20, std::string(3 << 20, '\0'));
    return s;
}

struct large_case {
    const char* name;
    bool old_copy;   // the destination holds an older copy
    bool same_copy;  // ... or exactly the source
    std::string (*source)(std::string);
    std::vector<std::string> options;
    int64_t max_literal;  // bytes the sender may send as data
};

class peer_large_file : public testing::TestWithParam<large_case> {};

TEST_P(peer_large_file, destination_equals_source) {
    const large_case& c = GetParam();
    test_util::scoped_temp_dir dir;
    const std::string base = test_util::random_bytes(LARGE, 91);
    const std::string data = c.source ? c.source(base) : base;
    write_file(dir / "src/big", data);
    write_file(dir / "dst/.keep", "");
    if (c.old_copy) {
        write_file(dir / "dst/big", base);
        // Same size: only an older time makes it a candidate.
        const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / "dst/big").c_str(), old_times, 0), 0);
    }
    if (c.same_copy) write_file(dir / "dst/big", data);
    std::vector<std::string> argv = {DORVA_UP_BIN, "-e", LOCAL_SHELL, "--dorva-path",
                                     DORVA_BIN,    "-r", "--stats"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(dir / "src/");
    argv.push_back("somehost:" + dir.path() + "/dst/");
    test_util::run_options options;
    options.timeout_seconds = 60;
    const auto result = test_util::run_program(argv, options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto copy = read_file(dir / "dst/big");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->size(), data.size());
    EXPECT_TRUE(*copy == data) << "destination differs";
    const int64_t literal = stat_value(result.out, "Literal data: ");
    EXPECT_GE(literal, 0) << result.out;
    EXPECT_LE(literal, c.max_literal) << result.out;
    if (c.options.size() && c.options[0] == "-S") {
        // The zero runs became holes: fewer blocks than the file's length.
        struct stat st;
        ASSERT_EQ(stat((dir / "dst/big").c_str(), &st), 0);
        EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, static_cast<int64_t>(data.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, peer_large_file,
    testing::Values(
        large_case{"new_file", false, false, nullptr, {}, static_cast<int64_t>(LARGE)},
        large_case{
            "new_sparse_file", false, false, with_holes, {"-S"}, static_cast<int64_t>(LARGE)},
        // Seven edits of 3000 bytes, each costing at most two blocks of
        // about 4.3 KiB around it.
        large_case{"scattered_edits", true, false, edited, {}, 7 * 3 * 4400},
        large_case{"unchanged_forced", false, true, nullptr, {"-I"}, 0}),
    [](const testing::TestParamInfo<large_case>& param_info) { return param_info.param.name; });

}  // namespace

#endif
