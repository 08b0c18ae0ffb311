// Speed of the compressed token writer next to zlib alone, in the same run.
//
// A 64 MiB file mixes literal stretches (text-like and random, 1..64 KiB)
// with runs of matched 700-byte blocks of the same kinds of content, about
// half of the file each. The writer
// sends it as one compressed file over a socketpair drained by a thread:
// deflate of the literal bytes, frames, run codes and the insertion of every
// matched block into the history. The baseline is a plain raw deflate, same
// level and parameters, of the same literal bytes alone from memory.
// Counters: `MB/s` the writer over the whole file, `zlib_literal_MB/s` the
// baseline over the literal bytes, `time_vs_zlib` the writer's time divided
// by the baseline's (goal: at most 1.1), `cpu_vs_zlib` the same for the
// processor time of the writing thread alone (steadier on a busy machine).
//
// The reader rebuilds the same stream, captured once, from a basis file that
// holds the matched blocks; its baseline is a plain raw inflate of the
// baseline's deflate output. Counters: `MB/s` the rebuilt file,
// `inflate_literal_MB/s` the baseline, `time_vs_inflate` the ratio of times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/fileio.h"
#include "protocol/io.h"
#include "protocol/token.h"
#include "protocol/token_reader.h"
#include "transport/platform.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Processor time of the calling thread: steadier than the wall clock on a
// busy machine, and blind to the thread that drains the socket.
double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall-clock and processor seconds of one measured step.
struct timing {
    double wall = 0;
    double cpu = 0;
    timing& operator+=(const timing& t) {
        wall += t.wall;
        cpu += t.cpu;
        return *this;
    }
};

constexpr int32_t BLOCK = 700;

struct segment {
    int64_t literal;  // literal bytes before the run
    int32_t first;    // first block of the run
    int32_t blocks;   // blocks in the run (0: none)
};

struct mixed_file {
    std::string data;
    std::string literal;  // the literal bytes alone, in order
    std::vector<segment> segments;
};

// Text-like and random stretches throughout; every other stretch is
// literal, the ones between are runs of matched blocks.
mixed_file make_mixed(size_t total) {
    static const char* const words[] = {"delta ",  "block ", "window ", "token ",
                                        "stream ", "file\n", "sum "};
    mixed_file m;
    uint64_t x = 88172645463325252ull;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    auto stretch = [&](size_t n) {
        std::string piece;
        if (next() % 4 == 0) {
            while (piece.size() < n) piece += static_cast<char>(next());
        } else {
            while (piece.size() < n) piece += words[next() % 7];
        }
        piece.resize(n);
        return piece;
    };
    int32_t block_index = 0;
    while (m.data.size() < total) {
        size_t lit = 1024 + next() % (64 * 1024);
        std::string piece = stretch(lit);
        m.data += piece;
        m.literal += piece;
        int32_t blocks = static_cast<int32_t>(1 + next() % (2 * 64 * 1024 / BLOCK));
        m.data += stretch(static_cast<size_t>(blocks) * BLOCK);
        m.segments.push_back({static_cast<int64_t>(lit), block_index, blocks});
        block_index += blocks + 1;  // a gap, so every run ends with a code
    }
    return m;
}

// Seconds the writer takes for the whole file; the wire bytes go to *wire
// when it is given.
timing writer_seconds(token_writer& tokens, const mixed_file& m, file_window* w,
                      std::string* wire = nullptr) {
    int sv[2];
    if (platform_socketpair(sv) != 0) return {};
    std::thread drain([&] {
        std::vector<char> buf(1 << 16);
        ssize_t k;
        while ((k = socket_recv(sv[1], buf)) > 0) {
            if (wire) wire->append(buf.data(), static_cast<size_t>(k));
        }
    });
    auto start = clock_type::now();
    double cpu_start = thread_cpu_seconds();
    int64_t offset = 0;
    stream out(sv[0], sv[0]);
    for (const auto& s : m.segments) {
        tokens.write_token(out, s.blocks ? s.first : TOKEN_LITERAL, w, offset, s.literal, BLOCK);
        offset += s.literal;
        for (int32_t b = 0; b < s.blocks; ++b) {
            offset += BLOCK;
            if (b + 1 < s.blocks) tokens.write_token(out, s.first + b + 1, w, offset, 0, BLOCK);
        }
    }
    tokens.write_token(out, TOKEN_END, w, offset, 0, 0);
    out.flush_output();
    timing t{std::chrono::duration<double>(clock_type::now() - start).count(),
             thread_cpu_seconds() - cpu_start};
    platform_close(sv[0]);
    drain.join();
    platform_close(sv[1]);
    return t;
}

// Seconds for a plain raw deflate of the literal bytes; the output goes to
// *packed when it is given.
timing zlib_seconds(const std::string& literal, std::string* packed = nullptr) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<char> out(1 << 16);
    auto start = clock_type::now();
    double cpu_start = thread_cpu_seconds();
    for (size_t o = 0; o < literal.size(); o += 32768) {
        size_t n = std::min<size_t>(32768, literal.size() - o);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(literal.data() + o));
        zs.avail_in = static_cast<uInt>(n);
        bool last = o + n == literal.size();
        do {
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            benchmark::DoNotOptimize(out.data());
            if (packed) packed->append(out.data(), out.size() - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    timing t{std::chrono::duration<double>(clock_type::now() - start).count(),
             thread_cpu_seconds() - cpu_start};
    deflateEnd(&zs);
    return t;
}

void compressed_token_writer(benchmark::State& state) {
    mixed_file m = make_mixed(64u << 20);
    char path[] = "/tmp/dorva-token-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, m.data.data(), m.data.size()) != static_cast<ssize_t>(m.data.size())) {
        state.SkipWithError("cannot write the test file");
        return;
    }
    unlink(path);
    token_writer tokens(true);
    timing writer_t, zlib_t;
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        file_window* w = map_file(fd, static_cast<int64_t>(m.data.size()));
        writer_t += writer_seconds(tokens, m, w);
        unmap_window(w);
        zlib_t += zlib_seconds(m.literal);
    }
    close(fd);
    double n = static_cast<double>(state.iterations());
    state.counters["MB/s"] = static_cast<double>(m.data.size()) * n / 1e6 / writer_t.wall;
    state.counters["zlib_literal_MB/s"] =
        static_cast<double>(m.literal.size()) * n / 1e6 / zlib_t.wall;
    state.counters["time_vs_zlib"] = writer_t.wall / zlib_t.wall;
    state.counters["cpu_vs_zlib"] = writer_t.cpu / zlib_t.cpu;
    state.counters["literal_share"] =
        static_cast<double>(m.literal.size()) / static_cast<double>(m.data.size());
}

double inflate_seconds(const std::string& packed) {
    z_stream zs{};
    inflateInit2(&zs, -15);
    std::vector<char> out(1 << 16);
    auto start = clock_type::now();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    int r;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        r = inflate(&zs, Z_NO_FLUSH);
        benchmark::DoNotOptimize(out.data());
    } while (r == Z_OK);
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    inflateEnd(&zs);
    return seconds;
}

void compressed_token_reader(benchmark::State& state) {
    mixed_file m = make_mixed(64u << 20);
    // The basis holds every matched block at its index.
    std::string basis;
    int64_t offset = 0;
    for (const auto& s : m.segments) {
        offset += s.literal;
        size_t end = static_cast<size_t>(s.first + s.blocks) * BLOCK;
        if (basis.size() < end) basis.resize(end, '\0');
        basis.replace(static_cast<size_t>(s.first) * BLOCK, static_cast<size_t>(s.blocks) * BLOCK,
                      m.data, static_cast<size_t>(offset), static_cast<size_t>(s.blocks) * BLOCK);
        offset += static_cast<int64_t>(s.blocks) * BLOCK;
    }
    char data_path[] = "/tmp/dorva-token-bench-XXXXXX";
    char basis_path[] = "/tmp/dorva-token-basis-XXXXXX";
    int fd = mkstemp(data_path);
    int bfd = mkstemp(basis_path);
    if (fd < 0 || bfd < 0 ||
        write(fd, m.data.data(), m.data.size()) != static_cast<ssize_t>(m.data.size()) ||
        write(bfd, basis.data(), basis.size()) != static_cast<ssize_t>(basis.size())) {
        state.SkipWithError("cannot write the test files");
        return;
    }
    unlink(data_path);
    unlink(basis_path);
    token_writer tokens(true);
    std::string wire, packed;
    lseek(fd, 0, SEEK_SET);
    file_window* w = map_file(fd, static_cast<int64_t>(m.data.size()));
    writer_seconds(tokens, m, w, &wire);
    unmap_window(w);
    zlib_seconds(m.literal, &packed);
    close(fd);

    double reader_s = 0, inflate_s = 0;
    int64_t rebuilt = 0;
    bool same = true;
    for (auto _ : state) {
        lseek(bfd, 0, SEEK_SET);
        token_basis tb;
        tb.window = map_file(bfd, static_cast<int64_t>(basis.size()));
        tb.block_length = BLOCK;
        tb.count = static_cast<int32_t>(basis.size() / BLOCK);
        size_t pos = 0;
        token_reader reader([&](std::span<char> buffer) {
            std::memcpy(buffer.data(), wire.data() + pos, buffer.size());
            pos += buffer.size();
        });
        rebuilt = 0;
        auto start = clock_type::now();
        reader.receive_file(true, tb, [&](std::span<const char> d) {
            same = same && std::memcmp(d.data(), m.data.data() + rebuilt, d.size()) == 0;
            rebuilt += static_cast<int64_t>(d.size());
        });
        reader_s += std::chrono::duration<double>(clock_type::now() - start).count();
        unmap_window(tb.window);
        inflate_s += inflate_seconds(packed);
    }
    close(bfd);
    if (!same || rebuilt != static_cast<int64_t>(m.data.size())) {
        state.SkipWithError("the reader did not rebuild the file");
        return;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["MB/s"] = static_cast<double>(m.data.size()) * n / 1e6 / reader_s;
    state.counters["inflate_literal_MB/s"] =
        static_cast<double>(m.literal.size()) * n / 1e6 / inflate_s;
    state.counters["time_vs_inflate"] = reader_s / inflate_s;
}

}  // namespace

BENCHMARK(compressed_token_reader)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(compressed_token_writer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
