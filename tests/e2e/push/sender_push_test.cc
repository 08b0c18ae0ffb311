// Whole pushes through the stand-in remote shell to the real receiving peer,
// aimed at the sender: fresh copies, deltas against edited copies, plain and
// compressed, unchanged files forced through the matcher, and a dry run. The
// destination must equal the source byte for byte, and the statistics must
// show where the data came from.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using test_util::read_file;
using test_util::stat_value;
using test_util::write_file;

// The source tree: name -> contents.
std::map<std::string, std::string> source_tree() {
    return {
        {"empty", ""},
        {"one", "x"},
        {"block", test_util::random_bytes(700, 81)},
        {"sub/medium", test_util::random_bytes(100000, 82)},
        {"sub/deeper/large", test_util::random_bytes(300000, 83)},
        {"text.gz", std::string(50000, 'q')},
    };
}

// An older copy of a file: a few bytes changed, some inserted, some gone.
std::string older(const std::string& s) {
    if (s.size() < 2000) return s.empty() ? "old" : s + "old";
    std::string t = s;
    t.replace(100, 20, "twenty changed bytes");
    t.erase(s.size() / 2, 333);
    t.insert(s.size() / 3, "an insertion");
    return t;
}

struct push_case {
    const char* name;
    bool destination_has_old_copies;
    std::vector<std::string> options;
    // Expected shares of the data: literal bytes at most this part of the
    // total, and at least this part matched.
    double max_literal_share;
    double min_matched_share;
};

class sender_push_test : public ::testing::TestWithParam<push_case> {};

TEST_P(sender_push_test, destination_equals_source) {
    const auto& c = GetParam();
    test_util::scoped_temp_dir dir;
    int64_t total = 0;
    for (const auto& [name, data] : source_tree()) {
        write_file(dir / ("src/" + name), data);
        total += static_cast<int64_t>(data.size());
        if (c.destination_has_old_copies) write_file(dir / ("dst/" + name), older(data));
    }
    write_file(dir / "dst/.keep", "");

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

    for (const auto& [name, data] : source_tree()) {
        const auto copy = read_file(dir / ("dst/" + name));
        ASSERT_TRUE(copy.has_value()) << name;
        EXPECT_TRUE(*copy == data) << name << " differs";
    }
    const int64_t literal = stat_value(result.out, "Literal data: ");
    const int64_t matched = stat_value(result.out, "Matched data: ");
    EXPECT_EQ(literal + matched, total) << result.out;
    EXPECT_LE(static_cast<double>(literal), c.max_literal_share * static_cast<double>(total))
        << result.out;
    EXPECT_GE(static_cast<double>(matched), c.min_matched_share * static_cast<double>(total))
        << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    cases, sender_push_test,
    ::testing::Values(push_case{"fresh_copy", false, {}, 1.0, 0.0},
                      push_case{"fresh_copy_compressed", false, {"-z"}, 1.0, 0.0},
                      push_case{"delta_against_older_copies", true, {}, 0.05, 0.95},
                      push_case{"delta_compressed", true, {"-z"}, 0.05, 0.95},
                      push_case{"delta_with_small_blocks", true, {"-B", "64"}, 0.05, 0.95}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(sender_push_test, unchanged_files_forced_through_the_matcher_are_all_matched) {
    test_util::scoped_temp_dir dir;
    int64_t total = 0;
    for (const auto& [name, data] : source_tree()) {
        write_file(dir / ("src/" + name), data);
        write_file(dir / ("dst/" + name), data);
        total += static_cast<int64_t>(data.size());
    }
    const auto result =
        test_util::run_program({DORVA_UP_BIN, "-e", LOCAL_SHELL, "--dorva-path", DORVA_BIN, "-r",
                                "-I", "--stats", dir / "src/", "somehost:" + dir.path() + "/dst/"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Short last blocks included: even the one-byte file is one block.
    EXPECT_EQ(stat_value(result.out, "Literal data: "), 0) << result.out;
    EXPECT_EQ(stat_value(result.out, "Matched data: "), total) << result.out;
}

TEST(sender_push_test, dry_run_names_files_and_writes_nothing) {
    test_util::scoped_temp_dir dir;
    for (const auto& [name, data] : source_tree()) write_file(dir / ("src/" + name), data);
    write_file(dir / "dst/.keep", "");
    const auto result =
        test_util::run_program({DORVA_UP_BIN, "-e", LOCAL_SHELL, "--dorva-path", DORVA_BIN, "-r",
                                "-n", dir / "src/", "somehost:" + dir.path() + "/dst/"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    for (const auto& [name, data] : source_tree()) {
        EXPECT_NE(result.out.find(name + "\n"), std::string::npos) << name << "\n" << result.out;
        EXPECT_FALSE(read_file(dir / ("dst/" + name)).has_value()) << name;
    }
}

// Word text of n bytes that deflates about 3:1.
std::string word_text(size_t n, unsigned seed) {
    static const char* const words[] = {"piece ",   "window ", "history ", "deflate ", "thread ",
                                        "literal ", "block ",  "stream\n", "match ",   "run "};
    std::string s;
    unsigned x = seed * 2654435761u + 7;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 10];
        if ((x >> 8) % 5 == 0) s += std::to_string((x >> 4) % 1000) + " ";
    }
    s.resize(n);
    return s;
}

// A text of several MiB pushed with -z, fresh and against an older copy
// with a rewritten middle (a long literal run between matched blocks), by
// one thread and by eight: the copy equals the source and the bytes sent
// are the same either way.
TEST(sender_push_test, compressed_text_of_several_mebibytes_is_rebuilt_by_any_thread_count) {
    const std::string text = word_text(6 << 20, 5);
    std::string old_copy = text;
    old_copy.replace(2 << 20, 1 << 20, word_text(1 << 20, 6));
    for (bool has_old : {false, true}) {
        int64_t written[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const char* threads = k == 0 ? "1" : "8";
            SCOPED_TRACE(std::string(has_old ? "older copy" : "fresh") + ", threads " + threads);
            test_util::scoped_temp_dir dir;
            write_file(dir / "src/words.txt", text);
            write_file(dir / "dst/.keep", "");
            if (has_old) {
                write_file(dir / "dst/words.txt", old_copy);
                // Older than the source, or the quick check would skip it.
                std::filesystem::last_write_time(
                    dir / "dst/words.txt", std::filesystem::last_write_time(dir / "src/words.txt") -
                                               std::chrono::hours(1));
            }
            test_util::run_options options;
            options.env["DORVA_COMPRESS_THREADS"] = threads;
            options.timeout_seconds = 120;
            const auto result = test_util::run_program(
                {DORVA_UP_BIN, "-e", LOCAL_SHELL, "--dorva-path", DORVA_BIN, "-r", "-z", "--stats",
                 dir / "src/", "somehost:" + dir.path() + "/dst/"},
                options);
            ASSERT_FALSE(result.timed_out);
            ASSERT_EQ(result.exit_code, 0) << result.err;
            const auto copy = read_file(dir / "dst/words.txt");
            ASSERT_TRUE(copy.has_value());
            EXPECT_EQ(copy->size(), text.size());
            EXPECT_TRUE(*copy == text) << "the copy differs";
            written[k] = stat_value(result.out, "Total bytes written: ");
            const int64_t literal = stat_value(result.out, "Literal data: ");
            if (has_old) {
                // The rewritten MiB and at most the blocks it cuts into.
                EXPECT_GE(literal, int64_t{1} << 20) << result.out;
                EXPECT_LT(literal, (int64_t{1} << 20) + 65536) << result.out;
            } else {
                EXPECT_EQ(literal, int64_t{6} << 20) << result.out;
            }
            EXPECT_LT(written[k], literal / 2) << result.out;
        }
        EXPECT_EQ(written[0], written[1]) << "the bytes sent depend on the thread count";
    }
}

}  // namespace
