/*
 * Checks two decisions of the generator against tables: the block length picked for a file size,
 * and whether a file must be requested given its destination copy. The second reads the global
 * settings, so both the fixture and the loop put them back to their defaults before a case sets
 * its options.
 */
#include "peer/generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "driver/settings.h"
#include "filelist/entry.h"

namespace {

TEST(choose_block_length, default_minimum_and_growth) {
    struct row {
        int64_t size;
        int32_t requested;
        int32_t expected;
    };
    // The square root of 700 * 700 is exactly the minimum, while that of 1 << 40 is 1 << 20, which
    // the cap cuts to 1 << 17. A requested length is returned as given: 3 is neither raised to 700
    // nor rounded to a multiple of 8.
    const row rows[] = {
        {0, 0, 700},
        {1, 0, 700},
        {700 * 700, 0, 700},
        {1 << 20, 0, 1024},
        {int64_t{1} << 32, 0, 65536},            // a 4 GiB file: 65536 blocks
        {int64_t{1} << 40, 0, MAX_GROWN_BLOCK_LENGTH},
        {int64_t{1} << 32, 1024, 1024},          // -B wins
        {10, 3, 3},
    };
    for (const row& r : rows)
        EXPECT_EQ(choose_block_length(r.size, r.requested), r.expected) << r.size;
    // Grown lengths are multiples of 8 near the square root.
    for (int64_t size : {int64_t{1000003}, int64_t{123456789}, int64_t{3} << 30}) {
        int32_t b = choose_block_length(size, 0);
        EXPECT_EQ(b % 8, 0) << size;
        // The three roots lie between 700 and the cap, so neither bound hides the rounding. For
        // 123456789 the root is about 11111.1, and both 11104 and 11112 would pass.
        EXPECT_LE(std::abs(b - std::sqrt(static_cast<double>(size))), 8.0) << size;
    }
}

class needs_transfer_test : public ::testing::Test {
protected:
    void SetUp() override { settings = settings_record{}; }
    void TearDown() override { settings = settings_record{}; }
};

TEST_F(needs_transfer_test, follows_the_options) {
    struct row {
        const char* title;
        void (*set)();
        bool exists;
        int64_t size;
        // Against the entry's 1000 with a window of 2, 1002 still counts as equal (difference 2)
        // while 997 does not (difference 3).
        int64_t mtime;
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
        // Without this reset, modify_window = 2 would carry over into the -I row and those after
        // it.
        settings = settings_record{};
        r.set();
        dest_status d;
        d.exists = r.exists;
        d.is_regular = r.exists;
        d.size = r.size;
        d.mtime = r.mtime;
        // Set when the callback runs, which is expected for the two -c rows alone. "-c same
        // digest" also shows that a matching digest outweighs a differing time (5 against 1000).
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

}  // namespace
