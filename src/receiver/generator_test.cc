/*
 * Checks the generator's pure decisions against tables of worked cases, and its checksum-set body
 * against a plain reference built in memory. The block-length tests run from exact values to
 * general bounds, and feed each chosen length into the splitter to show that the two fit together.
 * The decision tests write to the global settings record, which the functions under test read, so
 * it is cleared around each test and again for each row. The last test writes real files and
 * compares the computed sums byte for byte with the reference.
 */
#include "receiver/generator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/settings.h"
#include "filelist/entry.h"
#include "protocol/checksum.h"
#include "protocol/compat.h"
#include "receiver/session.h"
#include "test_util.h"

namespace {

// Exact values, each traceable by hand. For 1200000 bytes the root is 1095.4, 0.66 of it is
// 722.98, and rounding down to a multiple of 8 gives 720. For 512 MiB likely unchanged, twice the
// root is 46340.95, which becomes 46336.
TEST(choose_block_length, default_minimum_and_growth) {
    constexpr basis_guess changed = basis_guess::changed;
    constexpr basis_guess same = basis_guess::likely_same;
    struct row {
        int64_t size;
        // Zero lets the function choose. Any other value is returned as it stands, even 3, which
        // is below the minimum and no multiple of 8.
        int32_t requested;
        basis_guess guess;
        int32_t expected;
    };
    const row rows[] = {
        {0, 0, changed, 700},
        {1, 0, same, 700},
        {700 * 700, 0, changed, 700},
        {700 * 700, 0, same, 1400},
        {350 * 350 - 1, 0, same, 700},  // twice the root is below the least
        {1 << 20, 0, changed, 700},     // 0.66 x 1024 is below the least
        {1130000, 0, changed, 700},     // 701.6, down to a multiple of 8
        {1200000, 0, changed, 720},     // 723.0
        {1 << 20, 0, same, 2048},
        {int64_t{512} << 20, 0, changed, 15288},              // 0.66 x 23170.5
        {int64_t{512} << 20, 0, same, 46336},                 // 2 x 23170.5
        {int64_t{1} << 32, 0, changed, 43248},                // 0.66 x 65536
        {int64_t{1} << 32, 0, same, MAX_GROWN_BLOCK_LENGTH},  // exactly 2 x 65536
        {int64_t{1} << 40, 0, changed, MAX_GROWN_BLOCK_LENGTH},
        {int64_t{1} << 62, 0, same, MAX_GROWN_BLOCK_LENGTH},
        {int64_t{1} << 32, 1024, same, 1024},  // -B wins
        {10, 3, changed, 3},
    };
    for (const row& r : rows)
        EXPECT_EQ(choose_block_length(r.size, r.requested, r.guess), r.expected)
            << r.size << " guess " << static_cast<int>(r.guess);
}

// Checks rules instead of exact values, on sizes beside the points where the result starts or
// stops growing, and on the largest 64-bit size, where careless arithmetic would overflow.
TEST(choose_block_length, stays_within_bounds_near_the_root) {
    const int64_t sizes[] = {0,
                             1,
                             489999,
                             490001,
                             1000003,
                             123456789,
                             int64_t{3} << 30,
                             (int64_t{1} << 34) - 1,
                             int64_t{1} << 34,
                             int64_t{1} << 36,
                             INT64_MAX};
    for (int64_t size : sizes) {
        for (basis_guess guess : {basis_guess::changed, basis_guess::likely_same}) {
            const int32_t b = choose_block_length(size, 0, guess);
            EXPECT_GE(b, DEFAULT_BLOCK_SIZE) << size;
            EXPECT_LE(b, MAX_GROWN_BLOCK_LENGTH) << size;
            // The minimum is exempt because 700 is itself no multiple of 8 (87.5 times 8).
            EXPECT_TRUE(b % 8 == 0 || b == DEFAULT_BLOCK_SIZE) << size << " " << b;
            const double factor = guess == basis_guess::likely_same ? 2.0 : 0.66;
            const double ideal = factor * std::sqrt(static_cast<double>(size));
            // Outside this range the result is held at one of the limits and may lie far from the
            // ideal, so closeness is checked only between them.
            if (ideal >= DEFAULT_BLOCK_SIZE && ideal <= MAX_GROWN_BLOCK_LENGTH) {
                // Rounding down to a multiple of 8 loses less than 8, and raising the result to
                // 700 just above the minimum stays within that too.
                EXPECT_LE(std::abs(b - ideal), 8.0) << size;
            }
            // Every chosen length cuts any file up to 2^40 bytes into a set.
            if (size <= int64_t{1} << 40) {
                int32_t count = -1;
                int32_t rem = -1;
                ASSERT_TRUE(split_into_blocks(size, b, &count, &rem)) << size;
                // The count includes a short last block, so that one is taken off before
                // multiplying. For 1000003 bytes in blocks of 700, count is 1429 and rem 403: 1428
                // * 700 + 403 = 1000003. The product is formed in 64 bits, since large sizes
                // exceed 32.
                EXPECT_EQ(int64_t{count - (rem != 0)} * b + rem, size) << size;
            }
        }
    }
    // A changed file never gets longer blocks than a likely unchanged one.
    for (int64_t size = 1; size < (int64_t{1} << 42); size = size * 3 + 1)
        EXPECT_LE(choose_block_length(size, 0, basis_guess::changed),
                  choose_block_length(size, 0, basis_guess::likely_same))
            << size;
}

// The count rounds up, and a remainder of 0 means that the last block is full. The limit is exact:
// INT32_MAX blocks of 8 bytes fit, while one byte more needs another block and is refused.
TEST(split_into_blocks, count_and_remainder_at_the_edges) {
    struct row {
        int64_t size;
        int32_t block;
        bool fits;
        int32_t count;
        int32_t remainder;
    };
    const row rows[] = {
        {0, 700, true, 0, 0},
        {1, 700, true, 1, 1},
        {699, 700, true, 1, 699},
        {700, 700, true, 1, 0},
        {701, 700, true, 2, 1},
        {1399, 700, true, 2, 699},
        {1400, 700, true, 2, 0},
        {int64_t{512} << 20, 16216, true, 33108, 7800},
        {int64_t{INT32_MAX} * 8, 8, true, INT32_MAX, 0},
        {int64_t{INT32_MAX} * 8 + 1, 8, false, -1, -1},
        {int64_t{INT32_MAX} + 1, 1, false, -1, -1},
    };
    for (const row& r : rows) {
        // The refused rows expect -1 back, so a failing call must leave both outputs untouched. In
        // the other rows the same start value shows that both were written.
        int32_t count = -1;
        int32_t rem = -1;
        EXPECT_EQ(split_into_blocks(r.size, r.block, &count, &rem), r.fits) << r.size;
        EXPECT_EQ(count, r.count) << r.size;
        EXPECT_EQ(rem, r.remainder) << r.size;
    }
}

// Settings are global to the process: clearing them on both sides keeps options of an earlier test
// out of this one, and this one's out of later tests.
class needs_transfer_test : public ::testing::Test {
  protected:
    void SetUp() override { settings = settings_record{}; }
    void TearDown() override { settings = settings_record{}; }
};

TEST_F(needs_transfer_test, follows_the_options) {
    struct row {
        const char* title;
        // Sets the row's options on a cleared record. The lambdas capture nothing, so they convert
        // to plain function pointers.
        void (*set)();
        bool exists;
        int64_t size;
        int64_t mtime;
        // What the digest callback answers if it is called; without -c it has no effect on the
        // result.
        bool same_sum;
        bool expected;
    };
    // The entry: size 100, mtime 1000.
    const row rows[] = {
        {"missing", [] {}, false, 0, 0, false, true},
        {"same size and time", [] {}, true, 100, 1000, false, false},
        {"other size", [] {}, true, 99, 1000, false, true},
        {"other time", [] {}, true, 100, 1001, false, true},
        {"within the window", [] { settings.modify_window = 2; }, true, 100, 1002, false, false},
        {"past the window", [] { settings.modify_window = 2; }, true, 100, 997, false, true},
        {"-I ignores times", [] { settings.ignore_times = 1; }, true, 100, 1000, false, true},
        {"--size-only", [] { settings.size_only = 1; }, true, 100, 5, false, false},
        {"--size-only, other size", [] { settings.size_only = 1; }, true, 7, 1000, false, true},
        {"-c same digest", [] { settings.checksum = 1; }, true, 100, 5, true, false},
        {"-c other digest", [] { settings.checksum = 1; }, true, 100, 1000, false, true},
        {"-u newer destination", [] { settings.update = 1; }, true, 50, 2000, false, false},
        {"-u older destination", [] { settings.update = 1; }, true, 50, 500, false, true},
        {"--existing, missing", [] { settings.existing = 1; }, false, 0, 0, false, false},
        {"--existing, present", [] { settings.existing = 1; }, true, 1, 1000, false, true},
        {"--ignore-existing", [] { settings.ignore_existing = 1; }, true, 1, 1, false, false},
        {"--ignore-existing, missing", [] { settings.ignore_existing = 1; }, false, 0, 0, false,
         true},
    };
    file_entry e{};
    e.size = 100;
    e.mtime = 1000;
    for (const row& r : rows) {
        // Without this, options would pile up from row to row, and a later row would pass or fail
        // because of an earlier one.
        settings = settings_record{};
        r.set();
        dest_status d;
        d.exists = r.exists;
        d.is_regular = r.exists;
        d.size = r.size;
        d.mtime = r.mtime;
        // Records whether the callback ran, so that a needless digest, which would mean reading
        // the whole destination file, fails the test even when the decision is right.
        bool asked = false;
        bool result = needs_transfer(e, d, [&] {
            asked = true;
            return r.same_sum;
        });
        EXPECT_EQ(result, r.expected) << r.title;
        // The digest is only computed for -c, and only when the sizes agree.
        EXPECT_EQ(asked, settings.checksum && r.exists && r.size == 100) << r.title;
    }
}

// With a window of 2, a time of 998 against 1000 still agrees, while 1003 is 3 away and counts as
// changed. Under -c a file that gets requested has a different digest, so equal size and time do
// not make it likely the same.
TEST_F(needs_transfer_test, guesses_whether_the_basis_changed) {
    struct row {
        const char* title;
        void (*set)();
        bool regular;
        int64_t size;
        int64_t mtime;
        basis_guess expected;
    };
    constexpr basis_guess changed = basis_guess::changed;
    constexpr basis_guess same = basis_guess::likely_same;
    // The entry: size 100, mtime 1000.
    const row rows[] = {
        {"-I, same size and time", [] { settings.ignore_times = 1; }, true, 100, 1000, same},
        {"-I, other time", [] { settings.ignore_times = 1; }, true, 100, 1001, changed},
        {"-I, other size", [] { settings.ignore_times = 1; }, true, 101, 1000, changed},
        {"-I, within the window",
         [] {
             settings.ignore_times = 1;
             settings.modify_window = 2;
         },
         true, 100, 998, same},
        {"-I, past the window",
         [] {
             settings.ignore_times = 1;
             settings.modify_window = 2;
         },
         true, 100, 1003, changed},
        {"-c found other contents", [] { settings.checksum = 1; }, true, 100, 1000, changed},
        {"no regular file", [] { settings.ignore_times = 1; }, false, 100, 1000, changed},
        {"older copy", [] {}, true, 100, 500, changed},
    };
    file_entry e{};
    e.size = 100;
    e.mtime = 1000;
    for (const row& r : rows) {
        settings = settings_record{};
        r.set();
        dest_status d;
        d.exists = true;
        d.is_regular = r.regular;
        d.size = r.size;
        d.mtime = r.mtime;
        EXPECT_EQ(guess_basis(e, d), r.expected) << r.title;
    }
}

// The set body block by block from the sums' own routines: the reference
// the generator's piecewise and threaded computation must reproduce.
// The checksum seed of the sets these tests compute.
constexpr int32_t SEED = 0x12345678;

std::string reference_sums(const std::string& data, const file_request& req, int sum_length) {
    std::string out;
    for (int32_t i = 0; i < req.count; ++i) {
        // Widened before multiplying, so the offset is not limited to 32 bits.
        const size_t at = static_cast<size_t>(i) * static_cast<size_t>(req.block_length);
        // Only the last block can be short, and only when the remainder is not zero.
        const int32_t len =
            (i == req.count - 1 && req.remainder) ? req.remainder : req.block_length;
        // The start is clamped because substr throws when it lies beyond the end. With 5000 bytes
        // held and 9000 planned in blocks of 700, block 7 starts at 4900 and gets 100 bytes plus
        // 600 zeros; block 8 would start at 5600 and is all zeros.
        std::string block = data.substr(std::min(at, data.size()), static_cast<size_t>(len));
        block.resize(static_cast<size_t>(len), '\0');  // past the end: zeros
        uint32_t weak = rolling_checksum({block.data(), static_cast<size_t>(len)});
        // Shifting puts the low byte first whatever the byte order of the host.
        for (int b = 0; b < 4; ++b) out += static_cast<char>(weak >> (8 * b));
        char strong[SUM_LENGTH];
        // The strong sum is always computed at full length, and only its leading bytes go into the
        // set.
        get_checksum2({block.data(), static_cast<size_t>(len)}, SEED, strong);
        out.append(strong, static_cast<size_t>(sum_length));
    }
    return out;
}

// Small and large bases (the large ones are summed by several threads in
// pieces), with and without a short last block, both strong-sum lengths,
// and a file that shrank after its set was planned.
TEST(compute_block_sums, matches_the_sums_block_by_block) {
    struct row {
        const char* title;
        size_t file_size;  // bytes the file holds
        int64_t planned;   // the size the set was planned for
        int32_t block_length;
        int sum_length;
    };
    const row rows[] = {
        {"one short block", 100, 100, 700, 2},
        {"whole blocks", 7000, 7000, 700, 16},
        {"short last block", 70001, 70001, 700, 2},
        {"threaded, short last block", (20 << 20) + 12345, (20 << 20) + 12345, 6472, 16},
        {"threaded, blocks larger than a piece", (24 << 20) + 3, (24 << 20) + 3, 131072, 2},
        {"shrank", 5000, 9000, 700, 16},
        {"shrank, threaded", 17 << 20, 20 << 20, 4096, 2},
    };
    test_util::scoped_temp_dir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        const std::string data = test_util::random_bytes(r.file_size, 77);
        test_util::write_file(dir / "basis", data);
        file_request req;
        req.block_length = r.block_length;
        // Rounds up in 64 bits: 70001 bytes in blocks of 700 give 70700 / 700 = 101 blocks, the
        // last holding 1 byte. The planned size is used here, not the file's, so the shrunken rows
        // ask for blocks the file no longer has.
        req.count = static_cast<int32_t>((r.planned + r.block_length - 1) / r.block_length);
        req.remainder = static_cast<int32_t>(r.planned % r.block_length);
        int fd = open((dir / "basis").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // Exactly the room the set needs. The filler is not zero, so an entry left unwritten is
        // not mistaken for a sum of zeros.
        std::string sums(static_cast<size_t>(req.count) * static_cast<size_t>(4 + r.sum_length),
                         'x');
        compute_block_sums(fd, req, r.sum_length, SEED, sums.data());
        close(fd);
        // Compared as a plain truth value, so a mismatch does not print the binary sums; the trace
        // names the row.
        EXPECT_TRUE(sums == reference_sums(data, req, r.sum_length));
    }
}

}  // namespace
