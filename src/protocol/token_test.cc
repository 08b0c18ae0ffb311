#include "protocol/token.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "protocol/fileio.h"
#include "protocol/io.h"
#include "test_util.h"
#include "token_test_support.h"

namespace {

using token_test::bytes;
using token_test::capture;
using token_test::le32;
using token_test::window_file;

// A stock raw deflate of the pieces, each run with its own flush mode.
std::string raw_deflate(int level, const std::vector<std::pair<std::string, int>>& pieces) {
    // One stream serves all the pieces, so later ones can refer back to earlier ones. Window bits
    // of -15 select raw deflate with a 32 KiB window and no zlib header or checksum. Z_FINISH does
    // not fit here: it ends in Z_STREAM_END, and the loop expects Z_OK.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    for (const auto& [data, flush] : pieces) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        do {
            char buf[1 << 16];
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            EXPECT_EQ(deflate(&zs, flush), Z_OK);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return out;
}

// A stock raw inflate of all of data; the output, or nullopt on an error.
std::optional<std::string> raw_inflate(const std::string& data) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    int r;
    // A full output buffer may hide more pending output, so the loop goes on even with no input
    // left. That extra call can find nothing to do and return Z_BUF_ERROR, which is therefore
    // accepted below. Data with a final block ends in Z_STREAM_END and yields nullopt; the
    // writer's streams are only flushed, never finished.
    do {
        char buf[1 << 16];
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        r = inflate(&zs, Z_SYNC_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (r == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
    inflateEnd(&zs);
    if (r != Z_OK && r != Z_BUF_ERROR) return std::nullopt;
    return out;
}

// The data frames at the front of a compressed token stream.
struct frames {
    // Lengths as the frame headers declare them, in wire order.
    std::vector<int> lengths;
    std::string payload;
    std::string rest;  // whatever follows the last frame
};

frames split_frames(const std::string& wire) {
    frames f;
    size_t pos = 0;
    // The top two bits 01 mark a data frame; the other six are the high part of a 14-bit length.
    // For example 7F FB gives 0x3F << 8 | 0xFB = 16379. Any other leading byte, such as a block
    // code or the end marker, stops the walk.
    while (pos + 2 <= wire.size() && (static_cast<unsigned char>(wire[pos]) & 0xC0) == 0x40) {
        int len = ((static_cast<unsigned char>(wire[pos]) & 0x3F) << 8) |
                  static_cast<unsigned char>(wire[pos + 1]);
        f.lengths.push_back(len);
        f.payload += wire.substr(pos + 2, static_cast<size_t>(len));
        pos += 2 + static_cast<size_t>(len);
    }
    // A frame cut short leaves pos beyond the end, where substr would throw; the clamp makes rest
    // empty instead.
    f.rest = wire.substr(std::min(pos, wire.size()));
    return f;
}

// The last four bytes of a Z_SYNC_FLUSH, the length fields of an empty stored block. The writer
// leaves them off the wire, so tests append them before inflating or comparing. The explicit size
// is needed because the text starts with a zero byte.
const std::string SYNC_TAIL("\0\0\xff\xff", 4);

class token_writer_test : public testing::Test {
  protected:
    test_util::scoped_temp_dir dir_;
};

TEST_F(token_writer_test, plain_literal_pieces_then_block_then_end) {
    token_writer tw(false);
    window_file f(dir_, "f", test_util::random_bytes(70700, 1));
    const std::string& d = f.contents();
    std::string wire = capture([&](stream& out) {
        tw.write_token(out, 3, f.window(), 0, 70000, 700);
        tw.write_token(out, TOKEN_END, f.window(), 70700, 0, 0);
    });
    std::string want = le32(32768) + d.substr(0, 32768) + le32(32768) + d.substr(32768, 32768) +
                       le32(4464) + d.substr(65536, 4464) + le32(-4) + le32(0);
    EXPECT_EQ(wire.size(), want.size());
    EXPECT_TRUE(wire == want);
}

TEST_F(token_writer_test, literals_beyond_two_gibibytes) {
    // A sparse 5 GiB file with a mark past 4 GiB: both forms send the bytes
    // at the 64-bit offset, not at a truncated one.
    const int64_t size = int64_t{5} << 30;
    const int64_t mark = (int64_t{1} << 32) + 1000;
    std::string path = dir_ / "big";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, size) != 0) {
        close(fd);
        GTEST_SKIP() << "no sparse files here";
    }
    ASSERT_EQ(pwrite(fd, "far away", 8, mark), 8);
    file_window* w = map_file(fd, size);
    const std::string want = std::string(2, '\0') + "far away" + std::string(2, '\0');
    {
        token_writer tw(false);
        std::string wire = capture([&](stream& out) {
            token_writer::write_plain_token(out, TOKEN_END, w, mark - 2, 12, 0);
        });
        EXPECT_EQ(wire, le32(12) + want + le32(0));
    }
    {
        token_writer tw(true);
        std::string wire =
            capture([&](stream& out) { tw.write_token(out, TOKEN_END, w, mark - 2, 12, 0); });
        frames fr = split_frames(wire);
        auto inflated = raw_inflate(fr.payload + SYNC_TAIL);
        ASSERT_TRUE(inflated);
        EXPECT_EQ(*inflated, want);
    }
    unmap_window(w);
    close(fd);
}

TEST_F(token_writer_test, plain_empty_file_is_one_zero) {
    token_writer tw(false);
    EXPECT_EQ(capture([&](stream& out) { tw.write_token(out, TOKEN_END, nullptr, 0, 0, 0); }),
              le32(0));
}

TEST_F(token_writer_test, compressed_block_codes) {
    token_writer tw(true);
    struct case_t {
        const char* name;
        std::vector<int32_t> blocks;  // referenced in this order, no literal data
        int32_t block_length;
        std::string want;
    };
    std::vector<int32_t> long_run;
    for (int32_t i = 0; i <= 65536; ++i) long_run.push_back(i);
    const std::vector<case_t> cases = {
        {"run 0..2", {0, 1, 2}, 700, bytes({0xC0, 0x02, 0x00, 0x00})},
        {"5 then 100", {5, 100}, 100, bytes({0x85, 0x20, 0x64, 0x00, 0x00, 0x00, 0x00})},
        {"back to 2 after 40", {40, 2}, 100, bytes({0xA8, 0x20, 0x02, 0x00, 0x00, 0x00, 0x00})},
        {"absolute run",
         {70, 71, 72, 73},
         100,
         bytes({0x21, 0x46, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00})},
        {"65537 blocks", long_run, 1, bytes({0xC0, 0xFF, 0xFF, 0x81, 0x00})},
    };
    window_file f(dir_, "f", test_util::random_bytes(70000, 2));
    for (const auto& c : cases) {
        std::string wire = capture([&](stream& out) {
            for (int32_t b : c.blocks) {
                int64_t at = static_cast<int64_t>(b) * c.block_length % 60000;
                tw.write_token(out, b, f.window(), at, 0, c.block_length);
            }
            tw.write_token(out, TOKEN_END, f.window(), 0, 0, 0);
        });
        EXPECT_EQ(wire, c.want) << c.name;
    }
}

TEST_F(token_writer_test, flushed_frame_holds_back_the_sync_tail) {
    // Random data does not compress: the flushed output exceeds one frame,
    // which then carries 16379 bytes; the 4 held back lead the next frame.
    token_writer tw(true);
    window_file f(dir_, "f", test_util::random_bytes(20000, 3));
    std::string wire =
        capture([&](stream& out) { tw.write_token(out, TOKEN_END, f.window(), 0, 20000, 0); });
    frames fr = split_frames(wire);
    ASSERT_EQ(fr.lengths.size(), 2u);
    EXPECT_EQ(wire.substr(0, 2), bytes({0x7F, 0xFB}));
    EXPECT_EQ(fr.rest, bytes({0x00}));
    std::string stock = raw_deflate(Z_DEFAULT_COMPRESSION, {{f.contents(), Z_SYNC_FLUSH}});
    EXPECT_TRUE(fr.payload + SYNC_TAIL == stock);
    auto inflated = raw_inflate(fr.payload + SYNC_TAIL);
    ASSERT_TRUE(inflated);
    EXPECT_TRUE(*inflated == f.contents());
}

// Each writer keeps its own file state: one left in the middle of a file (a
// literal run pending, a block run open) does not change what another sends,
// and it goes on as if nothing had come between.
TEST_F(token_writer_test, writers_keep_their_own_state) {
    window_file f(dir_, "f", token_test::compressible(30000, 9));
    auto whole_file = [&](token_writer& w) {
        return capture([&](stream& out) {
            w.write_token(out, 0, f.window(), 0, 0, 700);
            w.write_token(out, 1, f.window(), 700, 0, 700);
            w.write_token(out, TOKEN_END, f.window(), 1400, 20000, 0);
        });
    };
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        token_writer fresh(compressed);
        const std::string alone = whole_file(fresh);

        token_writer first(compressed);
        std::string first_part = capture([&](stream& out) {
            first.write_token(out, 0, f.window(), 0, 0, 700);
            first.write_token(out, TOKEN_LITERAL, f.window(), 700, 5000, 0);
        });
        token_writer second(compressed);
        EXPECT_TRUE(whole_file(second) == alone) << "the other writer's file changed this one";
        first_part += capture(
            [&](stream& out) { first.write_token(out, TOKEN_END, f.window(), 5700, 3000, 0); });

        token_writer same(compressed);
        std::string uninterrupted = capture([&](stream& out) {
            same.write_token(out, 0, f.window(), 0, 0, 700);
            same.write_token(out, TOKEN_LITERAL, f.window(), 700, 5000, 0);
            same.write_token(out, TOKEN_END, f.window(), 5700, 3000, 0);
        });
        EXPECT_TRUE(first_part == uninterrupted) << "the writer lost its place";
    }
}

// A writer dropped in the middle of a long run, with pieces still queued or
// being compressed on its helpers, stops and joins them before it frees the
// pieces (the sanitizer runs see a helper touching a freed piece; a helper
// never told to stop hangs the test). What it sent until then is a valid
// deflate stream of the run's first bytes.
TEST_F(token_writer_test, writer_dropped_inside_a_long_run_waits_for_its_helpers) {
    const std::string data = token_test::compressible(12 * COMPRESS_PIECE, 5);
    window_file f(dir_, "long", data);
    for (int threads : {2, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        auto w = std::make_unique<token_writer>(true, "", threads);
        const std::string sent = capture([&](stream& out) {
            w->write_token(out, TOKEN_LITERAL, f.window(), 0, static_cast<int64_t>(data.size()), 0);
        });
        w.reset();
        const frames got = split_frames(sent);
        EXPECT_TRUE(got.rest.empty()) << "only data frames before the run ends";
        const std::optional<std::string> plain = raw_inflate(got.payload);
        ASSERT_TRUE(plain.has_value()) << "the frames sent are no valid deflate stream";
        EXPECT_GE(plain->size(), static_cast<size_t>(COMPRESS_PIECE));
        EXPECT_TRUE(data.compare(0, plain->size(), *plain) == 0)
            << "the frames sent are not the run's first bytes";
    }
}

TEST_F(token_writer_test, literal_only_call_is_flushed_by_the_next_call) {
    token_writer tw(true);
    window_file f(dir_, "f", test_util::random_bytes(40000, 4));
    std::string first =
        capture([&](stream& out) { tw.write_token(out, TOKEN_LITERAL, f.window(), 0, 40000, 0); });
    std::string second =
        capture([&](stream& out) { tw.write_token(out, TOKEN_END, f.window(), 40000, 0, 0); });

    // The first call's frames are full (7F FF) but for its last, and carry
    // no flush: what they hold does not yet inflate to all of the data.
    frames a = split_frames(first);
    ASSERT_GE(a.lengths.size(), 2u);
    EXPECT_EQ(first.substr(0, 2), bytes({0x7F, 0xFF}));
    for (size_t i = 0; i + 1 < a.lengths.size(); ++i) EXPECT_EQ(a.lengths[i], MAX_FRAME_DATA);
    EXPECT_EQ(a.rest, "");
    auto partial = raw_inflate(a.payload);
    ASSERT_TRUE(partial);
    EXPECT_LT(partial->size(), 40000u);

    // The second call brings no literal bytes yet flushes them all.
    frames b = split_frames(second);
    ASSERT_GE(b.lengths.size(), 1u);
    EXPECT_EQ(b.rest, bytes({0x00}));
    std::string stock =
        raw_deflate(Z_DEFAULT_COMPRESSION, {{f.contents().substr(0, 32768), Z_NO_FLUSH},
                                            {f.contents().substr(32768), Z_NO_FLUSH},
                                            {"", Z_SYNC_FLUSH}});
    EXPECT_TRUE(a.payload + b.payload + SYNC_TAIL == stock);
}

TEST_F(token_writer_test, empty_literal_only_calls_are_harmless) {
    // Calls with an empty literal range are allowed with every token; a
    // literal-only call after another one has nothing to compress or flush.
    token_writer tw(true);
    const std::string text = token_test::compressible(5000, 7);
    window_file f(dir_, "f", text);
    std::string wire = capture([&](stream& out) {
        tw.write_token(out, TOKEN_LITERAL, f.window(), 0, 3000, 0);
        tw.write_token(out, TOKEN_LITERAL, f.window(), 3000, 0, 0);
        tw.write_token(out, TOKEN_LITERAL, f.window(), 3000, 0, 0);
        tw.write_token(out, TOKEN_END, f.window(), 3000, 2000, 0);
    });
    frames fr = split_frames(wire);
    EXPECT_EQ(fr.rest, bytes({0x00}));
    auto inflated = raw_inflate(fr.payload + SYNC_TAIL);
    ASSERT_TRUE(inflated);
    EXPECT_TRUE(*inflated == text);
}

// Walks deflate data that must consist of stored blocks only.
bool all_stored_blocks(const std::string& d) {
    size_t pos = 0;
    while (pos < d.size()) {
        // A stored block that is not the last one, starting on a byte boundary, opens with a zero
        // byte, then a 16-bit length and its complement, both little-endian. The writer's payload
        // ends with just the zero byte of the flush's empty block, so callers must append
        // SYNC_TAIL to complete that header.
        if (pos + 5 > d.size() || d[pos] != 0) return false;
        unsigned len =
            static_cast<unsigned char>(d[pos + 1]) | static_cast<unsigned char>(d[pos + 2]) << 8;
        unsigned nlen =
            static_cast<unsigned char>(d[pos + 3]) | static_cast<unsigned char>(d[pos + 4]) << 8;
        if ((len ^ nlen) != 0xFFFF) return false;
        pos += 5 + len;
    }
    // A length that runs past the end also leaves the loop, and is rejected here.
    return pos == d.size();
}

TEST_F(token_writer_test, each_file_uses_its_own_level) {
    token_writer tw(true);
    const std::string text = token_test::compressible(30000, 5);
    window_file f(dir_, "f", text);
    tw.set_compression_level(Z_DEFAULT_COMPRESSION);
    frames packed = split_frames(
        capture([&](stream& out) { tw.write_token(out, TOKEN_END, f.window(), 0, 30000, 0); }));
    tw.set_compression_level(0);
    frames stored = split_frames(
        capture([&](stream& out) { tw.write_token(out, TOKEN_END, f.window(), 0, 30000, 0); }));
    tw.set_compression_level(Z_DEFAULT_COMPRESSION);
    frames again = split_frames(
        capture([&](stream& out) { tw.write_token(out, TOKEN_END, f.window(), 0, 30000, 0); }));

    EXPECT_LT(packed.payload.size(), 10000u);
    EXPECT_FALSE(all_stored_blocks(packed.payload + SYNC_TAIL));
    EXPECT_GT(stored.payload.size(), 30000u);
    EXPECT_TRUE(all_stored_blocks(stored.payload + SYNC_TAIL));
    // A reset stream: the third file is coded as the first was.
    EXPECT_TRUE(again.payload == packed.payload);
    for (const frames* fr : {&packed, &stored, &again}) {
        auto inflated = raw_inflate(fr->payload + SYNC_TAIL);
        ASSERT_TRUE(inflated);
        EXPECT_TRUE(*inflated == text);
        EXPECT_EQ(fr->rest, bytes({0x00}));
    }
}

TEST_F(token_writer_test, matched_blocks_become_history_for_later_literals) {
    token_writer tw(true);
    // Block 0 is random; the literal that follows repeats it.
    std::string block = test_util::random_bytes(700, 6);
    window_file f(dir_, "f", block + block);
    std::string wire = capture([&](stream& out) {
        tw.write_token(out, 0, f.window(), 0, 0, 700);
        tw.write_token(out, TOKEN_END, f.window(), 700, 700, 0);
    });
    // 0x80 for block 0, then a small frame of back-references, then the end.
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x80);
    frames fr = split_frames(wire.substr(1));
    EXPECT_EQ(fr.rest, bytes({0x00}));
    EXPECT_LT(fr.payload.size(), 30u);
}

TEST_F(token_writer_test, history_after_a_run_holds_its_last_window) {
    // A run of 100 random 700-byte blocks, then a literal that repeats one of
    // them: the last block is within reach of a back-reference, the first
    // (70000 bytes back) is not.
    token_writer tw(true);
    std::string run = test_util::random_bytes(70000, 8);
    struct case_t {
        const char* name;
        size_t from;
        bool small;
    };
    for (const case_t& c : {case_t{"last block", 69300, true}, case_t{"first block", 0, false}}) {
        window_file f(dir_, "f", run + run.substr(c.from, 700));
        std::string wire = capture([&](stream& out) {
            for (int32_t i = 0; i < 100; ++i)
                tw.write_token(out, i, f.window(), int64_t{700} * i, 0, 700);
            tw.write_token(out, TOKEN_END, f.window(), 70000, 700, 0);
        });
        ASSERT_GE(wire.size(), 4u) << c.name;
        EXPECT_EQ(wire.substr(0, 3), bytes({0xC0, 99, 0})) << c.name;
        frames fr = split_frames(wire.substr(3));
        EXPECT_EQ(fr.rest, bytes({0x00})) << c.name;
        if (c.small)
            EXPECT_LT(fr.payload.size(), 30u) << c.name;
        else
            EXPECT_GT(fr.payload.size(), 700u) << c.name;
    }
}

TEST(compression_level_test, dont_compress_patterns) {
    struct case_t {
        const char* list;
        const char* path;
        int want;
    };
    const case_t cases[] = {
        {DEFAULT_DONT_COMPRESS, "dir/pkg.ZIP", 0},
        {DEFAULT_DONT_COMPRESS, "a.tgz", 0},
        {DEFAULT_DONT_COMPRESS, "notes.txt", Z_DEFAULT_COMPRESSION},
        {DEFAULT_DONT_COMPRESS, ".hidden.gz", 0},
        {DEFAULT_DONT_COMPRESS, "archive.gz.txt", Z_DEFAULT_COMPRESSION},
        {"*", "notes.txt", 0},
        {"", "a.tgz", Z_DEFAULT_COMPRESSION},
        {"   *.md    *.TXT  ", "Notes.txt", 0},
        {"*.md *.txt", "notes.c", Z_DEFAULT_COMPRESSION},
        {"src/*", "src/deep/x.c", 0},
    };
    for (const auto& c : cases) {
        token_writer tw(true, c.list);
        tw.set_compression_level(12345);
        tw.choose_compression_level(c.path);
        EXPECT_EQ(tw.compression_level(), c.want) << c.list << " / " << c.path;
    }
    // A level once chosen holds for the next file only: each file chooses.
    token_writer tw(true);
    tw.choose_compression_level("a.tgz");
    tw.choose_compression_level("notes.txt");
    EXPECT_EQ(tw.compression_level(), Z_DEFAULT_COMPRESSION);

    // Without -z the level is left alone.
    token_writer off(false);
    off.set_compression_level(12345);
    off.choose_compression_level("a.tgz");
    EXPECT_EQ(off.compression_level(), 12345);
}

}  // namespace
