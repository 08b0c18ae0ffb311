#include "protocol/deflate_insert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

// A raw deflate stream as the token writer sets it up.
class raw_deflater {
  public:
    explicit raw_deflater(int level) {
        ok_ = deflateInit2(&zs_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~raw_deflater() {
        if (ok_) deflateEnd(&zs_);
    }
    bool ok() const { return ok_; }
    // Runs one call over all of input; returns its result and appends output.
    int run(const std::string& input, int flush, std::string* out) {
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        zs_.avail_in = static_cast<uInt>(input.size());
        int result;
        do {
            char buf[4096];
            zs_.next_out = reinterpret_cast<Bytef*>(buf);
            zs_.avail_out = sizeof buf;
            result = deflate_with_insert(&zs_, flush);
            out->append(buf, sizeof buf - zs_.avail_out);
        } while (result == Z_OK && zs_.avail_out == 0);
        return result;
    }
    z_stream& stream() { return zs_; }

  private:
    z_stream zs_{};
    bool ok_ = false;
};

// A stock raw inflate fed the way the receiving peer feeds it: deflate data,
// and bytes it already has added to its history as stored blocks.
class raw_inflater {
  public:
    raw_inflater() { ok_ = inflateInit2(&zs_, -15) == Z_OK; }
    ~raw_inflater() {
        if (ok_) inflateEnd(&zs_);
    }
    bool ok() const { return ok_; }
    // Inflates bytes; returns the output, or sets failed on an error.
    std::string feed(const std::string& bytes) {
        std::string out;
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        zs_.avail_in = static_cast<uInt>(bytes.size());
        for (;;) {
            char buf[4096];
            zs_.next_out = reinterpret_cast<Bytef*>(buf);
            zs_.avail_out = sizeof buf;
            int r = inflate(&zs_, Z_SYNC_FLUSH);
            out.append(buf, sizeof buf - zs_.avail_out);
            if (r == Z_BUF_ERROR && zs_.avail_in == 0) break;
            if (r != Z_OK) {
                failed = true;
                break;
            }
            if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
        }
        return out;
    }
    // The held-back end of a sync flush.
    std::string sync_tail() { return feed(std::string("\0\0\xff\xff", 4)); }
    // Adds history as stored blocks of at most 65535 bytes.
    std::string insert(const std::string& data) {
        std::string all;
        for (size_t o = 0; o < data.size(); o += 65535) {
            size_t n = std::min<size_t>(65535, data.size() - o);
            std::string block(1, '\0');
            block += static_cast<char>(n & 0xFF);
            block += static_cast<char>(n >> 8);
            block += static_cast<char>(~n & 0xFF);
            block += static_cast<char>((~n >> 8) & 0xFF);
            all += feed(block + data.substr(o, n));
        }
        return all;
    }
    bool failed = false;

  private:
    z_stream zs_{};
    bool ok_ = false;
};

// The sync flush's last four bytes, which the token writer never sends.
std::string strip_sync_tail(const std::string& flushed) {
    EXPECT_GE(flushed.size(), 4u);
    EXPECT_EQ(flushed.substr(flushed.size() - 4), std::string("\0\0\xff\xff", 4));
    return flushed.substr(0, flushed.size() - 4);
}

TEST(insert_only_flush_test, flush_values_outside_the_range_are_stream_errors) {
    raw_deflater d(Z_DEFAULT_COMPRESSION);
    ASSERT_TRUE(d.ok());
    for (int flush : {-1, 6, 100}) {
        std::string out;
        EXPECT_EQ(d.run("abc", flush, &out), Z_STREAM_ERROR) << flush;
        EXPECT_EQ(out, "");
    }
    // The stock values still work after a refused call.
    std::string out;
    EXPECT_EQ(d.run("abc", Z_SYNC_FLUSH, &out), Z_OK);
    raw_inflater inf;
    EXPECT_EQ(inf.feed(out), "abc");
}

TEST(insert_only_flush_test, inserted_block_becomes_history_without_output) {
    const std::string block = test_util::random_bytes(700, 1);
    raw_deflater d(6);
    ASSERT_TRUE(d.ok());
    std::string out;
    char guard[8] = "unused";
    d.stream().next_out = reinterpret_cast<Bytef*>(guard);
    d.stream().avail_out = sizeof guard;
    d.stream().next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    d.stream().avail_in = 700;
    EXPECT_EQ(deflate_with_insert(&d.stream(), Z_INSERT_ONLY), Z_OK);
    EXPECT_EQ(d.stream().avail_in, 0u);
    EXPECT_EQ(d.stream().avail_out, sizeof guard);
    EXPECT_STREQ(guard, "unused");

    // The same bytes as literal data come out as a few back-references:
    // 700 random bytes need at least three matches (258 at most each).
    std::string repeat;
    ASSERT_EQ(d.run(block, Z_SYNC_FLUSH, &repeat), Z_OK);
    EXPECT_LT(repeat.size(), 20u);
    raw_inflater inf;
    EXPECT_EQ(inf.insert(block), block);
    EXPECT_EQ(inf.feed(repeat), block);
    EXPECT_FALSE(inf.failed);
}

TEST(insert_only_flush_test, insert_after_sync_flush_leaves_nothing_pending) {
    const std::string a = test_util::random_bytes(5000, 2) + std::string(3000, 'a');
    const std::string b = test_util::random_bytes(3000, 3);
    const std::string c = b.substr(1000, 1500) + "tail" + a.substr(100, 200);
    raw_deflater d(9);
    ASSERT_TRUE(d.ok());
    std::string first, inserted, second;
    ASSERT_EQ(d.run(a, Z_SYNC_FLUSH, &first), Z_OK);
    ASSERT_EQ(d.run(b, Z_INSERT_ONLY, &inserted), Z_OK);
    EXPECT_EQ(inserted, "");
    ASSERT_EQ(d.run(c, Z_SYNC_FLUSH, &second), Z_OK);

    // The receiver, told only the contract, gets a and then exactly c.
    raw_inflater inf;
    EXPECT_EQ(inf.feed(strip_sync_tail(first)), a);
    EXPECT_EQ(inf.sync_tail(), "");
    EXPECT_EQ(inf.insert(b), b);
    EXPECT_EQ(inf.feed(second), c);
    EXPECT_FALSE(inf.failed);
    // c is mostly references into b and a.
    EXPECT_LT(second.size(), 100u);
}

TEST(insert_only_flush_test, stored_level_writes_nothing_for_inserted_bytes) {
    const std::string block = test_util::random_bytes(40000, 4);
    raw_deflater d(0);
    ASSERT_TRUE(d.ok());
    std::string lit, inserted, more;
    ASSERT_EQ(d.run("head", Z_SYNC_FLUSH, &lit), Z_OK);
    ASSERT_EQ(d.run(block, Z_INSERT_ONLY, &inserted), Z_OK);
    EXPECT_EQ(inserted, "");
    ASSERT_EQ(d.run("more", Z_SYNC_FLUSH, &more), Z_OK);
    raw_inflater inf;
    EXPECT_EQ(inf.feed(strip_sync_tail(lit)), "head");
    EXPECT_EQ(inf.sync_tail(), "");
    EXPECT_EQ(inf.insert(block), block);
    EXPECT_EQ(inf.feed(more), "more");
    EXPECT_FALSE(inf.failed);
}

TEST(insert_only_flush_test, long_insert_keeps_only_the_last_window) {
    const std::string big = test_util::random_bytes(100000, 5);
    const std::string early = big.substr(1000, 2000);  // far outside the last 32 KiB
    const std::string late = big.substr(big.size() - 3000, 2000);
    for (int level : {1, 6, 9}) {
        for (bool at_start : {true, false}) {
            raw_deflater d(level);
            ASSERT_TRUE(d.ok());
            std::string lead, inserted, out_late, out_early;
            if (!at_start) {
                ASSERT_EQ(d.run("lead", Z_SYNC_FLUSH, &lead), Z_OK);
            }
            ASSERT_EQ(d.run(big, Z_INSERT_ONLY, &inserted), Z_OK);
            EXPECT_EQ(inserted, "");
            ASSERT_EQ(d.run(late, Z_SYNC_FLUSH, &out_late), Z_OK);
            ASSERT_EQ(d.run(early, Z_SYNC_FLUSH, &out_early), Z_OK);
            EXPECT_LT(out_late.size(), 50u) << level;
            // Random bytes out of reach cannot be referenced: no gain.
            EXPECT_GT(out_early.size(), early.size()) << level;

            raw_inflater inf;
            if (!at_start) {
                EXPECT_EQ(inf.feed(strip_sync_tail(lead)), "lead");
                inf.sync_tail();
            }
            inf.insert(big);
            EXPECT_EQ(inf.feed(out_late), late) << level;
            EXPECT_EQ(inf.feed(out_early), early) << level;
            EXPECT_FALSE(inf.failed) << level;
        }
    }
}

TEST(insert_only_flush_test, refused_while_input_is_pending) {
    // After a call without flush the engine may hold unprocessed bytes; an
    // insert then must fail rather than silently reorder the history.
    raw_deflater d(6);
    ASSERT_TRUE(d.ok());
    std::string out;
    ASSERT_EQ(d.run(test_util::random_bytes(1000, 6), Z_NO_FLUSH, &out), Z_OK);
    EXPECT_EQ(d.run("xyz", Z_INSERT_ONLY, &out), Z_STREAM_ERROR);
}

}  // namespace
