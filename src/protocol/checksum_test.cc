/*
 * Pins the rolling checksum and the MD4 variant to fixed values, then uses what was pinned as the
 * yardstick for the routines built on top. The rolling sum is compared with a plain scalar loop,
 * and its incremental form with a fresh computation. md4_hex is the reference for the seeded block
 * sum and the file digests, with the seed bytes placed in the expected message by hand. The
 * single-block get_checksum2 is in turn the reference for the batched forms, so failures are best
 * read from the top down.
 */
#include "protocol/checksum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "protocol/compat.h"
#include "test_util.h"

namespace {

std::string hex(const char* d, size_t n = SUM_LENGTH) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        // Without the cast a negative char would be sign-extended: 0x80 would format as ffffff80
        // and be cut to "ff" by the three-byte buffer.
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(d[i]));
        s += b;
    }
    return s;
}

std::string md4_hex(const std::string& message) {
    md4_context ctx;
    md4_begin(&ctx);
    md4_update(&ctx, message);
    char out[SUM_LENGTH];
    md4_result(&ctx, out);
    return hex(out);
}

TEST(rolling_checksum_test, known_values) {
    struct case_t {
        std::string bytes;
        uint32_t want;
    };
    // Bytes count as signed, and each is weighted by its distance from the end. For 1, 2, 3: s1 =
    // 6 and s2 = 3*1 + 2*2 + 1*3 = 10, giving 0x000A0006. For 0x80, 0x01: s1 = -128 + 1 = -127
    // (0xFF81) and s2 = 2*-128 + 1 = -255 (0xFF01).
    const case_t cases[] = {
        {"", 0},
        {"\x01\x02\x03", 0x000A0006},
        {"\xFF", 0xFFFFFFFF},
        {"\x80\x01", 0xFF01FF81},
        // Five bytes cover the four-at-a-time loop and its tail: s1 = 15, s2 = 35.
        {"\x01\x02\x03\x04\x05", 0x0023000F},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rolling_checksum({c.bytes.data(), c.bytes.size()}), c.want)
            << hex(c.bytes.data(), c.bytes.size());
}

TEST(rolling_checksum_test, matches_the_definition_on_random_data) {
    // Random bytes, and runs of the extreme values that the vector steps'
    // multiply-adds must not saturate on; lengths around the 32-byte steps.
    std::string data = test_util::random_bytes(30000, 7);
    std::fill(data.begin() + 20000, data.begin() + 25000, '\x80');
    std::fill(data.begin() + 25000, data.end(), '\x7F');
    for (int32_t n :
         {1, 2, 3, 4, 5, 7, 8, 31, 32, 33, 63, 64, 65, 95, 96, 97, 700, 2999, 23168, 30000}) {
        // The starts give purely random data, a run of -128 only, and a window whose first 16
        // bytes are -128 before it crosses into the 127 run.
        for (size_t from : {size_t{0}, size_t{20000}, size_t{25000 - 16}}) {
            // Lengths 23168 and 30000 fit only from offset 0; from there they still reach into the
            // runs of extreme values.
            if (from + static_cast<size_t>(n) > data.size()) continue;
            // Sums mod 2^32, as the definition takes them.
            uint32_t s1 = 0, s2 = 0;
            for (int32_t i = 0; i < n; ++i) {
                // Going through signed char fixes the sign whatever the platform's plain char is;
                // the final unsigned type makes the sums wrap instead of overflowing.
                const auto b = static_cast<uint32_t>(static_cast<int32_t>(
                    static_cast<signed char>(data[from + static_cast<size_t>(i)])));
                s1 += b;
                s2 += static_cast<uint32_t>(n - i) * b;
            }
            EXPECT_EQ(rolling_checksum({data.data() + from, static_cast<size_t>(n)}),
                      (s1 & 0xFFFF) + (s2 << 16))
                << n << " from " << from;
        }
    }
}

// Slides a window of k bytes over the whole data and past its end, as the
// block matcher does, comparing every step with a fresh computation.
TEST(rolling_checksum_test, updates_equal_fresh_sums_including_past_the_end) {
    for (unsigned seed : {1u, 2u}) {
        std::string data = test_util::random_bytes(2000, seed);
        const int32_t len = static_cast<int32_t>(data.size());
        for (int32_t block : {1, 3, 64, 700, 1999, 2000, 5000}) {
            // A block longer than the data is clipped, so 5000 starts with k = 2000 and shrinks
            // from the very first step.
            int32_t k = std::min(block, len);
            rolling_sum r;
            r.start({data.data(), static_cast<size_t>(k)});
            ASSERT_EQ(r.value(), rolling_checksum({data.data(), static_cast<size_t>(k)}));
            for (int32_t o = 0; o + 1 < len; ++o) {
                // The window covers o to o + k - 1, so rolling needs a byte at o + k. With 2000
                // bytes and k = 700 the last roll is at o = 1299 and takes in data[1999]; from o =
                // 1300 on the window only loses its first byte. shrink gets the length before the
                // decrement.
                if (k < len - o)
                    r.roll(data[o], data[o + k], k);
                else
                    r.shrink(data[o], k--);
                int32_t fresh_len = std::min(k, len - (o + 1));
                // ASSERT rather than EXPECT, because each sum is derived from the previous one and
                // a single wrong step would spoil all that follow.
                ASSERT_EQ(r.value(),
                          rolling_checksum({data.data() + o + 1, static_cast<size_t>(fresh_len)}))
                    << "block " << block << " offset " << o + 1;
                ASSERT_EQ(r.tag(), checksum_tag(r.value()));
            }
        }
    }
}

TEST(md4_variant_test, known_digests) {
    struct case_t {
        std::string message;
        const char* want;
    };
    // With no padding block the empty message compresses nothing, so its digest is simply MD4's
    // initial state written out low byte first.
    const case_t cases[] = {
        // Lengths that are multiples of 64 get no padding block.
        {"", "0123456789abcdeffedcba9876543210"},
        {std::string(64, 'a'), "755cd64425f260e356f5303ee82a2d5f"},
        // Every other length equals RFC 1320 MD4 (its test suite), covering
        // one padding block (up to 55 bytes) and two (56..63).
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases) EXPECT_EQ(md4_hex(c.message), c.want) << c.message.size();
}

TEST(md4_variant_test, length_field_is_the_thirty_two_bit_byte_count) {
    // Past 2^29 bytes the bit count wraps: a context that has counted
    // 2^32 - 64 bytes ends a 3-byte message with (2^32 - 61) * 8 mod 2^32.
    md4_context wrapped;
    md4_begin(&wrapped);
    // Both presets are multiples of 64, as after whole blocks only. Times 8 modulo 2^32,
    // 0xFFFFFFC0 and 0x1FFFFFC0 both give 0xFFFFFE00, so the two length fields agree once "abc"
    // adds 24 bits.
    wrapped.count = 0xFFFFFFC0u;
    md4_update(&wrapped, {"abc", 3});
    EXPECT_EQ(wrapped.count, 0xFFFFFFC3u);
    md4_context small;
    md4_begin(&small);
    small.count = 0x1FFFFFC0u;  // same count times 8, modulo 2^32
    md4_update(&small, {"abc", 3});
    char a[SUM_LENGTH], b[SUM_LENGTH];
    md4_result(&wrapped, a);
    md4_result(&small, b);
    EXPECT_EQ(hex(a), hex(b));
    // The same three bytes counted from zero have a length field of 24, so the digest must differ;
    // this shows that the preset count really enters the result.
    EXPECT_NE(hex(a), md4_hex("abc"));
}

TEST(strong_checksum_test, seed_is_appended_and_whole_messages_are_unpadded) {
    // 60 bytes of "a" with the seed "aaaa" make 64 bytes of "a"; so does a
    // 64-byte block without seed: both get the unpadded digest.
    char out[SUM_LENGTH];
    {
        std::string block(60, 'a');
        // The seed's four bytes are equal, so this case says nothing about byte order; the next
        // test covers that.
        get_checksum2({block.data(), 60}, 0x61616161, out);
        EXPECT_EQ(hex(out), "755cd64425f260e356f5303ee82a2d5f");
    }
    {
        std::string block(64, 'a');
        get_checksum2({block.data(), 64}, 0, out);
        EXPECT_EQ(hex(out), "755cd64425f260e356f5303ee82a2d5f");
        get_checksum2({"abc", 3}, 0, out);
        EXPECT_EQ(hex(out), "a448017aaf21d8525fc10ae87aa6729d");
    }
}

TEST(strong_checksum_test, equals_the_variant_of_data_and_seed) {
    std::string data = test_util::random_bytes(1500, 3);
    for (int32_t seed : {0, 1, -7, 0x12345678}) {
        // With the four seed bytes, 60 and 700 land on multiples of 64 (64 and 704) and lose their
        // padding; without a seed, 0, 64 and 704 do.
        for (int32_t n : {0, 1, 55, 56, 59, 60, 63, 64, 65, 119, 120, 700, 704, 1500}) {
            std::string message = data.substr(0, static_cast<size_t>(n));
            // A zero seed appends nothing at all, not four zero bytes. Other seeds go in low byte
            // first: 0x12345678 becomes 78 56 34 12.
            if (seed != 0) {
                for (int i = 0; i < 4; ++i)
                    message += static_cast<char>((static_cast<uint32_t>(seed) >> (8 * i)) & 0xFF);
            }
            char out[SUM_LENGTH];
            get_checksum2({data.data(), static_cast<size_t>(n)}, seed, out);
            EXPECT_EQ(hex(out), md4_hex(message)) << "seed " << seed << " n " << n;
        }
    }
}

// Many blocks at once against one at a time. Counts of 2 to 4 and above 4
// take the two vector widths; the lengths cover every way the tail, the
// seed and the padding fall, and a mix makes lanes finish at different
// blocks, so that lanes are refilled while others are busy.
TEST(strong_checksum_many_test, equals_one_block_at_a_time) {
    const std::string data = test_util::random_bytes(70000, 11);
    // Adding the four seed bytes moves the boundaries: 51 and 52 become 55 and 56, on either side
    // of needing a second padding block, while 60 and 124 become whole multiples of 64.
    const std::vector<int32_t> edges = {0,   1,   3,   4,   51,  52,   55,  56,  59,
                                        60,  63,  64,  65,  115, 116,  119, 120, 123,
                                        124, 127, 128, 700, 704, 1000, 4096};
    // A fixed start value makes every run draw the same lengths and offsets, so a failure can be
    // repeated.
    uint32_t rng = 12345;
    auto next = [&rng] { return rng = rng * 1103515245u + 12345u; };
    for (int32_t seed : {0, 1, -7, 0x12345678}) {
        for (int32_t count : {0, 1, 2, 3, 4, 5, 8, 9, 17, 100}) {
            for (int mix = 0; mix < 4; ++mix) {
                std::vector<const char*> ptr;
                std::vector<int32_t> len;
                for (int32_t i = 0; i < count; ++i) {
                    // mix 0: one length from the edges for all; 1: each its
                    // own edge; 2: random lengths; 3: equal blocks, last short.
                    int32_t l = mix == 0   ? edges[static_cast<size_t>(count) % edges.size()]
                                : mix == 1 ? edges[next() % edges.size()]
                                : mix == 2 ? static_cast<int32_t>(next() % 3000)
                                           : (i + 1 == count ? 333 : 700);
                    // Keeping 4096 bytes clear of the end lets the longest edge length fit at any
                    // offset drawn. Blocks may overlap and start at any alignment.
                    ptr.push_back(data.data() + next() % (data.size() - 4096));
                    len.push_back(l);
                }
                // The extra byte is a sentinel behind the last sum, and it keeps the vector
                // non-empty when count is 0.
                std::vector<char> many(static_cast<size_t>(count) * SUM_LENGTH + 1, '\x5A');
                get_checksum2_many(ptr.data(), len.data(), count, seed, many.data());
                for (int32_t i = 0; i < count; ++i) {
                    char one[SUM_LENGTH];
                    get_checksum2({ptr[static_cast<size_t>(i)],
                                   static_cast<size_t>(len[static_cast<size_t>(i)])},
                                  seed, one);
                    EXPECT_EQ(hex(many.data() + static_cast<size_t>(i) * SUM_LENGTH), hex(one))
                        << "seed " << seed << " count " << count << " mix " << mix << " block " << i
                        << " length " << len[static_cast<size_t>(i)];
                }
                EXPECT_EQ(many.back(), '\x5A') << "wrote past the last sum";
            }
        }
    }
}

TEST(strong_checksum_many_test, run_cuts_the_buffer_into_blocks) {
    const std::string data = test_util::random_bytes(100000, 12);
    const int32_t seed = 0x5eed;
    for (int64_t len : {int64_t{0}, int64_t{1}, int64_t{699}, int64_t{700}, int64_t{701},
                        int64_t{64 * 700}, int64_t{65 * 700 + 1}, int64_t{100000}}) {
        for (int32_t n : {1, 64, 700, 8192}) {
            // Leaves out the long buffers at n = 1, which would cost tens of thousands of blocks
            // each; the short ones still run with one-byte blocks.
            if (len / n > 5000) continue;
            // Rounds up so that a partial last block counts: 701 bytes at n = 700 give 2 blocks,
            // the second of one byte, and an empty buffer gives 0.
            const int64_t count = (len + n - 1) / n;
            std::vector<char> run(static_cast<size_t>(count) * SUM_LENGTH + 1, '\x5A');
            get_checksum2_run({data.data(), static_cast<size_t>(len)}, n, seed, run.data());
            for (int64_t i = 0; i < count; ++i) {
                char one[SUM_LENGTH];
                get_checksum2(
                    {data.data() + i * n, static_cast<size_t>(std::min<int64_t>(n, len - i * n))},
                    seed, one);
                ASSERT_EQ(hex(run.data() + i * SUM_LENGTH), hex(one))
                    << "len " << len << " n " << n << " block " << i;
            }
            EXPECT_EQ(run.back(), '\x5A');
        }
    }
}

// Unlike the block sum, the file digest takes its seed in front and takes it even when it is zero,
// so an empty file hashes four zero bytes.
TEST(whole_file_checksum_test, empty_file_with_seed_zero_is_digest_of_four_zeros) {
    file_digest digest;
    digest.begin(0);
    char out[SUM_LENGTH];
    digest.finish(out);
    EXPECT_EQ(hex(out), "1b06b0037d44bcc91f0b2653e4e5ccd5");
    EXPECT_EQ(md4_hex(std::string(4, '\0')), "1b06b0037d44bcc91f0b2653e4e5ccd5");
}

TEST(whole_file_checksum_test, any_split_of_the_data_gives_the_digest_of_seed_and_data) {
    std::string data = test_util::random_bytes(70000, 11);
    // Lengths chosen so that 4 + length is and is not a multiple of 64.
    for (size_t total :
         {size_t{0}, size_t{1}, size_t{60}, size_t{124}, size_t{1000}, data.size()}) {
        for (int32_t seed : {0, 0x0BADF00D}) {
            std::string message;
            for (int i = 0; i < 4; ++i)
                message += static_cast<char>((static_cast<uint32_t>(seed) >> (8 * i)) & 0xFF);
            message += data.substr(0, total);
            // The seed already occupies four bytes, so a first piece of 60 completes a block
            // exactly, while pieces of 64 straddle every block boundary.
            for (size_t piece : {size_t{1}, size_t{7}, size_t{60}, size_t{64}, size_t{32768}}) {
                file_digest digest;
                digest.begin(seed);
                for (size_t o = 0; o < total; o += piece)
                    digest.add({data.data() + o, static_cast<size_t>(std::min(piece, total - o))});
                char out[SUM_LENGTH];
                digest.finish(out);
                EXPECT_EQ(hex(out), md4_hex(message)) << total << "/" << piece << "/" << seed;
            }
        }
    }
}

TEST(whole_file_digest_test, digests_the_file_without_seed) {
    test_util::scoped_temp_dir dir;
    // No seed is involved here, so sizes 0, 64 and 65536 are themselves the unpadded cases; 3 and
    // 300001 take the padding.
    for (size_t size : {size_t{0}, size_t{3}, size_t{64}, size_t{65536}, size_t{300001}}) {
        std::string data = test_util::random_bytes(size, static_cast<unsigned>(size));
        test_util::write_file(dir / "f", data);
        char out[SUM_LENGTH];
        whole_file_digest((dir / "f").c_str(), static_cast<int64_t>(size), out);
        EXPECT_EQ(hex(out), md4_hex(data)) << size;
    }
}

TEST(whole_file_digest_test, unreadable_path_gives_zeros) {
    test_util::scoped_temp_dir dir;
    char out[SUM_LENGTH];
    // Filled with a non-zero byte first, so the zeros expected below can only have been written by
    // the call.
    std::fill(out, out + SUM_LENGTH, 'x');
    whole_file_digest((dir / "missing").c_str(), 10, out);
    EXPECT_EQ(hex(out), std::string(32, '0'));
}

}  // namespace
