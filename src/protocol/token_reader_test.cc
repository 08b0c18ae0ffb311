#include "protocol/token_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "protocol/fileio.h"
#include "protocol/io.h"
#include "protocol/token.h"
#include "test_util.h"
#include "token_test_support.h"
#include "transport/platform.h"

namespace {

using token_test::bytes;
using token_test::le32;
using token_test::window_file;

// One call of the token writer: literal length, then the token.
struct token_call {
    int64_t literal;
    int32_t token;
};

// A file to send: its bytes and the calls that describe it against a basis.
struct planned_file {
    std::string contents;
    std::vector<token_call> calls;
    int level = Z_DEFAULT_COMPRESSION;
};

int64_t block_len(const token_basis& b, int64_t i) {
    return (i == b.count - 1 && b.remainder) ? b.remainder : b.block_length;
}

token_basis layout(const window_file& basis, int32_t n) {
    token_basis b;
    b.window = basis.window();
    int64_t size = static_cast<int64_t>(basis.contents().size());
    b.block_length = n;
    b.count = static_cast<int32_t>((size + n - 1) / n);
    b.remainder = static_cast<int32_t>(size % n);
    return b;
}

// Random literal stretches (compressible or not), single blocks, runs of
// consecutive blocks and literal-only cuts, as the matcher produces them.
planned_file plan_file(const std::string& basis, const token_basis& b, unsigned seed,
                       int64_t target) {
    std::mt19937 gen(seed);
    planned_file p;
    std::string pending;  // literal bytes not yet attached to a call
    auto take = [&](int32_t token) {
        p.calls.push_back({static_cast<int64_t>(pending.size()), token});
        p.contents += pending;
        pending.clear();
    };
    while (static_cast<int64_t>(p.contents.size() + pending.size()) < target) {
        switch (gen() % 6) {
            case 0:
                pending += test_util::random_bytes(gen() % 5000, gen());
                break;
            case 1:
                pending += token_test::compressible(gen() % 70000, gen());
                break;
            case 2:
                // A literal repeating recent output: references into history.
                if (!p.contents.empty()) {
                    size_t from = gen() % p.contents.size();
                    pending += p.contents.substr(from, gen() % 3000);
                }
                break;
            case 3:
            case 4: {
                if (b.count == 0) break;
                int64_t first = gen() % b.count;
                int64_t run = gen() % 3 == 0 ? 1 + gen() % 200 : 1;
                for (int64_t i = first; i < first + run && i < b.count; ++i) {
                    take(static_cast<int32_t>(i));
                    p.contents += basis.substr(static_cast<size_t>(i * b.block_length),
                                               static_cast<size_t>(block_len(b, i)));
                }
                break;
            }
            case 5:
                take(TOKEN_LITERAL);  // also with an empty range
                break;
        }
    }
    take(TOKEN_END);
    return p;
}

// Throws when the far end closed: a truncated stream in a test.
struct stream_closed : std::runtime_error {
    stream_closed() : std::runtime_error("stream closed") {}
};

token_reader::read_fn socket_reader(int fd) {
    return [fd](std::span<char> buffer) {
        while (!buffer.empty()) {
            ssize_t k = socket_recv(fd, buffer);
            if (k <= 0) throw stream_closed();
            buffer = buffer.subspan(static_cast<size_t>(k));
        }
    };
}

// Sends the files with the token writer over a socketpair while a reader
// thread rebuilds them; returns what the reader rebuilt, file by file.
std::vector<std::string> send_and_rebuild(const test_util::scoped_temp_dir& dir,
                                          const std::vector<planned_file>& files,
                                          const token_basis& basis, bool compressed,
                                          int threads = 0) {
    token_writer tw(compressed, DEFAULT_DONT_COMPRESS, threads);
    int sv[2];
    EXPECT_EQ(platform_socketpair(sv), 0);
    std::vector<std::string> rebuilt(files.size());
    std::vector<token_totals> totals(files.size());
    bool closed_early = false;
    std::thread receiver([&] {
        token_reader reader(socket_reader(sv[1]));
        try {
            for (size_t i = 0; i < files.size(); ++i) {
                totals[i] = reader.receive_file(compressed, basis, [&](std::span<const char> d) {
                    rebuilt[i].append(d.data(), d.size());
                });
            }
        } catch (const stream_closed&) {
            closed_early = true;
        }
    });
    auto out = std::make_unique<stream>(sv[0], sv[0]);
    for (size_t i = 0; i < files.size(); ++i) {
        window_file f(dir, "new" + std::to_string(i), files[i].contents);
        tw.set_compression_level(files[i].level);
        int64_t offset = 0;
        for (const auto& c : files[i].calls) {
            int32_t len = c.token >= 0 ? static_cast<int32_t>(block_len(basis, c.token)) : 0;
            tw.write_token(*out, c.token, files[i].contents.empty() ? nullptr : f.window(), offset,
                           c.literal, len);
            offset += c.literal + len;
        }
        EXPECT_EQ(offset, static_cast<int64_t>(files[i].contents.size()));
    }
    out->flush_output();
    out.reset();
    platform_close(sv[0]);
    receiver.join();
    platform_close(sv[1]);
    EXPECT_FALSE(closed_early);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(totals[i].literal_bytes + totals[i].matched_bytes,
                  static_cast<int64_t>(rebuilt[i].size()));
    return rebuilt;
}

class token_round_trip_test : public testing::Test {
  protected:
    test_util::scoped_temp_dir dir_;
};

TEST_F(token_round_trip_test, generated_files_rebuild_exactly) {
    std::string basis_bytes =
        test_util::random_bytes(60000, 100) + token_test::compressible(90001, 101);
    window_file basis(dir_, "basis", basis_bytes);
    for (int32_t n : {700, 64, 1, 40000}) {
        token_basis b = layout(basis, n);
        for (bool compressed : {false, true}) {
            for (unsigned seed = 1; seed <= 4; ++seed) {
                std::vector<planned_file> files;
                for (unsigned k = 0; k < 3; ++k) {
                    files.push_back(plan_file(basis_bytes, b,
                                              seed * 10 + k + static_cast<unsigned>(n),
                                              n == 1 ? 20000 : 150000));
                    // A stored file between two compressed ones.
                    files.back().level = k == 1 ? 0 : Z_DEFAULT_COMPRESSION;
                }
                files.push_back(planned_file{"", {{0, TOKEN_END}}, Z_DEFAULT_COMPRESSION});
                auto rebuilt = send_and_rebuild(dir_, files, b, compressed);
                for (size_t i = 0; i < files.size(); ++i) {
                    EXPECT_EQ(rebuilt[i].size(), files[i].contents.size());
                    EXPECT_TRUE(rebuilt[i] == files[i].contents)
                        << "n " << n << " compressed " << compressed << " seed " << seed << " file "
                        << i;
                }
            }
        }
    }
}

TEST_F(token_round_trip_test, long_runs_and_no_basis) {
    // 1-byte blocks make runs longer than one code can hold.
    std::string basis_bytes = test_util::random_bytes(140000, 7);
    window_file basis(dir_, "basis", basis_bytes);
    token_basis b = layout(basis, 1);
    planned_file run;
    for (int32_t i = 0; i < 140000; ++i) run.calls.push_back({0, i});
    run.contents = basis_bytes;
    run.calls.push_back({5, TOKEN_END});
    run.contents += "tail!";
    planned_file literal_only = plan_file(basis_bytes, token_basis{}, 9, 100000);
    for (bool compressed : {false, true}) {
        auto rebuilt = send_and_rebuild(dir_, {run}, b, compressed);
        EXPECT_TRUE(rebuilt[0] == run.contents) << compressed;
        // No checksum set at all: everything is literal.
        rebuilt = send_and_rebuild(dir_, {literal_only}, token_basis{}, compressed);
        EXPECT_TRUE(rebuilt[0] == literal_only.contents) << compressed;
    }
}

// Rebuilds one compressed file from its wire bytes with a stock inflate that
// is told nothing but the receiver's contract: data frames are deflate data,
// 00 00 FF FF goes in before a non-data flag that follows data frames, and
// every copied block goes in whole as stored blocks.
std::optional<std::string> contract_rebuild(const std::string& wire, const std::string& basis,
                                            const token_basis& b) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
    std::string out;
    bool ok = true;
    auto feed = [&](const std::string& in, bool keep) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = static_cast<uInt>(in.size());
        do {
            char buf[65536];
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            int r = inflate(&zs, Z_SYNC_FLUSH);
            if (r != Z_OK && r != Z_BUF_ERROR) ok = false;
            if (keep) out.append(buf, sizeof buf - zs.avail_out);
        } while (ok && (zs.avail_in > 0 || zs.avail_out == 0));
    };
    size_t pos = 0;
    int64_t base = 0;
    bool after_data = false;
    auto u8 = [&]() {
        return pos < wire.size() ? static_cast<unsigned char>(wire[pos++]) : (ok = false, 0);
    };
    while (ok) {
        int flag = u8();
        if ((flag & 0xC0) == 0x40) {
            size_t len = static_cast<size_t>((flag & 0x3F) << 8 | u8());
            feed(wire.substr(pos, len), true);
            pos += len;
            after_data = true;
            continue;
        }
        if (after_data) feed(std::string("\0\0\xff\xff", 4), true);
        after_data = false;
        if (flag == 0) break;
        int64_t first = 0, count = 1;
        if (flag == 0x20 || flag == 0x21) {
            uint32_t v = u8();
            v |= u8() << 8;
            v |= u8() << 16;
            v |= static_cast<uint32_t>(u8()) << 24;
            first = static_cast<int32_t>(v);
        } else {
            first = base + (flag & 0x3F);
        }
        if (flag == 0x21 || (flag & 0xC0) == 0xC0) {
            count += u8();
            count += u8() << 8;
        }
        for (int64_t i = first; i < first + count; ++i) {
            std::string block = basis.substr(static_cast<size_t>(i * b.block_length),
                                             static_cast<size_t>(block_len(b, i)));
            out += block;
            for (size_t o = 0; o < block.size(); o += 65535) {
                size_t n = std::min<size_t>(65535, block.size() - o);
                std::string stored =
                    bytes({0, static_cast<int>(n & 0xFF), static_cast<int>(n >> 8),
                           static_cast<int>(~n & 0xFF), static_cast<int>((~n >> 8) & 0xFF)});
                feed(stored + block.substr(o, n), false);
            }
        }
        base = first + count - 1;
    }
    inflateEnd(&zs);
    if (!ok || pos != wire.size()) return std::nullopt;
    return out;
}

TEST_F(token_round_trip_test, stock_inflate_following_the_contract_rebuilds_the_file) {
    token_writer tw(true);
    std::string basis_bytes =
        token_test::compressible(100000, 21) + test_util::random_bytes(100000, 22);
    window_file basis(dir_, "basis", basis_bytes);
    for (int32_t n : {700, 70000}) {
        token_basis b = layout(basis, n);
        for (unsigned seed : {31u, 32u, 33u}) {
            planned_file p = plan_file(basis_bytes, b, seed, 300000);
            window_file f(dir_, "new", p.contents);
            std::string wire = token_test::capture([&](stream& out) {
                int64_t offset = 0;
                for (const auto& c : p.calls) {
                    int32_t len = c.token >= 0 ? static_cast<int32_t>(block_len(b, c.token)) : 0;
                    tw.write_token(out, c.token, f.window(), offset, c.literal, len);
                    offset += c.literal + len;
                }
            });
            auto rebuilt = contract_rebuild(wire, basis_bytes, b);
            ASSERT_TRUE(rebuilt) << "seed " << seed;
            EXPECT_TRUE(*rebuilt == p.contents) << "n " << n << " seed " << seed;
        }
    }
}

// A file of long literal runs against the basis (blocks of 700 bytes), as
// the matcher sends them: a run over three pieces cut by literal-only calls,
// one of exactly two pieces in one call, one a byte over a piece, a short
// one, matched blocks between them, and a last run over a piece and a half
// that starts with a copy of the 20000 bytes before it. Every run repeats a
// 16 KiB stretch of random bytes, so a piece that did not start from the
// receiver's history would rebuild wrong bytes or compress poorly.
planned_file long_runs_file(const std::string& basis_bytes, const token_basis& b) {
    planned_file p;
    auto literal = [&](int64_t n, unsigned seed, bool cut, const std::string& lead) {
        const std::string unit = test_util::random_bytes(16384, seed);
        const std::string text = token_test::compressible(5000, seed);
        std::string data = lead;
        while (static_cast<int64_t>(data.size()) < n) data += unit + text;
        data.resize(static_cast<size_t>(n));
        p.contents += data;
        int64_t left = n;
        for (; cut && left > 40000; left -= 33468) p.calls.push_back({33468, TOKEN_LITERAL});
        return left;
    };
    auto block = [&](int64_t left, int32_t i) {
        p.calls.push_back({left, i});
        p.contents +=
            basis_bytes.substr(static_cast<size_t>(i) * 700, static_cast<size_t>(block_len(b, i)));
    };
    block(literal(3 * COMPRESS_PIECE + 12345, 1, true, ""), 3);
    block(0, 4);
    block(literal(2 * COMPRESS_PIECE, 2, false, ""), 10);
    block(literal(COMPRESS_PIECE + 1, 3, true, ""), 11);
    block(literal(100, 4, false, ""), 12);
    const std::string lead = p.contents.substr(p.contents.size() - 20000);
    p.calls.push_back({literal(COMPRESS_PIECE * 3 / 2, 5, true, lead), TOKEN_END});
    return p;
}

TEST_F(token_round_trip_test, long_literal_runs_in_pieces_rebuild_the_same_for_any_thread_count) {
    token_writer tw(true);
    std::string basis_bytes =
        test_util::random_bytes(60000, 41) + token_test::compressible(90000, 42);
    window_file basis(dir_, "basis", basis_bytes);
    token_basis b = layout(basis, 700);
    planned_file p = long_runs_file(basis_bytes, b);
    window_file f(dir_, "new", p.contents);
    // One unbroken deflate stream of the whole file, for the size.
    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    const uLong whole = deflateBound(&zs, static_cast<uLong>(p.contents.size()));
    std::string one(whole, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.contents.data()));
    zs.avail_in = static_cast<uInt>(p.contents.size());
    zs.next_out = reinterpret_cast<Bytef*>(one.data());
    zs.avail_out = static_cast<uInt>(one.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    const size_t one_stream = one.size() - zs.avail_out;
    deflateEnd(&zs);

    std::string first_wire;
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        tw.set_compress_threads(threads);
        std::string wire = token_test::capture([&](stream& out) {
            int64_t offset = 0;
            for (const auto& c : p.calls) {
                int32_t len = c.token >= 0 ? static_cast<int32_t>(block_len(b, c.token)) : 0;
                tw.write_token(out, c.token, f.window(), offset, c.literal, len);
                offset += c.literal + len;
            }
        });
        auto rebuilt = contract_rebuild(wire, basis_bytes, b);
        ASSERT_TRUE(rebuilt);
        EXPECT_TRUE(*rebuilt == p.contents);
        // The shared reader too, for two such files in a row.
        auto rebuilt_twice = send_and_rebuild(dir_, {p, p}, b, true, threads);
        EXPECT_TRUE(rebuilt_twice[0] == p.contents);
        EXPECT_TRUE(rebuilt_twice[1] == p.contents);
        // Each piece reaches back into the history before it: every run
        // costs about one copy of its random stretch, as in one stream.
        EXPECT_LT(wire.size(), one_stream * 11 / 10) << "one stream " << one_stream;
        if (threads == 1)
            first_wire = wire;
        else
            EXPECT_TRUE(wire == first_wire) << "the bytes depend on the thread count";
    }
}

// A run of exactly one piece goes through the file's compressor alone, as
// one stream; a byte more starts a second piece, which still rebuilds.
TEST_F(token_round_trip_test, a_run_of_one_piece_is_one_stream) {
    token_writer tw(true);
    struct run_case {
        int64_t length;
        bool one_stream;
    };
    for (const run_case& rc : {run_case{COMPRESS_PIECE - 1, true}, run_case{COMPRESS_PIECE, true},
                               run_case{COMPRESS_PIECE + 1, false}}) {
        SCOPED_TRACE("length " + std::to_string(rc.length));
        const std::string data = token_test::compressible(static_cast<size_t>(rc.length), 7);
        window_file f(dir_, "run", data);
        std::string wire = token_test::capture(
            [&](stream& out) { tw.write_token(out, TOKEN_END, f.window(), 0, rc.length, 0); });
        auto rebuilt = contract_rebuild(wire, "", token_basis{});
        ASSERT_TRUE(rebuilt);
        EXPECT_TRUE(*rebuilt == data);
        // The frames of one deflate stream with a sync flush at its end.
        z_stream zs{};
        ASSERT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY),
                  Z_OK);
        std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        ASSERT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
        out.resize(out.size() - zs.avail_out - 4);
        deflateEnd(&zs);
        std::string payload;
        size_t pos = 0;
        while (pos + 2 <= wire.size() && (static_cast<unsigned char>(wire[pos]) & 0xC0) == 0x40) {
            size_t len = ((static_cast<unsigned char>(wire[pos]) & 0x3Fu) << 8) |
                         static_cast<unsigned char>(wire[pos + 1]);
            payload += wire.substr(pos + 2, len);
            pos += 2 + len;
        }
        EXPECT_EQ(payload == out, rc.one_stream);
    }
}

// Malformed streams: each is written into a socketpair and read through the
// stream layer, as the peer reads; the session must end with code 12.
TEST(token_reader_death_test, malformed_streams_end_the_session) {
    struct case_t {
        const char* name;
        bool compressed;
        std::string wire;
        const char* message;
    };
    const case_t cases[] = {
        {"literal too long", false, le32(32769), "invalid literal length 32769 in token stream"},
        {"plain block past the set", false, le32(-11),
         "block index 10 outside the checksum set \\(5 blocks\\)"},
        {"unknown flag", true, bytes({0x05}), "unknown token flag 0x05"},
        {"unknown flag after data", true, bytes({0x22}), "unknown token flag 0x22"},
        {"absolute block past the set", true, bytes({0x20}) + le32(7),
         "block index 7 outside the checksum set"},
        {"negative absolute block", true, bytes({0x20}) + le32(-3),
         "block index -3 outside the checksum set"},
        {"relative block past the set", true, bytes({0xBF}),
         "block index 63 outside the checksum set"},
        {"run past the set", true, bytes({0xC0, 0x0A, 0x00}),
         "block run 0..10 runs past the checksum set \\(5 blocks\\)"},
        {"absolute run past the set", true, bytes({0x21}) + le32(4) + bytes({0x01, 0x00}),
         "block run 4..5 runs past the checksum set"},
        {"bad deflate data", true, bytes({0x40, 0x03, 0xFF, 0xFF, 0xFF}), "inflate returned -3"},
        {"deflate stream ended", true, bytes({0x40, 0x03, 0x03, 0x00, 0x00}),
         "compressed token stream ended its deflate stream early"},
    };
    test_util::scoped_temp_dir dir;
    window_file basis(dir, "basis", std::string(50, 'b'));
    token_basis b = layout(basis, 10);
    for (const auto& c : cases) {
        int sv[2];
        ASSERT_EQ(platform_socketpair(sv), 0);
        // Enough valid bytes after the fault that only the fault can end it.
        std::string tail = c.compressed ? std::string(8, '\0') : le32(0);
        ASSERT_TRUE(token_test::send_all(sv[1], c.wire + tail));
        EXPECT_EXIT(
            {
                stream in(sv[0], sv[0]);
                token_reader reader(in);
                reader.receive_file(c.compressed, b, [](std::span<const char>) {});
                _exit(0);
            },
            testing::ExitedWithCode(12),
            std::string(c.message) +
                ".*\ndorva-up error: error in dorva protocol data stream \\(code 12\\) at "
                "token_reader\\([0-9]+\\)")
            << c.name;
        platform_close(sv[0]);
        platform_close(sv[1]);
    }
}

// Runs the reader over wire in a child process, as a session would: running
// out of bytes ends it like a closed connection. Returns the child's exit
// code, or -1 when it died of a signal or had to be killed.
int read_in_child(const std::string& wire, bool compressed, const token_basis& basis) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        size_t pos = 0;
        token_reader reader([&](std::span<char> buffer) {
            if (wire.size() - pos < buffer.size()) fatal(EXIT_STREAM_DATA, "io", __LINE__);
            std::memcpy(buffer.data(), wire.data() + pos, buffer.size());
            pos += buffer.size();
        });
        reader.receive_file(compressed, basis, [](std::span<const char>) {});
        _exit(0);
    }
    for (int waited = 0; waited < 50000; ++waited) {  // 10 s in steps of 0.2 ms
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(200);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(token_reader_robustness_test, damaged_streams_end_cleanly) {
    // Valid streams with bytes changed, cut off or inserted must either
    // rebuild something or end the session with the stream-data code: no
    // crash, no hang (and, under the sanitizers, no access out of bounds).
    test_util::scoped_temp_dir dir;
    std::string basis_bytes =
        test_util::random_bytes(30000, 40) + token_test::compressible(30001, 41);
    window_file basis(dir, "basis", basis_bytes);
    token_basis b = layout(basis, 700);
    std::mt19937 gen(42);
    int ended = 0, finished = 0;
    for (bool compressed : {true, false}) {
        token_writer tw(compressed);
        planned_file p = plan_file(basis_bytes, b, compressed ? 43 : 44, 60000);
        window_file f(dir, "new", p.contents);
        std::string wire = token_test::capture([&](stream& out) {
            int64_t offset = 0;
            for (const auto& c : p.calls) {
                int32_t len = c.token >= 0 ? static_cast<int32_t>(block_len(b, c.token)) : 0;
                tw.write_token(out, c.token, f.window(), offset, c.literal, len);
                offset += c.literal + len;
            }
        });
        ASSERT_EQ(read_in_child(wire, compressed, b), 0);
        for (int round = 0; round < 150; ++round) {
            std::string damaged = wire;
            switch (gen() % 3) {
                case 0:
                    for (int k = 0; k < 1 + static_cast<int>(gen() % 4); ++k)
                        damaged[gen() % damaged.size()] = static_cast<char>(gen());
                    break;
                case 1:
                    damaged.resize(gen() % damaged.size());
                    break;
                case 2:
                    damaged.insert(gen() % damaged.size(),
                                   test_util::random_bytes(1 + gen() % 8, gen()));
                    break;
            }
            int code = read_in_child(damaged, compressed, b);
            EXPECT_TRUE(code == 0 || code == EXIT_STREAM_DATA)
                << "round " << round << " compressed " << compressed << ": exit " << code;
            (code == 0 ? finished : ended)++;
        }
    }
    // Most damage must be noticed by the reader itself.
    EXPECT_GT(ended, 150) << finished << " damaged streams went through";
}

TEST(token_reader_test, valid_streams_from_bytes) {
    // Hand-made streams: what each rebuilds, checked through the real reader.
    test_util::scoped_temp_dir dir;
    window_file basis(dir, "basis",
                      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN");  // 5 blocks of 10
    token_basis b = layout(basis, 10);
    std::string hello_frame;
    {
        z_stream zs{};
        ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        char in[] = "hello", out[64];
        zs.next_in = reinterpret_cast<Bytef*>(in);
        zs.avail_in = 5;
        zs.next_out = reinterpret_cast<Bytef*>(out);
        zs.avail_out = sizeof out;
        ASSERT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
        size_t len = sizeof out - zs.avail_out - 4;  // the sync tail stays behind
        hello_frame = bytes({0x40, static_cast<int>(len)}) + std::string(out, len);
        deflateEnd(&zs);
    }
    struct case_t {
        const char* name;
        bool compressed;
        std::string wire;
        std::string want;
    };
    const case_t cases[] = {
        {"plain literal and blocks", false, le32(3) + "xyz" + le32(-2) + le32(-5) + le32(0),
         "xyzabcdefghijEFGHIJKLMN"},
        {"plain empty", false, le32(0), ""},
        {"relative run from base 0", true, bytes({0xC0, 0x02, 0x00, 0x00}),
         "0123456789abcdefghijklmnopqrst"},
        {"relative after a run", true, bytes({0xC1, 0x01, 0x00, 0x82, 0x00}),
         "abcdefghijklmnopqrstEFGHIJKLMN"},
        {"data, block, data", true,
         hello_frame + bytes({0x20}) + le32(4) + hello_frame + bytes({0x00}),
         "helloEFGHIJKLMNhello"},
        {"compressed empty", true, bytes({0x00}), ""},
    };
    for (const auto& c : cases) {
        int sv[2];
        ASSERT_EQ(platform_socketpair(sv), 0);
        ASSERT_TRUE(token_test::send_all(sv[1], c.wire));
        platform_close(sv[1]);
        token_reader reader(socket_reader(sv[0]));
        std::string got;
        token_totals t;
        try {
            t = reader.receive_file(
                c.compressed, b, [&](std::span<const char> d) { got.append(d.data(), d.size()); });
        } catch (const stream_closed&) {
            ADD_FAILURE() << c.name << ": read past the end";
        }
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(t.literal_bytes + t.matched_bytes, static_cast<int64_t>(c.want.size())) << c.name;
        char extra;
        EXPECT_EQ(socket_recv(sv[0], {&extra, 1}), 0) << c.name << ": bytes left unread";
        platform_close(sv[0]);
    }
}

}  // namespace
