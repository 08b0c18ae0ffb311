#include "receiver/file_pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "protocol/checksum.h"
#include "test_util.h"

namespace {

using test_util::read_file;
using test_util::scoped_temp_dir;

// Every file of these tests is checksummed under this seed.
constexpr int32_t SEED = 0x600dcafe;

std::string reference_digest(const std::string& data) {
    char out[SUM_LENGTH];
    file_digest digest;
    digest.begin(SEED);
    digest.add(data);
    digest.finish(out);
    return std::string(out, SUM_LENGTH);
}

// Adds data in pieces of varying length (1, 2, ... bytes, then piece),
// as the token reader hands out literal pieces and copied blocks.
void add_in_pieces(file_pipeline& p, const std::string& data, size_t piece) {
    size_t at = 0;
    for (size_t k = 1; at < data.size(); ++k) {
        size_t n = std::min(data.size() - at, k < 8 ? k : piece);
        p.add(std::span(data).subspan(at, n));
        at += n;
    }
}

struct pipeline_case {
    const char* title;
    size_t chunk;
    int chunks;
    size_t size;
    size_t piece;
    bool sparse;
};

class file_pipeline_cases : public testing::TestWithParam<pipeline_case> {};

// What was added arrives in the file in order, and the checksum covers
// exactly those bytes, whether the file stays on the caller's thread
// (one chunk or less) or wraps many times around a small ring.
TEST_P(file_pipeline_cases, writes_and_digests_every_byte_in_order) {
    const pipeline_case& c = GetParam();
    scoped_temp_dir dir;
    file_pipeline pipeline(c.chunk, c.chunks);
    // Two files in a row through the same pipeline: nothing of the first
    // may leak into the second.
    for (unsigned round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string data = test_util::random_bytes(c.size + round * 37, 11 + round);
        if (c.sparse) {
            // Zero runs longer than a chunk, and one at the end.
            for (size_t i = data.size() / 4; i < data.size() / 2; ++i) data[i] = 0;
            for (size_t i = data.size() - data.size() / 8; i < data.size(); ++i) data[i] = 0;
        }
        std::string path = dir / ("f" + std::to_string(round));
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        pipeline.begin(fd, c.sparse, SEED);
        add_in_pieces(pipeline, data, c.piece);
        char digest[SUM_LENGTH];
        int error = -1;
        EXPECT_TRUE(pipeline.finish(digest, &error));
        EXPECT_EQ(error, 0);
        close(fd);
        EXPECT_EQ(std::string(digest, SUM_LENGTH), reference_digest(data));
        auto written = read_file(path);
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(written->size(), data.size());
        EXPECT_TRUE(*written == data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    sizes, file_pipeline_cases,
    testing::Values(pipeline_case{"empty", 64, 3, 0, 16, false},
                    pipeline_case{"smaller than a chunk", 4096, 3, 1000, 100, false},
                    pipeline_case{"exactly one chunk", 256, 3, 256, 64, false},
                    pipeline_case{"wraps a small ring", 64, 3, 20000, 50, false},
                    pipeline_case{"pieces larger than chunks", 100, 2, 30000, 1234, false},
                    pipeline_case{"one chunk ring", 128, 1, 5000, 77, false},
                    pipeline_case{"large chunks", FILE_PIPELINE_CHUNK, FILE_PIPELINE_CHUNKS,
                                  5 * FILE_PIPELINE_CHUNK + 123, 32768, false},
                    pipeline_case{"sparse, small", 4096, 3, 3000, 100, true},
                    pipeline_case{"sparse, many chunks", 512, 3, 40000, 700, true}),
    [](const testing::TestParamInfo<pipeline_case>& param_info) {
        std::string name = param_info.param.title;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// A file that cannot be written reports the failure with its errno, still
// yields the checksum, and leaves the next file unaffected.
TEST(file_pipeline, reports_a_write_failure_for_that_file_only) {
    scoped_temp_dir dir;
    test_util::write_file(dir / "ro", "");
    for (size_t size : {size_t{100}, size_t{10000}}) {
        SCOPED_TRACE(size);
        file_pipeline pipeline(256, 2);
        std::string data = test_util::random_bytes(size, 3);
        int ro = open((dir / "ro").c_str(), O_RDONLY);
        ASSERT_GE(ro, 0);
        pipeline.begin(ro, false, SEED);
        add_in_pieces(pipeline, data, 300);
        char digest[SUM_LENGTH];
        int error = 0;
        EXPECT_FALSE(pipeline.finish(digest, &error));
        EXPECT_EQ(error, EBADF);
        EXPECT_EQ(std::string(digest, SUM_LENGTH), reference_digest(data));
        close(ro);

        std::string path = dir / "next";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        pipeline.begin(fd, false, SEED);
        add_in_pieces(pipeline, data, 300);
        EXPECT_TRUE(pipeline.finish(digest, &error));
        EXPECT_EQ(error, 0);
        close(fd);
        EXPECT_TRUE(read_file(path) == data);
    }
}

// Without a file (it could not be created) only the checksum is made.
TEST(file_pipeline, digests_without_a_file) {
    file_pipeline pipeline(64, 2);
    std::string data = test_util::random_bytes(1000, 5);
    pipeline.begin(-1, false, SEED);
    add_in_pieces(pipeline, data, 90);
    char digest[SUM_LENGTH];
    int error = -1;
    EXPECT_TRUE(pipeline.finish(digest, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(std::string(digest, SUM_LENGTH), reference_digest(data));
}

// At exit the data that arrived so far reaches the file, including the
// chunk still being filled, though the file is never finished.
TEST(file_pipeline, drain_writes_everything_added_so_far) {
    for (size_t size : {size_t{50}, size_t{1000}, size_t{4096}}) {
        SCOPED_TRACE(size);
        scoped_temp_dir dir;
        std::string path = dir / "partial";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        {
            file_pipeline pipeline(256, 3);
            std::string data = test_util::random_bytes(size, 9);
            pipeline.begin(fd, false, SEED);
            add_in_pieces(pipeline, data, 100);
            pipeline.drain_writes(10000);
            EXPECT_TRUE(read_file(path) == data);
        }
        close(fd);
    }
}

}  // namespace
