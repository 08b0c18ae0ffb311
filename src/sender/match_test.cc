// Block matching against checksum sets of real basis bytes. match_sums runs
// in a child on a socketpair; the answer is checked item by item where the
// shape matters and always rebuilt with the token reader.
#include "sender/match.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/stats.h"
#include "protocol/checksum.h"
#include "protocol/compat.h"
#include "protocol/fileio.h"
#include "sender_peer.h"
#include "test_util.h"

namespace {

using sender_peer::answer_reader;
using sender_peer::plain_item;

// The checksum seed of the session every test runs.
constexpr int32_t MATCH_SEED = 0x5eed1234;

// A checksum set of basis in blocks of n bytes, with full strong sums.
struct owned_set {
    // Tests pass this member to match_sums by address, so the owned_set must outlive the run. Some
    // of them overwrite sums in it first, to forge a block.
    sum_set set{};

    owned_set(const std::string& basis, int32_t n) {
        const auto len = static_cast<int64_t>(basis.size());
        set.n = n;
        // Rounds up so that a partial block at the end still counts. For 5023 bytes and n = 700
        // this gives 5722 / 700 = 8 blocks, with rem = 5023 - 4900 = 123. An empty basis gives
        // count 0, rem 0 and no chunks.
        set.count = static_cast<int32_t>((len + n - 1) / n);
        set.rem = static_cast<int32_t>(len % n);
        for (int32_t i = 0; i < set.count; ++i) {
            chunk c{};
            c.offset = int64_t{i} * n;
            // Only the last block can be cut short: block 7 of 5023 bytes starts at 4900 and gets
            // min(700, 123) = 123. A basis that is a multiple of n ends in a full block, and rem
            // is 0.
            c.len = static_cast<int32_t>(std::min<int64_t>(n, len - c.offset));
            c.sum1 = rolling_checksum({basis.data() + c.offset, static_cast<size_t>(c.len)});
            // The seed must be the one in session_, or no strong sum computed by the sender would
            // agree. All 16 bytes are stored whatever sum_length a test picks, so the set need not
            // be rebuilt for shorter sums.
            get_checksum2({basis.data() + c.offset, static_cast<size_t>(c.len)}, MATCH_SEED,
                          c.strong_sum);
            set.chunks.push_back(c);
        }
    }
};

// Settings every test starts from, restored afterwards, and the session's values.
class match_test : public ::testing::Test {
  protected:
    // Tests assign to the global settings directly, so the copy is what keeps one test's verbosity
    // or compression from leaking into the next.
    void SetUp() override { saved_settings_ = settings; }
    void TearDown() override {
        settings = saved_settings_;
        match_vector_scan = true;
    }

    // Writes local to a file and runs match_sums over it in a child.
    sender_peer::child_result run_match(const std::string& local, const sum_set& set) {
        const std::string path = dir_ / "local";
        test_util::write_file(path, local);
        // The child starts with the parent's globals, so settings and match_vector_scan must be
        // set before this call. Counters the child changes stay in the child; tests see only its
        // answer, its printed output and its exit code.
        auto result = sender_peer::run_child("", session_, [&](stream& io) {
            const int fd = open(path.c_str(), O_RDONLY);
            file_window* w =
                local.empty() ? nullptr : map_file(fd, static_cast<int64_t>(local.size()));
            match_sums(io, &set, w, static_cast<int64_t>(local.size()));
            if (w) unmap_window(w);
            close(fd);
        });
        // These are EXPECT checks because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns a result. A failed run therefore still reaches the
        // caller's own checks.
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result;
    }

    // Rebuilds the answer against basis and checks it equals local, followed
    // by the right file_sum and nothing else.
    void expect_rebuilds(const std::string& answer, const std::string& local,
                         const std::string& basis, const sum_set& set, bool compressed) {
        const std::string basis_path = dir_ / "basis";
        test_util::write_file(basis_path, basis);
        answer_reader in(answer);
        // A truncated or malformed answer makes the reader throw. Turning that into a test failure
        // here keeps the message and still lets the check for leftover bytes run.
        try {
            const std::string rebuilt =
                sender_peer::rebuild(in, compressed, basis_path, set.count, set.n, set.rem);
            EXPECT_EQ(rebuilt.size(), local.size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary
            // contents; the size check before it already tells a length error from a content
            // error.
            EXPECT_TRUE(rebuilt == local) << "rebuilt file differs";
            // The checksum follows the end token directly, so it can be read only after rebuild
            // has consumed the token stream. It is computed here from local, not from the rebuilt
            // bytes, so a wrong rebuild cannot hide a wrong sum.
            EXPECT_EQ(in.bytes(SUM_LENGTH), sender_peer::file_sum_of(local, session_.seed));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_TRUE(in.at_end()) << in.left() << " bytes left over";
    }

    // The plain items of an answer, with its file_sum checked.
    std::vector<plain_item> plain_items(const std::string& answer, const std::string& local) {
        answer_reader in(answer);
        std::vector<plain_item> items;
        try {
            // Reads the uncompressed token format, so callers must leave settings.compress off. If
            // reading fails, items stays empty and the failure is recorded below.
            items = sender_peer::read_plain_tokens(in);
            EXPECT_EQ(in.bytes(SUM_LENGTH), sender_peer::file_sum_of(local, session_.seed));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_TRUE(in.at_end());
        return items;
    }

    test_util::scoped_temp_dir dir_;
    // The stream's negotiated values for match_sums.
    sender_peer::session_values session_{26, MATCH_SEED, 16};

  private:
    settings_record saved_settings_;
};

// References to blocks from up to but not including to, in order: blocks(0, 3) gives 0, 1, 2. In a
// plain_item, false marks a block reference with its index and true marks literal data with its
// length.
std::vector<plain_item> blocks(int32_t from, int32_t to) {
    std::vector<plain_item> items;
    for (int32_t i = from; i < to; ++i) items.push_back({false, i});
    return items;
}

// Bytes with the same rolling checksum as data but different content: +1 -1
// -1 +1 on four neighbouring bytes keeps both sums.
std::string same_weak_sum(std::string data, size_t at) {
    // In the position-weighted sum four neighbours carry weights w, w-1, w-2 and w-3, and w -
    // (w-1) - (w-2) + (w-3) = 0; the plain sum changes by 1 - 1 - 1 + 1 = 0. This needs at + 3
    // inside data and four bytes that do not wrap around when changed.
    data[at] = static_cast<char>(data[at] + 1);
    data[at + 1] = static_cast<char>(data[at + 1] - 1);
    data[at + 2] = static_cast<char>(data[at + 2] - 1);
    data[at + 3] = static_cast<char>(data[at + 3] + 1);
    return data;
}

// Per-file counters as match_sums prints them at verbosity 3.
struct counters {
    // -1 stands for a line that was not found. No real count is negative, so a missing line fails
    // the comparisons instead of passing as zero.
    int false_alarms = -1, tag_hits = -1, matches = -1;
};
counters parse_counters(const std::string& out) {
    counters c;
    const size_t at = out.find("false_alarms=");
    // All three numbers must be read. After a partial read the whole record goes back to -1, so a
    // test never compares a mix of real and default values.
    if (at != std::string::npos &&
        std::sscanf(out.c_str() + at, "false_alarms=%d tag_hits=%d matches=%d\n", &c.false_alarms,
                    &c.tag_hits, &c.matches) != 3)
        c = counters{};
    return c;
}

// 5023 bytes: seven full blocks of 700 and a short one of 123, so the cases built on it also cover
// a last block shorter than n.
const std::string RANDOM_BASIS = test_util::random_bytes(7 * 700 + 123, 1);

struct rebuild_case {
    const char* name;
    std::string local;
    std::string basis;
    int32_t n;
};

// With blocks of 700, the insertion breaks block 1, the erasure block 4 and the inverted bytes
// block 5. Blocks 0, 2, 3 and 6 survive, the later ones moved: block 2 from 1400 to 1414, block 6
// from 4200 to 4164. The appended text means that the short block 7 no longer ends the file.
std::string edited(const std::string& basis) {
    std::string s = basis;
    s.insert(1000, "inserted bytes");
    s.erase(3000, 50);
    for (size_t i = 4100; i < 4160; ++i) s[i] = static_cast<char>(~s[i]);
    return s + "tail";
}

std::vector<rebuild_case> rebuild_cases() {
    const std::string big = test_util::random_bytes(300000, 2);
    std::string big_edit = big;
    // Damages five stretches, at 5000, 65000, 125000, 185000 and 245000. XOR with a nonzero value
    // changes every byte in them, so each stretch spoils five blocks of 1000 (the first one blocks
    // 5 to 9) while the length stays the same.
    for (size_t at = 5000; at + 4096 < big_edit.size(); at += 60000)
        for (size_t i = at; i < at + 4096; ++i) big_edit[i] = static_cast<char>(big_edit[i] ^ 0x5A);
    // Covers the extremes of the search: nothing to match, nothing to send, a file shorter than
    // the 123-byte last block, equal blocks, blocks of one byte, and matches that start only after
    // 1100000 literal bytes. The one-byte prefix of shifted_large moves every surviving block off
    // its block boundary.
    return {
        {"unchanged", RANDOM_BASIS, RANDOM_BASIS, 700},
        {"edited", edited(RANDOM_BASIS), RANDOM_BASIS, 700},
        {"unrelated", test_util::random_bytes(90000, 3), RANDOM_BASIS, 700},
        {"empty_local", "", RANDOM_BASIS, 700},
        {"no_basis", test_util::random_bytes(100000, 4), "", 700},
        {"shorter_than_last_chunk", test_util::random_bytes(50, 5), RANDOM_BASIS, 700},
        {"identical_blocks", std::string(7000, 'z'), std::string(7000, 'z'), 700},
        {"shifted_large", "x" + big_edit, big, 1000},
        {"block_of_one_byte", "abcabcab", "cab", 1},
        {"many_digest_slots", test_util::random_bytes(1100000, 12) + big, big, 1000},
    };
}

class match_rebuild_test : public match_test,
                           public ::testing::WithParamInterface<std::tuple<rebuild_case, bool>> {};

TEST_P(match_rebuild_test, answer_rebuilds_the_local_file) {
    const auto& [c, compressed] = GetParam();
    // The sender takes the token format from this setting and expect_rebuilds is told the same
    // value; the two must agree or the reader would misparse the stream.
    settings.compress = compressed ? 1 : 0;
    owned_set set(c.basis, c.n);
    const auto result = run_match(c.local, set.set);
    expect_rebuilds(result.answer, c.local, c.basis, set.set, compressed);
}

// Every case runs once plain and once compressed, 10 x 2 = 20 tests.
INSTANTIATE_TEST_SUITE_P(cases, match_rebuild_test,
                         ::testing::Combine(::testing::ValuesIn(rebuild_cases()),
                                            ::testing::Bool()),
                         [](const auto& param_info) {
                             // gtest requires parameter names to be unique and free of spaces and
                             // punctuation, so the case names are written with underscores and the
                             // suffix separates the two runs of a case.
                             return std::string(std::get<0>(param_info.param).name) +
                                    (std::get<1>(param_info.param) ? "_compressed" : "_plain");
                         });

struct shape_case {
    const char* name;
    std::string local;
    std::string basis;
    int32_t n;
    std::vector<plain_item> expected;
};

std::vector<shape_case> shape_cases() {
    const std::string r = RANDOM_BASIS;
    const int32_t count = static_cast<int32_t>((r.size() + 699) / 700);
    // Without a basis the odd 1696 bytes come third, not last: 100000 - 32768 = 67232 is cut into
    // 32768, 32768 and 1696, and a full piece closes the file. When there are blocks to search
    // for, the order differs, as long_literal_run_is_flushed_early shows.
    return {
        {"unchanged_references_every_block_in_order", r, r, 700, blocks(0, count)},
        {"identical_blocks_reference_the_next_block", std::string(7000, 'z'),
         std::string(7000, 'z'), 700, blocks(0, 10)},
        {"empty_file_is_the_end_token_alone", "", r, 700, {}},
        {"no_basis_cuts_literal_pieces",
         test_util::random_bytes(100000, 4),
         "",
         700,
         {{true, 32768}, {true, 32768}, {true, 1696}, {true, 32768}}},
        {"exactly_one_piece", test_util::random_bytes(32768, 6), "", 700, {{true, 32768}}},
        {"shorter_than_last_chunk_is_literal",
         test_util::random_bytes(50, 5),
         r,
         700,
         {{true, 50}}},
        {"literal_between_blocks",
         r.substr(0, 1400) + "hello" + r.substr(1400, 700),
         r,
         700,
         {{false, 0}, {false, 1}, {true, 5}, {false, 2}}},
        {"short_last_block_matched_at_the_end", r.substr(700 * 7), r, 700, {{false, 7}}},
    };
}

class match_shape_test : public match_test, public ::testing::WithParamInterface<shape_case> {};

// The rebuild test accepts any stream that yields the right bytes. Here the exact cut of the
// literals and the choice among equal blocks are fixed too, so a change in either shows up even
// when the file would still be rebuilt.
TEST_P(match_shape_test, plain_stream_has_the_expected_items) {
    const auto& c = GetParam();
    owned_set set(c.basis, c.n);
    const auto result = run_match(c.local, set.set);
    EXPECT_EQ(plain_items(result.answer, c.local), c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, match_shape_test, ::testing::ValuesIn(shape_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(match_test, next_block_of_another_length_is_not_preferred) {
    // Blocks 0 and 1 are equal; block 2 is a short last block whose sums are
    // forged to those of the full block. After block 1 the look-ahead must
    // not take block 2, which would not cover the bytes that were checked.
    const std::string a = test_util::random_bytes(8, 7);
    // 8 + 8 + 5 = 21 bytes, so the set has three blocks and block 2 has length 5. The local file
    // is three full copies of a, 24 bytes.
    const std::string basis = a + a + "YYYYY";
    owned_set set(basis, 8);
    set.set.chunks[2].sum1 = set.set.chunks[0].sum1;
    std::memcpy(set.set.chunks[2].strong_sum, set.set.chunks[0].strong_sum, STRONG_SUM_BYTES);
    const std::string local = a + a + a;
    const auto result = run_match(local, set.set);
    // At offset 16 the look-ahead would want block 2, but 8 bytes were checked and that block
    // covers only 5. The search falls back to a full block with the same content, which is block
    // 0.
    EXPECT_EQ(plain_items(result.answer, local),
              (std::vector<plain_item>{{false, 0}, {false, 1}, {false, 0}}));
    expect_rebuilds(result.answer, local, basis, set.set, false);
}

struct counter_case {
    const char* name;
    std::string local;
    std::string basis;
    int32_t n;
    int sum_bytes;
    int false_alarms;
    int matches;
};

// In the false alarm cases the altered block agrees with the only chunk in its weak sum at offset
// 0 and then fails the strong one: one alarm. Where the real block follows, it is found at offset
// 700, giving one alarm and one match.
std::vector<counter_case> counter_cases() {
    const std::string block = test_util::random_bytes(700, 8);
    return {
        {"unchanged", RANDOM_BASIS, RANDOM_BASIS, 700, 16, 0, 8},
        {"weak_match_with_other_strong_sum_is_a_false_alarm", same_weak_sum(block, 100), block, 700,
         16, 1, 0},
        {"false_alarm_then_real_match", same_weak_sum(block, 100) + block, block, 700, 16, 1, 1},
        {"two_byte_sums_still_match", RANDOM_BASIS, RANDOM_BASIS, 700, 2, 0, 8},
    };
}

class match_counter_test : public match_test, public ::testing::WithParamInterface<counter_case> {};

TEST_P(match_counter_test, counts_are_reported) {
    const auto& c = GetParam();
    settings.verbose = 3;
    // Shortens only the comparison: the chunks still hold 16 bytes, of which the leading sum_bytes
    // count.
    session_.sum_length = c.sum_bytes;
    owned_set set(c.basis, c.n);
    const auto result = run_match(c.local, set.set);
    const counters got = parse_counters(result.out);
    EXPECT_EQ(got.false_alarms, c.false_alarms) << result.out.substr(0, 2000);
    EXPECT_EQ(got.matches, c.matches);
    // Only a lower bound can be given. Each alarm and each match is first a tag hit, but other
    // offsets may share a 16-bit tag with a chunk and differ in the rest of the weak sum.
    EXPECT_GE(got.tag_hits, c.false_alarms + c.matches);
    expect_rebuilds(result.answer, c.local, c.basis, set.set, false);
}

INSTANTIATE_TEST_SUITE_P(cases, match_counter_test, ::testing::ValuesIn(counter_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(match_test, weak_match_of_wrong_length_is_skipped_without_false_alarm) {
    // The short last block carries the weak sum of the first 8 local bytes,
    // so the tag and the weak sum agree but the length does not.
    const std::string local = test_util::random_bytes(8, 9);
    owned_set set(std::string(8, 'q') + "qqqq", 8);
    // Chunk 1 is 4 bytes long while the window at offset 0 covers 8. The sum must be forged after
    // owned_set has computed the real ones.
    set.set.chunks[1].sum1 = rolling_checksum({local.data(), 8});
    set.set.chunks[0].sum1 ^= 0x00010001;  // keep block 0 out of the way
    settings.verbose = 3;
    const auto result = run_match(local, set.set);
    const counters got = parse_counters(result.out);
    // A block of the wrong length is passed over before its strong sum counts, so the hit appears
    // in tag_hits alone and the 8 bytes go out as literal data.
    EXPECT_EQ(got.false_alarms, 0);
    EXPECT_EQ(got.matches, 0);
    EXPECT_GE(got.tag_hits, 1);
    EXPECT_EQ(plain_items(result.answer, local), (std::vector<plain_item>{{true, 8}}));
}

TEST_F(match_test, short_file_examines_only_offset_zero) {
    settings.verbose = 5;
    owned_set set(RANDOM_BASIS, 700);
    const std::string local = test_util::random_bytes(50, 5);
    const auto result = run_match(local, set.set);
    // Each examined offset prints one trace line at this verbosity, so counting the lines counts
    // the offsets. The file has 50 bytes and the shortest block 123, so no later offset could
    // match.
    size_t lines = 0;
    for (size_t at = result.out.find("offset="); at != std::string::npos;
         at = result.out.find("offset=", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << result.out;
    EXPECT_NE(result.out.find("offset=0 sum="), std::string::npos);
    // The window is cut to the 50 bytes of the file, not left at n = 700, and the weak sum in the
    // trace must be the one over exactly those bytes.
    EXPECT_NE(result.out.find(
                  "sum=" +
                  [&] {
                      char buf[16];
                      snprintf(buf, sizeof buf, "%.8x k=50", rolling_checksum({local.data(), 50}));
                      return std::string(buf);
                  }()),
              std::string::npos)
        << result.out;
}

TEST_F(match_test, long_literal_run_is_flushed_early) {
    // 100000 unmatched bytes and then block 0: literal data is flushed at
    // 32768 and 65536 while the search runs, so the match finds last_match
    // at 65536 with 34464 bytes still owed.
    const std::string block = test_util::random_bytes(700, 10);
    const std::string local = test_util::random_bytes(100000, 11) + block;
    owned_set set(block, 700);
    settings.verbose = 3;
    const auto result = run_match(local, set.set);
    // n is the literal data still owed at the match: 100000 - 65536 = 34464. It exceeds one piece,
    // so it leaves as 32768 + 1696 just before the reference to block 0.
    EXPECT_NE(result.out.find("match at 100000 last_match=65536 j=0 len=700 n=34464\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(plain_items(result.answer, local),
              (std::vector<plain_item>{
                  {true, 32768}, {true, 32768}, {true, 32768}, {true, 1696}, {false, 0}}));
}

TEST_F(match_test, file_that_shrank_gets_no_checksum_of_the_zeros_sent) {
    // The window stands in zeros for the bytes the file lost; the checksum
    // must not vouch for them, so the peer drops the copy. Sizes below one
    // digest slot and above several take both hashing paths.
    for (size_t size : {size_t{5000}, size_t{1500000}}) {
        SCOPED_TRACE(size);
        const std::string kept = test_util::random_bytes(size, 13);
        // The window is mapped for 40000 bytes more than the file holds, which is how a file looks
        // that shrank after its size was taken. run_match maps the true size, so this test starts
        // the child itself.
        const int64_t claimed = static_cast<int64_t>(size) + 40000;
        const std::string path = dir_ / "shrunk";
        test_util::write_file(path, kept);
        owned_set set("", 700);
        const auto result = sender_peer::run_child("", session_, [&](stream& io) {
            const int fd = open(path.c_str(), O_RDONLY);
            file_window* w = map_file(fd, claimed);
            match_sums(io, &set.set, w, claimed);
            unmap_window(w);
            close(fd);
        });
        ASSERT_EQ(result.exit_code, 0) << result.err;
        answer_reader in(result.answer);
        // The set is empty, so the answer may hold literals only and the basis path, which is not
        // created, is never needed.
        const std::string sent = sender_peer::rebuild(in, false, dir_ / "no-basis", 0, 700, 0);
        ASSERT_TRUE(sent == kept + std::string(40000, '\0'));
        // The transfer itself succeeds and carries the promised length; only the checksum reveals
        // the loss. It must differ from the sum of the bytes sent, zeros included, or the peer
        // would accept them as file content.
        EXPECT_NE(in.bytes(SUM_LENGTH), sender_peer::file_sum_of(sent, session_.seed));
        EXPECT_TRUE(in.at_end());
    }
}

TEST_F(match_test, no_file_sum_below_protocol_14) {
    for (int32_t protocol : {13, 14}) {
        SCOPED_TRACE(protocol);
        session_.protocol = protocol;
        owned_set set(RANDOM_BASIS, 700);
        const auto result = run_match(RANDOM_BASIS, set.set);
        answer_reader in(result.answer);
        EXPECT_EQ(sender_peer::read_plain_tokens(in).size(), set.set.chunks.size());
        // Protocol 14 is the first to carry the checksum after the end token. At 13 the stream
        // must stop right after the tokens, since a peer of that age would take extra bytes for
        // the next item.
        EXPECT_EQ(in.left(), protocol >= 14 ? size_t{SUM_LENGTH} : 0u);
    }
}

TEST_F(match_test, empty_file_sends_checksum_of_the_seed_alone) {
    // The digest below is written out as a constant, which fixes the checksum independently of the
    // helper file_sum_of that the other tests compare against.
    session_.seed = 0;
    owned_set set(RANDOM_BASIS, 700);
    const auto result = run_match("", set.set);
    answer_reader in(result.answer);
    EXPECT_EQ(in.int32(), 0);
    // MD4 variant of the four zero bytes of the seed.
    EXPECT_EQ(in.bytes(SUM_LENGTH),
              std::string("\x1b\x06\xb0\x03\x7d\x44\xbc\xc9\x1f\x0b\x26\x53\xe4\xe5\xcc\xd5", 16));
    EXPECT_TRUE(in.at_end());
}

TEST_F(match_test, trace_lines_at_verbosity_3) {
    settings.verbose = 3;
    const std::string basis = RANDOM_BASIS.substr(0, 1400);
    owned_set set(basis, 700);
    const auto result = run_match(basis, set.set);
    // Each line is looked for on its own, so their order is not checked. tag_hits is exactly 2
    // because a match moves the search past the whole block: only offsets 0 and 700 are looked up.
    for (const char* line : {"hash search b=700 len=1400\n", "built hash table\n",
                             "done hash search\n", "match at 0 last_match=0 j=0 len=700 n=0\n",
                             "match at 700 last_match=700 j=1 len=700 n=0\n", "sending file_sum\n",
                             "false_alarms=0 tag_hits=2 matches=2\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line;
    // The totals come from report_match_totals alone, which this run does not call.
    EXPECT_EQ(result.out.find("total:"), std::string::npos);
}

TEST_F(match_test, totals_add_up_over_files) {
    settings.verbose = 2;
    const std::string block = test_util::random_bytes(700, 8);
    owned_set one(block, 700);
    const std::string alarm = same_weak_sum(block, 10);
    const std::string path = dir_ / "f";
    test_util::write_file(path, block + "12345");
    test_util::write_file(dir_ / "g", alarm);
    // Both files go through one child because the totals add up in the memory of the process; two
    // children would each report only their own file.
    const auto result = sender_peer::run_child("", session_, [&](stream& io) {
        transfer_stats = {};
        for (const std::string& p : {path, dir_ / "g"}) {
            const int fd = open(p.c_str(), O_RDONLY);
            struct stat st;
            fstat(fd, &st);
            const int64_t size = st.st_size;
            file_window* w = map_file(fd, size);
            match_sums(io, &one.set, w, size);
            unmap_window(w);
            close(fd);
        }
        report_match_totals();
        printf("literal=%lld matched=%lld\n", static_cast<long long>(transfer_stats.literal_bytes),
               static_cast<long long>(transfer_stats.matched_bytes));
    });
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The number of tag hits is left out of the expected text, since chance hits depend on the
    // data. The rest is exact: the first file gives one match and 5 literal bytes, the second one
    // alarm and 700 literal bytes, hence data=705.
    EXPECT_NE(result.out.find("total: matches=1  tag_hits="), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  false_alarms=1 data=705\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("literal=705 matched=700\n"), std::string::npos) << result.out;
}

}  // namespace

namespace {

struct agreement_case {
    const char* name;
    std::string local;
    std::string basis;
    int32_t n;
};

// Applies small insertions, erasures and overwrites in turn. Steps are every bytes plus a varying
// 0 to 49, so edits do not fall into a fixed rhythm with the blocks: for every = 101 they start at
// 33, 134 and 272.
std::string scattered_edits(std::string s, unsigned seed, size_t every) {
    // Holds one byte per possible step and 16 spare ones. Insertions read at most up to index 11,
    // and overwrites index it by k.
    const std::string noise = test_util::random_bytes(s.size() / every + 16, seed);
    // The margin of 8 keeps the longest erasure, 7 bytes, inside the string, whose size is read
    // again on each round because the edits change it.
    for (size_t at = every / 3, k = 0; at + 8 < s.size(); at += every + (k * 37) % 50, ++k) {
        if (k % 3 == 0)
            s.insert(at, noise.substr(k % 8, 1 + k % 5));
        else if (k % 3 == 1)
            s.erase(at, 1 + k % 7);
        else
            s[at] = noise[k];
    }
    return s;
}

std::vector<agreement_case> agreement_cases() {
    const std::string basis = test_util::random_bytes(300000, 71);
    const std::string small = test_util::random_bytes(40000, 72);
    const std::string large = test_util::random_bytes(23168 * 60 + 777, 77);
    // The forged offsets fall in blocks 5, 6 and 40 of the basis with n = 700, so two bad blocks
    // stand side by side and one alone, and in block 9 of the large file.
    return {
        {"scattered_edits_n64", scattered_edits(basis, 73, 997), basis, 64},
        {"scattered_edits_n700", scattered_edits(basis, 74, 5003), basis, 700},
        {"tiny_blocks_many_weak_matches", test_util::random_bytes(60000, 75), small, 4},
        {"blocks_shorter_than_a_vector_step", scattered_edits(small, 76, 101), small, 3},
        {"repeated_text", std::string(50000, 'a') + "b" + std::string(20000, 'a'),
         std::string(30000, 'a'), 16},
        // Unchanged runs whose blocks are hashed ahead several at a time:
        // forged blocks keep their weak sums and must still be sent as
        // data; large blocks make the window cut the runs short.
        {"unchanged_runs_with_forged_blocks",
         same_weak_sum(same_weak_sum(same_weak_sum(basis, 700 * 5 + 9), 700 * 6 + 100), 700 * 40),
         basis, 700},
        {"unchanged_large_blocks_with_a_forged_one", same_weak_sum(large, 23168 * 9 + 5), large,
         23168},
        {"repeated_blocks_with_alarms",
         same_weak_sum(std::string(4000, 'k'), 1000) + std::string(4000, 'k'),
         std::string(4000, 'k'), 100},
    };
}

class match_agreement_test : public match_test,
                             public ::testing::WithParamInterface<agreement_case> {};

// The vector loop, the scalar loop and the search that keeps exact counts
// for the trace (verbosity 2) must take every decision alike: the answers
// are compared byte for byte, and they rebuild the file.
TEST_P(match_agreement_test, vector_scalar_and_counting_searches_agree) {
    const auto& c = GetParam();
    owned_set set(c.basis, c.n);
    // Has to be set before run_match, as the child reads the value it inherits. TearDown switches
    // it back on if the test ends early.
    match_vector_scan = false;
    const auto scalar = run_match(c.local, set.set);
    match_vector_scan = true;
    const auto vector = run_match(c.local, set.set);
    settings.verbose = 2;
    const auto counting = run_match(c.local, set.set);
    EXPECT_TRUE(scalar.answer == vector.answer) << "the vector and scalar searches differ";
    EXPECT_TRUE(counting.answer == vector.answer) << "the counting search differs";
    // One rebuild is enough: the other two answers were just required to be identical to this one.
    expect_rebuilds(vector.answer, c.local, c.basis, set.set, false);
}

INSTANTIATE_TEST_SUITE_P(cases, match_agreement_test, ::testing::ValuesIn(agreement_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

TEST(match_window_size, holds_the_blocks_after_a_match_within_bounds) {
    struct row {
        int32_t count;
        int32_t n;
        int64_t expected;
    };
    // Lead and alignment before the offset, the stride, nine blocks.
    constexpr int64_t margin = 65536 + 32768 + 32768;
    // margin is 131072, so the formula applies from where 131072 + 9 x n passes 262144 up to the 4
    // MiB cap. The INT32_MAX row also requires 64-bit arithmetic, since 9 x INT32_MAX does not fit
    // in 32 bits.
    const row rows[] = {
        {0, 46336, WINDOW_READ_SIZE},      // nothing to match: the usual window
        {100, 0, WINDOW_READ_SIZE},        // no blocks of any length
        {100, 700, WINDOW_READ_SIZE},      // short blocks fit the usual window
        {100, 14563, WINDOW_READ_SIZE},    // 131072 + 9 x 14563 is just below 262144 ...
        {100, 14564, margin + 9 * 14564},  // ... and this just above
        {100, 15288, margin + 9 * 15288},
        {100, 46336, margin + 9 * 46336},
        {100, 131072, margin + 9 * 131072},
        {100, 1 << 20, 4 << 20},  // a peer's long blocks do not grow it past 4 MiB
        {100, INT32_MAX, 4 << 20},
    };
    for (const row& r : rows) {
        // The chunk list stays empty even where count is 100, so the function must work from count
        // and n without reading a chunk.
        sum_set set{r.count, 0, r.n, {}};
        EXPECT_EQ(match_window_size(set), r.expected) << r.count << " " << r.n;
    }
}
