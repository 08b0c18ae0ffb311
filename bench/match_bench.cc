// Block matching over a large file against three checksum sets, each quoted
// against one read of the file plus one MD4 pass over it in the same run:
//   same      - the file itself (every block matches)
//   unrelated - other data of the same size (all literal)
//   changed   - the file with 1% changed in scattered 4 KiB pieces
//   new       - the unrelated file against an empty set (a new file: all
//               literal, nothing to search)
// The size is DORVA_BENCH_MIB mebibytes (default 256); the files live under
// $TMPDIR and are removed at the end. The answer goes into a socketpair
// drained by a thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "protocol/checksum.h"
#include "protocol/compat.h"
#include "protocol/fileio.h"
#include "protocol/io.h"
#include "protocol/token.h"
#include "sender/match.h"

namespace {

constexpr int32_t BLOCK_LENGTH = 700;
constexpr size_t CHANGE_PIECE = 4096;

struct fixture {
    int64_t size = 0;
    std::string dir;
    std::string same_path, unrelated_path, changed_path;
    sum_set set{};
    int out_fd = -1;              // where the answers go
    stream out;                   // the stream on out_fd
    double baseline_seconds = 0;  // one read plus one MD4 pass, per run
};

fixture* shared = nullptr;

void fill_random(std::vector<char>& data, uint64_t seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&data[i], &x, 8);
    }
}

void write_whole(const std::string& path, const std::vector<char>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

fixture& setup() {
    if (shared) return *shared;
    shared = new fixture;
    fixture& fx = *shared;
    const char* mib = std::getenv("DORVA_BENCH_MIB");
    fx.size = int64_t{mib ? std::atoi(mib) : 256} << 20;
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp ? tmp : "/tmp") + "/match_bench.XXXXXX";
    if (!mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    fx.dir = templ;
    fx.same_path = fx.dir + "/same";
    fx.unrelated_path = fx.dir + "/unrelated";
    fx.changed_path = fx.dir + "/changed";

    constexpr int32_t seed = 0x2468ace0;
    fx.out.sum_seed = seed;
    fx.out.peer_protocol = 26;
    fx.out.block_sum_length = 2;
    fx.out.tokens = std::make_unique<token_writer>(false);

    std::vector<char> data(static_cast<size_t>(fx.size));
    fill_random(data, 1);
    write_whole(fx.same_path, data);

    // The peer's copy is the original: its checksum set.
    fx.set.n = BLOCK_LENGTH;
    fx.set.count = static_cast<int32_t>((fx.size + BLOCK_LENGTH - 1) / BLOCK_LENGTH);
    fx.set.rem = static_cast<int32_t>(fx.size % BLOCK_LENGTH);
    fx.set.chunks.resize(static_cast<size_t>(fx.set.count));
    for (int32_t i = 0; i < fx.set.count; ++i) {
        chunk& c = fx.set.chunks[static_cast<size_t>(i)];
        c.offset = int64_t{i} * BLOCK_LENGTH;
        c.len = static_cast<int32_t>(std::min<int64_t>(BLOCK_LENGTH, fx.size - c.offset));
        c.sum1 = rolling_checksum({data.data() + c.offset, static_cast<size_t>(c.len)});
        get_checksum2({data.data() + c.offset, static_cast<size_t>(c.len)}, seed, c.strong_sum);
    }

    // 1% changed: one 4 KiB piece in every 400 KiB, at varying positions.
    const size_t stride = CHANGE_PIECE * 100;
    for (size_t at = 0, k = 0; at + stride <= data.size(); at += stride, ++k) {
        const size_t start = at + (k * 7919 * 64) % (stride - CHANGE_PIECE);
        for (size_t i = start; i < start + CHANGE_PIECE; ++i) data[i] = static_cast<char>(~data[i]);
    }
    write_whole(fx.changed_path, data);

    fill_random(data, 2);
    write_whole(fx.unrelated_path, data);

    // The stream layer writes to sockets: a socketpair whose far end a
    // thread drains.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    fx.out_fd = pair[0];
    fx.out.out_fd = pair[0];
    std::thread([fd = pair[1]] {
        std::vector<char> sink(1 << 20);
        while (read(fd, sink.data(), sink.size()) > 0) {
        }
    }).detach();
    return fx;
}

// One read of the file through read() plus one MD4 pass over it.
double read_and_md4(const std::string& path, int64_t size) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_RDONLY);
    std::vector<char> buf(static_cast<size_t>(WINDOW_READ_SIZE));
    md4_context ctx;
    md4_begin(&ctx);
    int64_t done = 0;
    while (done < size) {
        const ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0) break;
        md4_update(&ctx, {buf.data(), static_cast<size_t>(r)});
        done += r;
    }
    char out[SUM_LENGTH];
    md4_result(&ctx, out);
    benchmark::DoNotOptimize(out);
    close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_read_md4_baseline(benchmark::State& state) {
    fixture& fx = setup();
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const double t = read_and_md4(fx.same_path, fx.size);
        state.SetIterationTime(t);
        total += t;
        ++runs;
    }
    fx.baseline_seconds = total / static_cast<double>(runs);
    state.SetBytesProcessed(state.iterations() * fx.size);
}

void run_match(benchmark::State& state, const std::string& path, bool no_blocks = false) {
    fixture& fx = setup();
    const sum_set none{0, 0, BLOCK_LENGTH, {}};
    double total = 0;
    int64_t runs = 0;
    int32_t matches = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int fd = open(path.c_str(), O_RDONLY);
        file_window* w = map_file(fd, fx.size);
        fx.out.start_output_buffer();  // as send_files does
        match_sums(fx.out, no_blocks ? &none : &fx.set, w, fx.size);
        fx.out.end_output_buffer();
        unmap_window(w);
        close(fd);
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(t);
        total += t;
        ++runs;
        matches = match_state.matches;
    }
    state.SetBytesProcessed(state.iterations() * fx.size);
    state.counters["matches"] = matches;
    if (fx.baseline_seconds > 0)
        state.counters["x_read_md4"] = total / static_cast<double>(runs) / fx.baseline_seconds;
}

void BM_match_same(benchmark::State& state) {
    run_match(state, setup().same_path);
}
void BM_match_unrelated(benchmark::State& state) {
    run_match(state, setup().unrelated_path);
}
void BM_match_changed(benchmark::State& state) {
    run_match(state, setup().changed_path);
}
void BM_match_new(benchmark::State& state) {
    run_match(state, setup().unrelated_path, true);
}

// The baseline runs first so that every later case can quote its ratio.
BENCHMARK(BM_read_md4_baseline)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_match_same)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_match_unrelated)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_match_changed)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_match_new)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (shared) {
        for (const std::string* p :
             {&shared->same_path, &shared->unrelated_path, &shared->changed_path})
            unlink(p->c_str());
        rmdir(shared->dir.c_str());
    }
    return 0;
}
